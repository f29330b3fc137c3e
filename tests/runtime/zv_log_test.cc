/*
 * Tests for the logging runtime: the line prefix, routing of each level to standard output or
 * standard error, escaping, truncation, reopening the log files on request, the text helpers, the
 * record and raw-input dumps, the thread-slot registry and the crypto-library locks. Each test's
 * output is taken through rtt::capture and its prefixes are removed with strip_prefix before
 * comparing. The fixtures reset the shared globals before and after every test and register the
 * test's main thread in slot 0, so the expected prefixes and slot numbers depend on that order.
 * Tests set debug_level, verbose_flag and zv_flushlogs directly to pick a case.
 */
#include "runtime/zv_log.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <regex>
#include <thread>
#include <vector>

#include <fcntl.h>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "runtime/zv_globals.h"
#include "runtime/zv_services.h"
#include "tests/runtime/runtime_test_util.h"
#include "tests/support/zv_test_support.h"

namespace {

using rtt::capture;
using rtt::count_of;
using rtt::strip_prefix;

// Fixture shared by every test here, including ZvLogFiles, which extends it.
class ZvLog : public testing::Test {
 protected:
  // Globals are reset first, then the thread list is made and the main thread registered as type
  // 0, which puts it in slot 0; the prefix tests expect ":00" for this thread.
  void SetUp() override {
    rtt::reset_globals();
    zv_init_thr_list();
    zv_set_thread(0);
  }
  // Locks made by THREAD_setup are released before the globals are reset, so a test that calls
  // THREAD_setup needs no clean-up of its own.
  void TearDown() override {
    THREAD_cleanup();
    rtt::reset_globals();
  }
};

// ---- prefix ------------------------------------------------------------------------

TEST_F(ZvLog, PrefixCarriesTimeProgramPidAndSlot) {
  // The pid is printed as five zero-padded digits, so 7 appears as "00007" in the pattern below.
  mypid = 7;
  char line[ZV_LOG_LINE_SIZE];
  int n = zv_logme2(line);
  EXPECT_EQ(n, static_cast<int>(strlen(line)));
  // The prefix shape is eight date digits, a space, six time digits, a dot, three millisecond
  // digits, then "program(pid:slot):", all with no trailing space; the returned count must match
  // strlen.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{8} \d{6}\.\d{3}:clientd\(00007:00\):)")))
      << line;
  // The time is local time of this second.
  time_t now = time(nullptr);
  struct tm tmv;
  // The first eight characters must match today's local date, formatted by strftime the same way.
  localtime_r(&now, &tmv);
  char day[16];
  strftime(day, sizeof day, "%Y%m%d", &tmv);
  EXPECT_EQ(std::string(line, 8), day);
}

TEST_F(ZvLog, PrefixShowsTheThreadSlotAndZeroForUnregisteredThreads) {
  std::string registered, unregistered;
  // Registering as type 1 gives this thread a slot of its own, slot 1 here, since slot 0 is taken
  // in SetUp.
  std::thread a([&] {
    zv_set_thread(1);
    char line[ZV_LOG_LINE_SIZE];
    zv_logme2(line);
    registered = line;
    zv_done_thread(1);
  });
  a.join();
  // This thread never calls zv_set_thread, so its prefix shows slot 00.
  std::thread b([&] {
    char line[ZV_LOG_LINE_SIZE];
    zv_logme2(line);
    unregistered = line;
  });
  b.join();
  EXPECT_NE(registered.find("clientd(04242:01):"), std::string::npos) << registered;
  EXPECT_NE(unregistered.find("clientd(04242:00):"), std::string::npos) << unregistered;
}

TEST_F(ZvLog, MessageFollowsThePrefixDirectlyAndNoNewlineIsAdded) {
  // Level -1 goes to standard error; the formatted text follows "):" with nothing added after it.
  auto c = capture([] { zv_log(-1, "ERROR: x=%d", 5); });
  ASSERT_TRUE(rtt::has_prefix(c.err, "clientd", 4242, 0)) << c.err;
  EXPECT_EQ(c.err.substr(c.err.find("):") + 2), "ERROR: x=5");
}

// A file name or a peer's text with control characters in it stays on its one line,
// escaped; the newline that ends the message is kept, and the banner level is left as
// it is.
TEST_F(ZvLog, ControlCharactersOfAMessageAreEscapedOnItsOneLine) {
  // The name holds a newline followed by a complete prefix, so any line the log prints can be
  // traced to a real call only if the newline is escaped.
  const std::string name = std::string("in_dir/a.edi\n20260101 000000.000:clientd(00001:00):"
                                       "FORGED\r\t\x01\x7f\\x") +
                           "\xc3\xa9";
  auto c = capture([&] {
    zv_log(-1, "WARNING: %s is not a regular file\n", name.c_str());
    zv_log(0, "%s", "no newline\x1b[2J");
    zv_log(-3, "\n%s\n\tline two\n", "banner");
  });
  std::vector<std::string> err = zvtest::split_lines(c.err);
  // Only one physical line may appear on standard error, which shows that the embedded newline did
  // not split the message.
  ASSERT_EQ(err.size(), 1u) << c.err;
  // \n, \r, \t and \x01 become backslash escapes; 0x7f, the literal backslash and the two UTF-8
  // bytes pass through unchanged.
  EXPECT_EQ(strip_prefix(err[0]),
            std::vector<std::string>{
                "WARNING: in_dir/a.edi\\n20260101 000000.000:clientd(00001:00):FORGED"
                "\\r\\t\\x01\x7f\\x\xc3\xa9 is not a regular file"});
  EXPECT_EQ(c.err.back(), '\n');
  std::string out = c.out.substr(c.out.find("):") + 2);
  // Level 0 writes to standard output with ESC escaped and no newline added, so the banner text
  // follows it directly; the banner itself is unprefixed and its newlines and tab are kept.
  EXPECT_EQ(out, "no newline\\x1b[2J\nbanner\n\tline two\n");
}

// ---- level table -------------------------------------------------------------------

struct LevelCase {
  // The level passed to zv_log.
  int level;
  // Value stored in debug_level before the call.
  int debug;
  // Value stored in verbose_flag before the call.
  int verbose;
  int out_lines;  // prefixed lines on standard output
  int err_lines;  // prefixed lines on standard error
};

TEST_F(ZvLog, LevelTableRoutesEachLevel) {
  // From these rows: -5 and -1 go to standard error, -4 and 0 go to standard output. -2 writes to
  // standard output when verbose is set and to standard error when debug has bit 1, so with both
  // it writes to both. A positive level writes to standard error only when debug_level has that
  // same bit set, so 1 with debug 2 or 2048 with debug 1024 writes nothing. 256, 3, 9, 4096, -6
  // and -100 write nothing even with all debug bits and verbose set.
  const LevelCase cases[] = {
      {-5, 0, 0, 0, 1},      {-4, 0, 0, 1, 0},      {-1, 0, 0, 0, 1},
      {0, 0, 0, 1, 0},       {-2, 0, 0, 0, 0},      {-2, 0, 1, 1, 0},
      {-2, 1, 0, 0, 1},      {-2, 1, 1, 1, 1},      {-2, 2, 0, 0, 0},
      {1, 1, 0, 0, 1},       {1, 0, 0, 0, 0},       {1, 2, 0, 0, 0},
      {2, 2, 0, 0, 1},       {4, 4, 0, 0, 1},       {8, 8, 0, 0, 1},
      {16, 16, 0, 0, 1},     {32, 32, 0, 0, 1},     {64, 64, 0, 0, 1},
      {128, 128, 0, 0, 1},   {512, 512, 0, 0, 1},   {1024, 1024, 0, 0, 1},
      {2048, 2048, 0, 0, 1}, {2048, 1024, 0, 0, 0}, {256, 0x7fffffff, 1, 0, 0},
      {3, 0x7fffffff, 1, 0, 0},  {-6, 0x7fffffff, 1, 0, 0}, {4096, 0x7fffffff, 1, 0, 0},
      {-100, 0x7fffffff, 1, 0, 0}, {9, 0x7fffffff, 1, 0, 0},
  };
  for (const LevelCase &k : cases) {
    debug_level = k.debug;
    verbose_flag = k.verbose;
    // Each case produces one call, so each stream holds either zero lines or one prefixed line
    // saying "line at <level>".
    auto c = capture([&] { zv_log(k.level, "line at %d\n", k.level); });
    int out_prefixed = 0, err_prefixed = 0;
    auto out = strip_prefix(c.out, &out_prefixed);
    auto err = strip_prefix(c.err, &err_prefixed);
    SCOPED_TRACE("level " + std::to_string(k.level) + " debug " + std::to_string(k.debug) +
                 " verbose " + std::to_string(k.verbose) + "\nout: " + c.out +
                 "\nerr: " + c.err);
    EXPECT_EQ(static_cast<int>(out.size()), k.out_lines);
    EXPECT_EQ(out_prefixed, k.out_lines);
    EXPECT_EQ(static_cast<int>(err.size()), k.err_lines);
    EXPECT_EQ(err_prefixed, k.err_lines);
    for (const auto &l : out) EXPECT_EQ(l, "line at " + std::to_string(k.level));
    for (const auto &l : err) EXPECT_EQ(l, "line at " + std::to_string(k.level));
  }
}

TEST_F(ZvLog, BannerLevelWritesWithoutPrefixAndFlushes) {
  // Level -3 writes its text exactly as formatted, with no prefix, to standard output only.
  auto c = capture([] { zv_log(-3, "\nbanner %s\n", "text"); });
  EXPECT_EQ(c.out, "\nbanner text\n");
  EXPECT_EQ(c.err, "");
}

TEST_F(ZvLog, LongMessageIsCutAtTheLineBufferAndKeepsItsNewline) {
  std::string big(100000, 'x');
  auto c = capture([&] {
    zv_log(-1, "%s\n", big.c_str());
    zv_log(-1, "next\n");
  });
  std::vector<std::string> lines = zvtest::split_lines(c.err);
  ASSERT_EQ(lines.size(), 2u);
  // The line buffer holds ZV_LOG_LINE_SIZE bytes; prefix and text are cut at ZV_LOG_LINE_SIZE - 2
  // characters so that the newline and terminator still fit, which is why the first line still
  // ends in 'x' and the next call starts a fresh line.
  EXPECT_EQ(lines[0].size(), static_cast<size_t>(ZV_LOG_LINE_SIZE - 2));
  EXPECT_EQ(lines[0].back(), 'x');
  EXPECT_EQ(strip_prefix(lines[1]), std::vector<std::string>{"next"});
  // A dump line that long, as the raw-input and ASN.1 dumps pass it on.
  debug_level = 1;
  std::string raw = big + "\nshort";
  // dump_raw_input passes each input line on through the same buffer, so a 100000-character line
  // is cut in the same way.
  c = capture([&] { dump_raw_input(raw.data(), static_cast<int>(raw.size())); });
  lines = zvtest::split_lines(c.err);
  ASSERT_EQ(lines.size(), 2u);
  // The first newline falls at index ZV_LOG_LINE_SIZE - 2, the last position left for text and
  // newline together.
  EXPECT_EQ(c.err[ZV_LOG_LINE_SIZE - 2], '\n');
  EXPECT_EQ(strip_prefix(lines[1]), std::vector<std::string>{"  short"});
  c = capture([&] { zv_log(1, "  %s", (big + "\n").c_str()); });
  // A level-1 message that is too long ends up as ZV_LOG_LINE_SIZE - 1 bytes, with the newline
  // kept as its last byte.
  EXPECT_EQ(c.err.size(), static_cast<size_t>(ZV_LOG_LINE_SIZE - 1));
  EXPECT_EQ(c.err.back(), '\n');
}

TEST_F(ZvLog, FormattingFailureIsReportedAndTheReopenWaits) {
  // A wide character that the C locale cannot convert makes the formatter fail.
  setlocale(LC_ALL, "C");
  zv_flushlogs = 1;
  // Under the C locale, %ls with a non-ASCII wide character makes vsprintf return -1, and only the
  // fixed error line below is written.
  auto c = capture([] { zv_log(-1, "%ls", L"\x00e9"); });
  EXPECT_EQ(c.err, "ERROR: logging, vsprintf error, ret = -1.\n");
  // The reopen that was requested is still pending after the failed call.
  EXPECT_EQ(zv_flushlogs.load(), 1);
}

// ---- log files and the reopen ------------------------------------------------------

class ZvLogFiles : public ZvLog {
 protected:
  // Each test gets its own scratch directory, and the three file-name globals point into it.
  void SetUp() override {
    ZvLog::SetUp();
    dir_ = zvtest::scratch_dir("logfiles");
    set(logFileName, dir_ + "/zolvar.log");
    set(errorFileName, dir_ + "/zolvar.err");
    set(alertFileName, dir_ + "/zolvar.alert");
  }
  // The copy is cut at ZV_PATH_SIZE bytes, the size these global buffers are given.
  static void set(char *dst, const std::string &v) {
    snprintf(dst, ZV_PATH_SIZE, "%s", v.c_str());
  }
  std::string dir_;
};

TEST_F(ZvLogFiles, InitCreatesTheThreeFilesAndLogsTheStartLines) {
  // Init opens all three files and writes the start line once to each standard stream.
  auto c = capture([] { zv_log_init(logFileName, errorFileName, alertFileName); });
  for (const char *f : {"zolvar.log", "zolvar.err", "zolvar.alert"}) {
    EXPECT_TRUE(zvtest::file_exists(dir_ + "/" + f)) << f;
  }
  EXPECT_EQ(strip_prefix(c.err), std::vector<std::string>{"Starting clientd Process ==================" });
  EXPECT_EQ(strip_prefix(c.out), std::vector<std::string>{"Starting clientd Process ==================" });
  ASSERT_NE(logfile, nullptr);
  ASSERT_NE(errlogfile, nullptr);
  ASSERT_NE(alertfile, nullptr);
  // Both handles are real file streams, not standard error.
  EXPECT_NE(logfile, stderr);
  EXPECT_NE(errlogfile, stderr);
  // Nothing is ever written to the log and error-log files.
  debug_level = 0x7fffffff;
  // Every bit of debug_level and verbose are turned on, so every level that writes at all writes,
  // and still the three files must stay empty.
  verbose_flag = 1;
  capture([] {
    for (int level : {-5, -4, -3, -2, -1, 0, 1, 2048}) zv_log(level, "some text\n");
  });
  zv_log_close();
  EXPECT_EQ(zvtest::read_file(dir_ + "/zolvar.log"), "");
  EXPECT_EQ(zvtest::read_file(dir_ + "/zolvar.err"), "");
  EXPECT_EQ(zvtest::read_file(dir_ + "/zolvar.alert"), "");
}

TEST_F(ZvLogFiles, UnopenableFilesFallBackWithTheirMessages) {
  // The parent directories do not exist, so every fopen fails with ENOENT.
  std::string bad = dir_ + "/no/such/dir";
  set(logFileName, bad + "/zolvar.log");
  set(errorFileName, bad + "/zolvar.err");
  set(alertFileName, bad + "/zolvar.alert");
  auto c = capture([] { zv_log_init(logFileName, errorFileName, alertFileName); });
  // The error log is opened first; its failure is logged before the log and alert failures,
  // matching the order of the expected lines.
  EXPECT_EQ(errlogfile, stderr);
  EXPECT_EQ(logfile, stderr);
  EXPECT_EQ(alertfile, stderr);
  // Each fallback text is a line of its own, with why.
  EXPECT_EQ(strip_prefix(c.err),
            (std::vector<std::string>{
                "Can't open " + bad + "/zolvar.err, error Log to stderr (No such file or "
                                      "directory)",
                "Can't open " + bad + "/zolvar.log, Log to stderr (No such file or directory)",
                "Can't open " + bad + "/zolvar.alert, Logging all alerts to " + bad +
                    "/zolvar.err (No such file or directory)"}))
      << c.err;
  // Falling back to standard error does not count as refused.
  EXPECT_FALSE(zv_log_refused());
  EXPECT_EQ(c.out, "");
  // A reopen and the final close leave standard error open.
  zv_flushlogs = 1;
  // Level 256 writes nothing, but the call still carries out the pending reopen of the fallback
  // streams.
  capture([] { zv_log(256, "nothing\n"); });
  zv_log_close();
  // Descriptor 2 must still be valid after the reopen and zv_log_close, so later calls can still
  // write to standard error.
  EXPECT_NE(fcntl(2, F_GETFD), -1);
  auto after = capture([] { zv_log(-1, "still here\n"); });
  EXPECT_EQ(strip_prefix(after.err), std::vector<std::string>{"still here"});
}

TEST_F(ZvLogFiles, AlertStandInFollowsTheErrorLogThroughReopens) {
  set(alertFileName, dir_ + "/missing/zolvar.alert");
  // Only the alert file fails to open here, so alerts are sent through the error-log stream.
  capture([] { zv_log_init(logFileName, errorFileName, alertFileName); });
  ASSERT_NE(errlogfile, stderr);
  // alertfile is the same FILE pointer as errlogfile, and it keeps pointing at the new errlogfile
  // after each reopen.
  EXPECT_EQ(alertfile, errlogfile);
  for (int i = 0; i < 3; ++i) {
    zv_flushlogs = 1;
    capture([] { zv_log(256, "x\n"); });
    EXPECT_EQ(alertfile, errlogfile);
  }
  // Writing through the stand-in reaches the error-log file; closing never closes a
  // stream twice (the sanitizer build would report it).
  fputs("alert via stand-in\n", alertfile);
  // Closing the alert file only clears alertfile, since it shares errlogfile's stream; errlogfile
  // stays open for zv_log_close to close once.
  zv_close_alertfile();
  EXPECT_EQ(alertfile, nullptr);
  ASSERT_NE(errlogfile, nullptr);
  zv_log_close();
  EXPECT_EQ(zvtest::read_file(dir_ + "/zolvar.err"), "alert via stand-in\n");
}

TEST_F(ZvLogFiles, PendingReopenIsCarriedOutByTheNextCallEvenWhenItWritesNothing) {
  capture([] { zv_log_init(logFileName, errorFileName, alertFileName); });
  for (const char *f : {"zolvar.log", "zolvar.err", "zolvar.alert"})
    ASSERT_EQ(unlink((dir_ + "/" + f).c_str()), 0);
  // The files were unlinked, so only a real reopen can make them exist again.
  zv_flushlogs = 1;
  auto c = capture([] { zv_log(256, "never written\n"); });
  // The next call consumes the request and sets the flag back to 0, even though level 256 writes
  // nothing.
  EXPECT_EQ(zv_flushlogs.load(), 0);
  for (const char *f : {"zolvar.log", "zolvar.err", "zolvar.alert"})
    EXPECT_TRUE(zvtest::file_exists(dir_ + "/" + f)) << f;
  // The reopen logs the start line once to each stream, and the message itself is never written.
  EXPECT_EQ(count_of(c.err, "Starting clientd Process"), 1);
  EXPECT_EQ(count_of(c.out, "Starting clientd Process"), 1);
  EXPECT_EQ(c.err.find("never written"), std::string::npos);
  // Without a request, no reopen.
  auto again = capture([] { zv_log(256, "x\n"); });
  // With the flag at 0, the same call reopens nothing and prints nothing.
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "");
}

