#!/usr/bin/env bash
# Installs what the build and the tests need, on a Debian 12 machine, and skips
# whatever is already there. CPython 2.7 is not in Debian 12: it comes from the
# previous release, through an extra apt source derived from this machine's own
# Debian entry (same archive, suite names replaced) and pinned low, so that only
# the packages Debian 12 lacks are taken from it.
set -euo pipefail

need_pkgs=(python2.7 libpython2.7-dev python2.7-dbg python2.7-doc libpython2.7-dbg
           python3.11-dev python3.11-dbg cmake g++ clang-format libgtest-dev strace
           help2man man-db python3-setuptools python3-wheel python3.11-venv python-setuptools)
missing=()
for p in "${need_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

old_suite=bullseye
list_dir=/etc/apt/sources.list.d
src_out="$list_dir/splitmaker-$old_suite.sources"
pin_out=/etc/apt/preferences.d/splitmaker-$old_suite

# The extra source: every deb822 stanza of this machine that names a
# bookworm suite, with its suites renamed (bookworm -> bullseye,
# bookworm-security -> bullseye-security; bookworm-updates is left out, as the
# older suite may be gone from the archive) and its comments dropped. One-line
# "deb URI suite components" entries of sources.list are turned into stanzas
# first, for machines that still use it.
one_line_to_deb822() {
  grep -E '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list 2>/dev/null \
    | sed -E 's/\[[^]]*\]//' \
    | while read -r _ uri suite components; do
        printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: %s\n\n' "$uri" "$suite" "$components"
      done
}
derive_old_suite_source() {
  { cat "$list_dir"/*.sources 2>/dev/null; echo; one_line_to_deb822; } \
    | awk -v old="$old_suite" '
        BEGIN { RS = ""; ORS = "\n\n" }   # one record per stanza
        {
          out = ""; keep = 0
          n = split($0, lines, "\n")
          for (i = 1; i <= n; i++) {
            line = lines[i]
            if (line ~ /^#/) continue
            if (line ~ /^Suites:/) {
              suites = ""
              m = split(substr(line, 8), names, " ")
              for (j = 1; j <= m; j++) {
                if (names[j] !~ /^bookworm/ || names[j] ~ /-updates$/) continue
                sub(/^bookworm/, old, names[j])
                suites = suites " " names[j]
              }
              if (suites == "") break
              line = "Suites:" suites; keep = 1
            }
            out = out line "\n"
          }
          if (keep) printf "%s\n", out
        }'
}

if [ ! -f "$src_out" ]; then
  tmp=$(mktemp)
  derive_old_suite_source >"$tmp"
  if ! grep -q '^Suites:' "$tmp"; then
    echo "setup: no Debian 12 apt source found to derive the $old_suite source from" >&2
    exit 1
  fi
  $sudo install -m 644 "$tmp" "$src_out"
  rm -f "$tmp"
fi
if [ ! -f "$pin_out" ]; then
  printf 'Package: *\nPin: release n=%s\nPin-Priority: 100\n\nPackage: *\nPin: release n=%s-security\nPin-Priority: 100\n' \
    "$old_suite" "$old_suite" | $sudo tee "$pin_out" >/dev/null
fi

export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
