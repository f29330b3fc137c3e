#include "failover/zv_fodb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "failover/zv_fodb_memory.h"
#include "failover/zv_fonote.h"
#include "runtime/zv_globals.h"
#include "runtime/zv_handles.h"
#include "runtime/zv_log.h"
#include "runtime/zv_process.h"

namespace {

constexpr const char *kDbFile = "failover.db";
constexpr const char *kLockFile = "failover.lock";
// The library's process registry: without it an open recovers the environment.
constexpr const char *kRegistryFile = "__db.register";
constexpr u_int32_t kCacheBytes = 5242880;
constexpr int kAttempts = 7;
// How often a reopen closes and opens the store when a process ends inside a call
// between its two opens.
constexpr int kReopenAttempts = 3;
// A checkpoint once this much log (KiB) has been written since the last one keeps
// recovery short and lets the library remove log files it no longer needs.
constexpr u_int32_t kCheckpointKbytes = 1024;

#define FODB_ASSERT(cond)                                                       \
  do {                                                                          \
    if (!(cond)) fprintf(stderr, "ASSERT Failed: %s: line %d\n", "zv_fodb", __LINE__); \
  } while (0)

// ---- the lock that keeps processes out of each other's calls ---------------------------
//
// A process killed inside the library leaves its mutexes and locks held in the shared
// regions, and one that waited for them would wait for ever; recovery run while another
// process is inside a call breaks that process's writes. So every call that enters the
// library takes an exclusive flock on the lock file first. The file names the process
// inside and is blanked on the way out: a pid found there on the way in belongs to a
// process that ended inside, and the environment is recovered before anyone uses it
// again. The flock goes with the process however it ends.
//
// The mark is a record of fixed size written in place, so that after the first call
// (which sizes a new file) no call needs new space on disk: a full file system leaves
// the lock working.
constexpr size_t kMarkSize = 24;  // the pid, blanks, a newline
struct StoreLock {
  // The threads of this process (fodb_mutex); a call made inside another (a failed open
  // closing its handle, a reopen) holds it again without touching the file.
  std::recursive_mutex mutex;
  int depth = 0;
  int fd = -1;
  pid_t opened_by = 0;  // a forked child opens a description of its own
  char path[ZV_PATH_SIZE + 32] = "";
  // A process ended inside the store and the environment is not yet recovered: calls
  // refuse with FODB_RUNRECOVERY and the lock file keeps the dead process's pid.
  bool recovery_due = false;
  // The lock file names this process (or still a recovered one): blanked when the
  // outermost call ends.
  bool marked = false;
  // The mark could not be written: said once until a write succeeds again.
  bool mark_failing = false;
  // A long wait for the lock was said; its end is said too.
  bool waiting_said = false;
};

StoreLock store_lock;

// A wait for the lock this long is said, once: another process holds it (a delivering
// process stuck inside a call, say), and only a stop ends the wait.
constexpr int kSayWaitMs = 2000;

void say_lock_wait(void *arg) {
  StoreLock &l = *static_cast<StoreLock *>(arg);
  struct stat st;
  long pid = fstat(l.fd, &st) == 0 ? zv_flock_holder(st) : 0;
  if (pid > 0) {
    zv_log(-1, "WARNING: waiting for the failover store lock %s, held by process %ld (SIGTERM "
               "ends the wait)\n",
           l.path, pid);
  } else {
    zv_log(-1, "WARNING: waiting for the failover store lock %s, held by another process "
               "(SIGTERM ends the wait)\n",
           l.path);
  }
  l.waiting_said = true;
}

// The pid a mark names, 0 for none (blank, empty, or not a number).
long marked_pid(const char *mark, ssize_t n) {
  std::string text(mark, n > 0 ? static_cast<size_t>(n) : 0);
  size_t at = text.find_first_not_of(" \n");
  if (at == std::string::npos) return 0;
  char *end = nullptr;
  long pid = strtol(text.c_str() + at, &end, 10);
  return end != text.c_str() + at && pid > 0 ? pid : 0;
}

// Writes the whole mark in place: `pid`, or blanks for 0.
bool write_mark(StoreLock &l, long pid) {
  char mark[kMarkSize + 1];
  if (pid != 0) {
    snprintf(mark, sizeof mark, "%-*ld\n", static_cast<int>(kMarkSize - 1), pid);
  } else {
    snprintf(mark, sizeof mark, "%*s\n", static_cast<int>(kMarkSize - 1), "");
  }
  if (pwrite(l.fd, mark, kMarkSize, 0) == static_cast<ssize_t>(kMarkSize)) {
    l.mark_failing = false;
    return true;
  }
  if (!l.mark_failing) {
    zv_log(-1, "ERROR: cannot write %s: %s\n", l.path, errno != 0 ? strerror(errno) : "short write");
    l.mark_failing = true;
  }
  return false;
}

// The environment home of a handle's store; null for a store without transactions,
// which no other process shares.
const char *home_of_env(DB_ENV *env) {
  u_int32_t flags = 0;
  const char *home = nullptr;
  if (env == nullptr || env->get_open_flags(env, &flags) != 0 || !(flags & DB_INIT_TXN) ||
      env->get_home(env, &home) != 0)
    return nullptr;
  return home;
}

// The path of the store's file `name` in the environment's home `home` (the name alone
// without one).
struct StorePath {
  char text[ZV_PATH_SIZE + 32];
  StorePath(const char *home, const char *name) {
    snprintf(text, sizeof text, "%s%s%s", home != nullptr ? home : "", home != nullptr ? "/" : "",
             name);
  }
  const char *c_str() const { return text; }
};

// Each environment init_fodb opens carries the owner of the library's memory for it.
unsigned owner_of(DB_ENV *env) {
  return env == nullptr ? 0 : static_cast<unsigned>(reinterpret_cast<uintptr_t>(env->app_private));
}

using ErrCall = void (*)(const DB_ENV *, const char *, const char *);

void discard_message(const DB_ENV *, const char *, const char *) {}

// ---- what the library says of damage, and why an open failed --------------------------

// The page the library last said failed its checksum during the current call, or -1.
long checksum_page = -1;
// The library said the database names log records that are no longer there.
bool log_lost_said = false;
// The library said the file is no store it can read, or that its recovery cannot be run.
bool not_a_store_said = false;
// The library said it found no memory.
bool no_memory_said = false;

fodb_damage_t last_damage;
fodb_cause_t last_cause = FODB_CAUSE_OTHER;
// The store was found damaged since it was opened for good: a later failure to open it
// again, which the library then gives no cause for, is that damage's.
bool damage_seen = false;

// The library's own failure of a call: FODB_RUNRECOVERY when the store must be reopened.
int library_failure(int ret) {
  if (ret == ENOMEM) last_cause = FODB_CAUSE_NO_MEMORY;
  return ret == DB_RUNRECOVERY ? FODB_RUNRECOVERY : -1;
}

// Whether a failure with the library's code `ret` may pass when the call is made again:
// a lost deadlock or lock, a full disk, no memory, a store the user may not write now, an
// error of the disk, a store to be reopened. Any other (a page the store names that is
// not there, a record or page that does not verify) is damage of the store.
bool may_pass(int ret) {
  switch (ret) {
    case DB_LOCK_DEADLOCK:
    case DB_LOCK_NOTGRANTED:
    case DB_RUNRECOVERY:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case ENOMEM:
    case EAGAIN:
    case EINTR:
    case EIO:
    case EACCES:
    case EPERM:
    case EROFS:
    case EMFILE:
    case ENFILE:
      return true;
    default:
      return false;
  }
}

// Records set aside (fodb_set_aside), by their keys' bytes.
std::set<std::string> set_aside;

bool is_set_aside(const DBT *key) {
  return !set_aside.empty() &&
         set_aside.count(std::string(static_cast<const char *>(key->data), key->size)) != 0;
}

// Every line the library writes passes here first (LineLimit), so that what it says of
// damage is known to the call that met it.
void note_library_line(const char *msg) {
  static constexpr char kChecksum[] = "checksum error: page ";
  if (const char *at = strstr(msg, kChecksum)) {
    checksum_page = strtol(at + strlen(kChecksum), nullptr, 10);
  } else if (strstr(msg, "past end of log") != nullptr ||
             strstr(msg, "log file open failed") != nullptr) {
    log_lost_said = true;
  } else if (strstr(msg, strerror(ENOMEM)) != nullptr) {
    no_memory_said = true;
  } else if (strstr(msg, "unexpected file type or format") != nullptr ||
             strstr(msg, "Encrypted database") != nullptr ||
             strstr(msg, "checksum error") != nullptr ||
             // Its log names a page that failed a checksum before, or its recovery fails:
             // no recovery short of the damaged file brings it back.
             strstr(msg, "catastrophic recovery") != nullptr ||
             strstr(msg, "failed on backward pass") != nullptr) {
    not_a_store_said = true;
  }
}

// Says that the store file `file` was found damaged as page `page` failed its checksum.
void say_page_damage(const char *file, long page) {
  damage_seen = true;
  zv_log(-1, "ERROR: the failover store %s is damaged: its page %ld fails its checksum\n", file,
         page);
}

// The same for a page that failed its checksum during the call, if one did; true when it
// did.
bool say_checksum_damage(const char *file) {
  if (checksum_page < 0) return false;
  say_page_damage(file, checksum_page);
  return true;
}

// Forgets what the library said, before a call whose failure is to be explained.
void clear_notes() {
  checksum_page = -1;
  log_lost_said = false;
  not_a_store_said = false;
  no_memory_said = false;
}

// The cause of a failure with code `ret` (an errno value or the library's), with what
// the library said meanwhile; the first cause found since clear_notes stands.
void note_cause(int ret, fodb_cause_t fallback = FODB_CAUSE_OTHER) {
  fodb_cause_t cause = fallback;
  if (ret == EACCES || ret == EPERM || ret == EROFS) {
    cause = FODB_CAUSE_PERMISSION;
  } else if (ret == ENOSPC || ret == EDQUOT || ret == EFBIG) {
    cause = FODB_CAUSE_NO_SPACE;
  } else if (ret == ENOMEM || no_memory_said) {
    cause = FODB_CAUSE_NO_MEMORY;
  } else if (log_lost_said) {
    cause = FODB_CAUSE_LOGS_LOST;
  } else if (checksum_page >= 0 || not_a_store_said || ret == DB_VERIFY_BAD) {
    cause = FODB_CAUSE_DAMAGED;
  }
  last_cause = cause;
}

// Sends the library's error lines of `env` to `call` alone while it lives; then they go
// where they went before again (the caller holds the store).
struct ErrorRoute {
  ErrorRoute(DB_ENV *env, ErrCall call) : env_(env) {
    env_->get_errcall(env_, &call_);
    env_->get_errfile(env_, &file_);
    env_->set_errfile(env_, nullptr);
    env_->set_errcall(env_, call);
  }
  ~ErrorRoute() {
    env_->set_errcall(env_, call_);
    env_->set_errfile(env_, file_);
  }
  ErrorRoute(const ErrorRoute &) = delete;
  ErrorRoute &operator=(const ErrorRoute &) = delete;