TEST_F(ZvLogFiles, EachRequestGivesExactlyOneReopenAcrossThreads) {
  // The alert name is empty here; only the start lines on the two streams are counted.
  capture([] { zv_log_init(logFileName, errorFileName, "" ); });
  constexpr int kRounds = 20;
  std::atomic<bool> stop{false};
  auto c = capture([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        while (!stop) zv_log(256, "x\n");
      });
    // Each round sets the request and waits until some logging thread has cleared it, so each
    // round triggers a single reopen.
    for (int r = 0; r < kRounds; ++r) {
      zv_flushlogs = 1;
      ASSERT_TRUE(zvtest::wait_for([] { return zv_flushlogs.load() == 0; }, 10000));
    }
    stop = true;
    for (auto &t : threads) t.join();
  });
  // Twenty requests give exactly twenty start lines on each stream; a request handled twice or
  // skipped would change the count.
  EXPECT_EQ(count_of(c.out, "Starting clientd Process"), kRounds);
  EXPECT_EQ(count_of(c.err, "Starting clientd Process"), kRounds);
}

// ---- texts -------------------------------------------------------------------------

TEST_F(ZvLog, PrintVersionNamesTheLinkedCryptoLibrary) {
  // The version text is written unprefixed to standard output; its last lines must match the tail
  // exactly.
  auto c = capture([] { print_version(); });
  std::string using_line =
      std::string("\tusing OpenSSL ") + OpenSSL_version(OPENSSL_VERSION_STRING) + " \n";
  EXPECT_NE(c.out.find(using_line), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("3.1.1"), std::string::npos);
  std::string tail =
      "\n\tThis version supports both TCIF-98-006 Issue 2 Revision 1 (06/2001)\n"
      "\tand TCIF-98-006 Issue 3 Revision 2 (12/2001)\n\n\nStarting in COMBINED mode\n";
  ASSERT_GE(c.out.size(), tail.size());
  EXPECT_EQ(c.out.substr(c.out.size() - tail.size()), tail);
  // No line of the version text carries a log prefix.
  int prefixed = 0;
  strip_prefix(c.out, &prefixed);
  EXPECT_EQ(prefixed, 0);
  EXPECT_EQ(c.err, "");
}

