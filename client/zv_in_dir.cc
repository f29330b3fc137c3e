#include "client/zv_interfaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "client/zv_client_util.h"
#include "client/zv_input.h"
#include "runtime/zv_errors.h"
#include "runtime/zv_globals.h"
#include "runtime/zv_handles.h"
#include "runtime/zv_log.h"
#include "runtime/zv_process.h"

using namespace zv_input;

namespace {

constexpr const char *kSource = "zv_in_dir";
// The directory's scan interval when the setting is unusable.
constexpr long kDefaultPollSeconds = 5;

// To the end of the time on the monotonic clock, whatever signals arrive; only a stop
// ends it early.
void sleep_ms_unless_shutdown(long ms) {
  constexpr long kLongest = 1000000000L;  // what one millisleep takes
  while (ms > 0 && !zv_shutdown) {
    long step = ms < kLongest ? ms : kLongest;
    millisleep(static_cast<unsigned>(step));
    ms -= step;
  }
}

bool ends_with(const char *name, const char *suffix) {
  size_t n = strlen(name), s = strlen(suffix);
  return n >= s && strcmp(name + n - s, suffix) == 0;
}

// A document handed over or refused is renamed whatever memory there is: left under its
// name it would be taken again. A rename that meets no memory is tried again after a
// pause until it is done.
void rename_done(int dfd, const char *path, const char *name, const zv_entry_stamp &read,
                 const char *target, const char *prefix) {
  for (bool short_of = false;;) {
    try {
      rename_read(dfd, path, name, read, target, prefix);
      return;
    } catch (const std::bad_alloc &) {
      memory_shortage("directory", path, "a document handed over is renamed once there is",
                      &short_of);
      // Even after a stop: left under its name, the document would be sent again.
      if (zv_shutdown) millisleep(kMemoryPauseMs);
    }
  }
}

}  // namespace

dir_wait_t dir_poll_wait = sleep_ms_unless_shutdown;
dir_entry_hook_t dir_entry_hook = nullptr;

namespace {

// What the scans remember between them, each with what the last scan saw: the documents
// seen but not yet taken, the entries that are no documents, the documents a writer
// still holds open and the entries that could not be examined (each said once). Only the
// entries of the last scan are kept, so nothing grows with the directory's history.
using stamps_t = std::map<std::string, zv_entry_stamp>;
struct scan_memory {
  stamps_t waiting;
  stamps_t odd;
  stamps_t held_open;
  std::map<std::string, int> unexamined;  // with the errno
  bool unsearchable = false;              // said once until a scan can search it again
  int short_of = 0;  // the errno of a shortage that kept documents unopened, said once
};


// One document of the directory, read from its open file and handed over (or, in packet
// mode, read as a packet file). The interface's result for it.
int take_document(Trans_ctl_rec *tctlp, FILE *f, const char *full, read_check *check) {
  return zv_packet_mode_flag ? packet_document(tctlp, f, full, check)
                             : file_document(tctlp, f, full, "directory", check);
}

// True while `opened` still names the directory held (`held`); `path` names it in the
// lines. The client never reads another directory by that name: it may be another
// client's.
bool still_named(const char *opened, const char *path, const struct stat &held) {
  struct stat st;
  if (stat(opened, &st) != 0) {
    zv_log(-1, "ERROR: input directory %s can no longer be found by its name: %s - cannot "
               "continue\n",
           path, strerror(errno));
    return false;
  }
  if (st.st_dev != held.st_dev || st.st_ino != held.st_ino) {
    zv_log(-1, "ERROR: %s no longer names the input directory this client holds - cannot "
               "continue\n",
           path);
    return false;
  }
  return true;
}

}  // namespace

