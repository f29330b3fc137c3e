// Opening a library connection to a listening peer.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/zv_globals.h"
#include "runtime/zv_process.h"
#include "transport/trans_priv.h"

namespace {

// The codes after which the peer may still come up: the connect is tried again.
bool retryable(int err) {
  return err == ECONNREFUSED || err == ETIMEDOUT || err == EINTR || err == EAGAIN ||
         err == ENOENT;
}


// A connected socket whose own address and port are its peer's: a connect to a local
// port with nothing listening that the system gave the socket itself (simultaneous open).
bool joined_itself(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t self_len = sizeof self, peer_len = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&self), &self_len) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0)
    return false;
  return self.sin_family == AF_INET && peer.sin_family == AF_INET &&
         self.sin_port == peer.sin_port && self.sin_addr.s_addr == peer.sin_addr.s_addr;
}

// One connect attempt on a non-blocking socket: 0, or the code it failed with. A connect
// still in progress (a peer whose backlog is full) ends on zv_shutdown; the attempt
// itself keeps the system's own limit. A socket joined to itself has no peer: refused.
int connect_once(int fd, const sockaddr_in &addr) {
  if (trans_before_connect != nullptr) trans_before_connect(fd, addr);
  int err = 0;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return errno;
    if (trans_wait(fd, POLLOUT, -1) < 0) return errno;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
  }
  if (err == 0 && joined_itself(fd)) {
    trans_trace(1, "connect to port %d: the socket joined itself, taken as refused",
                ntohs(addr.sin_port));
    // Closed with a reset: an orderly close would leave the peer's own address in
    // TIME_WAIT, and the peer could not take its port when it comes up.
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return ECONNREFUSED;
  }
  return err;
}

}  // namespace

void (*trans_before_connect)(int fd, const sockaddr_in &target) = nullptr;

int trans_connect(const char *name_addr_str, int port, trans_config_t config) {
  return trans_connect_noting(name_addr_str, port, config, nullptr, nullptr);
}

int trans_connect_noting(const char *name_addr_str, int port, trans_config_t config,
                         trans_connect_note_t note, void *arg) {
  bool noted = false;
  sockaddr_in addr;
  if (trans_resolve(name_addr_str, port, false, &addr) < 0) return -1;
  int fd;
  for (;;) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int err = fd < 0 ? errno : connect_once(fd, addr);
    if (err == 0) break;
    if (fd >= 0) {
      close(fd);
    } else {
      trans_trace(1, "socket: %s", strerror(err));
      if (!zv_resource_shortage(err)) {
        errno = err;
        return -1;
      }
    }
    if (!retryable(err) && !zv_resource_shortage(err)) {
      trans_trace(1, "connect to port %d: %s", port, strerror(err));
      errno = err;
      return -1;
    }
    trans_trace(2, "connect to port %d: %s, retrying", port, strerror(err));
    if (note != nullptr && !noted) {
      noted = true;
      note(arg, err);
    }
    // A whole second between attempts whatever signals arrive, cut short only by a stop:
    // without that a process whose peer never comes up could not be stopped.
    millisleep(1000);
    if (zv_shutdown) {
      trans_trace(1, "connect to port %d given up: stop requested", port);
      errno = err;
      return -1;
    }
  }
  int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
    trans_trace(1, "TCP_NODELAY: %s", strerror(errno));
    trans_drop_socket(fd);
    return -1;
  }
  if (trans_complete_open(fd, &config) < 0) return -1;
  if (noted) note(arg, 0);
  return fd;
}