  DB_ENV *env_;
  // Where the lines went before.
  ErrCall call_ = nullptr;
  FILE *file_ = nullptr;
};

// The library's error lines of one store call, bounded: on a full disk it writes one for
// each page and each write it tried. The first few go out as the library would write
// them, then a count of those left out and the last of them. Installed by the outermost
// gate of a call, under the store's lock.
class LineLimit {
 public:
  explicit LineLimit(DB_ENV *env) : route_(env, pass) { active_ = this; }
  ~LineLimit() {
    active_ = nullptr;
    // Where the library's lines go, so that a caller who sends them nowhere hears nothing.
    if (dropped_ > 1) {
      char note[96];
      snprintf(note, sizeof note, "(%d lines left out; the last:)", dropped_ - 1);
      write(route_.env_, last_prefix_.c_str(), note);
    }
    if (dropped_ > 0) write(route_.env_, last_prefix_.c_str(), last_.c_str());
  }
  LineLimit(const LineLimit &) = delete;
  LineLimit &operator=(const LineLimit &) = delete;

 private:
  static constexpr int kLines = 4;

  static void pass(const DB_ENV *env, const char *prefix, const char *msg) {
    LineLimit *l = active_;
    if (l == nullptr || msg == nullptr) return;
    note_library_line(msg);
    if (l->passed_ < kLines) {
      ++l->passed_;
      l->write(env, prefix, msg);
      return;
    }
    ++l->dropped_;
    try {
      l->last_prefix_ = prefix != nullptr ? prefix : "";
      l->last_ = msg;
    } catch (...) {
    }
  }
  // As the library writes a line: to the caller's routine, and to its file or, when it
  // set neither, to standard error.
  void write(const DB_ENV *env, const char *prefix, const char *msg) const {
    ErrCall call = route_.call_;
    if (call != nullptr) call(env, prefix, msg);
    if (route_.file_ != nullptr || call == nullptr) {
      FILE *f = route_.file_ != nullptr ? route_.file_ : stderr;
      if (prefix != nullptr && prefix[0] != '\0') fprintf(f, "%s: ", prefix);
      fprintf(f, "%s\n", msg);
      fflush(f);
    }
  }

  static LineLimit *active_;

 public:
  static bool installed() { return active_ != nullptr; }

 private:
  ErrorRoute route_;
  int passed_ = 0;
  int dropped_ = 0;
  std::string last_prefix_;
  std::string last_;
};

LineLimit *LineLimit::active_ = nullptr;

class StoreGate {
 public:
  // Holds the store at `home` until the end of the scope; a null home holds nothing but
  // the other threads. What the library allocates meanwhile belongs to `owner`.
  StoreGate(const char *home, unsigned owner) : threads_(store_lock.mutex), memory_(owner) {
    enter(home);
  }
  // Holds the store of an open environment (only the other threads for one without
  // transactions). The handle is read once the other threads are held off.
  explicit StoreGate(DB_ENV *env) : threads_(store_lock.mutex), memory_(owner_of(env)) {
    enter_env(env);
  }
  // The same for the environment of a database handle.
  explicit StoreGate(DB *dbp)
      : threads_(store_lock.mutex), memory_(owner_of(dbp->get_env(dbp))) {
    enter_env(dbp->get_env(dbp));
  }
  ~StoreGate() {
    if (nested_) --store_lock.depth;
    if (!locked_) return;
    StoreLock &l = store_lock;
    l.depth = 0;
    if (l.marked && !l.recovery_due && write_mark(l, 0)) l.marked = false;
    flock(l.fd, LOCK_UN);
  }
  StoreGate(const StoreGate &) = delete;
  StoreGate &operator=(const StoreGate &) = delete;

  // 0 when the call may go into the library; -1 when the lock could not be had (logged);
  // FODB_RUNRECOVERY when a process ended inside and the store is not yet recovered. The
  // environment is then marked failed, so that no process, this one included, waits on
  // what the dead one held, and its handles can be closed without touching the shared
  // regions.
  int refusal() {
    if (!held_) return -1;
    if (!recovery_due()) return 0;
    if (env_ != nullptr) env_->set_flags(env_, DB_PANIC_ENVIRONMENT, 1);
    return FODB_RUNRECOVERY;
  }
  bool recovery_due() const { return (locked_ || nested_) && store_lock.recovery_due; }
  // Bounds the library's error lines of `env` for the rest of the call, unless an outer
  // call does already.
  void limit_lines(DB_ENV *env) {
    if (!LineLimit::installed()) lines_.emplace(env);
  }
  // Before the environment whose lines are bounded is closed.
  void end_lines() { lines_.reset(); }
  // The store is recovered: the lock file names this process again until the call ends.
  void recovered() {
    if (!store_lock.recovery_due) return;
    store_lock.recovery_due = false;
    write_mark(store_lock, static_cast<long>(getpid()));
    store_lock.marked = true;  // whatever the file holds now is blanked on the way out
  }

 private:
  // The store of an open environment, its library lines bounded.
  void enter_env(DB_ENV *env) {
    env_ = env;
    const char *home = home_of_env(env);
    enter(home);
    if (home != nullptr) limit_lines(env);
  }
  void enter(const char *home) {
    if (home == nullptr) {
      held_ = true;
      return;
    }
    if (store_lock.depth > 0) {
      ++store_lock.depth;
      nested_ = held_ = true;
      return;
    }
    char path[sizeof store_lock.path];
    snprintf(path, sizeof path, "%s/%s", home, kLockFile);
    StoreLock &l = store_lock;
    if (l.fd < 0 || l.opened_by != getpid() || strcmp(l.path, path) != 0) {
      if (l.fd >= 0) close(l.fd);
      l.fd = -1;
      l.recovery_due = false;
      l.marked = false;
      l.mark_failing = false;
      const char *why = nullptr;
      int fd = zv_open_regular_file(path, O_RDWR | O_CREAT, 0660, false, &why);
      if (fd < 0) {
        if (fd == -2) {
          last_cause = FODB_CAUSE_REFUSED;
          zv_log(-1, "ERROR: refusing to open the failover store lock %s: it is %s\n", path,
                 why);
        } else {
          note_cause(errno);
          zv_log(-1, "ERROR: cannot open the failover store lock %s: %s\n", path,
                 strerror(errno));
        }
        l.path[0] = '\0';
        return;
      }
      l.fd = fd;
      l.opened_by = getpid();
      snprintf(l.path, sizeof l.path, "%s", path);
    }
    if (zv_flock_until_stop(l.fd, LOCK_EX, kSayWaitMs, say_lock_wait, &l) != 0) {
      if (errno != EINTR) {
        zv_log(-1, "ERROR: cannot lock %s: %s\n", l.path, strerror(errno));
      } else if (l.waiting_said) {
        zv_log(-1, "WARNING: the wait for the failover store lock %s ends: the process is "
                   "stopping\n",
               l.path);
      }
      l.waiting_said = false;
      return;
    }
    if (l.waiting_said) {
      l.waiting_said = false;
      zv_log(-1, "INFO: the failover store lock %s is taken again - going on\n", l.path);
    }
    locked_ = true;
    store_lock.depth = 1;
    char mark[kMarkSize];
    ssize_t n = pread(l.fd, mark, sizeof mark, 0);
    long inside = marked_pid(mark, n);
    const long mine = static_cast<long>(getpid());
    if (inside != 0 && inside != mine) {
      if (!l.recovery_due) {
        zv_log(-1, "WARNING: process %ld ended inside the failover store - recovering it\n",
               inside);
      }
      l.recovery_due = true;
      // A short mark (a new file, or one written in another form) is given its full size
      // now, naming the same process.
      if (n < static_cast<ssize_t>(kMarkSize)) write_mark(l, inside);
    } else {
      l.marked = write_mark(l, mine);
    }
    held_ = true;
  }