TEST_F(ZvLog, MakeMessageGrowsUntilTheTextFits) {
  // Lengths on both sides of 2048 and far beyond check that the buffer is grown until the
  // formatted text fits.
  for (size_t len : {0u, 10u, 2047u, 2048u, 5000u, 70000u}) {
    std::string arg(len, 'q');
    // The result is allocated with malloc and the caller frees it.
    char *m = make_message("<%s|%d>", arg.c_str(), 42);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m), "<" + arg + "|42>") << len;
    free(m);
  }
}

TEST_F(ZvLog, LogErrnoAppendsTheSystemError) {
  auto c = capture([] {
    // errno is set inside the capture, just before the call, so that it is what zv_logerrno reads.
    errno = ENOENT;
    zv_logerrno("open %s failed", "x.conf");
  });
  EXPECT_EQ(strip_prefix(c.err),
            std::vector<std::string>{"open x.conf failed (No such file or directory #2)"});
  // The system text and the errno number are appended in parentheses, as in "(No such file or
  // directory #2)", and no newline follows.
  EXPECT_EQ(c.err.back(), ')');
}

// ---- raw input dump ----------------------------------------------------------------

TEST_F(ZvLog, DumpRawInputSplitsLines) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  // Each line is indented by two spaces and empty lines are dropped; a NUL byte ends the dump, so
  // "x\0y\nz" gives only "  x" and a leading NUL gives nothing. A carriage return is escaped as
  // \r.
  const Case cases[] = {
      {std::string("a\n\nb"), {"  a", "  b"}},
      {std::string("abc\nd"), {"  abc", "  d"}},
      {std::string("one\n"), {"  one"}},
      {std::string("\n\n\n"), {}},
      {std::string("x\0y\nz", 5), {"  x"}},
      {std::string("\0abc", 4), {}},
      {std::string("tail without newline"), {"  tail without newline"}},
      {std::string("ISA*00*\r\nGS*\r\n"), {"  ISA*00*\\r", "  GS*\\r"}},
  };
  // Raw input is dumped only when debug_level has bit 1 set.
  debug_level = 1;
  for (const Case &k : cases) {
    auto c = capture([&] { dump_raw_input(k.bytes.data(), static_cast<int>(k.bytes.size())); });
    int prefixed = 0;
    EXPECT_EQ(strip_prefix(c.err, &prefixed), k.lines) << zvtest::hex(k.bytes);
    EXPECT_EQ(prefixed, static_cast<int>(k.lines.size()));
  }
  // A length shorter than the text dumps only that much.
  auto c = capture([] { dump_raw_input("abc\ndef", 2); });
  // The length argument bounds the dump, so 2 of "abc\ndef" gives "  ab".
  EXPECT_EQ(strip_prefix(c.err), std::vector<std::string>{"  ab"});
  debug_level = 0;
  // With bit 1 cleared the same call writes nothing.
  auto off = capture([] { dump_raw_input("a\nb", 3); });
  EXPECT_EQ(off.err, "");
}

