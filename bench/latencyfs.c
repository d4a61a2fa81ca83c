// A read-only FUSE pass-through of a directory whose every lookup,
// attribute query, open and directory read answers no sooner than a fixed
// delay after it arrived: a stand-in for a network or FUSE file system,
// where a walk waits on round trips rather than on disk reads.
//
//   latencyfs SOURCE MOUNTPOINT MICROSECONDS [FUSE options, e.g. -f -d]
//
// Returns once mounted (unless -f) and serves until `fusermount3 -u
// MOUNTPOINT`. Built by bench/walk_vs_du.sh:
//   cc -O2 -o latencyfs latencyfs.c $(pkg-config --cflags --libs fuse3)

#define FUSE_USE_VERSION 35
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static int source_fd = -1;
static struct timespec delay;

// Enough workers that the delay, not the daemon, bounds how many requests
// are in flight: a walker that keeps dozens of queries going must see them
// all wait the same delay, as a server with many slots would make it.
#define DEFAULT_THREADS 128

// The kernel asks with absolute paths below the mount; the source is
// reached relative to its descriptor, so no path is ever joined.
static const char *relative(const char *path) {
  while (*path == '/') path++;
  return *path ? path : ".";
}

// The deadline is taken when the request arrives, so the time the pass-
// through itself spends is part of the delay, not added to it.
static struct timespec arrive(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += delay.tv_sec;
  t.tv_nsec += delay.tv_nsec;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec++;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

static void answer_at(const struct timespec *deadline) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, deadline, NULL) == EINTR) {
  }
}

static void *lfs_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
  // Every operation must reach the daemon and pay the delay: nothing kept
  // by the kernel, neither names, nor attributes, nor absent names.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  cfg->use_ino = 1;
  // A listing that carried attributes would spare the walkers their own
  // lookups; keep each name's lookup a round trip of its own.
  conn->want &= ~(unsigned)(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
  return NULL;
}

// A lookup reaches the high-level API as getattr: both pay the delay here.
static int lfs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  (void)fi;
  struct timespec deadline = arrive();
  int err = fstatat(source_fd, relative(path), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
  answer_at(&deadline);
  return err;
}

static int lfs_readlink(const char *path, char *buf, size_t size) {
  if (size == 0) return -EINVAL;
  ssize_t n = readlinkat(source_fd, relative(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

static int lfs_open(const char *path, struct fuse_file_info *fi) {
  struct timespec deadline = arrive();
  int err = 0;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    err = -EROFS;
  } else {
    int fd = openat(source_fd, relative(path), (fi->flags & ~(O_CREAT | O_TRUNC | O_EXCL)) | O_CLOEXEC);
    if (fd < 0)
      err = -errno;
    else
      fi->fh = (uint64_t)fd;
  }
  answer_at(&deadline);
  return err;
}

static int lfs_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
  (void)path;
  ssize_t n = pread((int)fi->fh, buf, size, off);
  return n < 0 ? -errno : (int)n;
}

static int lfs_release(const char *path, struct fuse_file_info *fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static int lfs_statfs(const char *path, struct statvfs *sv) {
  (void)path;
  return fstatvfs(source_fd, sv) == 0 ? 0 : -errno;
}

// One open listing: the entry that did not fit the last reply is kept for
// the next, and the offset tells whether the kernel went on from there.
struct listing {
  DIR *dir;
  struct dirent *pending;
  off_t offset;
};

static int lfs_opendir(const char *path, struct fuse_file_info *fi) {
  struct timespec deadline = arrive();
  int err = 0;
  struct listing *l = calloc(1, sizeof *l);
  int fd = openat(source_fd, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (l == NULL) {
    err = -ENOMEM;
  } else if (fd < 0) {
    err = -errno;
  } else if ((l->dir = fdopendir(fd)) == NULL) {
    err = -errno;
  } else {
    fd = -1;
    // Without the kernel's listing cache every read of the directory comes
    // back here (cache_readdir and keep_cache stay 0).
    fi->fh = (uint64_t)(uintptr_t)l;
  }
  if (err != 0) {
    if (fd >= 0) close(fd);
    free(l);
  }
  answer_at(&deadline);
  return err;
}

// Offsets are handed to the filler, so every reply the kernel asks for
// is a call here that pays the delay, as each chunk of a remote listing is
// a round trip.
static int lfs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info *fi,
                       enum fuse_readdir_flags flags) {
  (void)path;
  (void)flags;
  struct timespec deadline = arrive();
  struct listing *l = (struct listing *)(uintptr_t)fi->fh;
  if (off != l->offset) {
    seekdir(l->dir, off);
    l->pending = NULL;
    l->offset = off;
  }
  int err = 0;
  for (;;) {
    if (l->pending == NULL) {
      errno = 0;
      l->pending = readdir(l->dir);
      if (l->pending == NULL) {
        err = errno ? -errno : 0;
        break;
      }
    }
    struct stat st = {.st_ino = l->pending->d_ino, .st_mode = (mode_t)DTTOIF(l->pending->d_type)};
    off_t next = telldir(l->dir);
    if (fill(buf, l->pending->d_name, &st, next, 0)) break;
    l->pending = NULL;
    l->offset = next;
  }
  answer_at(&deadline);
  return err;
}

static int lfs_releasedir(const char *path, struct fuse_file_info *fi) {
  (void)path;
  struct listing *l = (struct listing *)(uintptr_t)fi->fh;
  closedir(l->dir);
  free(l);
  return 0;
}

static const struct fuse_operations operations = {
    .init = lfs_init,
    .getattr = lfs_getattr,
    .readlink = lfs_readlink,
    .open = lfs_open,
    .read = lfs_read,
    .release = lfs_release,
    .statfs = lfs_statfs,
    .opendir = lfs_opendir,
    .readdir = lfs_readdir,
    .releasedir = lfs_releasedir,
};

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s SOURCE MOUNTPOINT MICROSECONDS [FUSE options]\n", argv[0]);
    return 2;
  }
  char *end;
  errno = 0;
  long long us = strtoll(argv[3], &end, 10);
  if (errno != 0 || *end != '\0' || us < 0) {
    fprintf(stderr, "%s: delay %s: not a number of microseconds\n", argv[0], argv[3]);
    return 2;
  }
  delay.tv_sec = (time_t)(us / 1000000);
  delay.tv_nsec = (long)(us % 1000000) * 1000;
  source_fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (source_fd < 0) {
    fprintf(stderr, "%s: open %s: %s\n", argv[0], argv[1], strerror(errno));
    return 1;
  }
  // The default 50 us of timer slack would stretch a 200 us delay by a
  // quarter; every worker thread inherits this setting.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

  // No default_permissions: the kernel would then ask for the attributes of
  // each directory it passes through before every lookup, a round trip the
  // walking tool never asked for.
  char options[128];
  snprintf(options, sizeof options, "ro,fsname=latencyfs,subtype=latencyfs,max_threads=%d", DEFAULT_THREADS);
  char **args = calloc((size_t)argc + 2, sizeof *args);
  if (args == NULL) return 1;
  int n = 0;
  args[n++] = argv[0];
  args[n++] = argv[2];
  args[n++] = "-o";
  args[n++] = options;
  for (int i = 4; i < argc; i++) args[n++] = argv[i];
  return fuse_main(n, args, &operations, NULL);
}
