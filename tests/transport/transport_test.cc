// The framed-socket library against plain-socket peers on loopback.
#include "transport/transport.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/zv_globals.h"
#include "transport/trans_priv.h"
#include "tests/support/zv_test_support.h"
#include "tests/transport/trans_test_util.h"

using namespace transtest;

namespace {

// Header framing for these tests: 'M', then a big-endian u16 data length.
constexpr int kMax = 64;
// Takes the length from bytes 1 and 2 as a big-endian u16 and ignores both the first byte and the
// count of bytes present. For example, 'M', 0x01, 0x02 gives 258. The first byte is never checked
// against 'M'.
int hdr_len_from(unsigned char *b, int) { return (b[1] << 8) | b[2]; }
// Fills the three header bytes in front of the data for a message of `n` data bytes and returns 0.
// For example, n = 5 writes 'M', 0x00, 0x05.
int hdr_len_to(unsigned char *b, int n) {
  b[0] = 'M';
  b[1] = static_cast<unsigned char>(n >> 8);
  b[2] = static_cast<unsigned char>(n);
  return 0;
}
// Field order as the refusal cases below use it: header size 3, no trailer, at most kMax data
// bytes, then the length reader and the header writer.
const trans_config_t kHeaderCfg = {3, 0, kMax, hdr_len_from, hdr_len_to};

// Synchronising framing: STX, u16 length, data, ETX. Anything else at the front is noise.
constexpr int kSyncMax = 32;
// Returns -2 when the front is not a message start (no STX, or no ETX where the length says it
// must be), -1 when more bytes are needed, and otherwise the data length. A length above kSyncMax
// is returned at once, before the trailer is waited for, so the library can refuse it from the
// three header bytes alone.
int sync_len_from(unsigned char *b, int have) {
  if (b[0] != 0x02) return -2;
  int n = (b[1] << 8) | b[2];
  if (n > kSyncMax) return n;
  // A whole message needs 3 header bytes, n data bytes and 1 trailer byte. For example, n = 5
  // needs have >= 9 before the ETX at b[8] is looked at.
  if (have < 3 + n + 1) return -1;
  if (b[3 + n] != 0x03) return -2;
  return n;
}
// Writes the trailer as well as the header, so the buffer must have room for 3 + n + 1 bytes.
int sync_len_to(unsigned char *b, int n) {
  b[0] = 0x02;
  b[1] = static_cast<unsigned char>(n >> 8);
  b[2] = static_cast<unsigned char>(n);
  b[3 + n] = 0x03;
  return 0;
}
// Same shape as kHeaderCfg but with a one-byte trailer and a smaller maximum. The trailer is what
// makes trans_put_frames refuse this framing.
const trans_config_t kSyncCfg = {3, 1, kSyncMax, sync_len_from, sync_len_to};

// Builds the expected wire bytes without going through the library. For example, msg("x") is 'M',
// 0x00, 0x01, 'x', and msg("") is the three header bytes alone.
std::string msg(const std::string &data) {
  std::string s = "M";
  s += static_cast<char>(data.size() >> 8);
  s += static_cast<char>(data.size() & 0xff);
  return s + data;
}
// Wire form under kSyncCfg. For example, sync_msg("ab") is the six bytes 0x02, 0x00, 0x02, 'a',
// 'b', 0x03.
std::string sync_msg(const std::string &data) {
  std::string s = "\x02";
  s += static_cast<char>(data.size() >> 8);
  s += static_cast<char>(data.size() & 0xff);
  return s + data + "\x03";
}

// A library connection and the plain socket at its other end.
struct Conn {
  // Stays -1 when trans_connect fails. The destructor still passes it to trans_close, which the
  // tests show returns 0 for descriptors it does not know.
  int lib = -1;
  int peer = -1;
  // trans_connect finishes against the backlog of `l` before accept_one is called, so one thread
  // is enough. If the connect fails, accept_one waits its full timeout and `peer` is -1.
  explicit Conn(const trans_config_t &cfg) {
    // Local, so the listening socket is closed when the constructor ends. The accepted `peer`
    // socket stays open.
    RawListener l;
    lib = trans_connect("127.0.0.1", l.port(), cfg);
    peer = l.accept_one();
  }
  // Tests that close `peer` themselves set it to -1, so it is not closed twice.
  ~Conn() {
    trans_close(lib);
    if (peer >= 0) close(peer);
  }
};

struct Buf {
  // Large enough for a header, the largest data of either framing and a trailer, with room to
  // spare.
  unsigned char b[256];
  // Copies the first `n` bytes, header included. This is how the tests compare what trans_get
  // wrote against msg().
  std::string str(int n) const { return std::string(reinterpret_cast<const char *>(b), n); }
};

// F_GETFD fails with EBADF once the descriptor is closed. This is how the tests see that the
// library closed a connection.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Bytes that have arrived on a socket and that no read has taken yet.
int queued(int fd) {
  int n = -1;
  // FIONREAD reports what the kernel holds in the receive queue. Tests use it to tell whether the
  // library read from the socket or served a message from its own buffer.
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

class TransportTest : public ::testing::Test {
 protected:
  // zv_shutdown is process-wide and is set by the signal and listen tests, so each test starts and
  // ends with it cleared.
  void SetUp() override { zv_shutdown = 0; }
  void TearDown() override { zv_shutdown = 0; }
};

TEST_F(TransportTest, MessageSplitOverSegmentsIsReturnedWholeBySecondGet) {
  Conn c(kHeaderCfg);
  ASSERT_GE(c.lib, 0);
  std::string m = msg("hello, world");
  // Only the three header bytes are sent first, so the library knows the length but has none of
  // the data.
  ASSERT_TRUE(write_all(c.peer, m.substr(0, 3)));
  // Waiting until the bytes have arrived makes the zero-timeout get see the partial message, not
  // an empty socket.
  ASSERT_TRUE(wait_readable(c.lib));
  Buf out;
  errno = 0;
  // Timeout 0 does not wait: with a partial message it fails at once with TRANS_ERR_INCOMPLETE.
  EXPECT_EQ(trans_get(c.lib, out.b, sizeof out.b, 0), -1);
  EXPECT_EQ(errno, TRANS_ERR_INCOMPLETE);
  ASSERT_TRUE(write_all(c.peer, m.substr(3)));
  ASSERT_TRUE(wait_readable(c.lib));
  // The return value is the data length, 12. The buffer holds header plus data, 15 bytes.
  ASSERT_EQ(trans_get(c.lib, out.b, sizeof out.b, 0), 12);
  EXPECT_EQ(out.str(15), m);
}

TEST_F(TransportTest, HeaderOnlyMessageReturnsZeroWithHeader) {
  Conn c(kHeaderCfg);
  ASSERT_TRUE(write_all(c.peer, msg("") + msg("x")));
  Buf out;
  // The 0xee fill shows which bytes trans_get wrote.
  memset(out.b, 0xee, sizeof out.b);
  // A timeout of -1 waits without limit. Two messages sent together also check that the empty one
  // does not swallow the start of the next.
  ASSERT_EQ(trans_get(c.lib, out.b, sizeof out.b, -1), 0);
  EXPECT_EQ(out.str(3), msg(""));
  EXPECT_EQ(out.b[3], 0xee) << "nothing past the header is written";
  ASSERT_EQ(trans_get(c.lib, out.b, sizeof out.b, -1), 1);
  EXPECT_EQ(out.str(4), msg("x"));
}

TEST_F(TransportTest, MessagesBackToBackInOneSegmentComeOneByOne) {
  Conn c(kHeaderCfg);
  std::string all;
  // Twenty messages with data lengths 0, 3, …, 57, all within kMax, for 630 bytes in one write.
  for (int i = 0; i < 20; ++i) all += msg(std::string(i * 3, static_cast<char>('a' + i)));
  ASSERT_TRUE(write_all(c.peer, all));
  Buf out;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(trans_get(c.lib, out.b, sizeof out.b, -1), i * 3) << i;
    EXPECT_EQ(out.str(3 + i * 3), msg(std::string(i * 3, static_cast<char>('a' + i))));
  }
}

TEST_F(TransportTest, MessagesOfOneReadAreHandedOutWithoutAnotherReadOrWait) {
  Conn c(kHeaderCfg);
  std::string a = msg("alpha"), b = msg(std::string(kMax, 'b')), d = msg("delta");
  ASSERT_TRUE(write_all(c.peer, a + b + msg("")));
  // 8 bytes for "alpha", 67 for the kMax message and 3 for the empty one, so 78 bytes.
  int total = static_cast<int>(a.size() + b.size()) + 3;
  // All 78 bytes must be queued before the first get, so that a single read can take all three
  // messages.
  ASSERT_TRUE(zvtest::wait_for([&] { return queued(c.lib) == total; }));
  Buf out;
  ASSERT_EQ(trans_get(c.lib, out.b, sizeof out.b, 0), 5);
  EXPECT_EQ(out.str(8), a);
  EXPECT_EQ(queued(c.lib), 0) << "one read took all three messages";
  // What comes now stays with the kernel while buffered messages are handed out.
  ASSERT_TRUE(write_all(c.peer, d));
  ASSERT_TRUE(zvtest::wait_for([&] { return queued(c.lib) == static_cast<int>(d.size()); }));
  // Level 3 tracing shows every poll the library makes. The missing "poll fd" line is checked
  // below.
  trans_debug = 3;
  testing::internal::CaptureStderr();
  int second = trans_get(c.lib, out.b, sizeof out.b, 0);
  // Saved before the third get, which writes over the same buffer.
  std::string second_msg = out.str(3 + kMax);
  int third = trans_get(c.lib, out.b, sizeof out.b, -1);
  std::string trace = testing::internal::GetCapturedStderr();
  trans_debug = 0;
  EXPECT_EQ(second, kMax);
  EXPECT_EQ(second_msg, b);
  EXPECT_EQ(third, 0);
  EXPECT_EQ(out.str(3), msg(""));
  // The 8 bytes of `d` are still with the kernel, so the second and third messages came from the
  // library's buffer.
  EXPECT_EQ(queued(c.lib), static_cast<int>(d.size())) << "no read while a message was buffered";
  EXPECT_EQ(trace.find("poll fd"), std::string::npos)
      << "no wait for a buffered message\n" << trace;
  ASSERT_EQ(trans_get(c.lib, out.b, sizeof out.b, 0), 5);
  EXPECT_EQ(out.str(8), d);
}

TEST_F(TransportTest, CloseRightAfterWholeMessagesComesAfterThem) {
  Conn c(kHeaderCfg);
  // After three whole messages come the header and two data bytes of a fourth, "fo". That partial
  // message is dropped with the close.
  ASSERT_TRUE(write_all(c.peer, msg("one") + msg("") + msg("three") + msg("four").substr(0, 5)));
  close(c.peer);
  c.peer = -1;
  Buf out;
  ASSERT_EQ(trans_get(c.lib, out.b, sizeof out.b, -1), 3);
  EXPECT_EQ(out.str(6), msg("one"));
  // The empty message is already buffered, so timeout 0 still returns it.
  ASSERT_EQ(trans_get(c.lib, out.b, sizeof out.b, 0), 0);
  ASSERT_EQ(trans_get(c.lib, out.b, sizeof out.b, -1), 5);
  EXPECT_EQ(out.str(8), msg("three"));
  errno = 0;
  EXPECT_EQ(trans_get(c.lib, out.b, sizeof out.b, -1), -1);
  EXPECT_EQ(errno, EPIPE) << "the close, once nothing complete is left";
  errno = 0;
  // After the EPIPE the connection entry is gone, so a further get finds nothing open.
  EXPECT_EQ(trans_get(c.lib, out.b, sizeof out.b, 0), -1);
  EXPECT_EQ(errno, TRANS_ERR_NOT_OPEN);
}

TEST_F(TransportTest, ManyMessagesAtOnceAreCutAcrossReads) {
  // Far more than one read takes, with messages of every size, so that some straddle the
  // end of what a read brought.
  Conn c(kHeaderCfg);
  std::vector<std::string> sent;
  std::string all;
  // Data lengths cycle through 0..kMax, so every 65 messages take 3·65 + 2080 = 2275 bytes. About
  // 8,600 messages pass 300,000 bytes.
  for (int i = 0; all.size() < 300 * 1000; ++i) {
    std::string data(static_cast<size_t>(i % (kMax + 1)), static_cast<char>('A' + i % 26));
    // The varying first byte makes neighbouring messages of the same length differ, so a lost or
    // repeated message is caught.
    if (!data.empty()) data[0] = static_cast<char>(i & 0xff);
    sent.push_back(msg(data));
    all += sent.back();
  }
  // The kernel buffers cannot hold 300 KB while nobody reads, so the writes run on their own
  // thread while this thread reads.
  std::thread writer([&] { write_all(c.peer, all); });
  Buf out;
  size_t i = 0;
  for (; i < sent.size(); ++i) {
    int n = trans_get_idle(c.lib, out.b, sizeof out.b, 10000);
    // Stops at the first wrong message, so `i` names the first message that came out wrong.
    if (n != static_cast<int>(sent[i].size()) - 3 || out.str(n + 3) != sent[i]) break;
  }
  writer.join();
  EXPECT_EQ(i, sent.size()) << "message " << i << " of " << sent.size();
}

TEST_F(TransportTest, HeaderAboveMaxClosesWith1004) {
  Conn c(kHeaderCfg);
  std::string h = "M";
  h += '\0';
  // Length kMax + 1 = 65, one above what kHeaderCfg allows.
  h += static_cast<char>(kMax + 1);
  ASSERT_TRUE(write_all(c.peer, h));
  Buf out;
  errno = 0;
  // The header alone is enough for the refusal; no data follows it.
  EXPECT_EQ(trans_get(c.lib, out.b, sizeof out.b, -1), -1);
  EXPECT_EQ(errno, TRANS_ERR_BAD_LENGTH);
  // A bad length makes the library close its own descriptor as well as fail the get.
  EXPECT_FALSE(fd_is_open(c.lib));
  EXPECT_EQ(read_to_eof(c.peer), "") << "the peer sees the close";
  errno = 0;
  EXPECT_EQ(trans_get(c.lib, out.b, sizeof out.b, 0), -1);
  EXPECT_EQ(errno, TRANS_ERR_NOT_OPEN);
}

TEST_F(TransportTest, ExactlyMaxIsAccepted) {
  Conn c(kHeaderCfg);
  std::string data(kMax, 'z');
  ASSERT_TRUE(write_all(c.peer, msg(data)));
  Buf out;
  // The boundary case: a length equal to the maximum is served.
  ASSERT_EQ(trans_get(c.lib, out.b, sizeof out.b, -1), kMax);
  EXPECT_EQ(out.str(3 + kMax), msg(data));
}

TEST_F(TransportTest, PeerCloseMidMessageGivesEpipeThenNotOpen) {
  Conn c(kHeaderCfg);
  // 8 of the 13 bytes of the message: the header and five data bytes.
  ASSERT_TRUE(write_all(c.peer, msg("0123456789").substr(0, 8)));
  close(c.peer);
  c.peer = -1;
  Buf out;
  errno = 0;
  EXPECT_EQ(trans_get(c.lib, out.b, sizeof out.b, -1), -1);
  EXPECT_EQ(errno, EPIPE);
  errno = 0;
  EXPECT_EQ(trans_get(c.lib, out.b, sizeof out.b, -1), -1);
  EXPECT_EQ(errno, TRANS_ERR_NOT_OPEN);
  // A connection already released by the failed get gives 0 here, not an error.
  EXPECT_EQ(trans_close(c.lib), 0) << "a second close finds nothing";
}

TEST_F(TransportTest, TrickledBytesAreAssembled) {
  Conn c(kHeaderCfg);
  // 18 bytes on the wire, 15 of them data.
  std::string m = msg("trickle-trickle");
  Buf out;
  for (size_t i = 0; i < m.size(); ++i) {
    ASSERT_TRUE(write_all(c.peer, m.substr(i, 1)));
    // Each byte must have arrived before the zero-timeout get. Otherwise the last get could run
    // before the final byte and also report incomplete.
    ASSERT_TRUE(wait_readable(c.lib));
    int r = trans_get(c.lib, out.b, sizeof out.b, 0);
    if (i + 1 < m.size()) {
      ASSERT_EQ(r, -1) << "byte " << i;
      ASSERT_EQ(errno, TRANS_ERR_INCOMPLETE) << "byte " << i;
    } else {
      ASSERT_EQ(r, 15);
      EXPECT_EQ(out.str(18), m);
    }
  }
}

TEST_F(TransportTest, PositiveTimeOutWaitsOnceThenReportsIncomplete) {
  Conn c(kHeaderCfg);
  Buf out;
  errno = 0;
  // With nothing sent, a positive timeout waits its 50 ms and then reports incomplete, as timeout
  // 0 does.
  EXPECT_EQ(trans_get(c.lib, out.b, sizeof out.b, 50), -1);
  EXPECT_EQ(errno, TRANS_ERR_INCOMPLETE);
  // Writes after 100 ms, so the get below has to wait for it.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    write_all(c.peer, msg("late"));
  });
  // The long timeout lets the get return as soon as the whole message is there, well before 10 s.
  EXPECT_EQ(trans_get(c.lib, out.b, sizeof out.b, 10000), 4);
  late.join();
  EXPECT_EQ(out.str(7), msg("late"));
}