// ---- record dumps ------------------------------------------------------------------

int fake_dump_calls = 0;
// Replaces zv_services.dump_X509 for one test; it counts its calls and logs at level 1, so its
// line appears only when debug_level has bit 1.
int fake_dump_X509(X509 *) {
  ++fake_dump_calls;
  zv_log(1, "CERTIFICATE PRINTOUT\n");
  return 0;
}

// Record with every field that dump_tctlp prints set to a known value; tp_index 0 selects
// partner[0].
Trans_ctl_rec sample_record() {
  Trans_ctl_rec t{};
  t.who = 1;
  t.msg_type = 2;
  t.iPriority = 1;
  snprintf(t.isa_line, sizeof t.isa_line, "%s", "ISA*00*          *00*");
  // Static storage, so dest_ip stays valid after this function returns.
  static char ip[] = "10.1.2.3";
  t.dest_ip = ip;
  t.dest_port = 6998;
  t.status = -30;
  t.ibuf_length = 12;
  t.obuf_length = 34;
  snprintf(t.digest, sizeof t.digest, "%s", "0a1b2c");
  t.tp_index = 0;
  t.zvp_version = 3;
  return t;
}

TEST_F(ZvLog, DumpTctlpWritesTheRecordAtTheGivenLevel) {
  snprintf(partner[0].isaid, sizeof partner[0].isaid, "%s", "PARTNERA");
  Trans_ctl_rec t = sample_record();
  debug_level = 8;
  auto c = capture([&] { EXPECT_EQ(dump_tctlp(8, &t), 0); });
  // The isa_line value is shown 104 characters wide: the 21-character text followed by 83 spaces.
  std::vector<std::string> want = {
      "-- dump_tctlp -----------------------------",
      "  who= Receipt Client, clientd(4242)",
      "  tp_index= 0, iPriority= 1, zvp_version= 3",
      "  dest_ip_port= 10.1.2.3:6998",
      "  isa_line= " + std::string("ISA*00*          *00*") + std::string(104 - 21, ' '),
      "  msg_type= 2",
      "  status= -30",
      "  ibuf_length= 12",
      "  obuf_length= 34",
      "  digest= 0a1b2c",
      "  isaid= PARTNERA",
      "-- END of dump_tctlp ----------------------",
  };
  EXPECT_EQ(strip_prefix(c.err), want);

  // Without a partner and an ISA line those lines are left out; unknown roles are named.
  t.tp_index = -1;
  t.isa_line[0] = '\0';
  // Role 9 is printed as "Unknown process (9)" with the process name after it.
  t.who = 9;
  auto d = capture([&] { dump_tctlp(8, &t); });
  auto lines = strip_prefix(d.err);
  // With tp_index -1 and an empty isa_line, three of the twelve lines are left out, leaving nine,
  // so msg_type moves to index 3.
  ASSERT_EQ(lines.size(), 9u) << d.err;
  EXPECT_EQ(lines[1], "  who= Unknown process (9), clientd(4242)");
  EXPECT_EQ(lines[3], "  msg_type= 2");

  // A level not set in debug_level writes nothing.
  debug_level = 1;
  // The dump level 8 is compared against debug_level as a bit; with only bit 1 set nothing is
  // written.
  auto none = capture([&] { dump_tctlp(8, &t); });
  EXPECT_EQ(none.err, "");
}