  // First: nothing of the gate, the handle included, is read before it is held.
  std::unique_lock<std::recursive_mutex> threads_;
  fodb_memory::Scope memory_;
  // The library's lines are bounded until the gate has gone.
  std::optional<LineLimit> lines_;
  DB_ENV *env_ = nullptr;
  bool held_ = false;
  bool locked_ = false;
  bool nested_ = false;
};

// Closes an environment and gives back what the library left of it (all of it when the
// environment had been marked failed). The close's result.
int close_env(DB_ENV *env) {
  unsigned owner = owner_of(env);
  int ret = env->close(env, 0);
  fodb_memory::release(owner);
  return ret;
}

// Said once a process: a file system that cannot reserve blocks leaves the regions'
// growth unreserved.
void warn_no_reservation(const char *home) {
  static bool said = false;
  if (said) return;
  said = true;
  zv_log(-1,
         "WARNING: the file system of %s cannot reserve disk space - should it fill up, a "
         "process using the failover store may be killed by SIGBUS\n",
         home);
}

struct EnvCloser {
  void operator()(DB_ENV *env) const { close_env(env); }
};
using EnvPtr = std::unique_ptr<DB_ENV, EnvCloser>;

// The library's codes for the three outcomes callers test become the store's own.
int store_code(int ret) {
  switch (ret) {
    case DB_NOTFOUND: return FODB_NOTFOUND;
    case DB_KEYEXIST: return FODB_KEYEXIST;
    case DB_LOCK_DEADLOCK: return FODB_DEADLOCK;
    case DB_RUNRECOVERY: return FODB_RUNRECOVERY;
    default: return ret;
  }
}

// Keys are printed bounded by what the descriptor holds: a caller's buffer need not
// hold a NUL.
int key_len(const DBT *key) {
  if (key == nullptr || key->data == nullptr) return 0;
  size_t cap = (key->flags & DB_DBT_USERMEM) ? key->ulen : key->size;
  if (cap > INT_MAX) cap = INT_MAX;
  return static_cast<int>(strnlen(static_cast<const char *>(key->data), cap));
}

const char *key_text(const DBT *key) {
  return (key == nullptr || key->data == nullptr) ? "" : static_cast<const char *>(key->data);
}

bool transactional(DB *dbp) {
  DB_ENV *env = dbp->get_env(dbp);
  u_int32_t flags = 0;
  return env != nullptr && env->get_open_flags(env, &flags) == 0 && (flags & DB_INIT_TXN);
}

// A flush of a transactional store failed, and no later one has succeeded yet.
bool flush_failing = false;
// The same for a flush of the log (the store's lock held for both).
bool log_failing = false;

// After a change: the database flushed to disk and, now and then, a checkpoint. In a
// transactional environment the commit already made the change durable, so a flush that
// fails (a full disk) costs nothing but the space the log keeps: it is said once until
// a flush succeeds again, not once per page and call as the library would.
void after_change(DB *dbp) {
  if (!transactional(dbp)) {
    int ret = dbp->sync(dbp, 0);
    if (ret != 0) dbp->err(dbp, ret, "DB->sync");
    return;
  }
  DB_ENV *env = dbp->get_env(dbp);
  int ret = 0;
  {
    ErrorRoute quiet(env, discard_message);
    ret = dbp->sync(dbp, 0);
    int checkpoint = env->txn_checkpoint(env, kCheckpointKbytes, 0, 0);
    if (ret == 0) ret = checkpoint;
  }
  if (ret != 0 && !flush_failing) {
    zv_log(-1,
           "WARNING: cannot write the failover store %s to disk (%s) - what it holds stays "
           "in its log until it can\n",
           kDbFile, db_strerror(ret));
  } else if (ret == 0 && flush_failing) {
    zv_log(-1, "INFO: the failover store %s is written to disk again\n", kDbFile);
  }
  flush_failing = ret != 0;
}

// Data dirs are taken relative to the environment home, so a relative failover path
// would name a directory inside itself: both are given as one absolute path.
void env_home(char *out, size_t size) {
  char resolved[PATH_MAX];
  if (realpath(failoverPath, resolved) != nullptr) {
    snprintf(out, size, "%s", resolved);
  } else {
    snprintf(out, size, "%s", failoverPath);
  }
}

// Whether the files in `home` that the library opens by name (its regions and registry
// "__db.*", its logs "log.*", the database), and the replay's note beside them
// (zv_fonote.h), are the store's own: regular files with no other name. The library
// follows a link there and waits in the open of a FIFO, so a user who may write the
// directory could otherwise make it write any file, or hold it. The settings file
// "DB_CONFIG" it only reads, and may be a link (as the configuration may), but to a
// regular file. True when they are; otherwise a line names the first that is not.
bool store_files_are_own(const char *home) {
  zv_dir_ptr dir(opendir(home));
  if (!dir) return true;  // the open says what is wrong with the directory
  while (struct dirent *e = readdir(dir.get())) {
    const char *name = e->d_name;
    bool config = strcmp(name, "DB_CONFIG") == 0;
    if (!config && strncmp(name, "__db.", 5) != 0 && strncmp(name, "log.", 4) != 0 &&
        strcmp(name, kDbFile) != 0 && strcmp(name, FO_NOTE_FILE) != 0)
      continue;
    struct stat st;
    if (fstatat(dirfd(dir.get()), name, &st, config ? 0 : AT_SYMLINK_NOFOLLOW) != 0) continue;
    const char *why = zv_not_own_reason(st);
    if (config && S_ISREG(st.st_mode)) why = nullptr;
    if (why != nullptr) {
      zv_log(-1, "ERROR: refusing to open the failover store: %s/%s is %s - move it away\n",
             home, name, why);
      return false;
    }
  }
  return true;
}

// ---- the store file verified before failoverd's first open ----------------------------
//
// A page zeroed on disk passes its checksum, and a page copied whole from elsewhere in the
// file passes it too; a store made before page checksums has none. Walking into such a
// page the library can loop for ever (a zeroed leaf) or hand back another record's bytes
// (a copied page), so failoverd has the file verified, as db_verify does, before it opens
// it, when no other process has the environment open: nobody can be writing it then, and
// the recovery of the open has written whatever the log held into it.

// failoverd asked for the verification, and its first open has not yet been made.
bool verify_at_open = false;
// The open of the environment found no other process in it (init_fodb to open_db).
bool alone_at_open = false;

// Whether a process other than this one has the environment at `home` open: each holds
// an fcntl lock on its line of the library's registry. Asked only before this process
// opens the environment: closing the descriptor gives back every fcntl lock the process
// holds on the file, its own line's included.
bool others_in_environment(const char *home) {
  zv_fd fd(zv_open_regular(StorePath(home, kRegistryFile).c_str(), false));
  if (fd.get() < 0) return errno != ENOENT;  // none: nobody has registered
  struct flock probe;
  memset(&probe, 0, sizeof probe);
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  return fcntl(fd.get(), F_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
}

// Whether the region files of the environment at `home` are there: its first region is.
bool regions_present(const char *home) {
  char region[ZV_PATH_SIZE + 32];
  snprintf(region, sizeof region, "%s/__db.001", home);
  struct stat st;
  return lstat(region, &st) == 0 || errno != ENOENT;
}

// The page type Berkeley DB's page header gives an overflow page (one of a record's data
// pages), and where the header holds a page's type.
constexpr unsigned char kOverflowPage = 7;
constexpr size_t kPageTypeOffset = 25;

// Page `pgno` of `file` as it is on disk, `page_size` bytes, into *out; false when it
// cannot be read.
bool read_page(const char *file, u_int32_t page_size, long pgno, std::string *out) {
  if (page_size == 0 || pgno < 0) return false;
  zv_fd fd(zv_open_regular(file, false));
  if (fd.get() < 0) return false;
  std::string page(page_size, '\0');
  ssize_t got = pread(fd.get(), page.data(), page.size(), static_cast<off_t>(pgno) * page_size);
  if (got < 0) return false;
  page.resize(static_cast<size_t>(got));
  *out = std::move(page);
  return true;
}

// The page size the first page of `file` gives, 0 when it gives none this host can read.
u_int32_t file_page_size(const char *file) {
  std::string meta;
  if (!read_page(file, 512, 0, &meta) || meta.size() < 24) return 0;
  u_int32_t size = 0;
  memcpy(&size, meta.data() + 20, sizeof size);
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0 ? size : 0;
}

// What the verification of the store file found.
struct Verdict {
  enum Kind {
    sound,     // the file verifies
    passable,  // damage the readers find themselves, record by record
    damaged,   // damage the replay cannot go past
    no_memory,
    failed,    // the verification itself failed (`code`)
  };
  Kind kind = sound;
  std::string what;  // the damage, for the line
  int code = 0;
};

// The verification's own lines, collected (one verification at a time: the store's lock).
std::vector<std::string> *findings = nullptr;

void collect_finding(const DB_ENV *, const char *, const char *msg) {
  if (findings == nullptr || msg == nullptr) return;
  try {
    if (findings->size() < 64) findings->push_back(msg);
  } catch (...) {
  }
}

// The page a verification line names ("Page N: ..."), or -1.
long page_named(const std::string &line) {
  size_t at = line.find("Page ");
  if (at == std::string::npos) return -1;
  char *end = nullptr;
  long page = strtol(line.c_str() + at + 5, &end, 10);
  return end != line.c_str() + at + 5 && *end == ':' ? page : -1;
}

// Judges the lines of a verification that returned `ret` on `file`. What the readers find
// themselves: keys out of order (a record is then found by a walk), a record's data pages
// cut short by a zeroed page (the record does not read whole), and a data page that fails
// its checksum (the library refuses it). Anything else, a page failing its checksum that
// holds keys included, stops the replay.
Verdict judge(int ret, const std::vector<std::string> &lines, const char *file) {
  Verdict v;
  long checksum = -1;
  int orphans = 0;
  std::string first_bad, first_passable;
  const u_int32_t page_size = file_page_size(file);
  for (const std::string &line : lines) {
    static constexpr char kChecksum[] = "checksum error: page ";
    if (size_t at = line.find(kChecksum); at != std::string::npos) {
      checksum = strtol(line.c_str() + at + strlen(kChecksum), nullptr, 10);
      continue;
    }
    if (line.find(strerror(ENOMEM)) != std::string::npos) ret = ENOMEM;
    // The verdict's own words, and what a refused page leads to.
    if (line.find("DB_VERIFY_BAD") != std::string::npos ||
        line.find("DB_RUNRECOVERY") != std::string::npos ||
        line.find("PANIC") != std::string::npos || line.find("pgin failed") != std::string::npos)
      continue;
    // Pages no record leads to (what the removal of a record whose data pages were cut
    // short leaves behind): the replay never reads them.
    if (line.find(", referenced 0 times") != std::string::npos ||
        line.find("unreferenced page") != std::string::npos) {
      zv_log(1, "DEBUG: failover store %s: %s\n", file, line.c_str());
      ++orphans;
      continue;
    }
    const long page = page_named(line);
    std::string bytes;
    const bool zeroed = page > 0 && read_page(file, page_size, page, &bytes) &&
                        bytes.size() == page_size &&
                        bytes.find_first_not_of('\0') == std::string::npos;
    const bool found_by_readers = line.find("out-of-order key") != std::string::npos ||
                                  (zeroed && line.find("overflow") != std::string::npos);
    if (found_by_readers) {
      if (first_passable.empty()) first_passable = line;
    } else if (first_bad.empty()) {
      first_bad = line;
    }
  }
  if (ret == ENOMEM) {
    v.kind = Verdict::no_memory;
    return v;
  }
  if (ret == 0) return v;
  if (checksum >= 0) {
    std::string page;
    const bool data_page = read_page(file, page_size, checksum, &page) &&
                           page.size() > kPageTypeOffset &&
                           static_cast<unsigned char>(page[kPageTypeOffset]) == kOverflowPage;
    v.kind = data_page ? Verdict::passable : Verdict::damaged;
    v.what = "its page " + std::to_string(checksum) + " fails its checksum";
    // The verification stops at such a page: what it had found before stands too.
    if (!first_bad.empty()) {
      v.kind = Verdict::damaged;
      v.what = first_bad;
    }
    return v;
  }
  if (!first_bad.empty()) {
    v.kind = Verdict::damaged;
    v.what = first_bad;
  } else if (!first_passable.empty()) {
    v.kind = Verdict::passable;
    v.what = first_passable;
  } else if (ret == DB_VERIFY_BAD) {
    // Only pages no record leads to.
    if (orphans > 0) return v;
    v.kind = Verdict::damaged;
    v.what = db_strerror(ret);
  } else {
    v.kind = Verdict::failed;
    v.code = ret;
  }
  return v;
}

// Verifies the store file of the environment at `home` in an environment of its own (in
// this process's memory, without a log: a page the library refuses there is written
// nowhere), as db_verify does.
Verdict verify_file(const char *home) {
  const StorePath path(home, kDbFile);
  const char *file = path.c_str();
  struct stat st;
  if (lstat(file, &st) != 0) return Verdict();  // made anew by the open
  const unsigned owner = fodb_memory::new_owner();
  std::vector<std::string> lines;
  int ret = 0;
  {
    fodb_memory::Scope memory(owner);
    findings = &lines;
    DB_ENV *env = nullptr;
    ret = db_env_create(&env, 0);
    if (ret == 0) {
      env->set_errfile(env, nullptr);
      env->set_errcall(env, collect_finding);
      // A page that fails its checksum ends the verification, not this environment.
      env->set_flags(env, DB_NOPANIC, 1);
      ret = env->open(env, home, DB_CREATE | DB_PRIVATE | DB_INIT_MPOOL, 0);
      DB *dbp = nullptr;
      if (ret == 0) ret = db_create(&dbp, env, 0);
      // The handle is gone after the verification, whatever it returns.
      if (ret == 0) ret = dbp->verify(dbp, kDbFile, nullptr, nullptr, 0);
      env->close(env, 0);
    }
    findings = nullptr;
  }
  fodb_memory::release(owner);
  return judge(ret, lines, file);
}

// Says what the verification of `file` found; FODB_DAMAGED (the cause DAMAGED) when the
// replay cannot go past it, ENOMEM (NO_MEMORY), the failing code (its cause), else 0.
int act_on(const Verdict &v, const char *file) {
  switch (v.kind) {
    case Verdict::sound:
      return 0;
    case Verdict::passable:
      zv_log(-1,
             "WARNING: the failover store %s is damaged (%s) - the replay keeps aside the "
             "records it touches and goes on with the others\n",
             file, v.what.c_str());
      return 0;
    case Verdict::damaged:
      damage_seen = true;
      last_cause = FODB_CAUSE_DAMAGED;
      if (v.what.rfind("its page ", 0) == 0) {
        zv_log(-1, "ERROR: the failover store %s is damaged: %s\n", file, v.what.c_str());
      } else {
        zv_log(-1, "ERROR: the failover store %s is damaged: %s - the replay cannot go past it\n",
               file, v.what.c_str());
      }
      return FODB_DAMAGED;
    case Verdict::no_memory:
      last_cause = FODB_CAUSE_NO_MEMORY;
      zv_log(-1, "ERROR: no memory to verify the failover store %s\n", file);
      return ENOMEM;
    case Verdict::failed:
      note_cause(v.code);
      zv_log(-1, "ERROR: cannot verify the failover store %s: %s\n", file, db_strerror(v.code));
      return v.code;
  }
  return 0;
}

// Whether the store takes a change: one made and taken back in a transaction, with the
// log written. A store whose log files were removed refuses every change (its log
// cannot be opened, or its database names log records past the end of a new one): that
// is found as it is opened, not after a record was delivered that cannot be removed.
// 0, or the failing call's code (reported).
int takes_changes(DB_ENV *env, DB *dbp) {
  DB_TXN *txn = nullptr;
  int ret = env->txn_begin(env, nullptr, &txn, 0);
  if (ret != 0) {
    env->err(env, ret, "DB_ENV->txn_begin");
    return ret;
  }
  char probe = '\0';
  DBT key, data;
  memset(&key, 0, sizeof key);
  memset(&data, 0, sizeof data);
  key.data = &probe;
  key.size = 1;
  data.data = &probe;
  ret = dbp->put(dbp, txn, &key, &data, 0);
  if (ret != 0) dbp->err(dbp, ret, "DB->put");
  int aborted = txn->abort(txn);
  if (aborted != 0) {
    env->err(env, aborted, "DB_TXN->abort");
    if (ret == 0) ret = aborted;
  }
  if (ret == 0 && (ret = env->log_flush(env, nullptr)) != 0)
    env->err(env, ret, "DB_ENV->log_flush");
  return ret;
}

int open_db(DB_ENV *dbenvp, DB **ppdb) {
  FODB_ASSERT(ppdb != nullptr);
  if (ppdb == nullptr) return -1;
  *ppdb = nullptr;
  clear_notes();
  StoreGate gate(dbenvp);
  if (int refused = gate.refusal()) return refused;
  // A store file made anew is said, since it may have held records before (removed by
  // hand, say).
  const char *home = home_of_env(dbenvp);
  const StorePath path(home, kDbFile);
  const char *file = path.c_str();
  struct stat st;
  bool existed = lstat(file, &st) == 0 || errno != ENOENT;
  if (verify_at_open && home != nullptr) {
    verify_at_open = false;  // the first open
    if (alone_at_open) {
      if (int found = act_on(verify_file(home), file)) return found;
    }
  }
  DB *dbp = nullptr;
  int ret = db_create(&dbp, dbenvp, 0);
  if (ret != 0) {
    zv_log(-1, "db_create: %s\n", db_strerror(ret));
    return -1;
  }
  // A new store carries page checksums; a store made before keeps its own form (the
  // library reads the flag from the file and ignores this one for an existing store).
  ret = dbp->set_flags(dbp, DB_CHKSUM);
  if (ret != 0) {
    dbp->err(dbp, ret, "DB->set_flags: DB_CHKSUM");
    return close_fodb(dbp, -1);
  }
  u_int32_t flags = DB_CREATE;
  u_int32_t env_flags = 0;
  if (dbenvp != nullptr && dbenvp->get_open_flags(dbenvp, &env_flags) == 0 &&
      (env_flags & DB_INIT_TXN)) {
    flags |= DB_AUTO_COMMIT;
  }
  // Its records are whole business documents: readable by the store's group, as every
  // other file of the store, and by no one else.
  ret = dbp->open(dbp, nullptr, kDbFile, nullptr, DB_BTREE, flags, 0660);
  if (ret != 0) {
    // A file the library refuses as it opens it (no store of its own) is damaged.
    note_cause(ret, ret == EINVAL ? FODB_CAUSE_DAMAGED : FODB_CAUSE_OTHER);
    zv_log(-1, "db: dbp->open got error %d\n", ret);
    dbp->err(dbp, ret, "%s", kDbFile);
    return close_fodb(dbp, store_code(ret));
  }
  if (!existed) zv_log(-1, "WARNING: a new, empty failover store was created: %s\n", file);
  if (flags & DB_AUTO_COMMIT) {
    if (int refused = takes_changes(dbenvp, dbp)) {
      note_cause(refused, FODB_CAUSE_LOGS_LOST);
      if (!say_checksum_damage(file))
        zv_log(-1, "ERROR: the failover store %s cannot be written\n", file);
      return close_fodb(dbp, store_code(refused));
    }
  }
  zv_log(1, "db_create: good\n");
  *ppdb = dbp;
  return 0;
}

// Whether all that is committed is in the log on disk: the library can report a commit
// as done whose log record it could not write (seen when a full disk keeps the log from
// going on into a new file), so a change counts only once the whole log is written.
// 0; or, for a change (`what` its word) whose log could not be written, the flush's
// failure code, reported, and said once until the log is written again.
int log_unwritten(DB *dbp, const DBT *pKey, const char *what) {
  if (!transactional(dbp)) return 0;
  DB_ENV *env = dbp->get_env(dbp);
  int ret = env->log_flush(env, nullptr);
  if (ret == 0) {
    if (log_failing) zv_log(-1, "INFO: the failover store's log is written again\n");
    log_failing = false;
    return 0;
  }
  dbp->err(dbp, ret, "DB_ENV->log_flush");
  if (!log_failing) {
    zv_log(-1, "ERROR: db: %.*s: the failover store's log cannot be written - key not %s\n",
           key_len(pKey), key_text(pKey), what);
    log_failing = true;
  }
  return library_failure(ret);
}

int store(DB *dbp, DBT *pKey, DBT *pData) {
  FODB_ASSERT(dbp != nullptr);
  FODB_ASSERT(pKey != nullptr);
  FODB_ASSERT(pData != nullptr);
  if (dbp == nullptr || pKey == nullptr || pData == nullptr) return -1;
  StoreGate gate(dbp);
  if (int refused = gate.refusal()) return refused;
  int ret = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    ret = dbp->put(dbp, nullptr, pKey, pData, DB_NOOVERWRITE);
    if (ret != DB_LOCK_DEADLOCK) break;
    zv_log(1, "store_fodb: fail = %d pKey.data = %.*s\n", attempt, key_len(pKey),
           key_text(pKey));
  }
  switch (ret) {
    case 0:
      if (int failed = log_unwritten(dbp, pKey, "stored")) return failed;
      zv_log(1, "db: %.*s: key stored.\n", key_len(pKey), key_text(pKey));
      after_change(dbp);
      return 0;
    case DB_KEYEXIST:
      zv_log(-1, "WARNING:db: %.*s: key previously stored.\n", key_len(pKey), key_text(pKey));
      return FODB_KEYEXIST;
    case DB_LOCK_DEADLOCK:
      return -1;
    default:
      zv_log(-1, "db: error in switch in store_fodb\n");
      dbp->err(dbp, ret, "DB->put");
      return library_failure(ret);
  }
}

void close_cursor(DB *dbp, DBC **ppdbc, bool *open) {
  if (*ppdbc != nullptr) {
    int ret = (*ppdbc)->close(*ppdbc);
    if (ret != 0) dbp->err(dbp, ret, "DBcursor->close");
  }
  *ppdbc = nullptr;
  *open = false;
}

struct Reader {
  const char *name;         // for the deadlock line
  const char *notfound_fmt; // takes the position name
  bool *cursor_open;
  bool key_only;            // the data is not read (pData comes back empty)
};

bool retrieve_cursor_open = false;
bool last_cursor_open = false;

// A data descriptor that asks for none of the data: the cursor moves and the key is read,
// and the record's own pages are not touched.
DBT no_data() {
  DBT d;
  memset(&d, 0, sizeof d);
  d.flags = DB_DBT_PARTIAL;
  return d;
}

// Reads the data of the record under the cursor into `buf` (its `size` bytes filled with
// `fill` first). The library's code.
int read_current_into(DBC *dbc, char *buf, u_int32_t size, int fill) {
  memset(buf, fill, size);
  DBT key = no_data();
  DBT data;
  memset(&data, 0, sizeof data);
  data.data = buf;
  data.ulen = size;
  data.flags = DB_DBT_USERMEM;
  int ret = dbc->get(dbc, &key, &data, DB_CURRENT);
  if (ret == 0 && data.size != size) ret = DB_BUFFER_SMALL;  // the record changed under us
  return ret;
}

// The data of the record under the cursor, read whole into fresh memory from malloc
// (pData). The library is asked for its length and then twice for the bytes, into
// buffers filled differently beforehand: every byte of that length must come back the
// same, or the library did not write it (a chain of pages cut short by damage). 0 read
// whole; FODB_DAMAGED with the bytes that came back the same up to the first that did
// not; otherwise the library's code (pData null).
int read_current_whole(DBC *dbc, DBT *pData) {
  DBT key = no_data();
  DBT probe;
  memset(&probe, 0, sizeof probe);
  probe.flags = DB_DBT_USERMEM;
  int ret = dbc->get(dbc, &key, &probe, DB_CURRENT);
  if (ret == 0 && probe.size != 0) ret = DB_BUFFER_SMALL;
  if (ret != 0 && ret != DB_BUFFER_SMALL) return ret;
  const u_int32_t size = probe.size;
  last_damage.stored_size = size;
  // malloc(0) may give null: an empty record still comes back in memory of its own.
  using Buffer = std::unique_ptr<char, decltype(&free)>;
  Buffer first(static_cast<char *>(malloc(size ? size : 1)), &free);
  Buffer second(static_cast<char *>(malloc(size ? size : 1)), &free);
  if (!first || !second) return ENOMEM;  // the caller says it, once while it lasts
  if (size > 0) {
    if ((ret = read_current_into(dbc, first.get(), size, 0x00)) != 0) return ret;
    if ((ret = read_current_into(dbc, second.get(), size, 0xff)) != 0) return ret;
  }
  pData->size = size;
  u_int32_t same = 0;
  while (same < size && first.get()[same] == second.get()[same]) ++same;
  pData->data = first.release();
  if (same == size) return 0;
  pData->size = same;
  char what[160];
  snprintf(what, sizeof what,
           "the store gives %lu bytes as its length but only the first %lu could be read",
           static_cast<unsigned long>(size), static_cast<unsigned long>(same));
  last_damage.what = what;
  return FODB_DAMAGED;
}

// What a page that failed its checksum did to a call: said for the caller, which reopens
// the store before it goes on.
void note_checksum_damage(bool key_known) {
  damage_seen = true;
  char what[160];
  snprintf(what, sizeof what, "page %ld of %s fails its checksum%s", checksum_page, kDbFile,
           key_known ? "" : " (a page of the store's index: the keys on it cannot be read)");
  last_damage.what = what;
  last_damage.page = checksum_page;
}

// A cursor of its own for a call that holds the store, with what earlier calls found
// damaged forgotten: 0, or the library's failure (said).
int walk_cursor(DB *dbp, DBC **dbc) {
  last_damage = fodb_damage_t();
  checksum_page = -1;
  *dbc = nullptr;
  int ret = dbp->cursor(dbp, nullptr, dbc, 0);
  if (ret == 0) return 0;
  dbp->err(dbp, ret, "DB->cursor");
  return library_failure(ret);
}

// Moves the cursor to `position` and reads the key there (caller's buffer), passing over
// records set aside when it reads forward.
int position_at(DBC *dbc, DBT *pKey, u_int32_t position) {
  DBT none = no_data();
  int ret = dbc->get(dbc, pKey, &none, position);
  while (ret == 0 && position != DB_LAST && is_set_aside(pKey)) {
    none = no_data();
    ret = dbc->get(dbc, pKey, &none, DB_NEXT);
  }
  return ret;
}

int read_at(const Reader &reader, DB *dbp, DBC **ppdbc, DBT *pKey, DBT *pData,
            u_int32_t position, const char *position_name) {
  FODB_ASSERT(dbp != nullptr);
  FODB_ASSERT(ppdbc != nullptr);
  FODB_ASSERT(pKey != nullptr);
  FODB_ASSERT(pData != nullptr);
  if (dbp == nullptr || ppdbc == nullptr || pKey == nullptr || pData == nullptr) return -1;
  memset(pData, 0, sizeof *pData);
  last_damage = fodb_damage_t();
  StoreGate gate(dbp);
  if (int refused = gate.refusal()) return refused;
  checksum_page = -1;
  if (!*reader.cursor_open) {
    *ppdbc = nullptr;
    int ret = dbp->cursor(dbp, nullptr, ppdbc, 0);
    if (ret != 0) {
      dbp->err(dbp, ret, "DB->cursor");
      *ppdbc = nullptr;
      return library_failure(ret);
    }
    *reader.cursor_open = true;
  }
  int result = -1;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool key_known = false;
    int ret = position_at(*ppdbc, pKey, position);
    if (ret == 0) {
      key_known = true;
      if (!reader.key_only) ret = read_current_whole(*ppdbc, pData);
    }
    if (ret == 0 || ret == FODB_DAMAGED) {
      result = ret;
      break;
    }
    if (ret == ENOMEM) {
      result = FODB_NO_MEMORY;
      break;
    }
    if (ret == DB_NOTFOUND) {
      zv_log(1, reader.notfound_fmt, position_name);
      result = FODB_NOTFOUND;
      break;
    }
    if (ret == DB_LOCK_DEADLOCK) {
      zv_log(1, "%s: fail = %d pKey.data = %.*s\n", reader.name, attempt, key_len(pKey),
             key_text(pKey));
      continue;
    }
    if (ret == DB_RUNRECOVERY && checksum_page >= 0) {
      // The library has given up the environment: the caller reopens the store.
      if (!key_known) pKey->size = 0;
      note_checksum_damage(key_known);
      result = FODB_DAMAGED;
      break;
    }
    dbp->err(dbp, ret, "DBcursor->get");
    result = library_failure(ret);
    break;
  }
  if (result != 0 && result != FODB_DAMAGED && pData->data != nullptr) {
    free(pData->data);
    pData->data = nullptr;
    pData->size = 0;
  }
  close_cursor(dbp, ppdbc, reader.cursor_open);
  return result;
}

