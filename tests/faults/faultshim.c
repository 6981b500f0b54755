// A fault injector for the black-box tests, loaded into the binary with LD_PRELOAD. It wraps the
// C library's file calls and liburing's submit, and follows a schedule read from the FAULTSHIM
// environment variable: rules separated by ';', each "kind=arguments" with ',' between them.
//
//   nouring=E              io_uring_setup fails with errno E for the whole process (seccomp)
//   readerr=S,N,E          the N-th read (1-based) of files whose path holds S fails: pread with
//                          errno E; an io_uring read is sent to fd -1, so it completes with EBADF
//   short=S,B              every read of those files transfers at most B bytes
//   slow=S,MS              every read of those files waits MS milliseconds before it starts
//   submitfail=S,N,E       the N-th io_uring_submit that holds a read of those files returns -E
//                          and submits nothing
//   mutate=S,N,A           right before the N-th read of those files (N = 0: before their open)
//                          A happens to the file: truncate:SIZE, grow:BYTES, unlink, or
//                          rewrite (its first 4 KiB written anew, its size kept)
//   dirfail=S,N,E          readdir of a directory whose path holds S fails with errno E after
//                          N entries
//   fdreport=P             at exit, the open file descriptors and what they name go to file P
//
// Reads are counted per rule across every matching file; an io_uring read counts when it is
// submitted, so a mutation before it happens before the whole batch it belongs to.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

enum Kind { kReadErr, kShort, kSubmitFail, kMutate, kDirFail, kSlow };
enum Action { kTruncate, kGrow, kUnlink, kRewrite };

struct Rule {
  enum Kind kind;
  char match[256];
  long n;      // read number, entry count or submit number
  long value;  // errno, byte limit, or the action's size
  enum Action action;
  long seen;  // reads, entries or submits counted so far
  int done;
};

#define kMaxRules 16
#define kMaxFds 4096
static struct Rule Rules[kMaxRules];
static int RuleCount;
static char* FdPath[kMaxFds];  // what each open descriptor names, for the rules' matching
static char FdReport[4096];

struct DirName {
  DIR* dir;
  char* path;
  long entries;
};
static struct DirName Dirs[64];

// ---- the real functions ----------------------------------------------------------------------

#define REAL(ret, name, ...)                                 \
  static ret (*real_##name)(__VA_ARGS__);                    \
  static ret (*Real_##name(void))(__VA_ARGS__) {             \
    if (!real_##name) real_##name = dlsym(RTLD_NEXT, #name); \
    return real_##name;                                      \
  }

REAL(int, open, const char*, int, ...)
REAL(int, open64, const char*, int, ...)
REAL(int, __open_2, const char*, int)
REAL(int, __open64_2, const char*, int)
REAL(int, close, int)
REAL(ssize_t, pread, int, void*, size_t, off_t)
REAL(ssize_t, pread64, int, void*, size_t, off_t)
REAL(ssize_t, __pread_chk, int, void*, size_t, off_t, size_t)
REAL(ssize_t, __pread64_chk, int, void*, size_t, off_t, size_t)
REAL(DIR*, opendir, const char*)
REAL(int, closedir, DIR*)
REAL(struct dirent*, readdir, DIR*)
REAL(struct dirent64*, readdir64, DIR*)
REAL(int, io_uring_submit, struct io_uring*)

// ---- the schedule ----------------------------------------------------------------------------

static void InstallNoUring(int err) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (err & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    perror("faultshim: seccomp");
    _exit(125);
  }
}

static void Bad(const char* rule) {
  fprintf(stderr, "faultshim: bad rule \"%s\"\n", rule);
  _exit(125);
}

static void ParseRule(char* text) {
  char* eq = strchr(text, '=');
  if (!eq) Bad(text);
  *eq = 0;
  const char* kind = text;
  char* args = eq + 1;
  if (strcmp(kind, "nouring") == 0) {
    InstallNoUring(atoi(args));
    return;
  }
  if (strcmp(kind, "fdreport") == 0) {
    snprintf(FdReport, sizeof FdReport, "%s", args);
    return;
  }
  if (RuleCount == kMaxRules) Bad(kind);
  struct Rule* r = &Rules[RuleCount++];
  memset(r, 0, sizeof *r);
  char* fields[3] = {0, 0, 0};
  int count = 0;
  for (char* p = strtok(args, ","); p && count < 3; p = strtok(NULL, ",")) fields[count++] = p;
  if (count < 2) Bad(kind);
  snprintf(r->match, sizeof r->match, "%s", fields[0]);
  if (strcmp(kind, "short") == 0 || strcmp(kind, "slow") == 0) {
    r->kind = strcmp(kind, "short") == 0 ? kShort : kSlow;
    r->value = atol(fields[1]);
    return;
  }
  if (count != 3) Bad(kind);
  r->n = atol(fields[1]);
  if (strcmp(kind, "readerr") == 0) {
    r->kind = kReadErr;
    r->value = atol(fields[2]);
  } else if (strcmp(kind, "submitfail") == 0) {
    r->kind = kSubmitFail;
    r->value = atol(fields[2]);
  } else if (strcmp(kind, "dirfail") == 0) {
    r->kind = kDirFail;
    r->value = atol(fields[2]);
  } else if (strcmp(kind, "mutate") == 0) {
    r->kind = kMutate;
    const char* a = fields[2];
    if (strncmp(a, "truncate:", 9) == 0) {
      r->action = kTruncate;
      r->value = atol(a + 9);
    } else if (strncmp(a, "grow:", 5) == 0) {
      r->action = kGrow;
      r->value = atol(a + 5);
    } else if (strcmp(a, "unlink") == 0) {
      r->action = kUnlink;
    } else if (strcmp(a, "rewrite") == 0) {
      r->action = kRewrite;
    } else {
      Bad(a);
    }
  } else {
    Bad(kind);
  }
}

__attribute__((constructor)) static void ReadSchedule(void) {
  const char* schedule = getenv("FAULTSHIM");
  if (!schedule) return;
  char* copy = strdup(schedule);
  char* save = NULL;
  for (char* rule = strtok_r(copy, ";", &save); rule; rule = strtok_r(NULL, ";", &save)) {
    ParseRule(rule);
  }
  free(copy);
}

__attribute__((destructor)) static void ReportFds(void) {
  if (!FdReport[0]) return;
  FILE* f = fopen(FdReport, "w");
  if (!f) return;
  int skip = fileno(f);
  for (int fd = 0; fd < kMaxFds; ++fd) {
    if (fd == skip) continue;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) continue;
    target[n] = 0;
    fprintf(f, "%d %s\n", fd, target);
  }
  fclose(f);
}