TEST_F(ZvLog, DumpTctlpPrintsCertificatesUnderBit128) {
  // The services table is saved and restored, so that later tests get the dump_X509 in place
  // before this one.
  zv_services_t saved = zv_services;
  zv_services.dump_X509 = fake_dump_X509;
  Trans_ctl_rec t = sample_record();
  X509 *cert = X509_new();
  t.pLocalCert = cert;
  // Bit 8 enables the dump, bit 128 the certificate section, and bit 1 lets the level-1 line from
  // fake_dump_X509 through.
  debug_level = 8 | 128 | 1;
  fake_dump_calls = 0;
  auto c = capture([&] { dump_tctlp(8, &t); });
  auto lines = strip_prefix(c.err);
  std::vector<std::string> certs(lines.begin() + 6, lines.begin() + 10);
  EXPECT_EQ(certs, (std::vector<std::string>{
                       "== Local X.509 Cert =======================",
                       "CERTIFICATE PRINTOUT",
                       "== END of Local X.509 Cert ================",
                       "Remote Cert is NULL",
                   }))
      << c.err;
  EXPECT_EQ(fake_dump_calls, 1);
  X509_free(cert);
  zv_services = saved;
}

TEST_F(ZvLog, DumpTctlpAllAddsBufferDetailsBetweenTaggedLines) {
  Trans_ctl_rec t = sample_record();
  char in[] = "ABC";
  t.ibufferp = in;
  t.ibuf_length = 3;
  t.ibuf_alloc_length = 3;
  t.imsg_length = 3;
  debug_level = 8;
  // The tag 7 appears as "07" in the header and footer lines.
  auto c = capture([&] { dump_tctlp_all(8, &t, 7); });
  auto lines = strip_prefix(c.err);
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines.front(), "-- dump_tctlp_all 07 ------------------------");
  EXPECT_EQ(lines.back(), "-- END of dump_tctlp_all 07 -----------------");
  size_t n = lines.size();
  EXPECT_EQ(lines[n - 7], "  ibuf_alloc_length = 3");
  EXPECT_EQ(lines[n - 6], "  imsg_length = 3");
  // A non-null buffer prints its address in upper-case hex and then bytes in hex in brackets.
  EXPECT_TRUE(std::regex_match(lines[n - 5], std::regex(R"(  ibufferp = 0x[0-9A-F]+ \[41 42 43 0 0 0\])")))
      << lines[n - 5];
  // A null buffer prints as "0x0 NULL".
  EXPECT_EQ(lines[n - 2], "  obufferp = 0x0 NULL");
}