// The attempts of one removal, each made by `attempt_once` (the library's code), and what
// they come to for the caller: 0 removed; FODB_NOTFOUND not there; -1 or FODB_RUNRECOVERY
// otherwise (`call` names the library call in its error line). Either of the first two
// only once the log is written: a delete made before whose log could not be written is
// not done yet either.
// The library's code of the last removal that failed in the library, 0 for none.
int removal_code = 0;

template <typename Op>
int removal(DB *dbp, const DBT *pKey, const char *call, Op attempt_once) {
  removal_code = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int ret = attempt_once();
    switch (ret) {
      case 0:
        if (int failed = log_unwritten(dbp, pKey, "removed")) return failed;
        zv_log(1, "db: %.*s: key was deleted.\n", key_len(pKey), key_text(pKey));
        after_change(dbp);
        return 0;
      case DB_NOTFOUND:
        if (int failed = log_unwritten(dbp, pKey, "removed")) return failed;
        zv_log(-1, "db: %.*s: key not found.\n", key_len(pKey), key_text(pKey));
        return FODB_NOTFOUND;
      case DB_LOCK_DEADLOCK:
        zv_log(1, "remove_fodb: fail = %d pKey.data = %.*s\n", attempt, key_len(pKey),
               key_text(pKey));
        break;
      default:
        dbp->err(dbp, ret, "%s", call);
        removal_code = ret;
        return library_failure(ret);
    }
  }
  return -1;
}

