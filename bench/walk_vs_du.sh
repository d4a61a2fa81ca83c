#!/usr/bin/env bash
# The size walk of the whole program beside `du -s -b -l`, on generated trees,
# in one run:
#   - builds a tree of 200,000 files (and one of 1,000,000 with --million;
#     with --wide N also a single directory of N empty files, where the walk
#     has one directory to list and nothing to share out),
#   - checks that the program's total equals the sum of find's sizes of
#     everything that is not a directory,
#   - times both as whole processes, warm cache, in turn (A B A B ...), once
#     held to one CPU (taskset-like affinity) and once on every CPU, and
#     prints the median wall times, the median of the pairwise ratios and the
#     peak resident memory of each (as GNU time reports it),
#   - then runs bench/start_vs_stat.sh when it exists.
#
#   bench/walk_vs_du.sh [--million] [--wide N] [--runs N] [build-dir]
#
# The trees are made under $TMPDIR (default /tmp) and removed afterwards; set
# QUINDLE_BENCH_TREE to a directory to keep them there and reuse them.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
sizes=(200000)
wide=0
runs=7
build=
while (($#)); do
  case "$1" in
    --million) sizes+=(1000000) ;;
    --runs) runs=$2; shift ;;
    --wide) wide=$2; shift ;;
    -*) echo "usage: $0 [--million] [--wide N] [--runs N] [build-dir]" >&2; exit 2 ;;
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

python3 - "$binary" "$trees" "$runs" "$wide" "${sizes[@]}" <<'PY'
import json, os, shutil, statistics, subprocess, sys, time

binary, trees, runs, wide = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
sizes = [int(s) for s in sys.argv[5:]]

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

def run(cmd, stdin_path, out_path):
    """One whole process: wall seconds, peak RSS in KiB, exit status.

    The peak comes from GNU time, a small process: a child of this Python
    process would report at least Python's own peak, carried over the exec."""
    rss_path = os.path.join(trees, "rss-%d" % os.getpid())
    actions = [(os.POSIX_SPAWN_OPEN, 0, stdin_path, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
               (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)]
    argv = [gnu_time, "-f", "%M", "-o", rss_path] + cmd
    t0 = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status, _ = os.wait4(pid, 0)
    took = time.perf_counter() - t0
    with open(rss_path) as f:
        rss = int(f.read().split()[-1])
    return took, rss, status

def side_by_side(label, a, b, stdin_a, cpus):
    all_cpus = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)  # inherited by both commands
    try:
        out = os.path.join(trees, "out-%d" % os.getpid())
        run(a, stdin_a, out), run(b, "/dev/null", out)  # warm-up, not counted
        wa, wb, ra, rb, ratios = [], [], [], [], []
        for _ in range(runs):
            ta, ma, _ = run(a, stdin_a, out)
            tb, mb, _ = run(b, "/dev/null", out)
            wa.append(ta); wb.append(tb); ra.append(ma); rb.append(mb); ratios.append(ta / tb)
    finally:
        os.sched_setaffinity(0, all_cpus)
    med = statistics.median
    print("  %-26s quindle %7.3f s  du %7.3f s  quindle/du %.2f  (pairs %.2f..%.2f)" %
          (label, med(wa), med(wb), med(ratios), min(ratios), max(ratios)))
    return med(ra), med(rb)

gnu_time = "/usr/bin/time"
cfg = os.path.join(trees, "quindle_cfg.json")
with open(cfg, "w") as f:
    json.dump({"requestTimeout": "600s"}, f)

status = 0
work = [("t%d" % files, "", files, make_tree) for files in sizes]
if wide > 0:
    work.append(("w%d" % wide, "one directory of ", wide, make_wide))
for name, label, files, make in work:
    top = os.path.join(trees, name)
    if not os.path.isdir(top):
        t0 = time.monotonic()
        made = make(top, files)
        print("made %d files in %.1f s" % (made, time.monotonic() - t0))
    req = request_file(top)
    out = os.path.join(trees, "answer")
    run([binary, cfg], req, out)
    raw = open(out, "rb").read()
    body = raw.partition(b"\r\n\r\n")[2]
    total = json.loads(body)[0]["attributes"]["sizeInBytes"]
    want = find_total(top)
    print("%s%d files: quindle total %d, find total %d: %s" %
          (label, files, total, want, "equal" if total == want else "DIFFERENT"))
    if total != want:
        status = 1
    quindle = [binary, cfg]
    du = [shutil.which("du"), "-s", "-b", "-l", top]
    cpus = sorted(os.sched_getaffinity(0))
    side_by_side("one CPU", quindle, du, req, {cpus[0]})
    rss_q, rss_d = side_by_side("%d CPUs" % len(cpus), quindle, du, req, set(cpus))
    print("  %-26s quindle %7.1f MiB  du %7.1f MiB  quindle/du %.2f" %
          ("peak RSS", rss_q / 1024, rss_d / 1024, rss_q / rss_d))
sys.exit(status)
PY

if [ -x "$src/bench/start_vs_stat.sh" ]; then
  "$src/bench/start_vs_stat.sh" "$build"
fi
