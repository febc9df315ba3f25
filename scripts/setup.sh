#!/usr/bin/env bash
# Installs what the build and the tests need, on a Debian 12 machine, and skips
# whatever is already there. CPython 2.7 is not in Debian 12: it comes from the
# previous release, through an extra apt source derived from this machine's own
# Debian entry (same archive, suite names replaced) and pinned low, so that only
# the packages Debian 12 lacks are taken from it.
set -euo pipefail

need_pkgs=(python2.7 libpython2.7-dev python2.7-dbg python2.7-doc libpython2.7-dbg
           python3.11-dev python3.11-dbg cmake g++ clang-format libgtest-dev strace)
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

if [ ! -f "$src_out" ]; then
  tmp=$(mktemp)
  # deb822 entries (Debian 12's default): copy each stanza that names a
  # bookworm suite, with the suite names replaced.
  for f in "$list_dir"/*.sources; do
    [ -f "$f" ] || continue
    [ "$f" = "$src_out" ] && continue
    awk -v old="$old_suite" '
      BEGIN { RS=""; ORS="\n\n" }
      /(^|\n)Suites:[^\n]*bookworm/ {
        n = split($0, lines, "\n"); out = ""
        for (i = 1; i <= n; i++) {
          l = lines[i]
          if (l ~ /^Suites:/) gsub(/bookworm/, old, l)
          if (l ~ /^#/) continue
          out = out l "\n"
        }
        printf "%s\n", out
      }' "$f" >>"$tmp"
  done
  # One-line entries, for machines that still use sources.list.
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^[[:space:]]*deb[[:space:]].*bookworm' /etc/apt/sources.list \
      | sed -E "s/bookworm/$old_suite/g" \
      | awk '{ print "Types: deb"; s=""; for (i=2;i<=NF;i++) { if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; continue } if (!u) { u=$i; continue } if (!su) { su=$i; continue } s = s (s ? " " : "") $i } print "URIs: " u; print "Suites: " su; print "Components: " s; print ""; u=""; su="" }' >>"$tmp" || true
  fi
  # bullseye-updates is not needed and may be gone from the archive.
  sed -i -E "s/ ${old_suite}-updates//" "$tmp"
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