// Whether the record under the cursor holds `stored_size` bytes of which the first
// pData->size are pData's. 1 yes, 0 no, or the library's code.
int current_matches(DBC *dbc, const DBT *pData, u_int32_t stored_size) {
  DBT key = no_data();
  DBT probe;
  memset(&probe, 0, sizeof probe);
  probe.flags = DB_DBT_USERMEM;
  int ret = dbc->get(dbc, &key, &probe, DB_CURRENT);
  if (ret != 0 && ret != DB_BUFFER_SMALL) return ret;
  if (probe.size != stored_size) return 0;
  if (pData->size == 0) return 1;
  DBT data;
  memset(&data, 0, sizeof data);
  data.flags = DB_DBT_MALLOC | DB_DBT_PARTIAL;
  data.doff = 0;
  data.dlen = pData->size;
  key = no_data();
  ret = dbc->get(dbc, &key, &data, DB_CURRENT);
  if (ret != 0) return ret;
  bool same = data.size == pData->size && memcmp(data.data, pData->data, data.size) == 0;
  free(data.data);
  return same ? 1 : 0;
}

// Moves the cursor onto the record with exactly the key `pKey` and the data described,
// found by its key or, should the store's order no longer lead there, by a walk. 0 there;
// DB_NOTFOUND; or the library's code.
int find_record(DBC *dbc, const DBT *pKey, const DBT *pData, u_int32_t stored_size) {
  DBT key;
  memset(&key, 0, sizeof key);
  key.data = pKey->data;
  key.size = pKey->size;
  DBT none = no_data();
  int ret = dbc->get(dbc, &key, &none, DB_SET);
  if (ret == 0) {
    ret = current_matches(dbc, pData, stored_size);
    if (ret == 1) return 0;
    if (ret != 0) return ret;
  } else if (ret != DB_NOTFOUND) {
    return ret;
  }
  // The key is read into memory the library grows as it needs; freed on every way out.
  struct WalkKey {
    DBT dbt{};
    WalkKey() { dbt.flags = DB_DBT_REALLOC; }
    ~WalkKey() { free(dbt.data); }
  } walk;
  for (u_int32_t position = DB_FIRST;; position = DB_NEXT) {
    none = no_data();
    ret = dbc->get(dbc, &walk.dbt, &none, position);
    if (ret != 0) return ret;
    if (walk.dbt.size != pKey->size || memcmp(walk.dbt.data, pKey->data, pKey->size) != 0)
      continue;
    ret = current_matches(dbc, pData, stored_size);
    if (ret == 1) return 0;
    if (ret != 0) return ret;
  }
}

