// The back-end writers against a real socket server stand-in, real named pipes and files
// read back from disk: exact record octets, names, log lines and failure results.
#include "failover/zv_backend.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/zv_globals.h"
#include "runtime/zv_options.h"
#include "tests/failover/backend_standin.h"
#include "tests/failover/failover_test_util.h"
#include "tests/runtime/runtime_test_util.h"
#include "tests/support/zv_test_support.h"

namespace {

using fot::BackendStandin;
using rtt::capture;
using rtt::count_of;

using zvtest::set_text;

// Everything a reader gets from a FIFO until its writers are gone or `want` bytes came.
class FifoReader {
 public:
  // The open blocks until a writer opens the FIFO, so it runs on its own thread. A failed open
  // leaves got_ empty.
  FifoReader(const std::string &path, size_t want) {
    thread_ = std::thread([this, path, want] {
      int fd = open(path.c_str(), O_RDONLY);
      if (fd < 0) return;
      char buf[65536];
      while (got_.size() < want) {
        ssize_t n = read(fd, buf, sizeof buf);
        // End of file (all writers gone) or an error ends reading early; the test then sees fewer
        // bytes than `want`.
        if (n <= 0) break;
        got_.append(buf, static_cast<size_t>(n));
      }
      close(fd);
    });
  }
  std::string join() {
    // Must be called once before destruction, since a joinable std::thread ends the program when
    // destroyed; got_ is read only after the join.
    thread_.join();
    return got_;
  }

