"""The file trees the walk benchmarks make (bench/walk_vs_du.sh, bench/walk_under_task_limit.sh)."""

import os


def make_tree(top, files, fanout=(10, 10, 10)):
    # Nested directories, fanout[i] at level i, with the files spread over
    # the leaves, plus a link in each leaf; sparse files of 0 to 4095 bytes,
    # quick to make.
    leaves = [[]]
    for level, width in enumerate(fanout):
        leaves = [path + ["%c%02d" % ("abc"[level], i)] for path in leaves for i in range(width)]
    per_leaf = files // len(leaves)
    n = 0
    for path in leaves:
        d = os.path.join(top, *path)
        os.makedirs(d)
        for f in range(per_leaf):
            fd = os.open(os.path.join(d, "file-%05d.dat" % f), os.O_CREAT | os.O_WRONLY, 0o644)
            os.ftruncate(fd, (n * 7919) % 4096)
            os.close(fd)
            n += 1
        os.symlink("file-00000.dat", os.path.join(d, "link"))
    return n
