/*
 * Sets up failover tests in two ways. WorkDirTest fills the shared runtime globals inside a
 * scratch working directory, builds server transaction records and reads back the transaction logs
 * those records produce. The free functions open, fill and damage the Berkeley DB store
 * "failover.db" in process. They read the store back through the db_dump, db_verify and db_recover
 * shell tools, and compare region files on disk with those a process has mapped. Failoverd runs
 * the daemon as a child whose parent must exit 0 before its pid is read from the pid file. It can
 * preload a fast clock, and it has one thread that sends SIGHUP until stop, kill9 or wait joins
 * it.
 */
#include "tests/failover/failover_test_util.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include "failover/zv_failover.h"
#include "failover/zv_fodb.h"
#include "runtime/zv_globals.h"
#include "runtime/zv_log.h"
#include "runtime/zv_mappings.h"
#include "runtime/zv_options.h"
#include "runtime/zv_statsdb.h"
#include "tests/runtime/runtime_test_util.h"
#include "tests/support/zv_test_support.h"

namespace fot {

using zvtest::set_text;

namespace {

// Indexed by who % 4, so SetUp gives slot i and slot i + 4 of tran_logpath the same name, and
// trans_lines reads the same file back.
const char *const kLogs[4] = {"client_trans.log", "receipt_trans.log", "server_trans.log",
                              "hipri_trans.log"};

}  // namespace

std::string isa_line(const std::string &receiver, const std::string &control) {
  // Blank-padded, then cut to 15 columns, so "ACME" becomes "ACME" followed by 11 blanks and a
  // longer id loses its tail.
  std::string recv = (receiver + std::string(15, ' ')).substr(0, 15);
  // Padded on the right with '0', so "1" becomes "100000000", not "000000001".
  std::string ctl = (control + std::string(9, '0')).substr(0, 9);
  std::string isa = "ISA*00*          *00*          *ZZ*SENDER         *ZZ*" + recv +
                    "*050101*1200*U*00401*" + ctl + "*0*P*>";
  // Pins the fixed offsets of ISA08 (54) and ISA13 (90); any change to the field widths in the
  // prefix shifts them and fails here.
  EXPECT_EQ(isa.substr(54, 15), recv);
  EXPECT_EQ(isa.substr(90, 9), ctl);
  return isa;
}

void WorkDirTest::SetUp() {
  // Cleared first so that globals set by an earlier test in this process do not leak into this
  // one.
  rtt::reset_globals();
  snprintf(program, sizeof program, "%s", "failoverd");
  debug_level = 1;
  dir_ = zvtest::scratch_dir("fo");
  // getcwd returns its buffer on success; the saved directory is where TearDown returns to.
  ASSERT_EQ(getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
  // From here on the relative paths set below ("./failover", "./invalid_messages" ...) resolve
  // inside the scratch directory.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  rtt::make_work_dirs(dir_, "failover");
  for (int i = 0; i < 8; ++i) {
    set_text(tran_logpath[i], kLogs[i % 4]);
    // Cleared so that TearDown closes only files opened during this test.
    tran_logfile[i] = nullptr;
  }
  set_text(toRemoteFailedPath, "./to_remote_failed_messages");
  set_text(toSslRemoteFailedPath, "./to_ssl_remote_failed_messages");
  set_text(fromRemoteFailedPath, "./from_remote_failed_messages");
  set_text(fromSslRemoteFailedPath, "./from_ssl_remote_failed_messages");
  set_text(invalidPath, "./invalid_messages");
  set_text(alertFileName, "zolvar.alert");
  set_text(failoverPath, "./failover");
  memset(partner, 0, sizeof partner);
  failoverd[0] = '\0';
  // -1 marks the receipt pipe as not open; TearDown closes it only when it is 0 or more.
  iFdReceiptPipe = -1;
  // Paired with vCleanupDBs in TearDown.
  ASSERT_EQ(vInitDBs(), 0);
}

void WorkDirTest::TearDown() {
  vCleanupDBs();
  for (FILE *&f : tran_logfile) {
    // stderr is skipped so that a logger that fell back to it does not close the test's own error
    // stream.
    if (f && f != stderr) fclose(f);
    f = nullptr;
  }
  if (iFdReceiptPipe >= 0) close(iFdReceiptPipe);
  iFdReceiptPipe = -1;
  ASSERT_EQ(chdir(old_cwd_), 0);
}

// The returned record points into `out`, so `out` must outlive it and must not be resized while
// the record is in use.
Trans_ctl_rec WorkDirTest::record(int who, std::string &out, const std::string &receiver) {
  Trans_ctl_rec t;
  memset(&t, 0, sizeof t);
  t.who = who;
  t.msg_type = ZV_MT_BASIC_EDI;
  // Only the high-priority server gets priority 1; every other `who` gets 0.
  t.iPriority = who == ZV_WHO_HPRI_SERVER ? 1 : 0;
  set_text(t.isa_line, isa_line(receiver));
  t.status = -999;
  t.tp_index = -1;
  t.obufferp = out.data();
  t.obuf_length = static_cast<int>(out.size());
  return t;
}

std::vector<std::string> WorkDirTest::trans_lines(int who) const {
  // Flushes every open log first, so that lines still buffered in this process are on disk before
  // the file is read.
  for (FILE *f : tran_logfile)
    if (f && f != stderr) fflush(f);
  return zvtest::split_lines(zvtest::read_file(dir_ + "/" + kLogs[who % 4]));
}

namespace {

// Decodes one line; for example, " k\00" gives "k" followed by a NUL byte, which is how a stored
// key with its terminator appears.
std::string decode_dump_line(const std::string &line) {
  // db_dump -p: a leading blank, printable bytes as they are, "\\" for a backslash
  // and "\xx" (two hex digits) for any other byte.
  std::string out;
  // Starts at 1 to skip the leading blank. A backslash with fewer than two characters after it is
  // dropped.
  for (size_t i = 1; i < line.size(); ++i) {
    if (line[i] != '\\') {
      out += line[i];
    } else if (i + 1 < line.size() && line[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (i + 2 < line.size()) {
      out += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

// Wraps the text in single quotes and turns each quote into '\'' (close, escaped quote, reopen):
// it's becomes 'it'\''s'.
std::string shell_quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

void open_store(const std::string &home, DB_ENV **env, DB **db) {
  // Set before init_fodb, which opens the environment there. A failed assertion returns at once,
  // leaving *env or *db as they were.
  set_text(failoverPath, home);
  ASSERT_EQ(init_fodb(env), 0) << home;
  ASSERT_EQ(open_fodb1(*env, db), 0) << home;
}

void store_raw(DB *db, const std::string &key_text, const std::string &data) {
  // key_dbt adds the NUL; both DBTs point into the caller's strings, which outlive this call.
  DBT key = key_dbt(key_text);
  DBT val = data_dbt(data);
  ASSERT_EQ(store_fodb(db, &key, &val), 0) << key_text;
}

void fill_store(const std::string &dir, const std::vector<StoreMsg> &msgs) {
  set_text(failoverPath, dir + "/failover");
  debug_level = 0;
  failoverd[0] = '\0';
  // The store is opened and switched into the failover state before any write; release_failover
  // closes it after the last message.
  ASSERT_EQ(init_failover(), 0);
  ASSERT_EQ(change_state(FO_FAILOVER), 0);
  for (size_t i = 0; i < msgs.size(); ++i) {
    const StoreMsg &m = msgs[i];
    // A copy, because obufferp needs a writable buffer and m is const.
    std::string body = m.body;
    Trans_ctl_rec t;
    memset(&t, 0, sizeof t);
    t.who = m.priority ? ZV_WHO_HPRI_SERVER : ZV_WHO_STD_SERVER;
    t.iPriority = m.priority;
    t.msg_type = ZV_MT_BASIC_EDI;
    set_text(t.isa_line, isa_line(m.receiver));
    t.obufferp = body.data();
    t.obuf_length = static_cast<int>(body.size());
    ASSERT_EQ(failover_write(&t), 0) << i;
  }
  release_failover();
}

void create_store_without_checksums(const std::string &home) {
  set_text(failoverPath, home);
  DB_ENV *env = nullptr;
  ASSERT_EQ(init_fodb(&env), 0) << home;
  DB *db = nullptr;
  // Opened directly, without setting any checksum flag, so the file keeps the form without page
  // checksums that later writers then use.
  ASSERT_EQ(db_create(&db, env, 0), 0);
  EXPECT_EQ(db->open(db, nullptr, "failover.db", nullptr, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT,
                     0660),
            0);
  // The database is closed before its environment.
  EXPECT_EQ(db->close(db, 0), 0);
  EXPECT_EQ(fodb_close_env(env), 0);
}

void remove_regions(const std::string &home) {
  for (const std::string &f : zvtest::list_dir(home)) {
    // A prefix test. "__db.0" matches the numbered regions ("__db.001" ...) but not
    // "__db.register".
    if (f.rfind("__db.0", 0) == 0) {
      EXPECT_EQ(unlink((home + "/" + f).c_str()), 0) << f;
    }
  }
}

long damage_store(const std::string &home, const std::string &marker, Damage damage,
                  const std::string &replacement) {
  std::string out;
  // Checkpoint first, so that recovery finds nothing in the log to write back over the damaged
  // page.
  EXPECT_EQ(zvtest::shell("db_checkpoint -1 -h " + shell_quote(home) + " 2>&1", &out), 0) << out;
  const std::string file = home + "/failover.db";
  std::string bytes = zvtest::read_file(file);
  size_t at = bytes.find(marker);
  EXPECT_NE(at, std::string::npos) << marker;
  // -1 when the marker is absent or the file is too short to hold the page-size field.
  if (at == std::string::npos || bytes.size() < 24) return -1;
  // The page size is a field of the first page, in the byte order of this machine.
  uint32_t page_size = 0;
  memcpy(&page_size, bytes.data() + 20, sizeof page_size);
  EXPECT_TRUE(page_size >= 512 && bytes.size() % page_size == 0) << page_size;
  // Guards the division below against a zero field.
  if (page_size == 0) return -1;
  // For example, a marker at byte 9000 with 4096-byte pages is on page 2, so bytes 8192 to 12287
  // are zeroed.
  const size_t page = at / page_size;
  if (damage == Damage::zero_page) {
    std::fill(bytes.begin() + static_cast<long>(page * page_size),
              bytes.begin() + static_cast<long>((page + 1) * page_size), '\0');
  } else if (damage == Damage::link_past_end) {
    // The page header's next page number, in the byte order of this machine.
    const uint32_t far_away = 0x00ffffff;
    // Offset 16 within the page header, overwritten in place so the file size is unchanged.
    memcpy(bytes.data() + page * page_size + 16, &far_away, sizeof far_away);
  } else {
    EXPECT_EQ(replacement.size(), marker.size());
    // The replacement is cut to the marker's length, so no byte after it moves.
    bytes.replace(at, marker.size(), replacement.substr(0, marker.size()));
  }
  zvtest::write_file(file, bytes);
  // Removing the regions makes the next open rebuild them from the damaged file.
  remove_regions(home);
  return static_cast<long>(page);
}

std::vector<std::pair<std::string, std::string>> db_dump_records(const std::string &home,
                                                                 bool *ok, std::string *header) {
  std::string text;
  int st = zvtest::shell("db_dump -p " + shell_quote(home + "/failover.db") + " 2>&1", &text);
  // *ok is filled whenever it is given; the records are still parsed from whatever text came back.
  if (ok) *ok = st == 0;
  EXPECT_EQ(st, 0) << text;
  std::vector<std::pair<std::string, std::string>> records;
  bool in_data = false;
  std::string key;
  bool have_key = false;
  for (const std::string &line : zvtest::split_lines(text)) {
    if (line == "HEADER=END") {
      in_data = true;
      continue;
    }
    // Lines after DATA=END are never read.
    if (line == "DATA=END") break;
    if (!in_data) {
      if (header) *header += line + "\n";
      continue;
    }
    // In -p output, data lines begin with a blank; any other line is skipped.
    if (line.empty() || line[0] != ' ') continue;
    // Data lines alternate key, value; a key with no value after it is not returned.
    if (!have_key) {
      key = decode_dump_line(line);
      have_key = true;
    } else {
      records.emplace_back(key, decode_dump_line(line));
      have_key = false;
    }
  }
  return records;
}

std::vector<std::string> db_dump_keys(const std::string &home, bool *ok) {
  std::vector<std::string> keys;
  for (auto &[k, v] : db_dump_records(home, ok)) {
    std::string key = k;
    // Keys are stored with their NUL (key_dbt), so that NUL is dropped. An empty key is kept as it
    // is.
    if (!key.empty() && key.back() == '\0') key.pop_back();
    keys.push_back(key);
  }
  return keys;
}

int db_verify_status(const std::string &home, std::string *output) {
  std::string text;
  int st = zvtest::shell("db_verify " + shell_quote(home + "/failover.db") + " 2>&1", &text);
  if (output) *output = text;
  return st;
}

int db_recover_status(const std::string &home, std::string *output) {
  std::string text;
  int st = zvtest::shell("db_recover -h " + shell_quote(home) + " 2>&1", &text);
  if (output) *output = text;
  return st;
}

namespace {

// "<home>/__db." with the home as the kernel names it; a region file is that and digits.
std::string region_prefix(const std::string &home) {
  char real[PATH_MAX];
  // realpath resolves symbolic links so the prefix matches the paths in the process's mappings;
  // when it fails, `home` is used as given.
  return std::string(realpath(home.c_str(), real) != nullptr ? real : home.c_str()) + "/__db.";
}

bool digits_after(const std::string &path, size_t at) {
  // True only when at least one character follows `at` and all of them are digits: "__db.001"
  // passes, while "__db." and "__db.register" do not.
  return path.size() > at && path.find_first_not_of("0123456789", at) == std::string::npos;
}

}  // namespace

RegionFiles region_files_on_disk(const std::string &home) {
  RegionFiles files;
  DIR *d = opendir(home.c_str());
  // An unreadable directory gives an empty set; a file that fails stat is skipped.
  if (d == nullptr) return files;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    struct stat st;
    if (name.rfind("__db.", 0) == 0 && digits_after(name, 5) &&
        stat((home + "/" + name).c_str(), &st) == 0)
      files.inodes.insert(static_cast<unsigned long>(st.st_ino));
  }
  closedir(d);
  return files;
}

RegionFiles region_files_mapped(pid_t pid, const std::string &home) {
  const std::string prefix = region_prefix(home);
  RegionFiles files;
  std::set<unsigned long> deleted;
  for (const zv_mapping_t &m : zv_file_mappings(pid, prefix)) {
    // Mappings of the same prefix without a numeric tail, such as the registry, are skipped.
    if (!digits_after(m.path, prefix.size())) continue;
    files.inodes.insert(m.inode);
    if (m.deleted) deleted.insert(m.inode);
  }
  // Counts distinct inodes, so one removed file mapped several times counts once.
  files.deleted = static_cast<int>(deleted.size());
  return files;
}

std::string failoverd_installation(const std::string &name, const std::string &outsocket,
                                   const std::string &extra_default,
                                   const std::string &extra_own) {
  std::string conf = rtt::standard_conf("outsocket = " + outsocket + "\n" + extra_default);
  const std::string own = "[failoverd]\nprocess_type = FAILOVER_PROCESS\n";
  size_t at = conf.find(own);
  EXPECT_NE(at, std::string::npos);
  // extra_own goes right after the process_type line of [failoverd]. When that text is absent the
  // expectation fails and the configuration stays unchanged.
  if (at != std::string::npos) conf.insert(at + own.size(), extra_own);
  return rtt::make_installation(name, conf);
}

Failoverd::~Failoverd() {
  // The poking thread is joined first so it does not signal a pid being killed.
  stop_poking();
  // kill with signal 0 only tests whether the process exists.
  if (pid_ > 0 && kill(pid_, 0) == 0) kill9();
}

bool Failoverd::start(const std::vector<std::string> &args, const std::string &tag,
                      int *parent_status, const std::function<bool()> &also_before_exec) {
  // Removed so that wait_pid_file cannot return the pid of an earlier run.
  unlink((dir_ + "/failoverd.pid").c_str());
  std::function<bool()> before_exec = also_before_exec;
  if (clock_ == Clock::fast) {
    before_exec = [also_before_exec] {
      // The caller's hook runs first; when it fails, the environment is left alone and false stops
      // the exec.
      if (also_before_exec && !also_before_exec()) return false;
      // The sanitizers' runtime wants to come first among the preloaded files.
      const char *asan = getenv("ASAN_OPTIONS");
      // Appends to any options already set, e.g. "detect_leaks=0" becomes
      // "detect_leaks=0:verify_asan_link_order=0".
      std::string options = std::string(asan && *asan ? std::string(asan) + ":" : "") +
                            "verify_asan_link_order=0";
      std::string shim = zvtest::program_path("tests/failover/libfo_fast_clock.so");
      return setenv("LD_PRELOAD", shim.c_str(), 1) == 0 &&
             setenv("ASAN_OPTIONS", options.c_str(), 1) == 0;
    };
  }
  pid_t p = zvtest::start_program(zvtest::program_path("failover/failoverd"), "failoverd", args,
                                  dir_, tag, before_exec);
  // The started program is the parent; the daemon's pid comes only from the pid file afterwards.
  zvtest::RunResult parent = zvtest::wait_program(p, dir_, tag);
  if (parent_status) *parent_status = parent.status;
  // pid_ keeps its earlier value, -1 for a fresh object.
  if (parent.status != 0) return false;
  pid_ = zvtest::wait_pid_file(dir_ + "/failoverd.pid");
  return pid_ > 0;
}

namespace {

// Whether process `pid` catches SIGHUP.
bool catches_sighup(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      // SigCgt is a hex mask of caught signals, with bit n-1 for signal n. For example
      // "0000000000004001" has bit 0 set, so SIGHUP is caught. A missing status file (process
      // gone) gives false.
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (SIGHUP - 1)) & 1;
    }
  }
  return false;
}

// The densest poking: a hundred signals a second.
constexpr int kPokeFloorUs = 10000;

}  // namespace

bool Failoverd::handlers_ready() const { return catches_sighup(pid_); }

bool Failoverd::opened_empty_store(const std::string &tag) const {
  return zvtest::wait_for(
      [&] { return err(tag).find("failoverd:fo seqno_START = 0\n") != std::string::npos; });
}

void Failoverd::start_poking(int interval_us) {
  // Ends any earlier thread, so at most one poker runs.
  stop_poking();
  poking_ = true;
  // The thread works on its own copy of the pid: pid_ is the test thread's, which clears
  // it when the daemon is gone.
  pid_t pid = pid_;
  // No pause ends on a signal: a denser storm than a daemon must ride out would only
  // load a busy machine.
  interval_us = std::max(interval_us, kPokeFloorUs);
  poker_ = std::thread([this, pid, interval_us] {
    bool ready = false;
    while (poking_) {
      // No SIGHUP is sent before the daemon catches it, since an uncaught SIGHUP would end the
      // process by default.
      if (!ready) ready = catches_sighup(pid);
      if (ready) kill(pid, SIGHUP);
      usleep(static_cast<useconds_t>(interval_us));
    }
  });
}

void Failoverd::stop_poking() {
  poking_ = false;
  // Joining can take up to one interval, because the thread checks poking_ only after its sleep.
  if (poker_.joinable()) poker_.join();
}

int Failoverd::stop(int timeout_ms) {
  if (pid_ <= 0) return -1;
  stop_poking();
  kill(pid_, SIGTERM);
  // Pokes continue while the daemon shuts down, so its exit is also tested under signals.
  start_poking(20000);
  int st = zvtest::wait_daemon(pid_, timeout_ms);
  stop_poking();
  // Cleared only after the wait, so destructor and later calls do nothing on a pid that may be
  // reused.
  pid_ = -1;
  return st;
}

int Failoverd::kill9() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGKILL);
  // Waits at most 10 seconds for the killed daemon.
  int st = zvtest::wait_daemon(pid_, 10000);
  stop_poking();
  pid_ = -1;
  return st;
}

int Failoverd::wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  int st = zvtest::wait_daemon(pid_, timeout_ms);
  stop_poking();
  pid_ = -1;
  return st;
}

std::string Failoverd::err(const std::string &tag) const {
  // Files named after the tag in the installation directory, as passed to start_program; missing
  // files read as whatever read_file gives.
  return zvtest::read_file(dir_ + "/" + tag + ".err");
}
std::string Failoverd::out(const std::string &tag) const {
  return zvtest::read_file(dir_ + "/" + tag + ".out");
}

}  // namespace fot
