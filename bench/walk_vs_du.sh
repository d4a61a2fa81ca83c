#!/usr/bin/env bash
# The size walk of the whole program beside `du -s -b -l`, on generated trees,
# in the conditions an agent's host is in:
#   - builds a tree of 200,000 files (and one of 1,000,000 with --million;
#     with --wide N also a single directory of N empty files, where the walk
#     has one directory to list and nothing to share out; with --chain N a
#     chain of N nested directories, d/d/d/..., which any local user can make
#     inside a tree the agent measures),
#   - checks that the program's total equals the sum of find's sizes of
#     everything that is not a directory,
#   - times both as whole processes, in turn (A B A B ...), in every
#     combination of
#       host:  idle, or busy (the script runs one CPU-bound process per CPU,
#              at normal priority, for the whole row),
#       cache: warm, or cold (the page cache dropped before every run of
#              each tool; needs root, else the cold rows are left out),
#       CPUs:  every CPU, or one (both tools held to the first CPU),
#   - prints one table: the median wall times, the median of the pairwise
#     ratios with their range, the goal for that row, the median ratio of CPU
#     time (user and system, every thread) and the peak resident memory of
#     both (as GNU time reports them),
#   - then runs bench/start_vs_stat.sh when it exists.
#
#   bench/walk_vs_du.sh [--million] [--files N] [--wide N] [--chain N]
#                       [--runs N] [--cold-runs N] [--only ROWS] [build-dir]
#
# --files sets the size of the file tree instead of 200,000 (0: none, for
# a run of the --wide or --chain rows alone).
# --runs sets the pairs of a warm row (7), --cold-runs those of a cold row
# (5). --only keeps the rows whose label holds one of the comma-separated
# words (for example --only cold,busy). The trees are made under $TMPDIR
# (default /tmp) and removed afterwards; set QUINDLE_BENCH_TREE to a
# directory to keep them there and reuse them.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
sizes=(200000)
wide=0
chain=0
runs=7
cold_runs=5
only=
build=
while (($#)); do
  case "$1" in
    --million) sizes+=(1000000) ;;
    --files) sizes=("$2"); shift ;;
    --runs) runs=$2; shift ;;
    --cold-runs) cold_runs=$2; shift ;;
    --only) only=$2; shift ;;
    --wide) wide=$2; shift ;;
    --chain) chain=$2; shift ;;
    -*) echo "usage: $0 [--million] [--files N] [--wide N] [--chain N] [--runs N] [--cold-runs N] [--only ROWS]" \
      "[build-dir]" >&2
      exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
build=${build:-$src/build/bench}
binary=$build/src/quindle

if [ ! -x "$binary" ]; then
  [ -f "$build/build.ninja" ] || cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" quindle >/dev/null
fi

trees=${QUINDLE_BENCH_TREE:-}
if [ -z "$trees" ]; then
  trees=$(mktemp -d "${TMPDIR:-/tmp}/quindle-walk-bench-XXXXXX")
  trap 'rm -rf "$trees"' EXIT
fi

python3 - "$binary" "$trees" "$runs" "$cold_runs" "$wide" "$chain" "$only" "${sizes[@]}" <<'PY'
import json, os, shutil, signal, statistics, subprocess, sys, time

binary, trees = sys.argv[1], sys.argv[2]
runs, cold_runs, wide, chain, only = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), sys.argv[7]
sizes = [int(s) for s in sys.argv[8:]]
can_drop = os.geteuid() == 0 and os.access("/proc/sys/vm/drop_caches", os.W_OK)

# quindle/du at most, per row: (host, cache, CPUs) -> goal.
GOALS = {
    ("idle", "warm", "all"): 0.40, ("idle", "cold", "all"): 0.50,
    ("busy", "cold", "all"): 0.50, ("busy", "warm", "all"): 0.60,
    ("idle", "cold", "one"): 0.60, ("busy", "cold", "one"): 0.80,
}
NEVER_ABOVE = 1.0
RSS_GOAL = 1.5
# A chain has nothing to share out among threads: the goal is only that
# depth costs no more than it costs du, in time and in CPU.
CHAIN_GOAL, CHAIN_CPU_GOAL = 1.0, 2.0