// One attempt of fodb_remove_read in its own transaction (none for a store without).
int remove_read_once(DB *dbp, const DBT *pKey, const DBT *pData, u_int32_t stored_size) {
  DB_ENV *env = dbp->get_env(dbp);
  DB_TXN *txn = nullptr;
  if (transactional(dbp)) {
    int ret = env->txn_begin(env, nullptr, &txn, 0);
    if (ret != 0) return ret;
  }
  DBC *dbc = nullptr;
  int ret = dbp->cursor(dbp, txn, &dbc, 0);
  if (ret == 0) {
    ret = find_record(dbc, pKey, pData, stored_size);
    if (ret == 0) ret = dbc->del(dbc, 0);
    int closed = dbc->close(dbc);
    if (ret == 0) ret = closed;
  }
  if (txn != nullptr) {
    int ended = ret == 0 ? txn->commit(txn, 0) : txn->abort(txn);
    if (ret == 0) ret = ended;
  }
  return ret;
}

}  // namespace

std::recursive_mutex &fodb_mutex() { return store_lock.mutex; }

int init_fodb(DB_ENV **ppdbenv) {
  FODB_ASSERT(ppdbenv != nullptr);
  if (ppdbenv == nullptr) return -1;
  *ppdbenv = nullptr;
  clear_notes();
  last_cause = FODB_CAUSE_OTHER;
  fodb_memory::install();
  const unsigned owner = fodb_memory::new_owner();
  fodb_memory::Scope memory(owner);
  DB_ENV *raw = nullptr;
  int ret = db_env_create(&raw, 0);
  if (ret != 0) {
    fprintf(stderr, "db_env_create: %s\n", db_strerror(ret));
    return -1;
  }
  raw->app_private = reinterpret_cast<void *>(static_cast<uintptr_t>(owner));
  EnvPtr env(raw);
  // Records handed to the caller come from malloc, whatever the library's own blocks do.
  ret = env->set_alloc(env.get(), malloc, realloc, free);
  if (ret != 0) {
    env->err(env.get(), ret, "set_alloc");
    return -1;
  }
  ret = env->set_cachesize(env.get(), 0, kCacheBytes, 0);
  if (ret != 0) {
    env->err(env.get(), ret, "set_cachesize");
    return store_code(ret);
  }
  char home[ZV_PATH_SIZE];
  env_home(home, sizeof home);
  ret = env->set_data_dir(env.get(), home);
  if (ret != 0) {
    env->err(env.get(), ret, "set_data_dir: %s", home);
    return store_code(ret);
  }
  ret = env->set_lk_detect(env.get(), DB_LOCK_DEFAULT);
  if (ret != 0) {
    env->err(env.get(), ret, "set_lk_detect: DB_LOCK_DEFAULT");
    return -1;
  }
  ret = env->log_set_config(env.get(), DB_LOG_AUTO_REMOVE, 1);
  if (ret != 0) {
    env->err(env.get(), ret, "log_set_config: DB_LOG_AUTO_REMOVE");
    return -1;
  }
  // A full file system must be an error of a call, never a signal. The regions are
  // memory-mapped files: each is written whole when it is created (and its growth is
  // reserved once it is open, below), so that no page of it is a hole to be filled on
  // first touch. A log file is written whole when it is begun, so that the records put
  // into it need no new space either; a log file that cannot be begun fails the put.
  ret = env->set_flags(env.get(), DB_REGION_INIT, 1);
  if (ret != 0) {
    env->err(env.get(), ret, "set_flags: DB_REGION_INIT");
    return -1;
  }
  ret = env->log_set_config(env.get(), DB_LOG_ZERO, 1);
  if (ret != 0) {
    env->err(env.get(), ret, "log_set_config: DB_LOG_ZERO");
    return -1;
  }
  StoreGate gate(home, owner);
  gate.limit_lines(env.get());
  // A store due for recovery is what this open is for.
  if (gate.refusal() == -1) return -1;
  if (!store_files_are_own(home)) {
    last_cause = FODB_CAUSE_REFUSED;
    return -1;
  }
  // Asked before this process is in the environment itself.
  if (verify_at_open) alone_at_open = !others_in_environment(home);
  const StorePath registry_path(home, kRegistryFile);
  const char *registry = registry_path.c_str();
  struct stat st;
  // Regions made anew beside a log that goes on restart the numbering of the transactions
  // the log holds already, and a recovery that went back into those (after a later kill)
  // would fail. A registry without regions (removed by hand, say) opens without recovery,
  // as nobody ended without closing the store: a checkpoint made at once then keeps every
  // later recovery from going back past this open.
  const bool regions_made_anew = !regions_present(home) && lstat(registry, &st) == 0;
  if (gate.recovery_due()) {
    // The registry may not show the process that ended inside (it can end before its
    // open registered it); without a registry the open recovers.
    if (unlink(registry) != 0 && errno != ENOENT)
      zv_log(-1, "ERROR: cannot remove %s: %s\n", registry, strerror(errno));
  }
  // With the registry, recovery runs only when a process that had the environment open
  // ended without closing it; the processes still in it then see FODB_RUNRECOVERY.
  ret = env->open(env.get(), home,
                  DB_CREATE | DB_RECOVER | DB_REGISTER | DB_INIT_LOCK | DB_INIT_MPOOL |
                      DB_INIT_TXN | DB_INIT_LOG,
                  0660);
  if (ret != 0) {
    note_cause(ret);
    zv_log(-1, "db: dbenv->open got error %d\n", ret);
    say_checksum_damage(StorePath(home, kDbFile).c_str());
    env->err(env.get(), ret, "%s", kDbFile);
    return store_code(ret);
  }
  gate.recovered();
  if (regions_made_anew) {
    ret = env->txn_checkpoint(env.get(), 0, 0, DB_FORCE);
    if (ret != 0) {
      note_cause(ret);
      env->err(env.get(), ret, "DB_ENV->txn_checkpoint: the region files were made anew");
      gate.end_lines();
      close_env(env.release());
      return store_code(ret);
    }
  }
  fodb_memory::note_regions(owner, home);
  if (int error = fodb_memory::reserve_regions(owner)) {
    if (error != EOPNOTSUPP) {
      note_cause(error);
      zv_log(-1, "ERROR: cannot reserve the disk space of the failover store's regions in %s: %s\n",
             home, strerror(error));
      // Closed while the store is still held, as it was opened.
      gate.end_lines();
      close_env(env.release());
      return -1;
    }
    warn_no_reservation(home);
  }
  zv_log(1, "db_env_create: good\n");
  *ppdbenv = env.release();
  return 0;
}

