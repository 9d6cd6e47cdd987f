#!/usr/bin/env bash
# Writes the manual page pelquor(1), gzipped, from the tool's own help: the
# overview from 'pelquor --help' and a COMMANDS section from each command's
# 'pelquor COMMAND --help', so that the page says what the tool says.
# Usage: manpage.sh TOOL OUTPUT.1.gz
set -euo pipefail
tool=$1 out=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/pq-man.XXXXXX")
trap 'rm -rf "$work"' EXIT

roff_escape() { sed -e 's/\\/\\e/g' -e 's/^\([.'"'"']\)/\\\&\1/' -e 's/-/\\-/g'; }

commands=$("$tool" --help | awk '/^Subcommands:/ {on = 1; next} on && /^ *$/ {exit} on {print $1}')
[ -n "$commands" ] || { echo "manpage.sh: no commands in '$tool --help'" >&2; exit 1; }
{
  echo "[COMMANDS]"
  for c in $commands; do
    help=$("$tool" "$c" --help)
    usage=$(sed -n 's/^Usage: //p' <<<"$help" | head -n 1)
    summary=$(sed -n '1p' <<<"$help")
    echo ".TP"
    echo ".B $(roff_escape <<<"$usage")"
    roff_escape <<<"$summary"
    # The positionals, one indented line each.
    awk '/^Positionals:/ {on = 1; next} on && /^ *$/ {exit} on {print}' <<<"$help" | while read -r name type rest; do
      [ "$type" = "TEXT" ] || [ "$type" = "INT" ] || [ "$type" = "UINT" ] || { rest="$type $rest"; }
      rest=$(sed -e 's/^ *//' -e 's/^\.\.\. *//' -e 's/^REQUIRED *//' <<<"$rest")
      echo ".br"
      printf '\\fI%s\\fR: %s\n' "$name" "$(roff_escape <<<"$rest")"
    done
    # The command's own options (-f, -i), one line each; --help is said once above.
    awk '/^Options:/ {on = 1; next} on && /^ *$/ {exit} on {print}' <<<"$help" | while read -r flags rest; do
      [ "$flags" = "-h,--help" ] && continue
      echo ".br"
      printf '\\fB%s\\fR: %s\n' "$(roff_escape <<<"${flags//,/, }")" "$(roff_escape <<<"$rest")"
    done
  done
  cat <<'ROFF'
[FILES]
.TP
.I ARCHIVE1
The work file of ARCHIVE (its name with "1" appended). It keeps the archive as
it was until a change is complete, and is left behind only when a change is cut
short; \fBpelquor check\fR says whether to rename it back or delete it.
[SEE ALSO]
The archive format and recovery after a crash: /usr/share/doc/pelquor/format.md.gz
ROFF
} >"$work/commands.h2m"

help2man --no-info --no-discard-stderr --section=1 --name="many files in one archive file" \
  --include="$work/commands.h2m" --output="$work/pelquor.1" "$tool"
gzip -9n -c "$work/pelquor.1" >"$out"