def make_tree(top, files):
    # 10 x 10 x 10 directories with the files spread over the leaves, plus a
    # link in each leaf; sparse files of 0 to 4095 bytes, quick to make.
    per_leaf = files // 1000
    n = 0
    for a in range(10):
        for b in range(10):
            for c in range(10):
                d = os.path.join(top, "a%02d" % a, "b%02d" % b, "c%02d" % c)
                os.makedirs(d)
                for f in range(per_leaf):
                    fd = os.open(os.path.join(d, "file-%05d.dat" % f), os.O_CREAT | os.O_WRONLY, 0o644)
                    os.ftruncate(fd, (n * 7919) % 4096)
                    os.close(fd)
                    n += 1
                os.symlink("file-00000.dat", os.path.join(d, "link"))
    return n

def make_wide(top, files):
    os.makedirs(top)
    for f in range(files):
        os.close(os.open(os.path.join(top, "f%07d" % f), os.O_CREAT | os.O_WRONLY, 0o644))
    return files

def make_chain(top, depth):
    # Through descriptors: the path soon passes PATH_MAX.
    os.makedirs(top)
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        os.mkdir("d", dir_fd=fd)
        below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    out = os.open("end", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd)
    os.write(out, b"1234567")
    os.close(out)
    os.close(fd)
    return 1

def find_total(top):
    out = subprocess.run(["find", top, "-mindepth", "1", "!", "-type", "d", "-printf", "%s\\n"],
                         check=True, capture_output=True, text=True).stdout
    return sum(int(x) for x in out.split())

def request_file(top):
    body = json.dumps([top]).encode()
    path = os.path.join(trees, "request-%d" % os.getpid())
    with open(path, "wb") as f:
        f.write(b"POST /filesystem/command HTTP/1.1\r\nX-Request-Id: 00000000-0000-0000-0000-000000000001\r\n"
                b"Content-Length: %d\r\n\r\n" % len(body) + body)
    return path

def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")

def run(cmd, stdin_path, out_path, cold):
    """One whole process: wall seconds, peak RSS in KiB, CPU seconds.

    The peak comes from GNU time, a small process: a child of this Python
    process would report at least Python's own peak, carried over the exec."""
    if cold:
        drop_caches()
    rss_path = os.path.join(trees, "rss-%d" % os.getpid())
    actions = [(os.POSIX_SPAWN_OPEN, 0, stdin_path, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
               (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)]
    argv = ["/usr/bin/time", "-f", "%M %U %S", "-o", rss_path] + cmd
    t0 = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    os.waitpid(pid, 0)
    took = time.perf_counter() - t0
    with open(rss_path) as f:
        rss, user, system = f.read().split()[-3:]
    return took, int(rss), float(user) + float(system)

class Load:
    """One CPU-bound process per CPU at normal priority, like `yes > /dev/null`."""
    def __init__(self, n):
        self.pids = []
        for cpu in range(n):
            self.pids.append(os.posix_spawn("/usr/bin/yes", ["yes"], os.environ, file_actions=[
                (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)]))
    def stop(self):
        for pid in self.pids:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)

def row(quindle, du, req, host, cache, cpus_label, cpus):
    all_cpus = os.sched_getaffinity(0)
    cold = cache == "cold"
    n = cold_runs if cold else runs
    out = os.path.join(trees, "out-%d" % os.getpid())
    load = Load(len(all_cpus)) if host == "busy" else None
    os.sched_setaffinity(0, cpus)  # inherited by both commands, not by the load
    try:
        if not cold:
            run(quindle, req, out, False), run(du, "/dev/null", out, False)  # warm-up, not counted
        wa, wb, ra, rb, ratios, ca, cb = [], [], [], [], [], [], []
        for _ in range(n):
            ta, ma, ua = run(quindle, req, out, cold)
            tb, mb, ub = run(du, "/dev/null", out, cold)
            wa.append(ta); wb.append(tb); ra.append(ma); rb.append(mb); ratios.append(ta / tb)
            ca.append(ua); cb.append(ub)
    finally:
        os.sched_setaffinity(0, all_cpus)
        if load:
            load.stop()
    med = statistics.median
    cpu = med(ca) / med(cb) if med(cb) > 0 else float("inf")
    return med(wa), med(wb), med(ratios), min(ratios), max(ratios), max(ra), max(rb), cpu

gnu_time = "/usr/bin/time"
cfg = os.path.join(trees, "quindle_cfg.json")
with open(cfg, "w") as f:
    json.dump({"requestTimeout": "600s"}, f)

