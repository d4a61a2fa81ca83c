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
#   - with --latency MS, also times a tree of 20,000 files in 200
#     directories seen through bench/latencyfs.c, a FUSE pass-through that
#     answers each lookup, attribute query, open and directory read MS
#     milliseconds late with every kernel cache off (as on a network or FUSE
#     file system, whose waits are round trips, not disk reads), beside du
#     and gdu (needs root, fuse3 and libfuse3-dev),
#   - prints one table: the median wall times, the median of the pairwise
#     ratios with their range, the goal for that row, the median ratio of CPU
#     time (user and system, every thread), the peak resident memory of
#     both (as GNU time reports them) and how the walk went about it (one
#     extra untimed run per row of the build's in-process walk benchmark,
#     src_walk_dirwalk_bench, tells),
#   - then runs bench/start_vs_stat.sh when it exists (unless
#     QUINDLE_BENCH_NO_START is set: bench/walk_on_loop_fs.sh runs this
#     script once per file system).
#
#   bench/walk_vs_du.sh [--million] [--files N] [--wide N] [--chain N]
#                       [--latency MS] [--runs N] [--cold-runs N] [--only ROWS]
#                       [build-dir]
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
latency=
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
    --latency) latency=$2; shift ;;
    -*) echo "usage: $0 [--million] [--files N] [--wide N] [--chain N] [--latency MS] [--runs N] [--cold-runs N]" \
      "[--only ROWS]" \
      "[build-dir]" >&2
      exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
build=${build:-$src/build/bench}
binary=$build/src/quindle

# The walk's choices come from the in-process walk benchmark of the same
# build, which reports them (the program writes them only in a Debug record).
probe=$build/src/walk/src_walk_dirwalk_bench
if [ ! -x "$binary" ] || [ ! -x "$probe" ]; then
  [ -f "$build/build.ninja" ] || cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" quindle src_walk_dirwalk_bench >/dev/null
fi
export QUINDLE_WALK_PROBE=$probe

latencyfs=
if [ -n "$latency" ]; then
  latencyfs=$build/latencyfs
  if [ ! -x "$latencyfs" ] || [ "$src/bench/latencyfs.c" -nt "$latencyfs" ]; then
    # shellcheck disable=SC2046  # pkg-config's words are separate flags
    cc -O2 -Wall -Wextra -o "$latencyfs" "$src/bench/latencyfs.c" $(pkg-config --cflags --libs fuse3)
  fi
fi

trees=${QUINDLE_BENCH_TREE:-}
keep_trees=1
if [ -z "$trees" ]; then
  trees=$(mktemp -d "${TMPDIR:-/tmp}/quindle-walk-bench-XXXXXX")
  keep_trees=0
fi
# Outside the trees: a mount left behind must never be under what rm -rf
# removes.
mnt=
[ -z "$latency" ] || mnt=$(mktemp -d "${TMPDIR:-/tmp}/quindle-latencyfs-XXXXXX")
cleanup() {
  if [ -n "$mnt" ]; then
    if mountpoint -q "$mnt"; then
      fusermount3 -u "$mnt" 2>/dev/null || umount -l "$mnt"
    fi
    rmdir "$mnt"
  fi
  ((keep_trees)) || rm -rf "$trees"
}
trap cleanup EXIT

# bench/trees.py: the trees both walk benchmarks make.
PYTHONPATH="$src/bench${PYTHONPATH:+:$PYTHONPATH}" python3 - "$binary" "$trees" "$runs" "$cold_runs" "$wide" "$chain" "$only" "$latency" "$latencyfs" "$mnt" \
  "${sizes[@]}" <<'PY'
import json, os, re, shutil, signal, statistics, subprocess, sys, time

from trees import make_tree

binary, trees = sys.argv[1], sys.argv[2]
runs, cold_runs, wide, chain, only = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), sys.argv[7]
latency, latencyfs, mnt = sys.argv[8], sys.argv[9], sys.argv[10]
sizes = [int(s) for s in sys.argv[11:]]
can_drop = os.geteuid() == 0 and os.access("/proc/sys/vm/drop_caches", os.W_OK)

