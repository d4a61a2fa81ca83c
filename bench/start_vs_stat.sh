#!/usr/bin/env bash
# Times a whole quindle process answering a request for 10 plain files beside
# `stat` of the same 10 files, both started through `sh -c` with their output
# thrown away, and prints the ratio quindle/stat and quindle's peak RSS. For
# a request this small the process start is nearly all of the cost.
#
#   bench/start_vs_stat.sh [build-dir | quindle-binary] [runs]
#
# Without a binary, quindle is built in the build directory (default
# build/bench). The pairs run in turn (A B A B ...), the ratio is taken
# pair by pair and medians are quoted.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-$src/build/bench}
runs=${2:-40}

if [ -f "$target" ] && [ -x "$target" ]; then
  bin=$target
else
  build=$target
  [ -f "$build/build.ninja" ] || cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" -j2 quindle >/dev/null
  bin=$build/src/quindle
fi
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
case "$bin" in *"'"*) echo "start_vs_stat: the binary path must not hold a single quote: $bin" >&2; exit 2 ;; esac

work=$(mktemp -d "${TMPDIR:-/tmp}/quindle-start-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
paths = []
for i in range(10):
    p = os.path.join(work, "f%d.dat" % i)
    with open(p, "wb") as f:
        f.write(b"x" * (i * 100 + 1))
    paths.append(p)
with open(os.path.join(work, "cfg.json"), "w") as f:
    json.dump({"requestTimeout": "5s"}, f)
body = json.dumps(paths).encode()
head = ("POST /filesystem/command HTTP/1.1\r\n"
        "X-Request-Id: 11111111-2222-3333-4444-555555555555\r\n"
        "Content-Length: %d\r\n\r\n" % len(body)).encode()
with open(os.path.join(work, "request"), "wb") as f:
    f.write(head + body)
with open(os.path.join(work, "paths"), "w") as f:
    f.write(" ".join(paths))
PY

files=$(cat "$work/paths")
quindle_cmd="'$bin' '$work/cfg.json' <'$work/request' >/dev/null 2>&1"
stat_cmd="stat $files >/dev/null 2>&1"

# Only a full answer counts: a failing request would time an error path.
answer=$("$bin" "$work/cfg.json" <"$work/request" 2>/dev/null)
if [[ "$answer" != "HTTP/1.1 200 OK"* ]] || [ "$(grep -o '"exists":true' <<<"$answer" | wc -l)" -ne 10 ]; then
  echo "start_vs_stat: quindle did not answer the 10-file request:" >&2
  printf '%s\n' "$answer" >&2
  exit 1
fi

echo "quindle: $bin"
echo "request: 10 plain files; both commands run through sh -c"

# Peak resident set of one process each, the least of three runs, from GNU
# time (a timing harness's own figure cannot read below its own size).
peak_kib() {
  local best= kib
  for _ in 1 2 3; do
    /usr/bin/time -f '%M' -o "$work/peak" "$@" >/dev/null 2>&1
    kib=$(tail -n 1 "$work/peak")
    if [ -z "$best" ] || [ "$kib" -lt "$best" ]; then best=$kib; fi
  done
  echo "$best"
}
# shellcheck disable=SC2086  # the file list is split on purpose
q_kib=$(peak_kib sh -c "exec $quindle_cmd")
# shellcheck disable=SC2086
s_kib=$(peak_kib stat $files)
awk -v q="$q_kib" -v s="$s_kib" 'BEGIN { printf "peak RSS: quindle %.1f MiB, stat %.1f MiB, ratio %.2f\n", q / 1024, s / 1024, q / s }'

python3 - "$runs" "$quindle_cmd" "$stat_cmd" <<'PY'
import statistics, subprocess, sys, time
runs, a, b = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def once(cmd):
    t0 = time.perf_counter()
    subprocess.run(["sh", "-c", cmd], check=True)
    return time.perf_counter() - t0
once(a), once(b)  # warm-up
pairs = [(once(a), once(b)) for _ in range(runs)]
print("quindle wall median %.4f s, stat wall median %.4f s" %
      (statistics.median(p[0] for p in pairs), statistics.median(p[1] for p in pairs)))
print("ratio quindle/stat (median of %d pairs): %.2f  (goal <= 1.10)" %
      (runs, statistics.median(p[0] / p[1] for p in pairs)))
PY