 private:
  std::thread thread_;
  std::string got_;
};

class Backend : public fot::WorkDirTest {};

// ---- the socket record ---------------------------------------------------------------

TEST_F(Backend, SocketRecordOctetsAndPriorityByWho) {
  BackendStandin be;
  ASSERT_TRUE(be.start());
  std::string addr = be.address();
  struct Case {
    int who;
    std::string body;
    std::string header_hex;
  };
  // header_hex is the length in four bytes, high byte first, then the priority in two, e.g.
  // "ISA*urgent!" is 11 bytes, "0000000b", with high priority "0001".
  const Case cases[] = {
      {ZV_WHO_STD_SERVER, "ISA*hello", "000000090000"},
      {ZV_WHO_HPRI_SERVER, "ISA*urgent!", "0000000b0001"},
      {ZV_WHO_STD_SERVER, std::string("a\0b", 3), "000000030000"},
      {ZV_WHO_HPRI_SERVER, "", "000000000001"},
      {ZV_WHO_STD_CLIENT, "x", "000000010000"},
  };
  for (const Case &c : cases) {
    std::string body = c.body;
    Trans_ctl_rec t = record(c.who, body);
    std::string err = capture([&] { EXPECT_EQ(soc_write(&t, addr.data()), 0); }).err;
    EXPECT_NE(err.find("DEBUG:starting soc_write()\n"), std::string::npos) << err;
    EXPECT_NE(err.find("DEBUG: msg length = " + std::to_string(body.size()) + "\n"),
              std::string::npos);
    // to_string of the comparison gives "1" for the high-priority server and "0" otherwise.
    EXPECT_NE(err.find("DEBUG: msg priority = " + std::to_string(c.who == 3) + "\n"),
              std::string::npos);
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(soc_write: Sending request on #[0-9a-f]+\n)")));
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(soc_write:Done sending on #[0-9a-f]+\.\n)")));
  }
  ASSERT_TRUE(be.wait_count(std::size(cases)));
  auto got = be.records();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    unsigned char h[6];
    // The header is rebuilt from the parsed fields so it can be compared with the expected hex
    // text.
    zv_be_put32(h, got[i].length);
    zv_be_put16(h + 4, got[i].priority);
    EXPECT_EQ(zvtest::hex(h, 6), cases[i].header_hex) << i;
    EXPECT_EQ(got[i].body, cases[i].body) << i;
  }
  EXPECT_EQ(be.malformed(), 0);
}

TEST_F(Backend, LargeBodySentWholeInSeveralPieces) {
  // The reader waits before it takes anything, and signals without restart interrupt the
  // blocked send, so the body leaves in several writes. Whether a signal lands while the
  // send is blocked is the scheduler's choice: the send is made again, each one checked
  // whole, until one has been split, within a bound.
  struct sigaction sa = {}, old = {};
  // Installed without SA_RESTART, so each SIGUSR2 interrupts a blocked send instead of restarting
  // it.
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  BackendStandin be;
  be.set_hook([](BackendStandin::Event e, size_t) {
    // A 300 ms pause after accepting lets the socket buffers fill, so the send blocks.
    if (e == BackendStandin::Event::accepted) usleep(300000);
  });
  ASSERT_TRUE(be.start());
  std::string addr = be.address();
  // 24 MiB of a 23-letter cycle, so a lost or shifted piece shows up as a different body.
  std::string body(24 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('A' + i % 23);
  Trans_ctl_rec t = record(ZV_WHO_STD_SERVER, body);
  constexpr int kSends = 10;
  std::regex piece(R"(DEBUG: total: (\d+) written: (\d+) Left: (\d+)\n)");
  int pieces = 0;
  int sends = 0;
  while (pieces < 2 && sends < kSends) {
    std::atomic<bool> done{false};
    pthread_t self = pthread_self();
    std::thread poker([&] {
      while (!done) {
        // Signals go to the test thread, which is the one blocked inside soc_write.
        pthread_kill(self, SIGUSR2);
        usleep(20000);
      }
    });
    std::string err = capture([&] { EXPECT_EQ(soc_write(&t, addr.data()), 0); }).err;
    done = true;
    poker.join();
    ++sends;

    // Each send adds one record; the last one must be complete whether or not it was split.
    ASSERT_TRUE(be.wait_count(static_cast<size_t>(sends), 20000));
    auto got = be.records();
    EXPECT_EQ(got.back().length, body.size());
    EXPECT_TRUE(got.back().body == body) << "body differs in send " << sends;
    long sum = 0;
    long last_left = -1;
    pieces = 0;
    for (std::sregex_iterator it(err.begin(), err.end(), piece), end; it != end; ++it) {
      EXPECT_EQ(std::stol((*it)[1]), static_cast<long>(body.size()));
      sum += std::stol((*it)[2]);
      last_left = std::stol((*it)[3]);
      // Each line's Left must equal total minus the running sum, e.g. 25165824 total with 1000000
      // written leaves 24165824.
      EXPECT_EQ(last_left, static_cast<long>(body.size()) - sum);
      ++pieces;
    }
    EXPECT_EQ(sum, static_cast<long>(body.size()));
    EXPECT_EQ(last_left, 0);
  }
  // The old handler is restored before the final check so a failure does not leave SIGUSR2
  // changed.
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_GE(pieces, 2) << "the send was never split in " << sends << " sends";
}

TEST_F(Backend, SocketAddressErrors) {
  std::string body = "ISA*x";
  Trans_ctl_rec t = record(ZV_WHO_STD_SERVER, body);
  struct Case {
    const char *addr;
    const char *line;
  };
  // No colon gives "cannot find port"; an empty, zero, non-numeric, over-range (70000) or
  // trailing-junk port gives "valid port"; a three-part address or a host name gives "valid IP
  // address".
  const Case cases[] = {
      {"127.0.0.1", "ERROR: cannot find port in IP address (127.0.0.1) - cannot write to socket\n"},
      {"", "ERROR: cannot find port in IP address () - cannot write to socket\n"},
      {"127.0.0.1:", "ERROR: cannot find valid port in IP address (127.0.0.1:) - cannot write to socket\n"},
      {"127.0.0.1:0", "ERROR: cannot find valid port in IP address (127.0.0.1:0) - cannot write to socket\n"},
      {"127.0.0.1:abc", "ERROR: cannot find valid port in IP address (127.0.0.1:abc) - cannot write to socket\n"},
      {"127.0.0.1:70000", "ERROR: cannot find valid port in IP address (127.0.0.1:70000) - cannot write to socket\n"},
      {"127.0.0.1:80x", "ERROR: cannot find valid port in IP address (127.0.0.1:80x) - cannot write to socket\n"},
      {"1.2.3:8000", "ERROR: cannot find valid IP address in (1.2.3:8000) - cannot write to socket\n"},
      {"localhost:8000", "ERROR: cannot find valid IP address in (localhost:8000) - cannot write to socket\n"},
  };
  for (const Case &c : cases) {
    std::string addr = c.addr;
    std::string err = capture([&] { EXPECT_EQ(soc_write(&t, addr.data()), -1) << c.addr; }).err;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
  }
  // The option's own default has no port.
  load_config_defaults();
  std::string err = capture([&] { EXPECT_EQ(soc_write(&t, zv_socaddr), -1); }).err;
  EXPECT_NE(err.find("ERROR: cannot find port in IP address (127.0.0.1) - cannot write to "
                     "socket\n"),
            std::string::npos)
      << err;
}

TEST_F(Backend, RefusedConnectionWordByModeAndWho) {
  BackendStandin be;
  ASSERT_TRUE(be.start());
  be.stop();  // the port stays ours, and nothing listens on it
  std::string addr = be.address();
  struct Case {
    const char *mode;
    int who;
    const char *word;
  };
  // From these cases, modes N and n give ERROR with any `who`, S with the high-priority server
  // gives ERROR, s with `who` 0 gives ERROR, and the others give WARNING.
  const Case cases[] = {
      {"N", 2, "ERROR"},   {"n", 3, "ERROR"},   {"", 2, "WARNING"},  {"", 3, "WARNING"},
      {"A", 3, "WARNING"}, {"x", 2, "WARNING"}, {"s", 2, "WARNING"}, {"S", 3, "ERROR"},
      {"s", 0, "ERROR"},
  };
  for (const Case &c : cases) {
    set_text(failoverd, c.mode);
    std::string body = "ISA*x";
    Trans_ctl_rec t = record(c.who, body);
    std::string err = capture([&] { EXPECT_EQ(soc_write(&t, addr.data()), -1); }).err;
    EXPECT_NE(err.find(std::string(c.word) +
                       ": cannot connect to BES socket server: Connection refused\n"),
              std::string::npos)
        << c.mode << " " << c.who << "\n"
        << err;
  }
  EXPECT_EQ(be.count(), 0u);
  // Started again on the same address, it takes the next record.
  ASSERT_TRUE(be.start());
  std::string body = "again";
  Trans_ctl_rec t = record(ZV_WHO_STD_SERVER, body);
  capture([&] { EXPECT_EQ(soc_write(&t, addr.data()), 0); });
  ASSERT_TRUE(be.wait_count(1));
  EXPECT_EQ(be.records()[0].body, "again");
}

// While no descriptor is free, this process can open no socket: filled up to a limit
// lowered to the descriptors it holds, then given back.
class NoDescriptorFree {
 public:
  NoDescriptorFree() {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &old_), 0);
    // Starts at 2 so stderr, which dup copies, counts as held even if the listing has nothing
    // higher.
    int highest = 2;
    for (const std::string &f : zvtest::list_dir("/proc/self/fd"))
      highest = std::max(highest, atoi(f.c_str()));
    rlimit low = old_;
    // One past the highest open descriptor, so no new descriptor can be numbered above what is
    // held now.
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // dup takes the lowest free number, so this fills every gap below the limit until dup fails.
    for (int fd; (fd = dup(2)) >= 0;) fillers_.push_back(fd);
  }
  ~NoDescriptorFree() {
    // Closes the fillers before the old limit comes back.
    for (int fd : fillers_) close(fd);
    setrlimit(RLIMIT_NOFILE, &old_);
  }
  NoDescriptorFree(const NoDescriptorFree &) = delete;
  NoDescriptorFree &operator=(const NoDescriptorFree &) = delete;

 private:
  rlimit old_{};
  std::vector<int> fillers_;
};

// A shortage of descriptors is no fatal error: said once while it lasts, with its errno,
// and once more when a socket can be opened again, which sends as before.
TEST_F(Backend, NoSocketIsAnErrorSaidOncePerShortage) {
  BackendStandin be;
  ASSERT_TRUE(be.start());
  std::string addr = be.address();
  std::string body = "ISA*after the shortage";
  Trans_ctl_rec t = record(ZV_WHO_STD_SERVER, body);
  std::string err = capture([&] {
    // Two shortages, each with two failing sends, give exactly two error lines and two recovery
    // lines, so each shortage is said once and its end once.
    for (int episode = 0; episode < 2; ++episode) {
      {
        NoDescriptorFree shortage;
        EXPECT_EQ(soc_write(&t, addr.data()), -1);
        EXPECT_EQ(soc_write(&t, addr.data()), -1);
      }
      // Runs after the block has closed, so the shortage is over and the send must succeed.
      EXPECT_EQ(soc_write(&t, addr.data()), 0);
    }
  }).err;
  EXPECT_EQ(count_of(err, "ERROR: cannot open stream socket: Too many open files (errno 24) - "
                          "the message is not sent; said once until a socket can be opened "
                          "again\n"),
            2)
      << err;
  EXPECT_EQ(count_of(err, "INFO: stream sockets can be opened again\n"), 2) << err;
  EXPECT_EQ(err.find("FATAL"), std::string::npos) << err;
  ASSERT_TRUE(be.wait_count(2));
  // The second successful send is records()[1].
  EXPECT_EQ(be.records()[1].body, body);
}

// ---- files and directories -----------------------------------------------------------

TEST_F(Backend, FileOutBufNamesByWho) {
  set_text(zv_dirpath, "out_dir");
  ASSERT_EQ(mkdir("out_dir", 0755), 0);
  std::string unused;
  for (int who : {ZV_WHO_HPRI_SERVER, ZV_WHO_STD_SERVER}) {
    Trans_ctl_rec t = record(who, unused);
    std::string data = "ISA*file body " + std::to_string(who);
    char name[] = "out";
    EXPECT_EQ(file_out_buf(&t, data.data(), static_cast<int>(data.size()), name), 0);
    // The final name gets ".hpri" for the high-priority server and ".edi" otherwise; no ".tmp"
    // file may remain in the working directory.
    std::string final_name = dir_ + "/out_dir/out" + (who == 3 ? ".hpri" : ".edi");
    EXPECT_EQ(zvtest::read_file(final_name), data);
    EXPECT_FALSE(zvtest::file_exists(dir_ + "/out.tmp"));
  }
  EXPECT_EQ(zvtest::list_dir(dir_ + "/out_dir"), (std::vector<std::string>{"out.edi", "out.hpri"}));

  // An absolute output directory is taken as it is; a path in the file name is dropped
  // from the final name.
  set_text(zv_dirpath, dir_ + "/abs_dir");
  ASSERT_EQ(mkdir("abs_dir", 0755), 0);
  Trans_ctl_rec t = record(ZV_WHO_STD_SERVER, unused);
  std::string data = "second";
  std::string name = dir_ + "/in_dir/report";
  // The directory part of the name ("in_dir/") is dropped; only "report.edi" lands in abs_dir and
  // in_dir stays empty.
  EXPECT_EQ(file_out_buf(&t, data.data(), 6, name.data()), 0);
  EXPECT_EQ(zvtest::list_dir(dir_ + "/abs_dir"), std::vector<std::string>{"report.edi"});
  EXPECT_EQ(zvtest::list_dir(dir_ + "/in_dir"), std::vector<std::string>{});
}

TEST_F(Backend, FileOutBufOpenFailureIsLogged) {
  set_text(zv_dirpath, ".");
  std::string unused;
  Trans_ctl_rec t = record(ZV_WHO_STD_SERVER, unused);
  std::string data = "ISA*x";
  char name[] = "no_such_dir/out";
  std::string err;
  err = capture([&] { EXPECT_EQ(file_out_buf(&t, data.data(), 5, name), -1); }).err;
  // The temporary name is the given name plus ".tmp", and the error reports it.
  EXPECT_NE(err.find("ERROR: Cannot open no_such_dir/out.tmp for writing\n"), std::string::npos)
      << err;
  auto lines = trans_lines(ZV_WHO_STD_SERVER);
  ASSERT_EQ(lines.size(), 1u);
  // The transaction line ends in the result code -12 after the last '|'.
  EXPECT_EQ(lines[0].substr(lines[0].rfind('|')), "|-12");
}

TEST_F(Backend, FileOutBufWriteFailureReturnsIndicator) {
  set_text(zv_dirpath, "out_dir");
  ASSERT_EQ(mkdir("out_dir", 0755), 0);
  std::string unused;
  Trans_ctl_rec t = record(ZV_WHO_STD_SERVER, unused);
  std::string data(200000, 'z');
  char name[] = "big";
  // A file-size limit makes the write fail as a full disk would.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored so that exceeding the size limit fails the write with an errno instead of
  // ending the test process.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // A 1000-byte limit makes the 200000-byte write fail part way.
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int rc = 0;
  std::string err = capture([&] { rc = file_out_buf(&t, data.data(), 200000, name); }).err;
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_NE(rc, 0);
  // The result is the errno itself, so it is neither 0 nor -1 and appears in the error line.
  EXPECT_NE(rc, -1);
  EXPECT_NE(err.find("ERROR: Cannot write big.tmp, returned errno " + std::to_string(rc) + "\n"),
            std::string::npos)
      << err;
  // Nothing reaches the output directory when the write fails; the log ends in -11.
  EXPECT_EQ(zvtest::list_dir(dir_ + "/out_dir"), std::vector<std::string>{});
  auto lines = trans_lines(ZV_WHO_STD_SERVER);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(lines[0].rfind('|')), "|-11");
}