TEST_F(TransportTest, PutWritesHeaderDataAndLength) {
  Conn c(kHeaderCfg);
  Buf m;
  // trans_put expects the data after room for the header. It writes the header into the first
  // three bytes itself.
  memcpy(m.b + 3, "abcdef", 6);
  ASSERT_EQ(trans_put(c.lib, m.b, 6), 0);
  ASSERT_EQ(trans_put(c.lib, m.b, 0), 0);
  // 9 bytes for "abcdef" with its header, and 3 for the empty message.
  EXPECT_EQ(read_n(c.peer, 9 + 3), msg("abcdef") + msg(""));
}

TEST_F(TransportTest, PutAboveMaxIsRefusedAndCloses) {
  Conn c(kHeaderCfg);
  Buf m{};
  errno = 0;
  // kMax + 1 is refused before anything is written, and the connection is closed too: the peer
  // reads EOF with no bytes.
  EXPECT_EQ(trans_put(c.lib, m.b, kMax + 1), -1);
  EXPECT_EQ(errno, TRANS_ERR_BAD_LENGTH);
  EXPECT_EQ(read_to_eof(c.peer), "");
}

TEST_F(TransportTest, PutToClosedPeerGivesEpipe) {
  Conn c(kHeaderCfg);
  close(c.peer);
  c.peer = -1;
  Buf m{};
  int r = 0;
  // The first writes may still be taken by the kernel before the reset comes back.
  for (int i = 0; i < 100 && r == 0; ++i) {
    r = trans_put(c.lib, m.b, kMax);
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(r, -1);
  // Which of the two codes comes depends on when the reset is seen.
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
  errno = 0;
  // The failed put released the connection.
  EXPECT_EQ(trans_put(c.lib, m.b, 1), -1);
  EXPECT_EQ(errno, TRANS_ERR_NOT_OPEN);
}

TEST_F(TransportTest, GetAndPutOnUnknownDescriptorGive1003) {
  Buf m{};
  int fds[2];
  // A socketpair gives a real descriptor that the library never opened.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  errno = 0;
  EXPECT_EQ(trans_get(fds[0], m.b, sizeof m.b, 0), -1);
  EXPECT_EQ(errno, TRANS_ERR_NOT_OPEN);
  errno = 0;
  EXPECT_EQ(trans_put(fds[0], m.b, 1), -1);
  EXPECT_EQ(errno, TRANS_ERR_NOT_OPEN);
  // Close of an unknown descriptor returns 0 and does not close it.
  EXPECT_EQ(trans_close(fds[0]), 0);
  EXPECT_TRUE(fd_is_open(fds[0])) << "a descriptor without an entry is left alone";
  close(fds[0]);
  close(fds[1]);
}

TEST_F(TransportTest, SecondOpenGives1002AndClosesDescriptor) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  trans_config_t cfg = kHeaderCfg;
  // trans_complete_open registers a descriptor that is already connected, without connecting.
  ASSERT_EQ(trans_complete_open(fds[0], &cfg), 0);
  errno = 0;
  // A second open of the same descriptor fails and closes it. The check after shows the first
  // registration is released too.
  EXPECT_EQ(trans_complete_open(fds[0], &cfg), -1);
  EXPECT_EQ(errno, TRANS_ERR_ALREADY_OPEN);
  EXPECT_FALSE(fd_is_open(fds[0]));
  Buf m{};
  EXPECT_EQ(trans_get(fds[0], m.b, sizeof m.b, 0), -1);
  EXPECT_EQ(errno, TRANS_ERR_NOT_OPEN);
  close(fds[1]);
}