# quindle/du at most, per row: (host, cache, CPUs) -> goal.
GOALS = {
    ("idle", "warm", "all"): 0.40, ("idle", "cold", "all"): 0.50,
    ("busy", "cold", "all"): 0.50, ("busy", "warm", "all"): 0.60,
    # On one CPU a cold walk is mostly the kernel's work per name, the same
    # for both tools: about 0.70 of du's time on the hosts measured.
    ("idle", "cold", "one"): 0.75, ("busy", "cold", "one"): 0.80,
}
NEVER_ABOVE = 1.0
# The walk's CPU time (every thread) at most du's, in every row of files.
CPU_GOAL = 1.0
RSS_GOAL = 1.5
# A chain has nothing to share out among threads: the goal is only that
# depth costs no more than it costs du, in time and in CPU.
CHAIN_GOAL, CHAIN_CPU_GOAL = 1.0, 2.0
# Where each step is a round trip, a walk that keeps many in flight should
# leave du, which waits on one at a time, and gdu, which keeps a few, far
# behind.
LATENCY_GOAL, LATENCY_GDU_GOAL = 0.05, 0.25
LATENCY_FILES = 20000

def make_latency_tree(top, files):
    # 200 directories of 100 files, in 20 groups of 10.
    return make_tree(top, files, fanout=(20, 10))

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