TEST_F(Backend, DirOutBufUniqueNames) {
  set_text(zv_dirpath, "out_dir");
  ASSERT_EQ(mkdir("out_dir", 0755), 0);
  std::string unused;
  std::vector<std::string> bodies;
  for (int i = 0; i < 5; ++i) {
    // Odd i goes to the high-priority server, so messages 1 and 3 give the two ".hpri" files.
    Trans_ctl_rec t = record(i % 2 ? ZV_WHO_HPRI_SERVER : ZV_WHO_STD_SERVER, unused);
    bodies.push_back("ISA*dir message " + std::to_string(i));
    char prefix[] = "zv_";
    EXPECT_EQ(dir_out_buf(&t, bodies.back().data(), static_cast<int>(bodies.back().size()),
                          zv_dirpath, prefix),
              0);
  }
  auto names = zvtest::list_dir(dir_ + "/out_dir");
  ASSERT_EQ(names.size(), 5u);
  std::vector<std::string> seen;
  int hpri = 0;
  for (const std::string &n : names) {
    EXPECT_TRUE(std::regex_match(n, std::regex(R"(zv_[A-Za-z0-9]{6}\.(edi|hpri))"))) << n;
    hpri += n.ends_with(".hpri");
    seen.push_back(zvtest::read_file(dir_ + "/out_dir/" + n));
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/out_dir/" + n).c_str(), &st), 0);
    // umask has no read-only form: it is set to 0 to read the current mask and then put back.
    mode_t mask = umask(0);
    umask(mask);
    // Files get 0666 less the umask, e.g. 0644 under umask 022.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << n;
  }
  EXPECT_EQ(hpri, 2);
  std::sort(seen.begin(), seen.end());
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(seen, bodies);
}