// ---- what happens to a file ------------------------------------------------------------------

static void Mutate(const struct Rule* r, const char* path) {
  switch (r->action) {
    case kTruncate:
      if (truncate(path, r->value) != 0) perror("faultshim: truncate");
      break;
    case kGrow: {
      int fd = Real_open()(path, O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) {
        perror("faultshim: grow");
        break;
      }
      char block[4096];
      memset(block, 'G', sizeof block);
      for (long left = r->value; left > 0;) {
        size_t step = left < (long)sizeof block ? (size_t)left : sizeof block;
        if (write(fd, block, step) != (ssize_t)step) break;
        left -= (long)step;
      }
      Real_close()(fd);
      break;
    }
    case kUnlink:
      if (unlink(path) != 0) perror("faultshim: unlink");
      break;
    case kRewrite: {
      int fd = Real_open()(path, O_WRONLY | O_CLOEXEC);
      if (fd < 0) {
        perror("faultshim: rewrite");
        break;
      }
      char block[4096];
      memset(block, 'R', sizeof block);
      const off_t end = lseek(fd, 0, SEEK_END);
      const size_t step = end < (off_t)sizeof block ? (size_t)end : sizeof block;
      if (pwrite(fd, block, step, 0) != (ssize_t)step) perror("faultshim: rewrite");
      Real_close()(fd);
      break;
    }
  }
}

static int Matches(const struct Rule* r, const char* path) {
  return path && r->match[0] && strstr(path, r->match) != NULL;
}

static void BeforeOpen(const char* path) {
  for (int i = 0; i < RuleCount; ++i) {
    struct Rule* r = &Rules[i];
    if (r->kind == kMutate && r->n == 0 && !r->done && Matches(r, path)) {
      r->done = 1;
      Mutate(r, path);
    }
  }
}

static void AfterOpen(int fd, const char* path) {
  if (fd < 0 || fd >= kMaxFds) return;
  free(FdPath[fd]);
  FdPath[fd] = strdup(path);
}

// One read of fd is about to start: runs the mutations due, returns the errno it must fail with
// (0: none) and lowers *len to the rules' byte limit.
static int OnRead(int fd, size_t* len) {
  const char* path = fd >= 0 && fd < kMaxFds ? FdPath[fd] : NULL;
  if (!path) return 0;
  int fail = 0;
  for (int i = 0; i < RuleCount; ++i) {
    struct Rule* r = &Rules[i];
    if (!Matches(r, path)) continue;
    switch (r->kind) {
      case kReadErr:
        if (++r->seen == r->n) fail = (int)r->value;
        break;
      case kShort:
        if (*len > (size_t)r->value) *len = (size_t)r->value;
        break;
      case kMutate:
        if (r->n > 0 && ++r->seen == r->n) Mutate(r, path);
        break;
      case kSlow:
        usleep((useconds_t)r->value * 1000);
        break;
      default:
        break;
    }
  }
  return fail;
}

// ---- the wrappers ----------------------------------------------------------------------------