// ---- thread registry ---------------------------------------------------------------

TEST_F(ZvLog, RegistryHandsOutSlotsAndCountsByType) {
  // The main thread holds slot 0 from SetUp.
  EXPECT_EQ(zv_get_thread(), 0u);
  // zv_set_thread returns the number of registered threads of that type; registering the same
  // thread again counts it a second time.
  EXPECT_EQ(zv_set_thread(0), 2);  // registered again in SetUp's slot, counted twice
  EXPECT_EQ(zv_get_thread(), 0u);
  unsigned first = 99, second = 99;
  int count_first = 0, left = 0;
  std::thread a([&] {
    count_first = zv_set_thread(1);
    first = zv_get_thread();
    left = zv_done_thread(1);
    // zv_done_thread frees the slot but does not clear this thread's stored slot number.
    EXPECT_EQ(zv_get_thread(), first);  // the key keeps its value
  });
  a.join();
  std::thread b([&] {
    zv_set_thread(1);
    second = zv_get_thread();
    zv_done_thread(1);
  });
  b.join();
  EXPECT_EQ(count_first, 1);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(first, 1u);
  // Thread b gets slot 1, the one thread a released.
  EXPECT_EQ(second, 1u);  // the freed slot is handed out again
  // Types outside the accepted range, such as 10 and -1, are refused with -1.
  EXPECT_EQ(zv_set_thread(10), -1);
  EXPECT_EQ(zv_set_thread(-1), -1);
}