TEST_F(Backend, DirOutBuf2SuffixAndRelativeDirectory) {
  ASSERT_EQ(mkdir("rcpt", 0755), 0);
  std::string unused;
  Trans_ctl_rec t = record(ZV_WHO_STD_SERVER, unused);
  std::string data = "receipt text";
  char dir[] = "rcpt";
  char suffix[] = ".rcpt";
  EXPECT_EQ(dir_out_buf2(&t, data.data(), static_cast<int>(data.size()), dir, suffix), 0);
  auto names = zvtest::list_dir(dir_ + "/rcpt");
  ASSERT_EQ(names.size(), 1u);
  // dir_out_buf2 names files "rr", six letters or digits, and the given suffix.
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(rr[A-Za-z0-9]{6}\.rcpt)"))) << names[0];
  EXPECT_EQ(zvtest::read_file(dir_ + "/rcpt/" + names[0]), data);

  char missing[] = "not_there";
  std::string err =
      capture([&] { EXPECT_EQ(dir_out_buf2(&t, data.data(), 3, missing, suffix), -1); }).err;
  // The relative directory is reported against the working directory.
  EXPECT_NE(err.find("ERROR: Cannot make a unique name in " + dir_ + "/not_there"),
            std::string::npos)
      << err;
}

TEST(BackendNames, Basename2) {
  struct Case {
    const char *in;
    const char *out;
  };
  // A trailing slash, an empty string and "//" all give an empty name.
  const Case cases[] = {{"a/b/c.edi", "c.edi"}, {"c.edi", "c.edi"}, {"dir/", ""},
                        {"/x", "x"},             {"", ""},           {"//", ""}};
  for (const Case &c : cases) {
    std::string s = c.in;
    char *r = basename2(s.data());
    EXPECT_STREQ(r, c.out) << c.in;
    // The result points into the caller's string, never into a copy.
    EXPECT_TRUE(r >= s.data() && r <= s.data() + s.size());
  }
}