int open_fodb1(DB_ENV *dbenvp, DB **ppdb) {
  FODB_ASSERT(dbenvp != nullptr);
  if (dbenvp == nullptr) {
    if (ppdb != nullptr) *ppdb = nullptr;
    return -1;
  }
  return open_db(dbenvp, ppdb);
}

int open_fodb(DB **ppdb) { return open_db(nullptr, ppdb); }

int store_fodb(DB *dbp, DBT *pKey, DBT *pData) {
  int ret = store(dbp, pKey, pData);
  return ret == FODB_KEYEXIST ? 0 : ret;
}

int fodb_store_new(DB *dbp, DBT *pKey, DBT *pData) { return store(dbp, pKey, pData); }

int remove_fodb(DB *dbp, DBT *pKey) {
  FODB_ASSERT(dbp != nullptr);
  FODB_ASSERT(pKey != nullptr);
  if (dbp == nullptr || pKey == nullptr) return -1;
  StoreGate gate(dbp);
  if (int refused = gate.refusal()) return refused;
  return removal(dbp, pKey, "DB->del", [&] { return dbp->del(dbp, nullptr, pKey, 0); });
}

int retrieve_fodb2(DB *dbp, DBC **ppdbc, DBT *pKey, DBT *pData, int first) {
  static const Reader reader{"retrieve_fodb2", "retrieve_fodb2:db: %s key not found.\n",
                             &retrieve_cursor_open, false};
  bool from_first = first == 0 || first == 1;
  return read_at(reader, dbp, ppdbc, pKey, pData, from_first ? DB_FIRST : DB_NEXT,
                 from_first ? "FIRST" : "NEXT");
}

int get_last_key_fodb(DB *dbp, DBC **ppdbc, DBT *pKey, DBT *pData) {
  static const Reader reader{"get_last_key_fodb", "get_last_key_fodb:db: %s key not found.\n",
                             &last_cursor_open, true};
  return read_at(reader, dbp, ppdbc, pKey, pData, DB_LAST, "LAST");
}

int retrieve_fodb(DB *dbp, DBT *pKey, DBT *pData) {
  FODB_ASSERT(dbp != nullptr);
  FODB_ASSERT(pKey != nullptr);
  FODB_ASSERT(pData != nullptr);
  if (dbp == nullptr || pKey == nullptr || pData == nullptr) return -1;
  StoreGate gate(dbp);
  if (int refused = gate.refusal()) return refused;
  int ret = dbp->get(dbp, nullptr, pKey, pData, 0);
  if (ret == 0) {
    int data_len = 0;
    if (pData->data != nullptr) {
      data_len = static_cast<int>(
          strnlen(static_cast<const char *>(pData->data), pData->size > INT_MAX ? INT_MAX : pData->size));
    }
    fprintf(stdout, "db: %.*s: key retrieved: data was %.*s.\n", key_len(pKey), key_text(pKey),
            data_len, pData->data != nullptr ? static_cast<const char *>(pData->data) : "");
    fflush(stdout);
    return 0;
  }
  if (ret == DB_NOTFOUND) {
    fprintf(stdout, "db: %.*s: key not found.\n", key_len(pKey), key_text(pKey));
    fflush(stdout);
    return 0;
  }
  dbp->err(dbp, ret, "DB->get");
  close_fodb(dbp, 0);
  return store_code(ret);
}

int close_fodb(DB *dbp, int iRc) {
  FODB_ASSERT(dbp != nullptr);
  if (dbp == nullptr) return iRc != 0 ? iRc : -1;
  StoreGate gate(dbp);
  // Without the lock (another process holds it and this one is stopping) the library is
  // not entered: the handle is left to the process's end, and the next open recovers the
  // store. Otherwise the close goes on; an environment due for recovery is marked failed.
  if (gate.refusal() == -1) return iRc != 0 ? iRc : -1;
  int ret = dbp->close(dbp, 0);
  return iRc != 0 ? iRc : store_code(ret);
}

int fodb_close_env(DB_ENV *dbenvp) {
  FODB_ASSERT(dbenvp != nullptr);
  if (dbenvp == nullptr) return -1;
  StoreGate gate(dbenvp);
  // As close_fodb: not closed without the lock.
  if (gate.refusal() == -1) return -1;
  gate.end_lines();
  return store_code(close_env(dbenvp));
}

int fodb_reopen(DB_ENV **ppdbenv, DB **ppdb) {
  FODB_ASSERT(ppdbenv != nullptr);
  FODB_ASSERT(ppdb != nullptr);
  if (ppdbenv == nullptr || ppdb == nullptr) return -1;
  // One reopen at a time, and no call with the handles it closes.
  std::lock_guard<std::recursive_mutex> threads(store_lock.mutex);
  zv_log(-1, "WARNING: the failover store must be recovered - closing it and opening it again\n");
  int rc = FODB_RUNRECOVERY;
  // A process may end inside a call between the two opens, and the store is then due
  // for recovery again: it is closed and opened once more.
  for (int attempt = 0; rc == FODB_RUNRECOVERY && attempt < kReopenAttempts; ++attempt) {
    // Closing a failed environment releases this process's handles and its place in the
    // registry; the results say only that it had failed.
    if (*ppdb != nullptr) close_fodb(*ppdb, 0);
    *ppdb = nullptr;
    if (*ppdbenv != nullptr) fodb_close_env(*ppdbenv);
    *ppdbenv = nullptr;
    rc = init_fodb(ppdbenv);
    if (rc == 0) rc = open_fodb1(*ppdbenv, ppdb);
  }
  if (rc != 0) {
    if (*ppdbenv != nullptr) fodb_close_env(*ppdbenv);
    *ppdbenv = nullptr;
  }
  return rc;
}