// Each case breaks one field. Every one must fail with EINVAL and close the descriptor it was
// given.
TEST_F(TransportTest, UnusableConfigurationIsRefused) {
  struct Case {
    const char *what;
    trans_config_t cfg;
  } cases[] = {
      {"no header", {0, 0, 10, hdr_len_from, hdr_len_to}},
      {"negative max", {3, 0, -1, hdr_len_from, hdr_len_to}},
      {"negative trailer", {3, -1, 10, hdr_len_from, hdr_len_to}},
      {"no reader", {3, 0, 10, nullptr, hdr_len_to}},
      {"no writer", {3, 0, 10, hdr_len_from, nullptr}},
      {"huge", {3, 0, 0x7fffffff, hdr_len_from, hdr_len_to}},
  };
  for (auto &k : cases) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    errno = 0;
    EXPECT_EQ(trans_complete_open(fds[0], &k.cfg), -1) << k.what;
    EXPECT_EQ(errno, EINVAL) << k.what;
    EXPECT_FALSE(fd_is_open(fds[0])) << k.what;
    close(fds[1]);
  }
}

TEST_F(TransportTest, DescriptorAboveTableIsRefused) {
  rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // Descriptor 1500 must be allowed by the hard limit. The soft limit is raised only as far as
  // 1600.
  if (rl.rlim_max < 1600) GTEST_SKIP() << "descriptor limit too low to test";
  if (rl.rlim_cur < 1600) {
    rl.rlim_cur = 1600;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  constexpr int high = 1500;
  // dup2 puts the socket at a number above the library's table.
  ASSERT_EQ(dup2(fds[0], high), high);
  close(fds[0]);
  trans_config_t cfg = kHeaderCfg;
  errno = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(trans_complete_open(high, &cfg), -1);
  // Refused with EMFILE, and the descriptor is closed.
  EXPECT_EQ(errno, EMFILE);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fd_is_open(high));
  // Said without any debug setting, since nothing else would tell why every connection
  // of such a process fails.
  std::vector<std::string> lines = zvtest::split_lines(err);
  ASSERT_EQ(lines.size(), 1u) << err;
  const std::string line =
      "ERROR: Connection on socket descriptor 1500 refused: the transport serves descriptors "
      "below 1024 only";
  // Holds when the line ends with the expected text, whatever comes before it on the line.
  EXPECT_EQ(lines[0].size() - lines[0].rfind(line), line.size()) << err;
  EXPECT_EQ(err.back(), '\n');
  Buf m{};
  errno = 0;
  EXPECT_EQ(trans_get(high, m.b, sizeof m.b, 0), -1);
  EXPECT_EQ(errno, TRANS_ERR_NOT_OPEN);
  EXPECT_EQ(trans_put(high, m.b, 1), -1);
  EXPECT_EQ(errno, TRANS_ERR_NOT_OPEN);
  EXPECT_EQ(trans_close(high), 0);
  // Also a negative descriptor gives 0 from trans_close.
  EXPECT_EQ(trans_close(-5), 0);
  close(fds[1]);
}