// ---- processEDImsg -------------------------------------------------------------------

TEST_F(Backend, ProcessEdiMsgByInterfaceLetter) {
  BackendStandin be;
  ASSERT_TRUE(be.start());
  set_text(zv_socaddr, be.address());
  set_text(zv_dirpath, "out_dir");
  set_text(zv_filename, "single");
  ASSERT_EQ(mkdir("out_dir", 0755), 0);
  std::string out = "OUTPUT-BUFFER";
  std::string in = "the bufferp argument";
  for (const char *iface : {"dir", "Directory", "file", "socket", "rpc", "xml"}) {
    set_text(zv_interface, iface);
    Trans_ctl_rec t = record(ZV_WHO_STD_SERVER, out);
    EXPECT_EQ(processEDImsg(&t, in.data(), static_cast<int>(in.size())), 0) << iface;
  }
  auto names = zvtest::list_dir(dir_ + "/out_dir");
  ASSERT_EQ(names.size(), 3u);
  int zv = 0;
  for (const std::string &n : names) {
    // The file interfaces write the bufferp argument, while the socket records carry the record's
    // own output buffer ("OUTPUT-BUFFER").
    EXPECT_EQ(zvtest::read_file(dir_ + "/out_dir/" + n), in) << n;
    zv += n.starts_with("zv_") && n.ends_with(".edi");
  }
  EXPECT_EQ(zv, 2);
  EXPECT_TRUE(zvtest::file_exists(dir_ + "/out_dir/single.edi"));
  ASSERT_TRUE(be.wait_count(3));
  for (const auto &r : be.records()) EXPECT_EQ(r.body, out);
}