int fodb_holds(DB *dbp, DBT *pKey, DBT *pData) {
  FODB_ASSERT(dbp != nullptr);
  FODB_ASSERT(pKey != nullptr);
  FODB_ASSERT(pData != nullptr);
  if (dbp == nullptr || pKey == nullptr || pData == nullptr) return -1;
  StoreGate gate(dbp);
  if (int refused = gate.refusal()) return refused;
  DBT stored;
  memset(&stored, 0, sizeof stored);
  stored.flags = DB_DBT_MALLOC;
  int ret = dbp->get(dbp, nullptr, pKey, &stored, 0);
  if (ret == DB_NOTFOUND) return 0;
  if (ret != 0) {
    dbp->err(dbp, ret, "DB->get");
    return library_failure(ret);
  }
  bool same = stored.size == pData->size &&
              (stored.size == 0 || memcmp(stored.data, pData->data, stored.size) == 0);
  free(stored.data);
  return same ? 1 : 0;
}

int fodb_remove_read(DB *dbp, const DBT *pKey, const DBT *pData, u_int32_t stored_size) {
  FODB_ASSERT(dbp != nullptr);
  FODB_ASSERT(pKey != nullptr);
  FODB_ASSERT(pData != nullptr);
  if (dbp == nullptr || pKey == nullptr || pData == nullptr || pData->size > stored_size)
    return -1;
  StoreGate gate(dbp);
  if (int refused = gate.refusal()) return refused;
  int rc = removal(dbp, pKey, "DBcursor->del",
                   [&] { return remove_read_once(dbp, pKey, pData, stored_size); });
  if (rc == -1 && removal_code != 0 && !may_pass(removal_code)) {
    last_damage = fodb_damage_t();
    last_damage.what = std::string("the store cannot remove it (") + db_strerror(removal_code) + ")";
    return FODB_DAMAGED;
  }
  return rc;
}

int fodb_lookup(DB *dbp, const DBT *pKey, u_int32_t *size, std::string *data) {
  FODB_ASSERT(dbp != nullptr);
  FODB_ASSERT(pKey != nullptr);
  FODB_ASSERT(size != nullptr);
  if (dbp == nullptr || pKey == nullptr || size == nullptr) return -1;
  StoreGate gate(dbp);
  if (int refused = gate.refusal()) return refused;
  DBC *dbc = nullptr;
  if (int failed = walk_cursor(dbp, &dbc)) return failed;
  int ret = 0;
  DBT key;
  memset(&key, 0, sizeof key);
  key.data = pKey->data;
  key.size = pKey->size;
  DBT none = no_data();
  int result = 0;
  ret = dbc->get(dbc, &key, &none, DB_SET);
  if (ret == 0) {
    DBT probe;
    memset(&probe, 0, sizeof probe);
    probe.flags = DB_DBT_USERMEM;
    none = no_data();
    ret = dbc->get(dbc, &none, &probe, DB_CURRENT);
    if (ret == DB_BUFFER_SMALL) ret = 0;
    if (ret == 0) *size = probe.size;
    if (ret == 0 && data != nullptr) {
      DBT whole;
      memset(&whole, 0, sizeof whole);
      ret = read_current_whole(dbc, &whole);
      if (ret == 0) {
        try {
          data->assign(static_cast<const char *>(whole.data), whole.size);
        } catch (const std::bad_alloc &) {
          ret = ENOMEM;
        }
      }
      free(whole.data);
    }
  }
  if (ret == 0) {
    result = 1;
  } else if (ret == DB_NOTFOUND) {
    result = 0;
  } else if (ret == FODB_DAMAGED || (ret == DB_RUNRECOVERY && checksum_page >= 0)) {
    if (checksum_page >= 0) note_checksum_damage(true);
    result = FODB_DAMAGED;
  } else if (ret == ENOMEM) {
    last_cause = FODB_CAUSE_NO_MEMORY;
    result = FODB_NO_MEMORY;
  } else {
    dbp->err(dbp, ret, "DBcursor->get");
    result = library_failure(ret);
  }
  ret = dbc->close(dbc);
  if (ret != 0 && result >= 0) dbp->err(dbp, ret, "DBcursor->close");
  return result;
}

const fodb_damage_t &fodb_last_damage() { return last_damage; }

void fodb_set_aside(const void *key, size_t size) {
  std::lock_guard<std::recursive_mutex> threads(store_lock.mutex);
  set_aside.emplace(static_cast<const char *>(key), size);
}

void fodb_forget_set_aside() {
  std::lock_guard<std::recursive_mutex> threads(store_lock.mutex);
  set_aside.clear();
  damage_seen = false;
}

void fodb_verify_first_open() {
  std::lock_guard<std::recursive_mutex> threads(store_lock.mutex);
  verify_at_open = true;
}

int fodb_raw_page(DB *dbp, long pgno, std::string *out) {
  if (dbp == nullptr || out == nullptr || pgno < 0) return -1;
  u_int32_t page_size = 0;
  if (dbp->get_pagesize(dbp, &page_size) != 0 || page_size == 0) return -1;
  const StorePath file(home_of_env(dbp->get_env(dbp)), kDbFile);
  return read_page(file.c_str(), page_size, pgno, out) ? 0 : -1;
}

fodb_cause_t fodb_failure_cause() {
  return last_cause == FODB_CAUSE_OTHER && damage_seen ? FODB_CAUSE_DAMAGED : last_cause;
}

void fodb_seqno_text(long long n, char *out) {
  if (n < 0) n = 0;
  if (n > FODB_SEQNO_MAX) n = FODB_SEQNO_MAX;
  // Nineteen digits at most: the letter and they fill the text.
  int len = snprintf(out + 1, FODB_SEQNO_TEXT_SIZE - 1, "%0*lld", FODB_SEQNO_DIGITS, n);
  if (len == FODB_SEQNO_DIGITS) {
    memmove(out, out + 1, FODB_SEQNO_DIGITS + 1);
  } else {
    out[0] = static_cast<char>('A' + (len - FODB_SEQNO_DIGITS - 1));
  }
}

long long fodb_key_seqno(const void *key, size_t size) {
  if (key == nullptr) return -1;
  const char *text = static_cast<const char *>(key);
  size_t len = strnlen(text, size);
  const char *end = text + len;
  const char *number = static_cast<const char *>(memrchr(text, '_', len));
  number = number != nullptr ? number + 1 : text;
  size_t digits = static_cast<size_t>(end - number);
  if (digits == 0) return -1;
  if (number[0] >= 'A' && number[0] <= 'Z') {
    // A letter gives the count of the digits after it: A ten, B eleven...
    size_t wanted = static_cast<size_t>(number[0] - 'A') + FODB_SEQNO_DIGITS + 1;
    ++number;
    if (--digits != wanted || number[0] == '0') return -1;
  } else if (digits != static_cast<size_t>(FODB_SEQNO_DIGITS)) {
    return -1;
  }
  long long value = 0;
  for (const char *p = number; p < end; ++p) {
    if (*p < '0' || *p > '9') return -1;
    int d = *p - '0';
    if (value > (FODB_SEQNO_MAX - d) / 10) return -1;
    value = value * 10 + d;
  }
  return value;
}

int fodb_scan(DB *dbp, long long *pHighestSeqNo, int *pRecords) {
  FODB_ASSERT(dbp != nullptr);
  FODB_ASSERT(pHighestSeqNo != nullptr);
  FODB_ASSERT(pRecords != nullptr);
  if (dbp == nullptr || pHighestSeqNo == nullptr || pRecords == nullptr) return -1;
  StoreGate gate(dbp);
  if (int refused = gate.refusal()) return refused;
  DBC *dbc = nullptr;
  if (int failed = walk_cursor(dbp, &dbc)) return failed;
  int ret = 0;
  DBT key;
  DBT data;
  memset(&key, 0, sizeof key);
  memset(&data, 0, sizeof data);
  key.flags = DB_DBT_REALLOC;
  data.flags = DB_DBT_PARTIAL;  // zero bytes of each message
  long long highest = -1;
  int records = 0;
  int result = 0;
  int deadlocks = 0;
  for (;;) {
    ret = dbc->get(dbc, &key, &data, DB_NEXT);
    if (ret == DB_NOTFOUND) break;
    if (ret == DB_LOCK_DEADLOCK && ++deadlocks < kAttempts) {
      zv_log(1, "fodb_scan: fail = %d pKey.data = %.*s\n", deadlocks - 1, key_len(&key),
             key_text(&key));
      continue;
    }
    if (ret == DB_RUNRECOVERY && checksum_page >= 0) {
      // A page of keys fails its checksum: the library has given up the environment.
      note_checksum_damage(false);
      result = FODB_DAMAGED;
      break;
    }
    if (ret != 0) {
      dbp->err(dbp, ret, "DBcursor->get");
      result = library_failure(ret);
      break;
    }
    deadlocks = 0;
    if (!is_set_aside(&key)) ++records;
    long long seqno = fodb_key_seqno(key.data, key.size);
    if (seqno > highest) highest = seqno;
  }
  free(key.data);
  ret = dbc->close(dbc);
  if (ret != 0) dbp->err(dbp, ret, "DBcursor->close");
  if (result == 0) {
    *pHighestSeqNo = highest;
    *pRecords = records;
  }
  return result;
}
