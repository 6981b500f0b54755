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
//   notype=S               readdir of a directory whose path holds S gives no entry's type
//                          (DT_UNKNOWN), as some file systems do
//   fdreport=P             at exit, the open file descriptors and what they name go to file P
//
// Reads are counted per rule across every matching file; an io_uring read counts when it is
// submitted, so a mutation before it happens before the whole batch it belongs to. A mapping of
// such a file (mmap) counts as one read: readerr makes it fail with E, and a mutation before it
// happens to a file that is then read through the mapping.
//
// The program's workers call in from many threads at once: the real functions are looked up once
// (pthread_once, from the constructor or from whichever call comes first), and the rules'
// counters, the descriptor table and the directory table are only touched under Lock. A slow
// read sleeps outside it, so slow reads of several files overlap as they would without the shim.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

enum Kind { kReadErr, kShort, kSubmitFail, kMutate, kDirFail, kSlow, kNoType };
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
// Rules and RuleCount are written by the constructor alone, before any other thread runs; a
// rule's seen and done, FdPath's entries and Dirs change under Lock. FdPath's entries are atomic
// so that close can see without the lock that a descriptor has no path (most closes: pipes,
// sockets, the files the rules never name), which also keeps a close in a signal handler from
// waiting on a lock its own thread holds.
static pthread_mutex_t Lock = PTHREAD_MUTEX_INITIALIZER;
static struct Rule Rules[kMaxRules];
static int RuleCount;
static char* _Atomic FdPath[kMaxFds];  // what each open descriptor names, for the rules' matching
static char FdReport[4096];

struct DirName {
  DIR* dir;
  char* path;
  long entries;
};
static struct DirName Dirs[64];

// ---- the real functions ----------------------------------------------------------------------

// Every function the shim wraps, looked up once with RTLD_NEXT. Real_name() is the real one;
// the lookup runs at the first call (a library's constructor may open a file before ours runs)
// or in the constructor, whichever comes first, and pthread_once makes every other thread wait
// for it and see its results.
#define REAL_FUNCTIONS(X)                                      \
  X(int, open, const char*, int, ...)                          \
  X(int, open64, const char*, int, ...)                        \
  X(int, __open_2, const char*, int)                           \
  X(int, __open64_2, const char*, int)                         \
  X(int, close, int)                                           \
  X(ssize_t, pread, int, void*, size_t, off_t)                 \
  X(ssize_t, pread64, int, void*, size_t, off_t)               \
  X(ssize_t, __pread_chk, int, void*, size_t, off_t, size_t)   \
  X(ssize_t, __pread64_chk, int, void*, size_t, off_t, size_t) \
  X(DIR*, opendir, const char*)                                \
  X(int, closedir, DIR*)                                       \
  X(struct dirent*, readdir, DIR*)                             \
  X(struct dirent64*, readdir64, DIR*)                         \
  X(int, io_uring_submit, struct io_uring*)                    \
  X(void*, mmap, void*, size_t, int, int, int, off_t)          \
  X(void*, mmap64, void*, size_t, int, int, int, off_t)

#define DECLARE_REAL(ret, name, ...) static ret (*real_##name)(__VA_ARGS__);
REAL_FUNCTIONS(DECLARE_REAL)

#define RESOLVE_REAL(ret, name, ...) real_##name = dlsym(RTLD_NEXT, #name);
static void ResolveReal(void) {
  REAL_FUNCTIONS(RESOLVE_REAL)
}

static pthread_once_t RealResolved = PTHREAD_ONCE_INIT;

#define DEFINE_REAL(ret, name, ...)              \
  static ret (*Real_##name(void))(__VA_ARGS__) { \
    pthread_once(&RealResolved, ResolveReal);    \
    return real_##name;                          \
  }
REAL_FUNCTIONS(DEFINE_REAL)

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
  if (count < 1) Bad(kind);
  snprintf(r->match, sizeof r->match, "%s", fields[0]);
  if (strcmp(kind, "notype") == 0) {
    r->kind = kNoType;
    return;
  }
  if (count < 2) Bad(kind);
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
  pthread_once(&RealResolved, ResolveReal);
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