status = 0
work = [("t%d" % files, "%d files" % files, files, make_tree) for files in sizes if files > 0]
if wide > 0:
    work.append(("w%d" % wide, "%d in one dir" % wide, wide, make_wide))
if chain > 0:
    work.append(("c%d" % chain, "%d deep" % chain, chain, make_chain))
cpus = sorted(os.sched_getaffinity(0))
conditions = []
for host in ("idle", "busy"):
    for cache in ("warm", "cold"):
        for cpus_label in ("all", "one"):
            if cache == "cold" and not can_drop:
                continue
            label = "%s %s %s" % (host, cache, cpus_label)
            if only and not any(w in label for w in only.split(",")):
                continue
            conditions.append((host, cache, cpus_label))
table = []
for name, label, files, make in work:
    top = os.path.join(trees, name)
    if not os.path.isdir(top):
        t0 = time.monotonic()
        made = make(top, files)
        print("made %d files in %.1f s" % (made, time.monotonic() - t0), flush=True)
    req = request_file(top)
    out = os.path.join(trees, "answer")
    run([binary, cfg], req, out, False)
    raw = open(out, "rb").read()
    body = raw.partition(b"\r\n\r\n")[2]
    total = json.loads(body)[0]["attributes"]["sizeInBytes"]
    want = find_total(top)
    print("%s: quindle total %d, find total %d: %s" %
          (label, total, want, "equal" if total == want else "DIFFERENT"), flush=True)
    if total != want:
        status = 1
    quindle = [binary, cfg]
    du = [shutil.which("du"), "-s", "-b", "-l", top]
    for host, cache, cpus_label in conditions:
        use = set(cpus) if cpus_label == "all" else {cpus[0]}
        r = row(quindle, du, req, host, cache, cpus_label, use)
        if make is make_chain:
            goal, cpu_goal = CHAIN_GOAL, CHAIN_CPU_GOAL
        else:
            goal, cpu_goal = GOALS.get((host, cache, cpus_label), NEVER_ABOVE), None
        table.append((label, host, cache, "%d" % len(use), goal, cpu_goal) + r)
        print("  %-16s %s %s %d CPU: quindle %.3f s, du %.3f s, ratio %.2f" %
              (label, host, cache, len(use), r[0], r[1], r[2]), flush=True)

print()
print("%-16s %-5s %-5s %4s  %9s %9s  %-18s %5s  %9s  %8s %8s %5s  %s" %
      ("tree", "host", "cache", "CPUs", "quindle", "du", "quindle/du (pairs)", "goal", "CPU q/du",
       "RSS q", "RSS du", "ratio", "goals"))
missed = 0
for label, host, cache, ncpu, goal, cpu_goal, ta, tb, ratio, lo, hi, ra, rb, cpu in table:
    rss = ra / rb
    if cpu_goal is None:
        ok = ratio <= goal and hi <= NEVER_ABOVE and rss <= RSS_GOAL
    else:
        # A chain read from disk is one directory read after the other for
        # both tools: their pairs spread on both sides of 1.
        ok = ratio <= goal and rss <= RSS_GOAL and cpu <= cpu_goal
    missed += not ok
    print("%-16s %-5s %-5s %4s  %7.3f s %7.3f s  %.2f (%.2f..%.2f)  %5.2f  %5.2f%-4s  %6.1f M %6.1f M %5.2f  %s" %
          (label, host, cache, ncpu, ta, tb, ratio, lo, hi, goal, cpu,
           "/%.0f" % cpu_goal if cpu_goal is not None else "", ra / 1024, rb / 1024, rss,
           "met" if ok else "MISSED"))
if not can_drop:
    print("(cold rows left out: dropping the page cache needs root)")
print("goals: the median ratio at most the row's goal, no pair above %.1f, peak RSS at most %.1f x du's;"
      " a chain's CPU time at most %.0f x du's and its pairs on either side; %s" %
      (NEVER_ABOVE, RSS_GOAL, CHAIN_CPU_GOAL, "all met" if missed == 0 else "%d row(s) missed" % missed))
sys.exit(status)
PY

if [ -x "$src/bench/start_vs_stat.sh" ]; then
  "$src/bench/start_vs_stat.sh" "$build"
fi