int dir_in_buf(Trans_ctl_rec *tctlp, const char *dir) {
  if (tctlp == nullptr || dir == nullptr) {
    zv_client::soft_assert(kSource, __LINE__);
    return -1;
  }
  // The directory's absolute path names it in every line. The system is given that path
  // while it is within the system's limit, else the path as written, which names the same
  // directory from the working directory the process never leaves: a long path never
  // stops the client, and its documents are looked at by their names in the directory.
  std::string shown;
  if (dir[0] == '/') {
    shown = dir;
  } else {
    const char *rel = strncmp(dir, "./", 2) == 0 ? dir + 2 : dir;
    std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), free);
    shown = cwd ? std::string(cwd.get()) + "/" + rel : std::string(rel);
  }
  const std::string opened = shown.size() < PATH_MAX ? shown : std::string(dir);
  const char *path = shown.c_str();

  // One reader per directory: two would take the same document twice.
  zv_fd hold(zv_hold_dir(opened.c_str()));
  if (hold.get() < 0) {
    if (errno == EWOULDBLOCK) {
      zv_log(-1,
             "FATAL ERROR: input directory %s is held by another client process - cannot "
             "start\n",
             path);
      return ZV_INPUT_IN_USE;
    }
    if (errno != ENOLCK && errno != EOPNOTSUPP) {
      zv_log(-1, "ERROR: input directory %s cannot be opened: %s\n", path, strerror(errno));
      zv_log(-1, "ERROR: cannot open %s - exiting\n", path);
      return -1;
    }
    zv_log(-1, "WARNING: cannot lock input directory %s (%s), reading it without a lock\n",
           path, strerror(errno));
    hold.reset(open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  // Every scan lists the directory held, through a descriptor of the same open directory
  // (closing it would not give up the lock), and every look, open and rename goes through
  // it: what the path names later is never read.
  struct stat held;
  int list_fd = hold.get() >= 0 && fstat(hold.get(), &held) == 0
                    ? fcntl(hold.get(), F_DUPFD_CLOEXEC, 0)
                    : -1;
  zv_dir_ptr d(list_fd >= 0 ? fdopendir(list_fd) : nullptr);
  if (!d) {
    if (list_fd >= 0) close(list_fd);
    zv_log(-1, "ERROR: cannot open %s - exiting\n", path);
    return -1;
  }
  const int dfd = dirfd(d.get());
  zv_started();

  scan_memory last;
  bool processed = false;
  // A scan that met no memory ends there and is said once until a scan goes through: the
  // documents it did not come to stay under their names, and the scan memory of the scan
  // before stays in force.
  bool memory_short = false;
  for (;;) {
    if (zv_shutdown) return 0;
    if (oneshot_flag == 1 && processed) {
      zv_log(-2, "Done with readdir OneShot loop\n");
      return 0;
    }
    if (!still_named(opened.c_str(), path, held)) return -1;
    try {
      rewinddir(d.get());
      scan_memory next;
      // Entries refused a look (EACCES): the directory cannot be searched, unless others
      // could be looked at.
      std::vector<std::string> denied;
      bool searched = false;
      while (struct dirent *e = readdir(d.get())) {
        // Documents not yet begun stay for the next start.
        if (zv_shutdown) return 0;
        const char *name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
          if (debug_level & 0x400) zv_log(1, "skipping junk: %s\n", name);
          continue;
        }
        int priority;
        size_t suffix;
        if (ends_with(name, ".hpri")) {
          priority = HIPRI_PORT;
          suffix = 5;
        } else if (ends_with(name, ".edi")) {
          priority = STD_PORT;
          suffix = 4;
        } else {
          if (debug_level & 0x400) zv_log(1, "skipping junk2:%s\n", name);
          continue;
        }
        if (dir_entry_hook != nullptr) dir_entry_hook(name);
        // Named in the lines only: the document is looked at, opened and renamed by its
        // name in the directory held, however long the path to it.
        const std::string full_name = std::string(path) + "/" + name;
        const char *full = full_name.c_str();
        zv_entry_stamp now;
        if (!zv_stamp_entry(dfd, name, &now)) {
          int err = errno;
          if (err == ENOENT) continue;  // gone since the listing
          next.unexamined.emplace(name, err);
          if (err == EACCES) {
            denied.emplace_back(name);
            continue;
          }
          auto was = last.unexamined.find(name);
          if (was == last.unexamined.end() || was->second != err)
            zv_log(-1, "ERROR: cannot examine %s: %s - left where it is\n", full, strerror(err));
          continue;
        }
        searched = true;
        if (!now.regular()) {
          // A FIFO would hold the scan in its open, a directory is no document, a link may
          // lead anywhere: left where they are, said once.
          auto was = last.odd.find(name);
          if (was == last.odd.end() || !(was->second == now))
            zv_log(-1, "WARNING: %s is not a regular file - left where it is\n", full);
          next.odd.emplace(name, now);
          continue;
        }
        // Taken only once a whole scan has passed without a change: a writer may still be
        // at a file whose size or time moved since the scan before.
        auto was = last.waiting.find(name);
        if (was == last.waiting.end() || !(was->second == now)) {
          if (debug_level & 0x400) zv_log(1, "DEBUG: %s is new or still changing\n", name);
          next.waiting.emplace(name, now);
          if (last.held_open.count(name) != 0) next.held_open.emplace(name, now);
          continue;
        }
        int fd = zv_open_unchanged(dfd, name, now);
        if (fd < 0 && errno == ENOENT) continue;
        if (fd < 0 && errno == ESTALE) {
          // Changed since this scan looked at it: looked at again by the next.
          if (zv_stamp_entry(dfd, name, &now)) next.waiting.emplace(name, now);
          continue;
        }
        zv_file_ptr f(fd >= 0 ? fdopen(fd, "r") : nullptr);
        int open_errno = f ? 0 : errno;
        if (fd >= 0 && !f) close(fd);
        if (!f && zv_resource_shortage(open_errno)) {
          // No descriptor or memory for it now: the document stays under its name, unread,
          // and is taken by a later scan once there is.
          if (last.short_of == 0 && next.short_of == 0)
            zv_log(-1, "WARNING: cannot open %s: %s (errno %d) - documents stay under their "
                       "names and are taken once the shortage is over; said once for this "
                       "shortage\n",
                   full, strerror(open_errno), open_errno);
          next.short_of = open_errno;
          next.waiting.emplace(name, now);
          continue;
        }
        // A writer that pauses longer than a scan still has its file open: not a document yet.
        if (f && open_for_writing(fileno(f.get()))) {
          f.reset();
          if (last.held_open.count(name) == 0)
            zv_log(-1, "WARNING: %s is still open for writing in another process - taken once "
                       "it is closed\n",
                   full);
          next.waiting.emplace(name, now);
          next.held_open.emplace(name, now);
          continue;
        }
        tctlp->iPriority = priority;
        if (debug_level & 0x400) zv_log(1, "DEBUG: processing %s\n", name);
        // Both names are had before the document is handed over: nothing that can meet no
        // memory stands between the hand-over and the rename.
        const std::string base(name, strlen(name) - suffix);
        const std::string sent = base + ".sent";
        const std::string notsent = base + ".notsent";
        // The outcome of this document alone decides whether a high-priority one stays.
        tctlp->status = -999;
        read_check check;
        int rc;
        if (f) {
          const int read_fd = fileno(f.get());
          check.unchanged = [&] { return still_as_read(dfd, name, read_fd, now); };
          rc = take_document(tctlp, f.get(), full, &check);
        } else {
          // Not for a shortage: a document that cannot be opened is refused (about no
          // partner, no copy: the file itself is kept) and renamed like any refused one.
          zv_log(-1, "ERROR: Cannot open %s for reading\n", full);
          zv_log(-1, "ERROR: %s cannot be opened: %s (errno %d) - message not sent\n", full,
                 strerror(open_errno), open_errno);
          refuse_unread(tctlp, ZV_ERRM_CANNOT_RECV_INTERNAL_DATA);
          rc = -1;
        }
        f.reset();
        if (check.changed) {
          // Neither handed over nor refused: what was read is not what the file holds.
          zv_log(-1, "WARNING: %s changed while it was read - not sent, looked at again at the "
                     "next scan\n",
                 full);
          if (zv_stamp_entry(dfd, name, &now)) next.waiting.emplace(name, now);
          continue;
        }
        if (rc == 0) {
          rename_done(dfd, path, name, now, sent.c_str(), "sent_");
        } else {
          zv_log(-1, "ERROR: cannot continue processing %s - skipping\n", full);
          if (!(priority == HIPRI_PORT && tctlp->status == ZV_ERRM_CANNOT_CONNECT_TO_REMOTE_SERVER))
            rename_done(dfd, path, name, now, notsent.c_str(), "nots_");
          else if (zv_stamp_entry(dfd, name, &now))
            next.waiting.emplace(name, now);  // tried again by the next scan
        }
        processed = true;
        if (zv_pacing_delay >= 1) {
          zv_log(1, "dir_in_buf: pacing delay of %d msec\n", zv_pacing_delay);
          millisleep(static_cast<unsigned>(zv_pacing_delay));
        }
      }
      if (!denied.empty() && !searched) {
        next.unsearchable = true;
        if (!last.unsearchable)
          zv_log(-1, "ERROR: input directory %s cannot be searched (%s looking at %s) - no "
                     "document is taken from it until it can be\n",
                 path, strerror(EACCES), denied.front().c_str());
      } else {
        for (const std::string &name : denied) {
          auto was = last.unexamined.find(name);
          if (was == last.unexamined.end() || was->second != EACCES)
            zv_log(-1, "ERROR: cannot examine %s/%s: %s - left where it is\n", path, name.c_str(),
                   strerror(EACCES));
        }
      }
      last = std::move(next);
      memory_short = false;
    } catch (const std::bad_alloc &) {
      memory_shortage("directory", path,
                      "the documents not yet taken stay under their names for a later scan",
                      &memory_short);
    }
    zv_client::idle_log_call();
    // A poll delay below one second would make the scan spin.
    long delay = dir_poll_delay >= 1 ? dir_poll_delay : kDefaultPollSeconds;
    dir_poll_wait(delay * 1000);
  }
}