def run(cmd, stdin_path, out_path, cold, err_path="/dev/null"):
    """One whole process: wall seconds, peak RSS in KiB, CPU seconds.

    The peak comes from GNU time, a small process: a child of this Python
    process would report at least Python's own peak, carried over the exec."""
    if cold:
        drop_caches()
    rss_path = os.path.join(trees, "rss-%d" % os.getpid())
    actions = [(os.POSIX_SPAWN_OPEN, 0, stdin_path, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
               (os.POSIX_SPAWN_OPEN, 2, err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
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

def walk_choice(out_path):
    """How the walk went, from the walk benchmark's line "<path> <total>
    <seconds> <entries> <batched> <plain> <walkers>": the method ("rings",
    "plain", or "mixed N%" with N% of the status queries batched) and the
    most walkers; "?" for both when it did not say."""
    with open(out_path, errors="replace") as f:
        fields = f.read().split()
    if len(fields) < 7:
        return "?", "?"
    batched, plain, walkers = int(fields[-3]), int(fields[-2]), int(fields[-1])
    if batched == 0:
        return "plain", str(walkers)
    if plain == 0:
        return "rings", str(walkers)
    return "mixed %d%%" % min(99, max(1, round(100 * batched / (batched + plain)))), str(walkers)

def row(quindle, others, req, host, cache, cpus, warm_up=True):
    """Times quindle and each of the other commands in turn, runs or
    cold_runs times. Returns the median wall and CPU times and the peak RSS
    of each tool (quindle first), quindle's pairwise ratio to each other
    tool as (median, min, max), and the walk's choice.

    The choice comes from one more run, untimed, of the walk benchmark of
    the same build on the same tree, under the same CPUs, load and cache
    (walk_probe): the timed runs stay the program an agent starts. In a warm
    row that run warms the cache for both tools."""
    all_cpus = os.sched_getaffinity(0)
    cold = cache == "cold"
    n = cold_runs if cold else runs
    out = os.path.join(trees, "out-%d" % os.getpid())
    err = os.path.join(trees, "err-%d" % os.getpid())
    load = Load(len(all_cpus)) if host == "busy" else None
    os.sched_setaffinity(0, cpus)  # inherited by every command, not by the load
    try:
        run(walk_probe, "/dev/null", out, cold, err)
        walk = walk_choice(out)
        if not cold and warm_up:
            for cmd in others:
                run(cmd, "/dev/null", out, False)  # warm-up, not counted
        tools = [(quindle, req)] + [(cmd, "/dev/null") for cmd in others]
        wall, rss, cpu = [[] for _ in tools], [[] for _ in tools], [[] for _ in tools]
        for _ in range(n):
            for i, (cmd, stdin) in enumerate(tools):
                t, m, u = run(cmd, stdin, out, cold)
                wall[i].append(t); rss[i].append(m); cpu[i].append(u)
    finally:
        os.sched_setaffinity(0, all_cpus)
        if load:
            load.stop()
    med = statistics.median
    ratios = []
    for i in range(1, len(tools)):
        pairs = [a / b for a, b in zip(wall[0], wall[i])]
        ratios.append((med(pairs), min(pairs), max(pairs)))
    return {"wall": [med(w) for w in wall], "cpu": [med(c) for c in cpu], "rss": [max(r) for r in rss],
            "ratios": ratios, "walk": walk}

def check_total(label, top):
    req = request_file(top)
    out = os.path.join(trees, "answer")
    run([binary, cfg], req, out, False)
    raw = open(out, "rb").read()
    body = raw.partition(b"\r\n\r\n")[2]
    total = json.loads(body)[0]["attributes"]["sizeInBytes"]
    want = find_total(top)
    print("%s: quindle total %d, find total %d: %s" %
          (label, total, want, "equal" if total == want else "DIFFERENT"), flush=True)
    return req, total == want

gnu_time = "/usr/bin/time"
cfg = os.path.join(trees, "quindle_cfg.json")
with open(cfg, "w") as f:
    json.dump({"requestTimeout": "600s"}, f)
walk_probe = None  # the walk benchmark on the tree of the row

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

def made(top, make, files):
    if not os.path.isdir(top):
        t0 = time.monotonic()
        n = make(top, files)
        print("made %d files in %.1f s" % (n, time.monotonic() - t0), flush=True)

for name, label, files, make in work:
    top = os.path.join(trees, name)
    made(top, make, files)
    req, equal = check_total(label, top)
    status |= not equal
    quindle = [binary, cfg]
    du = [shutil.which("du"), "-s", "-b", "-l", top]
    walk_probe = [os.environ["QUINDLE_WALK_PROBE"], top]
    for host, cache, cpus_label in conditions:
        use = set(cpus) if cpus_label == "all" else {cpus[0]}
        r = row(quindle, [du], req, host, cache, use)
        if make is make_chain:
            goal, cpu_goal = CHAIN_GOAL, CHAIN_CPU_GOAL
        else:
            goal, cpu_goal = GOALS.get((host, cache, cpus_label), NEVER_ABOVE), None
        table.append(dict(label=label, host=host, cache=cache, ncpu=len(use), goal=goal, cpu_goal=cpu_goal,
                          gdu_goal=None, r=r))
        print("  %-16s %s %s %d CPU: quindle %.3f s, du %.3f s, ratio %.2f" %
              (label, host, cache, len(use), r["wall"][0], r["wall"][1], r["ratios"][0][0]), flush=True)

if latency:
    gdu_path = shutil.which("gdu")
    if gdu_path is None:
        sys.exit("gdu not found: scripts/install-deps installs it")
    top = os.path.join(trees, "l%d" % LATENCY_FILES)
    made(top, make_latency_tree, LATENCY_FILES)
    label = "%d at %s ms" % (LATENCY_FILES, latency)
    subprocess.run([latencyfs, top, mnt, str(round(float(latency) * 1000))], check=True)
    try:
        req, equal = check_total(label, mnt)
        status |= not equal
        du = [shutil.which("du"), "-s", "-b", "-l", mnt]
        gdu = [gdu_path, "--non-interactive", "--no-progress", "--summarize", "--show-apparent-size", "--no-prefix",
               mnt]
        # Nothing to warm: the kernel keeps nothing of the mount, and the
        # tree below it was just read by find.
        walk_probe = [os.environ["QUINDLE_WALK_PROBE"], mnt]
        r = row([binary, cfg], [du, gdu], req, "idle", "none", set(cpus), warm_up=False)
    finally:
        subprocess.run(["fusermount3", "-u", mnt], check=False)
    table.append(dict(label=label, host="idle", cache="none", ncpu=len(cpus), goal=LATENCY_GOAL, cpu_goal=None,
                      gdu_goal=LATENCY_GDU_GOAL, r=r))
    print("  %-16s idle none %d CPU: quindle %.3f s, du %.3f s, gdu %.3f s, ratios %.3f and %.3f" %
          (label, len(cpus), r["wall"][0], r["wall"][1], r["wall"][2], r["ratios"][0][0], r["ratios"][1][0]),
          flush=True)

print()
print("%-16s %-5s %-5s %4s  %9s %9s  %-20s %5s  %9s  %8s %8s %5s  %9s  %-20s %5s  %-9s %7s  %s" %
      ("tree", "host", "cache", "CPUs", "quindle", "du", "quindle/du (pairs)", "goal", "CPU q/du",
       "RSS q", "RSS du", "ratio", "gdu", "quindle/gdu", "goal", "walk", "walkers", "goals"))
def pairs(ratio, lo, hi):
    # Three places where the goal itself needs them.
    return ("%.3f (%.3f..%.3f)" if ratio < 0.1 else "%.2f (%.2f..%.2f)") % (ratio, lo, hi)

missed = 0
for t in table:
    r = t["r"]
    ta, tb = r["wall"][0], r["wall"][1]
    ratio, lo, hi = r["ratios"][0]
    ra, rb = r["rss"][0], r["rss"][1]
    rss = ra / rb
    cpu = r["cpu"][0] / r["cpu"][1] if r["cpu"][1] > 0 else float("inf")
    cpu_goal, gdu_goal = t["cpu_goal"], t["gdu_goal"]
    if cpu_goal is None:
        ok = ratio <= t["goal"] and hi <= NEVER_ABOVE and rss <= RSS_GOAL and cpu <= CPU_GOAL
    else:
        # A chain read from disk is one directory read after the other for
        # both tools: their pairs spread on both sides of 1.
        ok = ratio <= t["goal"] and rss <= RSS_GOAL and cpu <= cpu_goal
    if gdu_goal is not None:
        ok = ok and r["ratios"][1][0] <= gdu_goal
        gdu = "%7.3f s  %-20s %5.2f" % (r["wall"][2], pairs(*r["ratios"][1]), gdu_goal)
    else:
        gdu = "%9s  %-20s %5s" % ("-", "-", "-")
    missed += not ok
    print("%-16s %-5s %-5s %4d  %7.3f s %7.3f s  %-20s %5.2f  %5.2f%-4s  %6.1f M %6.1f M %5.2f  %s  %-9s %7s  %s" %
          (t["label"], t["host"], t["cache"], t["ncpu"], ta, tb, pairs(ratio, lo, hi), t["goal"], cpu,
           "/%.0f" % cpu_goal if cpu_goal is not None else "", ra / 1024, rb / 1024, rss, gdu,
           r["walk"][0], r["walk"][1], "met" if ok else "MISSED"))
if not can_drop:
    print("(cold rows left out: dropping the page cache needs root)")
print("goals: the median ratio at most the row's goal, no pair above %.1f, CPU time at most du's,"
      " peak RSS at most %.1f x du's;"
      " a chain's CPU time at most %.0f x du's and its pairs on either side;%s %s" %
      (NEVER_ABOVE, RSS_GOAL, CHAIN_CPU_GOAL,
       " under latency, quindle/gdu at most %.2f too;" % LATENCY_GDU_GOAL if latency else "",
       "all met" if missed == 0 else "%d row(s) missed" % missed))
print("walk: how the walk asked for the status of names (rings: batched, plain: one call each, mixed N%:"
      " N% batched) and its most walkers, from an untimed run of the in-process walk benchmark (?: none)")
sys.exit(status)
PY

if [ -x "$src/bench/start_vs_stat.sh" ] && [ -z "${QUINDLE_BENCH_NO_START:-}" ]; then
  "$src/bench/start_vs_stat.sh" "$build"
fi