TEST_F(ZvLog, FullRegistryAnswersSlot98) {
  // Every slot but slot 0 is filled, and the threads keep them until release is set.
  constexpr int kOthers = ZV_THR_SLOTS - 1;  // slot 0 is the main thread's
  std::atomic<int> registered{0};
  std::atomic<bool> release{false};
  std::vector<unsigned> slots(kOthers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOthers; ++i)
    threads.emplace_back([&, i] {
      zv_set_thread(2);
      slots[static_cast<size_t>(i)] = zv_get_thread();
      ++registered;
      while (!release) std::this_thread::yield();
      zv_done_thread(2);
    });
  // All slots must be taken before the extra thread asks for one.
  ASSERT_TRUE(zvtest::wait_for([&] { return registered.load() == kOthers; }));
  unsigned late = 0;
  int count = 0;
  std::thread extra([&] {
    // With no slot free, this thread is still counted for type 3, and zv_get_thread reports 98.
    count = zv_set_thread(3);
    late = zv_get_thread();
  });
  extra.join();
  release = true;
  for (auto &t : threads) t.join();
  // Slot 98 is not one of the regular slots: all the others got distinct slots from 1 to 97.
  EXPECT_EQ(late, 98u);
  EXPECT_EQ(count, 1);
  std::vector<bool> seen(ZV_THR_SLOTS, false);
  for (unsigned s : slots) {
    ASSERT_GE(s, 1u);
    ASSERT_LT(s, 98u);
    EXPECT_FALSE(seen[s]) << "slot " << s << " given twice";
    seen[s] = true;
  }
}

