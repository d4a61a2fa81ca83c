#!/usr/bin/env bash
# The walk beside du on fresh loop images of ext4, XFS and btrfs: the cold
# rows of bench/walk_vs_du.sh with its tree on each file system in turn.
# How the kernel looks up and reads inodes differs between them (on XFS,
# parallel status queries of neighbouring inodes queue on one buffer lock),
# and so does which way of asking for the names' status pays; the walk must
# stay below du's time on each.
#
#   bench/walk_on_loop_fs.sh [--files N] [--fs ext4,xfs,btrfs] [walk_vs_du.sh options...]
#
# --files sets the tree's files (100,000); the images are made in $TMPDIR
# (default /tmp), 4 GiB each, sparse, and removed afterwards. Needs root
# (loop devices, mounts, dropping the page cache), xfsprogs and btrfs-progs
# (scripts/install-deps installs them).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
files=100000
types=ext4,xfs,btrfs
rest=()
while (($#)); do
  case "$1" in
    --files) files=$2; shift ;;
    --fs) types=$2; shift ;;
    *) rest+=("$1") ;;
  esac
  shift
done
if [ "$(id -u)" != 0 ]; then
  echo "walk_on_loop_fs: needs root: loop devices, mounts and a cold cache" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quindle-loopfs-XXXXXX")
mnt=$work/mnt
mkdir "$mnt"
cleanup() {
  if mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
  rm -rf "$work"
}
trap cleanup EXIT

status=0
IFS=, read -ra list <<<"$types"
for fs in "${list[@]}"; do
  img=$work/$fs.img
  truncate -s 4G "$img"
  case $fs in
    ext4) mkfs.ext4 -q -F "$img" ;;
    xfs) mkfs.xfs -q -f "$img" ;;
    btrfs) mkfs.btrfs -q -f "$img" >/dev/null ;;
    *) echo "walk_on_loop_fs: no way to make $fs (ext4, xfs or btrfs)" >&2; exit 2 ;;
  esac
  mount -o loop "$img" "$mnt"
  echo "== $fs, $files files, cold"
  # The trees go on the image; the page cache is dropped before every run.
  TMPDIR=$mnt QUINDLE_BENCH_NO_START=1 "$src/bench/walk_vs_du.sh" --files "$files" --only cold "${rest[@]}" || status=1
  umount "$mnt"
  rm -f "$img"
done
exit $status
