#!/usr/bin/env bash
# The size walk of the whole program beside `du -s -b -l` under a task limit,
# as an agent's host may set one (a systemd unit's TasksMax, a container's
# pids limit):
#   - builds a tree of 100,000 files (10 x 10 x 10 directories, as
#     bench/walk_vs_du.sh makes them) and checks the program's total
#     against find's,
#   - times both as whole processes, in turn, each in a fresh pids cgroup
#     with pids.max LIMIT (default 4) and without a limit, the page cache
#     warm and dropped before every run (cold),
#   - prints one table of medians: wall time, and CPU time (user and
#     system, every thread of the process, as GNU time counts them).
# Needs root: it makes cgroups and drops the page cache.
#
#   bench/walk_under_task_limit.sh [--limit N] [--files N] [--runs N]
#                                  [--cold-runs N] [build-dir]
#
# --runs sets the runs of a warm row (5), --cold-runs those of a cold row
# (3). The tree is made under $TMPDIR (default /tmp) and removed afterwards;
# set QUINDLE_BENCH_TREE to a directory to keep it there and reuse it.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
limit=4
files=100000
runs=5
cold_runs=3
build=
while (($#)); do
  case "$1" in
    --limit) limit=$2; shift ;;
    --files) files=$2; shift ;;
    --runs) runs=$2; shift ;;
    --cold-runs) cold_runs=$2; shift ;;
    -*) echo "usage: $0 [--limit N] [--files N] [--runs N] [--cold-runs N] [build-dir]" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
build=${build:-$src/build/bench}
binary=$build/src/quindle

if [ "$(id -u)" != 0 ]; then
  echo "$0: needs root (pids cgroups, dropping the page cache)" >&2
  exit 2
fi
if [ ! -x "$binary" ]; then
  [ -f "$build/build.ninja" ] || cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" quindle >/dev/null
fi

trees=${QUINDLE_BENCH_TREE:-}
if [ -z "$trees" ]; then
  trees=$(mktemp -d "${TMPDIR:-/tmp}/quindle-limit-bench-XXXXXX")
  trap 'rm -rf "$trees"' EXIT
fi

# bench/trees.py: the trees both walk benchmarks make.
PYTHONPATH="$src/bench${PYTHONPATH:+:$PYTHONPATH}" python3 - "$binary" "$trees" "$limit" "$files" "$runs" "$cold_runs" <<'PY'
import json, os, shutil, statistics, subprocess, sys, time

from trees import make_tree

binary, trees = sys.argv[1], sys.argv[2]
limit, files, runs, cold_runs = (int(x) for x in sys.argv[3:7])

def pids_root():
    """Where a fresh pids cgroup can be made: a v1 pids mount, or a cgroup2
    root that enables pids for its children."""
    for line in open("/proc/self/mountinfo"):
        pre, _, post = line.partition(" - ")
        f, g = pre.split(), post.split()
        if g[0] == "cgroup" and "pids" in g[2].split(","):
            return f[4]
        if g[0] == "cgroup2":
            try:
                if "pids" in open(os.path.join(f[4], "cgroup.subtree_control")).read().split():
                    return f[4]
            except OSError:
                pass
    sys.exit("no pids cgroup controller to make a cgroup with")

def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")

top = os.path.join(trees, "t%d" % files)
if not os.path.isdir(top):
    t0 = time.monotonic()
    make_tree(top, files)
    print("made %d files in %.1f s" % (files, time.monotonic() - t0), flush=True)
req = os.path.join(trees, "request")
body = json.dumps([top]).encode()
with open(req, "wb") as f:
    f.write(b"POST /filesystem/command HTTP/1.1\r\nX-Request-Id: 00000000-0000-0000-0000-000000000001\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body) + body)
cfg = os.path.join(trees, "quindle_cfg.json")
with open(cfg, "w") as f:
    json.dump({"requestTimeout": "600s"}, f)
out = os.path.join(trees, "answer")
times = os.path.join(trees, "times")

group = os.path.join(pids_root(), "quindle-bench-%d" % os.getpid())
os.mkdir(group)

def run(cmd, stdin_path, limited, cold):
    """One whole process, moved into the cgroup before it starts (GNU time
    stays outside it): wall, user and system seconds."""
    if cold:
        drop_caches()
    with open(os.path.join(group, "pids.max"), "w") as f:
        f.write("%d\n" % limit if limited else "max\n")
    argv = ["/usr/bin/time", "-f", "%e %U %S", "-o", times,
            "sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group] + cmd
    with open(stdin_path, "rb") as i, open(out, "wb") as o:
        subprocess.run(argv, stdin=i, stdout=o, stderr=subprocess.DEVNULL, check=True)
    return [float(x) for x in open(times).read().split()[-3:]]

try:
    run([binary, cfg], req, True, False)
    total = json.loads(open(out, "rb").read().partition(b"\r\n\r\n")[2])[0]["attributes"]["sizeInBytes"]
    found = subprocess.run(["find", top, "-mindepth", "1", "!", "-type", "d", "-printf", "%s\\n"],
                           check=True, capture_output=True, text=True).stdout
    want = sum(int(x) for x in found.split())
    print("quindle total %d, find total %d: %s" % (total, want, "equal" if total == want else "DIFFERENT"), flush=True)
    quindle = [binary, cfg]
    du = [shutil.which("du"), "-s", "-b", "-l", top]
    table = []
    for cache in ("warm", "cold"):
        for limited in (False, True):
            n = cold_runs if cache == "cold" else runs
            if cache == "warm":
                run(quindle, req, limited, False), run(du, "/dev/null", limited, False)  # warm-up
            q, d = [], []
            for _ in range(n):
                q.append(run(quindle, req, limited, cache == "cold"))
                d.append(run(du, "/dev/null", limited, cache == "cold"))
            med = lambda rows, k: statistics.median(r[k] for r in rows)
            label = "pids.max %d" % limit if limited else "no limit"
            table.append((cache, label, n, med(q, 0), med(q, 1) + med(q, 2), med(d, 0), med(d, 1) + med(d, 2)))
            print("  %s %s: quindle %.2f s, du %.2f s" % (cache, label, table[-1][3], table[-1][5]), flush=True)
finally:
    os.rmdir(group)

print()
print("%-5s %-11s %4s  %12s %12s  %12s %12s  %8s" %
      ("cache", "limit", "runs", "quindle wall", "quindle CPU", "du wall", "du CPU", "wall q/du"))
for cache, label, n, qw, qc, dw, dc in table:
    print("%-5s %-11s %4d  %10.3f s %10.3f s  %10.3f s %10.3f s  %8.2f" % (cache, label, n, qw, qc, dw, dc, qw / dw))
print("(medians; CPU = user + system of every thread, as GNU time counts them)")
sys.exit(0 if total == want else 1)
PY
