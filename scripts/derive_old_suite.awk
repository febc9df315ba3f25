# Derives the apt source of Debian's previous release from this machine's own
# Debian 12 entries: the same archives, options and keys, with the suite
# bookworm renamed to `old` and bookworm-security to `old`-security. Every
# other suite (bookworm-updates and bookworm-backports, which the older suite
# may no longer have in the archive, and any other distribution's) is left out.
#
# Input: apt's source files in the order apt reads them. A file whose name
# ends in .sources is deb822 (stanzas of "Field: value" lines, continuation
# lines indented, # comments); any other is one-line ("deb [opts] URI suite
# components"). Output: one deb822 stanza per derived source on stdout,
# stanzas apart by a blank line, each printed once. A source that names its
# suite by an alias (stable, oldstable, ...) instead of a code name cannot be
# told to be Debian 12: it is named on stderr and left out.
#
# Written for any POSIX awk (Debian's default is mawk).

function trim(s) {
  sub(/^[ \t]+/, "", s)
  sub(/[ \t]+$/, "", s)
  return s
}

function is_false(s) {
  s = tolower(trim(s))
  return s == "no" || s == "false" || s == "off" || s == "0" || s == "without" || s == "disable"
}

# The derived suites of a whitespace-separated suite list, or "" when none.
function derive_suites(list, where,    names, n, i, out, alias) {
  n = split(list, names)
  out = ""
  alias = ""
  for (i = 1; i <= n; i++) {
    if (names[i] == "bookworm")
      out = out " " old
    else if (names[i] == "bookworm-security")
      out = out " " old "-security"
    else if (names[i] ~ /^(stable|oldstable|oldoldstable|testing|unstable)(-|$)/ && alias == "")
      alias = names[i]
  }
  if (out == "" && alias != "")
    printf "setup: %s names its suite \"%s\", not a Debian 12 code name (bookworm): left out of the %s source\n",
      where, alias, old > "/dev/stderr"
  return substr(out, 2)
}

function emit(stanza) {
  if (stanza in printed)
    return
  printed[stanza] = 1
  if (num_printed++)
    printf "\n"
  printf "%s", stanza
}

# One deb822 stanza, gathered in num_fields / field_name / field_key /
# field_value (the text after the colon, continuation lines included).
function flush_stanza(    i, key, types, uris, suites, components, enabled, has_deb, names, n, derived, stanza) {
  if (num_fields == 0)
    return
  types = uris = suites = components = ""
  enabled = "yes"
  for (i = 1; i <= num_fields; i++) {
    key = field_key[i]
    if (key == "types") types = field_value[i]
    else if (key == "uris") uris = field_value[i]
    else if (key == "suites") suites = field_value[i]
    else if (key == "components") components = field_value[i]
    else if (key == "enabled") enabled = field_value[i]
  }
  has_deb = 0
  n = split(types, names)
  for (i = 1; i <= n; i++)
    if (names[i] == "deb")
      has_deb = 1
  if (has_deb && !is_false(enabled)) {
    derived = derive_suites(suites, stanza_place)
    if (derived != "") {
      stanza = "Types: deb\nURIs:" uris "\nSuites: " derived "\nComponents:" components "\n"
      for (i = 1; i <= num_fields; i++) {
        key = field_key[i]
        if (key == "types" || key == "uris" || key == "suites" || key == "components" || key == "enabled")
          continue
        if (key == "signed-by")
          stanza = stanza "Signed-By:" field_value[i] "\n"
        else
          stanza = stanza field_name[i] ":" field_value[i] "\n"
      }
      emit(stanza)
    }
  }
  num_fields = 0
}

# A one-line option's deb822 field name: arch=, lang=, target= are lists with
# names of their own; the others are their words capitalized (signed-by ->
# Signed-By). += and -= add to or remove from a default: -Add, -Remove.
function option_field(key, op,    parts, n, i, name) {
  if (key == "arch") name = "Architectures"
  else if (key == "lang") name = "Languages"
  else if (key == "target") name = "Targets"
  else if (key == "pdiffs") name = "PDiffs"
  else if (key == "inrelease-path") name = "InRelease-Path"
  else {
    n = split(key, parts, "-")
    name = ""
    for (i = 1; i <= n; i++)
      name = name (i > 1 ? "-" : "") toupper(substr(parts[i], 1, 1)) substr(parts[i], 2)
  }
  if (op == "+=") name = name "-Add"
  else if (op == "-=") name = name "-Remove"
  return name
}

function one_line_entry(line, where,    rest, close_at, options, words, n, i, opt, key, op, value, uri, suite, components, derived, stanza) {
  sub(/#.*/, "", line)
  line = trim(line)
  if (line !~ /^deb[ \t]/)
    return  # deb-src, or not an entry
  rest = trim(substr(line, 4))
  options = ""
  if (substr(rest, 1, 1) == "[") {
    close_at = index(rest, "]")
    if (close_at == 0)
      return
    options = substr(rest, 2, close_at - 2)
    rest = substr(rest, close_at + 1)
  }
  n = split(rest, words)
  if (n < 2)
    return
  uri = words[1]
  suite = words[2]
  components = ""
  for (i = 3; i <= n; i++)
    components = components " " words[i]
  derived = derive_suites(suite, where)
  if (derived == "")
    return
  stanza = "Types: deb\nURIs: " uri "\nSuites: " derived "\nComponents:" components "\n"
  n = split(options, words)
  for (i = 1; i <= n; i++) {
    opt = words[i]
    if (!match(opt, /[-+]?=/))
      continue
    key = tolower(substr(opt, 1, RSTART - 1))
    op = substr(opt, RSTART, RLENGTH)
    value = substr(opt, RSTART + RLENGTH)
    if (key == "arch" || key == "lang" || key == "target" || key == "signed-by")
      gsub(/,/, " ", value)
    stanza = stanza option_field(key, op) ": " value "\n"
  }
  emit(stanza)
}

FNR == 1 {
  flush_stanza()
  deb822 = FILENAME ~ /\.sources$/
}

deb822 {
  if ($0 ~ /^#/)
    next
  if ($0 ~ /^[ \t]*$/) {
    flush_stanza()
    next
  }
  if ($0 ~ /^[ \t]/) {
    if (num_fields > 0)
      field_value[num_fields] = field_value[num_fields] "\n" $0
    next
  }
  colon = index($0, ":")
  if (colon == 0)
    next
  if (num_fields == 0)
    stanza_place = FILENAME ":" FNR
  num_fields++
  field_name[num_fields] = trim(substr($0, 1, colon - 1))
  field_key[num_fields] = tolower(field_name[num_fields])
  field_value[num_fields] = substr($0, colon + 1)
  next
}

{
  one_line_entry($0, FILENAME ":" FNR)
}

END {
  flush_stanza()
}