TEST_F(Backend, ProcessEdiMsgSocketFailureIsLogged) {
  // An address with no port makes every socket-based writer fail.
  set_text(zv_socaddr, "127.0.0.1");
  std::string out = "OUT";
  struct Case {
    const char *iface;
    const char *line;
  };
  const Case cases[] = {{"S", "ERROR: encountered in soc_write()\n"},
                        {"R", "ERROR: encountered in rpc_write()\n"},
                        {"x", "ERROR: encountered in xmlrpc_write()\n"}};
  for (const Case &c : cases) {
    set_text(zv_interface, c.iface);
    Trans_ctl_rec t = record(ZV_WHO_HPRI_SERVER, out);
    std::string err = capture([&] { EXPECT_EQ(processEDImsg(&t, out.data(), 3), -1); }).err;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
  }
  auto lines = trans_lines(ZV_WHO_HPRI_SERVER);
  ASSERT_EQ(lines.size(), 3u);
  // Each of the three failures writes one transaction line ending in -22 to the high-priority log.
  for (const auto &l : lines) EXPECT_EQ(l.substr(l.rfind('|')), "|-22") << l;
}

using BackendDeathTest = Backend;

TEST_F(BackendDeathTest, UnsupportedInterfaceEndsWithMinusFour) {
  // The threadsafe style runs the death test in a freshly started copy of the test program, since
  // threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string out = "OUT";
  for (const char *iface : {"pipe", "", "W"}) {
    set_text(zv_interface, iface);
    Trans_ctl_rec t = record(ZV_WHO_STD_SERVER, out);
    // 256 - 4 = 252 is what an exit with -4 leaves in the 8-bit exit status.
    EXPECT_EXIT(processEDImsg(&t, out.data(), 3), testing::ExitedWithCode(256 - 4),
                "FATAL ERROR: Found an unsupported interface requested - Cannot continue "
                "processing this message\n")
        << iface;
  }
}

TEST_F(BackendDeathTest, FailedDirectoryDeliveryIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  set_text(zv_interface, "D");
  set_text(zv_dirpath, "missing_dir");
  std::string out = "OUT";
  Trans_ctl_rec t = record(ZV_WHO_STD_SERVER, out);
  // 243 is the 8-bit form of an exit with -13; the parentheses are escaped because the text is a
  // regular expression.
  EXPECT_EXIT(processEDImsg(&t, out.data(), 3), testing::ExitedWithCode(256 - 13),
              "ERROR: encountered in dir_out_buf\\(\\)");
}

// ---- named pipes ---------------------------------------------------------------------