// Mutations run under Lock, so a read counted after the one they come before starts only once
// the file has changed; what they call (truncate, unlink, the real open and close) is not
// wrapped, so the lock is never taken twice.
static void BeforeOpen(const char* path) {
  pthread_mutex_lock(&Lock);
  for (int i = 0; i < RuleCount; ++i) {
    struct Rule* r = &Rules[i];
    if (r->kind == kMutate && r->n == 0 && !r->done && Matches(r, path)) {
      r->done = 1;
      Mutate(r, path);
    }
  }
  pthread_mutex_unlock(&Lock);
}

// fd now names path (or, with path NULL, nothing); the path it named before is freed.
static void SetFdPath(int fd, const char* path) {
  if (fd < 0 || fd >= kMaxFds) return;
  char* copy = path ? strdup(path) : NULL;
  pthread_mutex_lock(&Lock);
  char* old = atomic_exchange_explicit(&FdPath[fd], copy, memory_order_relaxed);
  pthread_mutex_unlock(&Lock);
  free(old);
}

static void AfterOpen(int fd, const char* path) {
  SetFdPath(fd, path);
}

// Under Lock: what fd names, or NULL.
static const char* FdPathLocked(int fd) {
  return fd >= 0 && fd < kMaxFds ? atomic_load_explicit(&FdPath[fd], memory_order_relaxed) : NULL;
}

// One read of fd is about to start: runs the mutations due, returns the errno it must fail with
// (0: none) and lowers *len to the rules' byte limit. The slow rules' wait comes after the lock
// is let go, still before the read.
static int OnRead(int fd, size_t* len) {
  if (RuleCount == 0) return 0;
  int fail = 0;
  long sleepMs = 0;
  pthread_mutex_lock(&Lock);
  const char* path = FdPathLocked(fd);
  for (int i = 0; path && i < RuleCount; ++i) {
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
        sleepMs += r->value;
        break;
      default:
        break;
    }
  }
  pthread_mutex_unlock(&Lock);
  if (sleepMs > 0) usleep((useconds_t)sleepMs * 1000);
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
  // Only a descriptor that names a path takes the lock.
  if (fd >= 0 && fd < kMaxFds && atomic_load_explicit(&FdPath[fd], memory_order_relaxed)) {
    SetFdPath(fd, NULL);
  }
  return Real_close()(fd);
}

// A read that the rules fail: errno set, -1 returned.
static ssize_t Failed(int err) {
  errno = err;
  return -1;
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  int fail = OnRead(fd, &count);
  return fail ? Failed(fail) : Real_pread()(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
  int fail = OnRead(fd, &count);
  return fail ? Failed(fail) : Real_pread64()(fd, buf, count, offset);
}

ssize_t __pread_chk(int fd, void* buf, size_t count, off_t offset, size_t size) {
  int fail = OnRead(fd, &count);
  return fail ? Failed(fail) : Real___pread_chk()(fd, buf, count, offset, size);
}

ssize_t __pread64_chk(int fd, void* buf, size_t count, off_t offset, size_t size) {
  int fail = OnRead(fd, &count);
  return fail ? Failed(fail) : Real___pread64_chk()(fd, buf, count, offset, size);
}

// A mapping of a file the rules may name (one opened through the wrappers above) is counted as
// its read and made by the real function; every other one goes straight to the system: the
// sanitizers' runtimes map memory and files through mmap while they start, before anything here
// (or the interceptors that pthread_once goes through) may run.
static int MapsANamedFile(int fd) {
  return fd >= 0 && fd < kMaxFds && atomic_load_explicit(&FdPath[fd], memory_order_relaxed);
}

static void* SystemMmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  return (void*)syscall(SYS_mmap, addr, len, prot, flags, fd, offset);
}