TEST_F(TransportTest, UnresolvableHostGives1007AtOnce) {
  auto t0 = std::chrono::steady_clock::now();
  errno = 0;
  // The .invalid name cannot resolve, so this fails at once with TRANS_ERR_NO_HOST and no connect.
  EXPECT_EQ(trans_connect("zv-no-such-host.invalid", 1, kHeaderCfg), -1);
  EXPECT_EQ(errno, TRANS_ERR_NO_HOST);
  // A dotted address is read whole and in decimal, never as inet_aton would take it
  // (1.2.0.3, 10.0.0.44, 87.0.0.1): refused without a connect.
  for (const char *text : {"300.1.2.3", "1.2.3", "10.0.0.44 junk", "0127.0.0.1", "127.0.0.1.5"}) {
    errno = 0;
    EXPECT_EQ(trans_connect(text, 1, kHeaderCfg), -1) << text;
    EXPECT_EQ(errno, TRANS_ERR_NO_HOST) << text;
  }
  // ConnectRetriesUntilListenerAppears shows a refused connect waits about a second before trying
  // again, so under one second means none of these six hosts led to a connect.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1))
      << "no connect retry without an address";
}

TEST_F(TransportTest, EmptyHostConnectsToLoopbackAndNamesResolve) {
  RawListener l;
  // Both the empty string and a null host reach the loopback listener, as the names do.
  const char *names[] = {"", "localhost", "127.0.0.1", nullptr};
  for (const char *name : names) {
    std::string label = name ? name : "(null)";
    int fd = trans_connect(name, l.port(), kHeaderCfg);
    ASSERT_GE(fd, 0) << label;
    int peer = l.accept_one();
    ASSERT_GE(peer, 0) << label;
    Buf m;
    memcpy(m.b + 3, "ok", 2);
    ASSERT_EQ(trans_put(fd, m.b, 2), 0);
    EXPECT_EQ(read_n(peer, 5), msg("ok")) << label;
    EXPECT_EQ(trans_close(fd), 0);
    // trans_close ends the TCP connection: the peer reads EOF.
    EXPECT_EQ(read_to_eof(peer), "");
    close(peer);
  }
}

// A message put on the library connection `fd` reaches its plain peer whole; then both
// are closed.
void expect_carries_and_close(int fd, int peer, const std::string &data) {
  Buf m;
  // `data` must fit in Buf after the header, 253 bytes at most.
  memcpy(m.b + 3, data.data(), data.size());
  EXPECT_EQ(trans_put(fd, m.b, static_cast<int>(data.size())), 0);
  EXPECT_EQ(read_n(peer, 3 + data.size()), msg(data));
  trans_close(fd);
  close(peer);
}

TEST_F(TransportTest, ConnectRetriesUntilListenerAppears) {
  // Nothing listens on this port until the thread below binds it.
  int port = free_port();
  std::promise<int> accepted;
  std::thread late([&] {
    // 1300 ms is long enough that trans_connect must have been refused at least once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // SO_REUSEADDR lets the bind succeed on the port free_port just let go.
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 1) != 0) {
      close(lfd);
      // Set on failure as well, so the get below never waits forever.
      accepted.set_value(-1);
      return;
    }
    int fd = accept(lfd, nullptr, nullptr);
    close(lfd);
    accepted.set_value(fd);
  });
  auto t0 = std::chrono::steady_clock::now();
  int fd = trans_connect("127.0.0.1", port, kHeaderCfg);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  late.join();
  int peer = accepted.get_future().get();
  ASSERT_GE(fd, 0);
  ASSERT_GE(peer, 0);
  // At least one refusal and its pause came before the listener appeared at 1300 ms.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1000)) << "connected before the listener?";
  expect_carries_and_close(fd, peer, "up");
}

