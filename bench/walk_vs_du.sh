#!/usr/bin/env bash
# Times the directory size walk beside `du -s -b -l` on one generated tree of
# about 200,000 files, in one run, and prints the ratio. Both are timed as
# whole processes, best of several warm runs (the first run of each fills the
# caches and is not counted).
#
#   bench/walk_vs_du.sh [build-dir] [runs]
#
# The tree is made under $TMPDIR (default /tmp) and removed afterwards; set
# QUINDLE_BENCH_TREE to reuse an existing tree instead.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/bench}
runs=${2:-5}
driver=$build/src/handler/src_handler_dirwalk_bench

if [ ! -x "$driver" ]; then
  [ -f "$build/build.ninja" ] || cmake -S "$src" -B "$build" -G Ninja >/dev/null
  ninja -C "$build" -j2 src_handler_dirwalk_bench >/dev/null
fi

tree=${QUINDLE_BENCH_TREE:-}
cleanup=
if [ -z "$tree" ]; then
  tree=$(mktemp -d "${TMPDIR:-/tmp}/quindle-walk-bench-XXXXXX")
  cleanup=$tree
  trap '[ -n "$cleanup" ] && rm -rf "$cleanup"' EXIT
fi

python3 - "$driver" "$tree" "$runs" <<'PY'
import os, subprocess, sys, time

driver, tree, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
top = os.path.join(tree, "t")

def make_tree():
    # 10 x 10 x 10 directories, 200 files in each leaf, plus a few links:
    # 200,000 files of 0 to 4095 bytes (sparse, so the tree is quick to make).
    n = 0
    for a in range(10):
        for b in range(10):
            for c in range(10):
                d = os.path.join(top, "a%02d" % a, "b%02d" % b, "c%02d" % c)
                os.makedirs(d)
                for f in range(200):
                    fd = os.open(os.path.join(d, "file-%04d.dat" % f), os.O_CREAT | os.O_WRONLY, 0o644)
                    os.ftruncate(fd, (n * 7919) % 4096)
                    os.close(fd)
                    n += 1
                os.symlink("file-0000.dat", os.path.join(d, "link"))
    return n

if not os.path.isdir(top):
    t0 = time.monotonic()
    files = make_tree()
    print("made %d files in %.1f s" % (files, time.monotonic() - t0))

def best(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - t0)
    return min(times), out

walk_s, walk_out = best([driver, top])
du_s, du_out = best(["du", "-s", "-b", "-l", top])
walk_total = walk_out.split()[1]
du_total = du_out.split()[0]
print("tree:  %s" % top)
print("walk:  %.3f s  (%s bytes, files and links only)" % (walk_s, walk_total))
print("du:    %.3f s  (%s bytes, directories included)" % (du_s, du_total))
print("ratio walk/du: %.2f  (%s)" % (walk_s / du_s, "walk faster or equal" if walk_s <= du_s else "du faster"))
PY