TEST_F(Backend, PipeWrite2RecordsAndRefusedLongBody) {
  ASSERT_EQ(mkfifo("zvpipe", 0600), 0);
  std::string small = "ISA*pipe";
  std::string full(65535, 'q');
  std::string too_long(70000, 'r');
  // Each record has a four-byte header, so the reader stops after exactly the two accepted
  // records.
  size_t want = 4 + small.size() + 4 + full.size();
  FifoReader reader(dir_ + "/zvpipe", want);
  std::string err = capture([&] {
    EXPECT_EQ(pipe_write2(too_long.data(), 70000), -1);
    EXPECT_EQ(pipe_write2(small.data(), static_cast<int>(small.size())), 0);
    EXPECT_EQ(pipe_write2(full.data(), 65535), 0);
    EXPECT_EQ(pipe_write2(small.data(), -1), -1);
  }).err;
  std::string got = reader.join();
  ASSERT_EQ(got.size(), want);
  // "ISA*pipe" is 8 bytes: a two-byte length 0008, a two-byte priority 0001, then the body.
  EXPECT_EQ(zvtest::hex(got.substr(0, 4 + small.size())), "00080001" + zvtest::hex(small));
  // 65535 is the largest length the two-byte field holds (ffff); 70000 and -1 are refused and
  // write nothing.
  EXPECT_EQ(zvtest::hex(got.substr(4 + small.size(), 4)), "ffff0001");
  EXPECT_TRUE(got.substr(8 + small.size()) == full);
  EXPECT_NE(err.find("DEBUG:starting pipe_write2()\n"), std::string::npos);
  EXPECT_NE(err.find("DEBUG:pipe_write2:fd = -1\n"), std::string::npos);
  // The pipe is opened once, on the first accepted record, and kept open in iFdReceiptPipe, which
  // TearDown closes.
  EXPECT_EQ(count_of(err, "DEBUG:pipe_write2:fresh fd = "), 1) << err;
  EXPECT_NE(err.find("DEBUG: msg priority = 1\n"), std::string::npos);
  EXPECT_NE(err.find("ERROR: message length of 70000 does not fit a pipe record (at most 65535 "
                     "bytes)\n"),
            std::string::npos)
      << err;
  EXPECT_GE(iFdReceiptPipe, 0);
}

TEST_F(Backend, PipeWrite2WithoutPipe) {
  std::string small = "x";
  std::string err = capture([&] { EXPECT_EQ(pipe_write2(small.data(), 1), -1); }).err;
  EXPECT_NE(err.find("ERROR: cannot open ./zvpipe for writing\n"), std::string::npos) << err;
  // When the open fails, no descriptor is kept.
  EXPECT_EQ(iFdReceiptPipe, -1);
}

TEST_F(Backend, PipeWrite4KeepsItsFirstPipe) {
  std::string missing = dir_ + "/nope";
  std::string a = "first record";
  std::string b = "second";
  std::string err =
      capture([&] { EXPECT_EQ(pipe_write4(a.data(), 3, missing.data()), -1); }).err;
  EXPECT_NE(err.find("ERROR: cannot open " + missing + " for writing\n"), std::string::npos);

  ASSERT_EQ(mkfifo("p4", 0600), 0);
  ASSERT_EQ(mkfifo("other", 0600), 0);
  // Two four-byte length headers plus both bodies.
  size_t want = 8 + a.size() + b.size();
  FifoReader reader(dir_ + "/p4", want);
  std::string p4 = "p4", other = "other";
  err = capture([&] {
    EXPECT_EQ(pipe_write4(a.data(), static_cast<int>(a.size()), p4.data()), 0);
    EXPECT_EQ(pipe_write4(b.data(), static_cast<int>(b.size()), other.data()), 0);
  }).err;
  std::string got = reader.join();
  // Both records arrive on p4 with four-byte lengths 12 and 6, so the second call's path is not
  // used once a pipe is open.
  EXPECT_EQ(zvtest::hex(got), "0000000c" + zvtest::hex(a) + "00000006" + zvtest::hex(b));
  EXPECT_NE(err.find("DEBUG:starting pipe_write4()\n"), std::string::npos);
  EXPECT_NE(err.find("DEBUG: msg length = 12\n"), std::string::npos);
}

}  // namespace
