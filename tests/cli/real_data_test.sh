#!/usr/bin/env bash
# The tool on real data, with the programs people check it with: a flat
# folder of a few thousand of this system's own files (documentation,
# headers, libraries) packed and extracted again must compare equal by diff,
# rsync and sha256sum; an SQLite database taken out of an archive must pass
# its integrity check. Also the bash completion and the manual page.
# Usage: real_data_test.sh TOOL [MANPAGE.1.gz]
set -euo pipefail
tool=$1 manpage=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/pq-real.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# ---- a few thousand real files, flat ----
mkdir "$work/flat" "$work/out"
# Each file under its own name, numbered so that equal names stay apart.
n=$(python3 - "$work/flat" <<'PY'
import os, shutil, sys
out, n = sys.argv[1], 0
for top in ("/usr/share/doc", "/usr/include", "/usr/lib", "/usr/share/man"):
    for root, dirs, files in os.walk(top):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(root, f)
            try:
                if os.path.islink(path) or not os.path.isfile(path) or os.path.getsize(path) > 1 << 20:
                    continue
                shutil.copyfile(path, os.path.join(out, "%d-%s" % (n, f[:200])))
            except OSError:
                continue
            n += 1
            if n == 3000:
                print(n)
                sys.exit()
print(n)
PY
)
[ "$n" -ge 1000 ] || fail "only $n real files found"
"$tool" pack "$work/real.pq" "$work/flat"
[ "$("$tool" count "$work/real.pq")" -eq "$n" ] || fail "count is not $n"
"$tool" check "$work/real.pq" >/dev/null
"$tool" extract "$work/real.pq" "$work/out"
diff -r "$work/flat" "$work/out" || fail "diff -r differs"
changes=$(rsync -rcn --itemize-changes "$work/flat/" "$work/out/")
[ -z "$changes" ] || fail "rsync -c sees differences: $(head -3 <<<"$changes")"
(cd "$work/flat" && sha256sum -- * >"$work/sums") && (cd "$work/out" && sha256sum --quiet -c "$work/sums") ||
  fail "sha256sum differs"
echo "real data: $n files packed, extracted, compared by diff -r, rsync -c and sha256sum"

# ---- an SQLite database in and out ----
sqlite3 "$work/db.sqlite" 'create table t(k integer primary key, v text);
  with recursive c(i) as (select 1 union all select i + 1 from c where i < 20000)
  insert into t select i, hex(randomblob(40)) from c;'
"$tool" add "$work/real.pq" "$work/db.sqlite"
mkdir "$work/dbout"
"$tool" cat "$work/real.pq" db.sqlite >"$work/dbout/db.sqlite"
[ "$(sqlite3 "$work/dbout/db.sqlite" 'pragma integrity_check; select count(*) from t;' | tr '\n' ' ')" = "ok 20000 " ] ||
  fail "the database taken out of the archive is not sound"
cmp "$work/db.sqlite" "$work/dbout/db.sqlite" || fail "the database differs"
echo "sqlite3: a database of 20,000 rows comes out whole"

# ---- the completion offers names a shell can use ----
printf 'plain\n' >"$work/plain name"
printf 'tab\n' >"$work/tab	name"
"$tool" add "$work/names.pq" "$work/plain name" "$work/tab	name"
# shellcheck source=/dev/null
. "$here/../../cli/pelquor.bash-completion"
compopt() { :; }
COMP_WORDS=("$tool" cat "$work/names.pq" "")
COMP_CWORD=3
_pelquor
[ "${#COMPREPLY[@]}" -eq 1 ] && [ "${COMPREPLY[0]}" = "plain name" ] ||
  fail "completion offered: ${COMPREPLY[*]}"
echo "completion: offers 'plain name', not the escaped form of a name with a tab"

# ---- the manual page ----
if [ -n "$manpage" ]; then
  text=$(zcat "$manpage")
  for section in EXAMPLES LIMITS; do
    grep -q "^\.SH \"*$section" <<<"$text" || fail "the manual page has no $section section"
  done
  grep -q "2 GiB" <<<"$text" || fail "the manual page does not state the 2 GiB limit"
  echo "manual page: EXAMPLES and LIMITS are there"
fi