// ---- crypto-library locks ----------------------------------------------------------

TEST_F(ZvLog, LogLockIsANoOpBeforeThreadSetup) {
  // Before THREAD_setup the log lock does nothing, so the other thread can take it while the main
  // thread holds it.
  zv_log_lock();
  std::atomic<bool> done{false};
  std::thread t([&] {
    zv_log_lock();
    zv_log_unlock();
    done = true;
  });
  EXPECT_TRUE(zvtest::wait_for([&] { return done.load(); }, 5000));
  t.join();
  zv_log_unlock();
  // With no prior THREAD_setup, clean-up returns -1.
  EXPECT_EQ(THREAD_cleanup(), -1);
}

TEST_F(ZvLog, ThreadSetupMakesTheLogLockARealMutex) {
  debug_level = 1;
  int rc = 0;
  auto c = capture([&] { rc = THREAD_setup(); });
  EXPECT_EQ(rc, 0);
  // At debug level 1, setup reports how many locks it created.
  EXPECT_EQ(strip_prefix(c.err), std::vector<std::string>{"THREAD_setup: created 33 locks"});

  std::atomic<bool> banner_done{false};
  auto out = capture([&] {
    // The main thread holds the log lock while the other thread writes a banner.
    zv_log_lock();
    std::thread t([&] {
      zv_log(-3, "banner from another thread\n");
      banner_done = true;
    });
    // The banner needs the log lock, which this thread holds.
    EXPECT_FALSE(zvtest::wait_for([&] { return banner_done.load(); }, 300));
    zv_log_unlock();
    EXPECT_TRUE(zvtest::wait_for([&] { return banner_done.load(); }, 5000));
    t.join();
  });
  EXPECT_EQ(out.out, "banner from another thread\n");

  // The thread id given to the crypto library is the value of pthread_self.
  EXPECT_EQ(id_function(), static_cast<unsigned long>(pthread_self()));
  CRYPTO_dynlock_value *l = dyn_create_function(__FILE__, __LINE__);
  ASSERT_NE(l, nullptr);
  // A dynamic lock is a pthread mutex; trylock returns EBUSY while it is locked and 0 once it is
  // released.
  dyn_lock_function(ZV_CRYPTO_LOCK | ZV_CRYPTO_WRITE, l, __FILE__, __LINE__);
  EXPECT_EQ(pthread_mutex_trylock(&l->mutex), EBUSY);
  dyn_lock_function(ZV_CRYPTO_UNLOCK | ZV_CRYPTO_WRITE, l, __FILE__, __LINE__);
  EXPECT_EQ(pthread_mutex_trylock(&l->mutex), 0);
  pthread_mutex_unlock(&l->mutex);
  dyn_destroy_function(l, __FILE__, __LINE__);

  // The first clean-up releases the locks and returns 0; a second finds nothing set up and returns
  // -1.
  EXPECT_EQ(THREAD_cleanup(), 0);
  EXPECT_EQ(THREAD_cleanup(), -1);
  // After clean-up the log lock is a no-op again.
  zv_log_lock();
  // After clean-up the log lock does nothing again, so another thread can take it while the main
  // thread holds it.
  std::atomic<bool> free_again{false};
  std::thread t([&] {
    zv_log_lock();
    zv_log_unlock();
    free_again = true;
  });
  EXPECT_TRUE(zvtest::wait_for([&] { return free_again.load(); }, 5000));
  t.join();
  zv_log_unlock();
}

}  // namespace
