#!/bin/sh
# Wall time of safe_extract.py against GNU `tar -xzf` on the same archives,
# each extracting into an empty directory:
#   many:  a release of 2000 members (the member cap), small files
#   large: a release holding eight files of nearly 8 MiB (about the total-size cap)
# Goals: at most 2x tar on "many", 1.5x on "large".
# Usage: bench/script_vs_tar.sh [python]   (default /usr/bin/python3, as the installer runs it)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
script="$here/../pipeline/scripts/safe_extract.py"
py=${1:-/usr/bin/python3}
work=$(mktemp -d "${TMPDIR:-/tmp}/script-vs-tar.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

"$py" - "$work" <<'PYEOF'
import io, json, os, random, sys, tarfile
work = sys.argv[1]
top = "ombrelvmmanager-mailbox-v1.2.3"

def build(name, dirs, files):
    with tarfile.open(os.path.join(work, name), "w:gz", format=tarfile.PAX_FORMAT) as tf:
        def add(path, data=None, mode=0o644):
            info = tarfile.TarInfo(top + "/" + path if path else top)
            if data is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tf.addfile(info)
            else:
                info.size, info.mode = len(data), mode
                tf.addfile(info, io.BytesIO(data))
        add("")
        add("release.json", json.dumps({"version": "1.2.3"}).encode())
        add("installer")
        add("installer/entry.py", b"print('core')\n", 0o755)
        for d in dirs:
            add(d)
        for path, data in files:
            add(path, data)

# 2000 members: the 4 above, 20 directories and 1976 files of about 1 KiB.
dirs = ["pkg%02d" % i for i in range(20)]
build("many.tar.gz", dirs, [("%s/module%04d.py" % (dirs[i % 20], i), (b"# line %d\n" % i) * 100)
                            for i in range(1976)])

# Eight files of 8 MiB less 4 KiB (so release.json and entry.py stay within the
# 64 MiB total) of one part random bytes to four parts text: gzip has real
# work and the archive stays under the 20 MiB archive cap.
rng = random.Random(1)
text = b"".join(b"line %06d of a release payload\n" % i for i in range(1024))[:32768]
def blob():
    out = bytearray()
    while len(out) < 8 << 20:
        out += rng.randbytes(8192) + text
    return bytes(out[:(8 << 20) - 4096])
build("large.tar.gz", [], [("blob%d.bin" % i, blob()) for i in range(8)])
PYEOF

ratio() {  # hyperfine json, label
  "$py" - "$1" "$2" <<'PYEOF'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
s, t = r["safe_extract.py"], r["tar -xzf"]
print("%s: script %.1f ms (+/- %.1f), tar %.1f ms (+/- %.1f), ratio %.2fx"
      % (sys.argv[2], s["mean"] * 1e3, s["stddev"] * 1e3, t["mean"] * 1e3,
         t["stddev"] * 1e3, s["mean"] / t["mean"]))
PYEOF
}

run_pair() {  # name
  a="$work/$1.tar.gz"
  d="$work/out"
  echo "== $1: $(du -h "$a" | cut -f1) archive"
  if command -v hyperfine >/dev/null 2>&1; then
    # The script wants a missing or empty destination; tar wants an existing one.
    hyperfine -N --warmup 2 --runs 15 --export-json "$work/$1.json" \
      --prepare "rm -rf $d" -n "safe_extract.py" "$py -I $script $a $d" \
      --prepare "sh -c 'rm -rf $d && mkdir $d'" -n "tar -xzf" "tar -xzf $a -C $d" >&2
    ratio "$work/$1.json" "$1"
  else
    # Fallback: ten runs of each under /usr/bin/time, summed.
    for tool in script tar; do
      total=0
      for _ in 1 2 3 4 5 6 7 8 9 10; do
        rm -rf "$d"
        if [ $tool = tar ]; then
          mkdir "$d"
          secs=$( { /usr/bin/time -f %e tar -xzf "$a" -C "$d" >/dev/null; } 2>&1 | tail -1)
        else
          secs=$( { /usr/bin/time -f %e "$py" -I "$script" "$a" "$d" >/dev/null; } 2>&1 | tail -1)
        fi
        total=$(echo "$total + $secs" | bc)
      done
      eval "t_$tool=$total"
    done
    echo "$1: script ${t_script}s, tar ${t_tar}s per 10 runs, ratio $(echo "scale=2; $t_script / $t_tar" | bc)x"
  fi
}

run_pair many
run_pair large
echo "goals: many <= 2x, large <= 1.5x"