static int OpenWith(int (*real)(const char*, int, ...), const char* path, int flags, va_list ap) {
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
  BeforeOpen(path);
  int fd = real(path, flags, mode);
  AfterOpen(fd, path);
  return fd;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = OpenWith(Real_open(), path, flags, ap);
  va_end(ap);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = OpenWith(Real_open64(), path, flags, ap);
  va_end(ap);
  return fd;
}

int __open_2(const char* path, int flags) {
  BeforeOpen(path);
  int fd = Real___open_2()(path, flags);
  AfterOpen(fd, path);
  return fd;
}

int __open64_2(const char* path, int flags) {
  BeforeOpen(path);
  int fd = Real___open64_2()(path, flags);
  AfterOpen(fd, path);
  return fd;
}

int close(int fd) {
  if (fd >= 0 && fd < kMaxFds) {
    free(FdPath[fd]);
    FdPath[fd] = NULL;
  }
  return Real_close()(fd);
}

#define PREAD_WRAPPER(name, ...)                       \
  {                                                    \
    int fail = OnRead(fd, &count);                     \
    if (fail) {                                        \
      errno = fail;                                    \
      return -1;                                       \
    }                                                  \
    return Real_##name()(fd, buf, count, __VA_ARGS__); \
  }

ssize_t pread(int fd, void* buf, size_t count, off_t offset) PREAD_WRAPPER(pread, offset) ssize_t
    pread64(int fd, void* buf, size_t count, off_t offset) PREAD_WRAPPER(pread64, offset) ssize_t
    __pread_chk(int fd, void* buf, size_t count, off_t offset, size_t size)
        PREAD_WRAPPER(__pread_chk, offset, size) ssize_t
    __pread64_chk(int fd, void* buf, size_t count, off_t offset, size_t size)
        PREAD_WRAPPER(__pread64_chk, offset, size)

            DIR* opendir(const char* path) {
  DIR* dir = Real_opendir()(path);
  if (!dir) return dir;
  for (size_t i = 0; i < sizeof Dirs / sizeof Dirs[0]; ++i) {
    if (!Dirs[i].dir) {
      Dirs[i] = (struct DirName){dir, strdup(path), 0};
      break;
    }
  }
  return dir;
}

int closedir(DIR* dir) {
  for (size_t i = 0; i < sizeof Dirs / sizeof Dirs[0]; ++i) {
    if (Dirs[i].dir == dir) {
      free(Dirs[i].path);
      Dirs[i] = (struct DirName){0, 0, 0};
    }
  }
  return Real_closedir()(dir);
}

// True when this readdir of dir must fail; sets errno then.
static int DirFails(DIR* dir) {
  for (size_t i = 0; i < sizeof Dirs / sizeof Dirs[0]; ++i) {
    if (Dirs[i].dir != dir) continue;
    long entries = Dirs[i].entries++;
    for (int k = 0; k < RuleCount; ++k) {
      struct Rule* r = &Rules[k];
      if (r->kind == kDirFail && Matches(r, Dirs[i].path) && entries >= r->n) {
        errno = (int)r->value;
        return 1;
      }
    }
  }
  return 0;
}

struct dirent* readdir(DIR* dir) {
  return DirFails(dir) ? NULL : Real_readdir()(dir);
}
struct dirent64* readdir64(DIR* dir) {
  return DirFails(dir) ? NULL : Real_readdir64()(dir);
}

// The errno that this submit must fail with (0: none), by the submitfail rules.
static int SubmitFails(const struct io_uring_sq* sq) {
  int fail = 0;
  for (int k = 0; k < RuleCount; ++k) {
    struct Rule* r = &Rules[k];
    if (r->kind != kSubmitFail) continue;
    for (unsigned i = sq->sqe_head; i != sq->sqe_tail; ++i) {
      const struct io_uring_sqe* sqe = &sq->sqes[i & sq->ring_mask];
      const char* path = sqe->fd >= 0 && sqe->fd < kMaxFds ? FdPath[sqe->fd] : NULL;
      if (sqe->opcode == IORING_OP_READ && Matches(r, path)) {
        if (++r->seen == r->n) fail = (int)r->value;
        break;
      }
    }
  }
  return fail;
}

int io_uring_submit(struct io_uring* ring) {
  struct io_uring_sq* sq = &ring->sq;
  int fail = SubmitFails(sq);
  if (fail) return -fail;
  for (unsigned i = sq->sqe_head; i != sq->sqe_tail; ++i) {
    struct io_uring_sqe* sqe = &sq->sqes[i & sq->ring_mask];
    if (sqe->opcode != IORING_OP_READ) continue;
    size_t len = sqe->len;
    if (OnRead(sqe->fd, &len)) sqe->fd = -1;
    sqe->len = (unsigned)len;
  }
  return Real_io_uring_submit()(ring);
}