// The rules' answer to a mapping of fd: 0 to make it, else the error it fails with.
static int MapFailure(int fd, size_t len) {
  size_t unused = len;
  return OnRead(fd, &unused);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  if (!MapsANamedFile(fd)) return SystemMmap(addr, len, prot, flags, fd, offset);
  const int fail = MapFailure(fd, len);
  if (fail) return errno = fail, MAP_FAILED;
  return Real_mmap()(addr, len, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  if (!MapsANamedFile(fd)) return SystemMmap(addr, len, prot, flags, fd, offset);
  const int fail = MapFailure(fd, len);
  if (fail) return errno = fail, MAP_FAILED;
  return Real_mmap64()(addr, len, prot, flags, fd, offset);
}

DIR* opendir(const char* path) {
  DIR* dir = Real_opendir()(path);
  if (!dir) return dir;
  char* copy = strdup(path);
  pthread_mutex_lock(&Lock);
  for (size_t i = 0; i < sizeof Dirs / sizeof Dirs[0]; ++i) {
    if (!Dirs[i].dir) {
      Dirs[i] = (struct DirName){dir, copy, 0};
      copy = NULL;
      break;
    }
  }
  pthread_mutex_unlock(&Lock);
  free(copy);
  return dir;
}

int closedir(DIR* dir) {
  char* dropped[sizeof Dirs / sizeof Dirs[0]];
  size_t count = 0;
  pthread_mutex_lock(&Lock);
  for (size_t i = 0; i < sizeof Dirs / sizeof Dirs[0]; ++i) {
    if (Dirs[i].dir == dir) {
      dropped[count++] = Dirs[i].path;
      Dirs[i] = (struct DirName){0, 0, 0};
    }
  }
  pthread_mutex_unlock(&Lock);
  for (size_t i = 0; i < count; ++i) free(dropped[i]);
  return Real_closedir()(dir);
}

// True when this readdir of dir must fail; sets errno then.
static int DirFails(DIR* dir) {
  int fail = 0;
  pthread_mutex_lock(&Lock);
  for (size_t i = 0; i < sizeof Dirs / sizeof Dirs[0] && !fail; ++i) {
    if (Dirs[i].dir != dir) continue;
    long entries = Dirs[i].entries++;
    for (int k = 0; k < RuleCount; ++k) {
      struct Rule* r = &Rules[k];
      if (r->kind == kDirFail && Matches(r, Dirs[i].path) && entries >= r->n) {
        fail = (int)r->value;
        break;
      }
    }
  }
  pthread_mutex_unlock(&Lock);
  if (fail) errno = fail;
  return fail != 0;
}

// True when this directory's entries are to come without their types.
static int DirNoType(DIR* dir) {
  int none = 0;
  pthread_mutex_lock(&Lock);
  for (size_t i = 0; i < sizeof Dirs / sizeof Dirs[0] && !none; ++i) {
    if (Dirs[i].dir != dir) continue;
    for (int k = 0; k < RuleCount; ++k) {
      if (Rules[k].kind == kNoType && Matches(&Rules[k], Dirs[i].path)) none = 1;
    }
  }
  pthread_mutex_unlock(&Lock);
  return none;
}

struct dirent* readdir(DIR* dir) {
  struct dirent* d = DirFails(dir) ? NULL : Real_readdir()(dir);
  if (d && DirNoType(dir)) d->d_type = DT_UNKNOWN;
  return d;
}
struct dirent64* readdir64(DIR* dir) {
  struct dirent64* d = DirFails(dir) ? NULL : Real_readdir64()(dir);
  if (d && DirNoType(dir)) d->d_type = DT_UNKNOWN;
  return d;
}

// The errno that this submit must fail with (0: none), by the submitfail rules.
static int SubmitFails(const struct io_uring_sq* sq) {
  int fail = 0;
  pthread_mutex_lock(&Lock);
  for (int k = 0; k < RuleCount; ++k) {
    struct Rule* r = &Rules[k];
    if (r->kind != kSubmitFail) continue;
    for (unsigned i = sq->sqe_head; i != sq->sqe_tail; ++i) {
      const struct io_uring_sqe* sqe = &sq->sqes[i & sq->ring_mask];
      if (sqe->opcode == IORING_OP_READ && Matches(r, FdPathLocked(sqe->fd))) {
        if (++r->seen == r->n) fail = (int)r->value;
        break;
      }
    }
  }
  pthread_mutex_unlock(&Lock);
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