// A socket that cannot be made for want of descriptors is waited out as a refusal is:
// told once, tried again after the pause, and made once a descriptor is free. The
// shortage is made in this process, its limit lowered below the descriptors it holds.
TEST_F(TransportTest, ConnectWaitsOutAShortageOfDescriptors) {
  RawListener listener;
  ASSERT_GE(listener.fd(), 0);
  // The note callback takes a plain pointer, so it reaches the recorded codes and the shortage
  // through this struct.
  struct Told {
    std::vector<int> codes;
    std::unique_ptr<NoFreeDescriptor> shortage;
  } told{{}, std::make_unique<NoFreeDescriptor>()};
  // With the shortage active, the library's first socket() fails with EMFILE.
  ASSERT_TRUE(told.shortage->active());
  // A lambda without captures converts to the plain function pointer trans_connect_noting takes.
  // On its first call it ends the shortage, so the next attempt gets a descriptor.
  auto note = [](void *arg, int err) {
    Told *t = static_cast<Told *>(arg);
    t->codes.push_back(err);
    t->shortage.reset();
  };
  int fd = trans_connect_noting("127.0.0.1", listener.port(), kHeaderCfg, note, &told);
  // Ends the shortage even if the note was never called.
  told.shortage.reset();
  ASSERT_GE(fd, 0) << strerror(errno);
  // One EMFILE for the first attempt, then 0 once the connect succeeded.
  EXPECT_EQ(told.codes, (std::vector<int>{EMFILE, 0}));
  int peer = listener.accept_one();
  ASSERT_GE(peer, 0);
  expect_carries_and_close(fd, peer, "no descriptor, then one");
}

// Only sets the flag. The handler is installed without SA_RESTART, so a blocked poll or sleep
// returns EINTR and the library sees the flag.
void set_stop(int) { zv_shutdown = 1; }

