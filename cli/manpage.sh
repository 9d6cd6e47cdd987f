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
[EXAMPLES]
.TP
.B pelquor pack docs.pq ~/notes
Store every file of the folder ~/notes in docs.pq (made when missing).
Subfolders are not stored: each is named on standard error.
.TP
.B pelquor add docs.pq todo.txt plan.md
Append two files; the archive comes first, then the files.
.TP
.B pelquor list docs.pq
Print index, size and name of every entry.
.TP
.B pelquor extract docs.pq out '*.md'
Write the entries whose names end in .md into the existing folder out; the
folder comes before the patterns, and patterns are quoted so that the shell
leaves them alone.
.TP
.B pelquor cat docs.pq todo.txt | less
Read one entry without writing a file.
.TP
.B pelquor check docs.pq
Walk the archive and say whether it is sound, or where its first fault is.
[LIMITS]
An archive and every file in it stay under 2 GiB (2,147,483,648 bytes).
An entry's name is at most 255 bytes: a longer file name is cut to 255 bytes
when stored.
An archive is flat: it holds files under their names, no folders, so
\fBpack\fR stores only the files of one folder.
Nothing but the name and the bytes is kept: permissions, owners, times and
links are not stored, and extracted files get the defaults of the user who
writes them.
Of entries with equal names, \fBextract\fR, \fBcat\fR, \fBfind\fR and
\fBmount\fR take the first; a name that cannot be a file name on this system
(one holding '/', or "." or "..") is left out and named on standard error.
Arguments are taken as written: the tool expands no wildcards, lists or
brackets of its own (the patterns of \fBextract\fR are matched against the
stored names).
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