TEST_F(TransportTest, ConnectRetryEndsOnStopSignal) {
  struct sigaction sa{};
  sa.sa_handler = set_stop;
  struct sigaction old{};
  ASSERT_EQ(sigaction(SIGTERM, &sa, &old), 0);
  // Nothing listens, so trans_connect is refused and keeps trying.
  int port = free_port();
  auto result = std::async(std::launch::async, [&] {
    errno = 0;
    int fd = trans_connect("127.0.0.1", port, kHeaderCfg);
    return std::make_pair(fd, errno);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // kill may deliver to any thread. The handler only sets the flag, which the retry loop reads
  // after its pause.
  kill(getpid(), SIGTERM);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "trans_connect kept retrying after the stop request";
  auto [fd, err] = result.get();
  EXPECT_EQ(fd, -1);
  // The error of the last attempt, the refusal, is what errno holds when the stop ends the
  // retries.
  EXPECT_EQ(err, ECONNREFUSED);
  sigaction(SIGTERM, &old, nullptr);
}

TEST_F(TransportTest, EndlessGetEndsOnStopSignal) {
  struct sigaction sa{};
  sa.sa_handler = set_stop;
  struct sigaction old{};
  ASSERT_EQ(sigaction(SIGTERM, &sa, &old), 0);
  Conn c(kHeaderCfg);
  // The reader thread publishes its id so the signal can be aimed at it.
  std::atomic<pthread_t> reader{};
  auto result = std::async(std::launch::async, [&] {
    reader = pthread_self();
    Buf out;
    errno = 0;
    int r = trans_get(c.lib, out.b, sizeof out.b, -1);
    return std::make_pair(r, errno);
  });
  ASSERT_TRUE(zvtest::wait_for([&] { return reader.load() != pthread_t{}; }));
  // The signal must reach the waiting thread to interrupt its poll; it is repeated in
  // case the first one came before the poll began.
  bool ended = false;
  // Up to 100 tries, 100 ms apart, 10 s in all.
  for (int i = 0; i < 100 && !ended; ++i) {
    pthread_kill(reader.load(), SIGTERM);
    ended = result.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
  }
  ASSERT_TRUE(ended);
  auto [r, err] = result.get();
  EXPECT_EQ(r, -1);
  // The wait interrupted by the signal, with zv_shutdown set, ends the get with EINTR.
  EXPECT_EQ(err, EINTR);
  sigaction(SIGTERM, &old, nullptr);
}

TEST_F(TransportTest, DebugLevelTracesFailuresAndTraffic) {
  Conn c(kHeaderCfg);
  trans_debug = 3;
  testing::internal::CaptureStderr();
  Buf m;
  memcpy(m.b + 3, "hi", 2);
  int put = trans_put(c.lib, m.b, 2);
  std::string h = "M";
  h += '\0';
  // Length 65, above kMax, to trace the refusal.
  h += static_cast<char>(kMax + 1);
  write_all(c.peer, h);
  Buf out;
  int get = trans_get(c.lib, out.b, sizeof out.b, -1);
  std::string err = testing::internal::GetCapturedStderr();
  trans_debug = 0;
  EXPECT_EQ(put, 0);
  EXPECT_EQ(get, -1);
  EXPECT_NE(err.find("put data length 2"), std::string::npos) << err;
  // The header of the put, 'M' then length 2, printed in hex.
  EXPECT_NE(err.find("header 4d 00 02"), std::string::npos) << err;
  EXPECT_NE(err.find("length 65 above 64"), std::string::npos) << err;
}

// --- the synchronising mode -----------------------------------------------------------

TEST_F(TransportTest, SyncModeSkipsGarbageAndSplitsTwoMessagesFromOneSegment) {
  Conn c(kSyncCfg);
  ASSERT_GE(c.lib, 0);
  // Noise, including a false start whose trailer is wrong, before and between messages.
  ASSERT_TRUE(write_all(c.peer, std::string("junk\x03\x02\x00\x01Z?", 10) + sync_msg("first") +
                                    "??" + sync_msg("second")));
  Buf out;
  ASSERT_EQ(trans_get(c.lib, out.b, sizeof out.b, -1), 5);
  // Only the header and data are compared.
  EXPECT_EQ(out.str(8), sync_msg("first").substr(0, 8));
  errno = 0;
  // Timeout 0 works because the second message came in the same segment and is buffered.
  ASSERT_EQ(trans_get(c.lib, out.b, sizeof out.b, 0), 6) << errno;
  EXPECT_EQ(out.str(9), sync_msg("second").substr(0, 9));
  errno = 0;
  // Only the two messages were sent, so nothing is left.
  EXPECT_EQ(trans_get(c.lib, out.b, sizeof out.b, 0), -1);
  EXPECT_EQ(errno, TRANS_ERR_INCOMPLETE);
}

TEST_F(TransportTest, SyncModeTakesLargestMessageAndTrickles) {
  Conn c(kSyncCfg);
  // 36 bytes: header, 32 data bytes and trailer.
  std::string m = sync_msg(std::string(kSyncMax, 'q'));
  Buf out;
  for (size_t i = 0; i < m.size(); ++i) {
    ASSERT_TRUE(write_all(c.peer, m.substr(i, 1)));
    ASSERT_TRUE(wait_readable(c.lib));
    int r = trans_get(c.lib, out.b, sizeof out.b, 0);
    // sync_len_from gives -1 until the trailer byte is there, so every shorter prefix is
    // incomplete.
    if (i + 1 < m.size()) {
      ASSERT_EQ(r, -1) << i;
      ASSERT_EQ(errno, TRANS_ERR_INCOMPLETE) << i;
    } else {
      ASSERT_EQ(r, kSyncMax);
      EXPECT_EQ(out.str(3 + kSyncMax), m.substr(0, 3 + kSyncMax));
    }
  }
}

TEST_F(TransportTest, SyncModeLengthAboveMaxCloses) {
  Conn c(kSyncCfg);
  // Length 64 > kSyncMax. sync_len_from returns it from these three bytes, so no trailer is waited
  // for.
  ASSERT_TRUE(write_all(c.peer, std::string("\x02\x00\x40", 3)));
  Buf out;
  errno = 0;
  EXPECT_EQ(trans_get(c.lib, out.b, sizeof out.b, -1), -1);
  EXPECT_EQ(errno, TRANS_ERR_BAD_LENGTH);
  EXPECT_EQ(read_to_eof(c.peer), "");
}

TEST_F(TransportTest, SyncModeHandsOutCompleteMessagesBeforeThePeersClose) {
  Conn c(kSyncCfg);
  // Two whole messages and the start of a third, then the close: the first read takes
  // all of it, so the second message is in the buffer when the close is read.
  ASSERT_TRUE(write_all(c.peer, sync_msg("ab") + sync_msg("cde") + std::string("\x02\x00", 2)));
  close(c.peer);
  c.peer = -1;
  Buf out;
  ASSERT_EQ(trans_get(c.lib, out.b, sizeof out.b, -1), 2);
  EXPECT_EQ(out.str(5), sync_msg("ab").substr(0, 5));
  errno = 0;
  ASSERT_EQ(trans_get(c.lib, out.b, sizeof out.b, -1), 3) << errno;
  EXPECT_EQ(out.str(6), sync_msg("cde").substr(0, 6));
  errno = 0;
  EXPECT_EQ(trans_get(c.lib, out.b, sizeof out.b, -1), -1);
  EXPECT_EQ(errno, EPIPE) << "the close, once nothing complete is left";
  errno = 0;
  EXPECT_EQ(trans_get(c.lib, out.b, sizeof out.b, 0), -1);
  // After the EPIPE the entry is released, as in header mode.
  EXPECT_EQ(errno, TRANS_ERR_NOT_OPEN) << "the connection is released";
}

TEST_F(TransportTest, PutFramesWritesTheOctetsOfOnePutEach) {
  Conn c(kHeaderCfg);
  // More messages than one write takes, their data elsewhere than behind the headers.
  std::string data = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Each message has its own header buffer. The data comes from one shared string, so the library
  // must write each header apart from its data.
  std::vector<unsigned char[3]> headers(1500);
  std::vector<trans_frame_t> frames;
  std::string want;
  for (size_t i = 0; i < headers.size(); ++i) {
    // Data lengths 0..35 in turn, about 30,600 bytes in all for 1500 messages.
    int n = static_cast<int>(i % data.size());
    frames.push_back({headers[i], reinterpret_cast<const unsigned char *>(data.data()), n});
    want += msg(data.substr(0, static_cast<size_t>(n)));
  }
  int done = -1;
  std::string got;
  // The peer reads on its own thread so the writes are not held up by full kernel buffers.
  std::thread reader([&] { got = read_n(c.peer, want.size()); });
  ASSERT_EQ(trans_put_frames(c.lib, frames.data(), static_cast<int>(frames.size()), &done), 0);
  reader.join();
  // `done` counts every message written whole.
  EXPECT_EQ(done, static_cast<int>(frames.size()));
  ASSERT_EQ(got.size(), want.size());
  // The offset of the first octet that differs, equal to the size when none does.
  size_t diff = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
  EXPECT_EQ(diff, want.size()) << "first different octet";

  unsigned char h[3];
  trans_frame_t too_long = {h, reinterpret_cast<const unsigned char *>(data.data()), kMax + 1};
  trans_frame_t fine = {h, reinterpret_cast<const unsigned char *>(data.data()), 1};
  // The valid frame comes first. `done` of 0 and the empty read show that no frame is written once
  // any length is bad.
  trans_frame_t bad[] = {fine, too_long};
  errno = 0;
  EXPECT_EQ(trans_put_frames(c.lib, bad, 2, &done), -1);
  EXPECT_EQ(errno, TRANS_ERR_BAD_LENGTH);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(read_to_eof(c.peer), "") << "nothing written, connection closed";
  errno = 0;
  // A null count pointer is accepted. The bad length above released the connection.
  EXPECT_EQ(trans_put_frames(c.lib, &fine, 1, nullptr), -1);
  EXPECT_EQ(errno, TRANS_ERR_NOT_OPEN);
}

TEST_F(TransportTest, PutFramesToClosedPeerGivesEpipeAndCountsWholeMessages) {
  Conn c(kHeaderCfg);
  close(c.peer);
  c.peer = -1;
  std::string data(kMax, 'p');
  // 4000 messages of 67 bytes, about 268 KB, far more than can be taken before the reset comes
  // back.
  std::vector<unsigned char[3]> headers(4000);
  std::vector<trans_frame_t> frames;
  for (auto &h : headers)
    frames.push_back({h, reinterpret_cast<const unsigned char *>(data.data()), kMax});
  int r = 0, done = -1;
  for (int i = 0; i < 100 && r == 0; ++i) {
    r = trans_put_frames(c.lib, frames.data(), static_cast<int>(frames.size()), &done);
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
  // Only whole messages are counted, so `done` lies between none and all but the last.
  EXPECT_GE(done, 0);
  EXPECT_LT(done, static_cast<int>(frames.size()));
  // The failed write closes the library's descriptor.
  EXPECT_FALSE(fd_is_open(c.lib));
}

TEST_F(TransportTest, PutFramesNeedsAFramingWithoutTrailer) {
  Conn c(kSyncCfg);
  unsigned char h[3];
  // Refused for the trailer alone, before the null data is used.
  trans_frame_t f = {h, nullptr, 0};
  errno = 0;
  EXPECT_EQ(trans_put_frames(c.lib, &f, 1, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  Buf m;
  memcpy(m.b + 3, "ok", 2);
  EXPECT_EQ(trans_put(c.lib, m.b, 2), 0) << "the connection is left open";
  // trans_put under the same framing still appends the trailer: six bytes for "ok".
  EXPECT_EQ(read_n(c.peer, 6), sync_msg("ok"));
}

TEST_F(TransportTest, SyncModePutAppendsTrailer) {
  Conn c(kSyncCfg);
  Buf m;
  memcpy(m.b + 3, "xyz", 3);
  ASSERT_EQ(trans_put(c.lib, m.b, 3), 0);
  // 1 + 2 + 3 + 1 = 7 bytes.
  EXPECT_EQ(read_n(c.peer, 7), sync_msg("xyz"));
}

// --- listening --------------------------------------------------------------------------

struct ListenState {
  // Atomic because echo_accept runs on the listener thread while the test reads the count.
  std::atomic<int> served{0};
  // Number of served connections after which echo_accept asks the listen to end.
  std::atomic<int> stop_after{1000};
  std::string peer_addr;
  int peer_port = 0;
};
// Global because the accept function is a plain function with no argument for state.
ListenState g_listen;

// Ends a trans_listen running on another thread when the test leaves its scope, failed
// assertions included; declare it after the future that runs the listen.
struct StopListen {
  // The future from std::async waits for its task when destroyed. Destroyed first, this sets the
  // flag so that wait ends.
  ~StopListen() { zv_shutdown = 1; }
};

// Echoes one message back, then ends the listen once enough connections were served.
int echo_accept(int fd, int port, char *addr) {
  // The listener hands over the peer's port and address text along with the accepted descriptor.
  g_listen.peer_addr = addr;
  g_listen.peer_port = port;
  Buf m;
  // Up to 5 s for one message. A connection closed without data gives n < 0 and is not echoed.
  int n = trans_get(fd, m.b, sizeof m.b, 5000);
  // The received header is rewritten by trans_put for the same length.
  if (n >= 0) trans_put(fd, m.b, n);
  trans_close(fd);
  // Returning 1 ends trans_listen, which then returns -1.
  return ++g_listen.served >= g_listen.stop_after ? 1 : 0;
}

// The listen ended by accept_func's stop once `served` connections were served.
void expect_listen_ended(std::future<int> &listener, int served) {
  ASSERT_EQ(listener.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(listener.get(), -1);
  EXPECT_EQ(g_listen.served, served);
}

// Once the listener on `port` is up, its first connection has been served (and counted).
bool served_once(int port) {
  // Repeats raw connects until the listener takes one. That connection is closed without data,
  // served and counted as the first.
  return zvtest::wait_for([&] {
           int fd = raw_connect(port);
           if (fd < 0) return false;
           close(fd);
           return true;
         }) &&
         zvtest::wait_for([] { return g_listen.served == 1; });
}

TEST_F(TransportTest, ListenServesConnectionsOneAtATimeUntilAcceptFuncStops) {
  int port = free_port();
  g_listen.stop_after = 3;
  auto listener = std::async(std::launch::async, [&] {
    errno = 0;
    return trans_listen("127.0.0.1", port, kHeaderCfg, echo_accept);
  });
  for (int i = 0; i < 3; ++i) {
    // trans_connect retries while the listener is not yet up, so no separate wait is needed.
    int fd = trans_connect("127.0.0.1", port, kHeaderCfg);
    ASSERT_GE(fd, 0);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    // The client's own address, to check what the listener reported for its peer.
    getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len);
    Buf m;
    std::string data = "echo " + std::to_string(i);
    memcpy(m.b + 3, data.data(), data.size());
    ASSERT_EQ(trans_put(fd, m.b, static_cast<int>(data.size())), 0);
    Buf back;
    ASSERT_EQ(trans_get(fd, back.b, sizeof back.b, 5000), static_cast<int>(data.size()));
    EXPECT_EQ(back.str(3 + static_cast<int>(data.size())), msg(data));
    trans_close(fd);
    // Read after the echo came back, by which time echo_accept has stored the peer.
    EXPECT_EQ(g_listen.peer_addr, "127.0.0.1");
    EXPECT_EQ(g_listen.peer_port, ntohs(me.sin_port));
  }
  ASSERT_EQ(listener.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(listener.get(), -1);
  // After the third connection echo_accept returned 1. The listening socket is closed with the
  // listen, so the connect is refused.
  EXPECT_EQ(raw_connect(port), -1) << "the listening socket is closed";
}

TEST_F(TransportTest, ListenEndsOnShutdownFlag) {
  int port = free_port();
  // High enough that only the flag can end the listen.
  g_listen.stop_after = 1000;
  auto listener = std::async(std::launch::async, [&] {
    errno = 0;
    int r = trans_listen("", port, kHeaderCfg, echo_accept);
    return std::make_pair(r, errno);
  });
  ASSERT_TRUE(zvtest::wait_for([&] {
    int fd = raw_connect(port);
    if (fd < 0) return false;
    close(fd);
    return true;
  }));
  // The flag alone, with no signal, ends the listen with EINTR.
  zv_shutdown = 1;
  ASSERT_EQ(listener.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [r, err] = listener.get();
  EXPECT_EQ(r, -1);
  EXPECT_EQ(err, EINTR);
}

TEST_F(TransportTest, ListenRefusesADescriptorAboveTheTableAndServesTheNextClient) {
  rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // The fillers reach up to TRANS_MAX_FD, and a few more descriptors are needed past them.
  if (rl.rlim_max < 1200) GTEST_SKIP() << "descriptor limit too low to test";
  if (rl.rlim_cur < 1200) {
    rl.rlim_cur = 1200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  int port = free_port();
  g_listen.served = 0;
  g_listen.stop_after = 2;
  auto listener = std::async(std::launch::async, [&] {
    errno = 0;
    return trans_listen("127.0.0.1", port, kHeaderCfg, echo_accept);
  });
  // Declared after `listener`, so the flag is set before the future waits for the listen.
  StopListen stop;
  // The first connection that gets through is served (and counted) like any other.
  ASSERT_TRUE(served_once(port));

  // Every descriptor below the table's end taken, so the next accept gets one above it.
  std::vector<int> fillers;
  int base = open("/dev/null", O_RDONLY);
  ASSERT_GE(base, 0);
  fillers.push_back(base);
  // Fills every descriptor up to TRANS_MAX_FD - 1, so the client and the listener's accept get
  // numbers at or above the table's end. The size cap stops the loop if the numbers never reach
  // it.
  while (fillers.back() < TRANS_MAX_FD - 1 && fillers.size() < 2 * TRANS_MAX_FD) {
    int d = dup(base);
    ASSERT_GE(d, 0) << strerror(errno);
    fillers.push_back(d);
  }
  // Each refused connection is closed; the listener says so once until one is served.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    int high = raw_connect(port);
    // The client's own socket is above the table too, so the accepted one is also.
    ASSERT_GE(high, TRANS_MAX_FD);
    EXPECT_EQ(read_to_eof(high), "") << "the connection is closed";
    close(high);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // Counted by echo_accept, so a refused connection leaves it at 1.
  EXPECT_EQ(g_listen.served, 1) << "a refused connection never reaches accept_func";
  for (int d : fillers) close(d);
  auto count = [&](const std::string &what) {
    int n = 0;
    for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    return n;
  };
  // One ERROR line for each of the two refused connections.
  EXPECT_EQ(count("ERROR: Connection on socket descriptor "), 2) << err;
  // Only one of the two lines carries the "said once" ending.
  EXPECT_EQ(count(" on 127.0.0.1:" + std::to_string(port) +
                  " closed without being served: Too many open files (errno 24) - said once "
                  "until a connection is served\n"),
            1)
      << err;

  // With the fillers closed, the accept gets a low descriptor again.
  int good = raw_connect(port);
  ASSERT_GE(good, 0) << "the listener must still be there";
  ASSERT_TRUE(write_all(good, msg("still here")));
  // Echoed by echo_accept as the second served connection, which ends the listen.
  EXPECT_EQ(read_n(good, 13), msg("still here"));
  close(good);
  expect_listen_ended(listener, 2);
}

// An accept that finds no descriptor free pauses the listener, said once; the connection
// waits in the backlog and is served once a descriptor is free again. The shortage is
// made in this process, with its own limit lowered below the descriptors it holds.
TEST_F(TransportTest, ListenWaitsOutAShortageOfDescriptors) {
  int port = free_port();
  g_listen.served = 0;
  g_listen.stop_after = 2;
  // Declared first, so standard error is restored only after the listen thread is done.
  StderrToFile err(zvtest::scratch_dir("accept-shortage") + "/err");
  ASSERT_TRUE(err.ok());
  auto listener = std::async(std::launch::async, [&] {
    errno = 0;
    return trans_listen("127.0.0.1", port, kHeaderCfg, echo_accept);
  });
  StopListen stop;
  ASSERT_TRUE(served_once(port));

  // Made before the shortage, since the connect below needs no new descriptor in this process.
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  NoFreeDescriptor shortage;
  ASSERT_TRUE(shortage.active());
  // The kernel completes the connect into the backlog while the listener's accept fails with
  // EMFILE.
  ASSERT_TRUE(connect_loopback(client, port)) << strerror(errno);
  const std::string warning = "WARNING: cannot accept a connection on 127.0.0.1:" +
                              std::to_string(port) +
                              ": Too many open files (errno 24) - accepting again after a "
                              "pause; said once until a connection is accepted\n";
  // Polls the file while the listener runs. Captured stderr can only be read at its end.
  ASSERT_TRUE(zvtest::wait_for([&] { return err.count(warning) > 0; })) << err.text();
  // The waiting connection has not been served.
  EXPECT_EQ(g_listen.served, 1);
  // With the limit restored, the listener's next accept after its pause takes the waiting
  // connection.
  shortage.end();

  ASSERT_TRUE(write_all(client, msg("waited")));
  EXPECT_EQ(read_n(client, 9), msg("waited"));
  close(client);
  expect_listen_ended(listener, 2);
  // Still one warning after all the failed accepts during the shortage.
  EXPECT_EQ(err.count(warning), 1) << "said once:\n" << err.text();
}

// A connect to a local port with nothing listening can join the socket to itself (its
// address and port are its peer's); that is no peer: taken as refused and tried again,
// until a listener is there. The join is made certain by binding the first attempt's
// socket to the target port.
std::atomic<int> g_self_joins{0};
// The library calls this hook with each socket before connecting it. Only the first attempt is
// bound to the target's own address and port, and only a successful bind is counted.
void bind_to_target(int fd, const sockaddr_in &target) {
  if (g_self_joins > 0) return;
  int one = 1;
  // SO_REUSEADDR lets the bind take the port free_port just released.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&target), sizeof target) == 0) ++g_self_joins;
}

TEST_F(TransportTest, ASocketJoinedToItselfIsTakenAsRefused) {
  int port = free_port();
  g_self_joins = 0;
  // The hook stays set for the whole connect. The counter stops it from binding again.
  trans_before_connect = bind_to_target;
  struct Told {
    std::vector<int> codes;
    int port;
    std::unique_ptr<RawListener> listener;
  } told{{}, port, nullptr};
  // At the first refusal a listener comes up on the port.
  auto note = [](void *arg, int err) {
    Told *t = static_cast<Told *>(arg);
    t->codes.push_back(err);
    // RawListener with a port sets SO_REUSEADDR before its bind.
    if (err != 0 && !t->listener) t->listener = std::make_unique<RawListener>(t->port);
  };
  int fd = trans_connect_noting("127.0.0.1", port, kHeaderCfg, note, &told);
  trans_before_connect = nullptr;
  ASSERT_GE(fd, 0);
  EXPECT_EQ(g_self_joins, 1);
  // The self-joined connect is reported as a refusal, followed by the successful connect.
  EXPECT_EQ(told.codes, (std::vector<int>{ECONNREFUSED, 0}));
  ASSERT_TRUE(told.listener && told.listener->fd() >= 0);
  int peer = told.listener->accept_one();
  ASSERT_GE(peer, 0) << "connected to the listener, not to itself";
  sockaddr_in me{};
  socklen_t len = sizeof me;
  getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len);
  // The connection kept is not the self-joined socket, whose local port was the target's.
  EXPECT_NE(ntohs(me.sin_port), port);
  expect_carries_and_close(fd, peer, "hi");
}

TEST_F(TransportTest, ListenOnBusyPortFailsWithBindCode) {
  RawListener busy;
  errno = 0;
  // A bind failure ends the listen with the bind's error.
  EXPECT_EQ(trans_listen("127.0.0.1", busy.port(), kHeaderCfg, echo_accept), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  errno = 0;
  EXPECT_EQ(trans_listen("zv-no-such-host.invalid", 1, kHeaderCfg, echo_accept), -1);
  // Fails with TRANS_ERR_NO_HOST, as trans_connect does.
  EXPECT_EQ(errno, TRANS_ERR_NO_HOST);
}

// --- threads ----------------------------------------------------------------------------

TEST_F(TransportTest, ThreadsOnTheirOwnConnectionsDoNotInterfere) {
  constexpr int threads = 8, rounds = 200;
  std::vector<std::thread> pool;
  std::atomic<int> good{0};
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Each thread has its own listener, library connection and peer.
      Conn c(kHeaderCfg);
      if (c.lib < 0 || c.peer < 0) return;
      std::thread echo([&] {
        // A plain echo at the far end, byte for byte.
        char b[512];
        for (;;) {
          // Ends on EOF, which the trans_close below brings about.
          ssize_t r = read(c.peer, b, sizeof b);
          if (r <= 0 || !write_all(c.peer, b, static_cast<size_t>(r))) return;
        }
      });
      int ok = 0;
      for (int i = 0; i < rounds; ++i) {
        Buf m;
        // Data lengths spread over 0..kMax, different in each thread and round.
        int n = (i * 7 + t) % (kMax + 1);
        // Byte values depend on thread, round and position, so mixed-up data from another
        // connection is caught.
        for (int k = 0; k < n; ++k) m.b[3 + k] = static_cast<unsigned char>(t * 31 + i + k);
        if (trans_put(c.lib, m.b, n) != 0) break;
        Buf back;
        // The echo may come back in pieces. The 5 s timeout lets the get wait until the whole
        // message is there.
        if (trans_get(c.lib, back.b, sizeof back.b, 5000) != n) break;
        if (memcmp(back.b + 3, m.b + 3, static_cast<size_t>(n)) != 0) break;
        ++ok;
      }
      trans_close(c.lib);
      // Set to -1 so Conn's destructor does not close the descriptor again. trans_close shows -1
      // as not open and returns 0.
      c.lib = -1;
      // Joined before Conn closes `peer`, while the echo thread may still read from it.
      echo.join();
      // Counts only threads whose 200 rounds all came back intact.
      if (ok == rounds) ++good;
    });
  }
  for (auto &th : pool) th.join();
  EXPECT_EQ(good, threads);
}

}  // namespace
