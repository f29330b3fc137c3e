// Serving a listening address, one accepted connection at a time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/zv_globals.h"
#include "runtime/zv_log.h"
#include "runtime/zv_process.h"
#include "transport/trans_priv.h"

trans_accept_fault trans_accept_failure(int err) {
  switch (err) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EFAULT:
      return trans_accept_fault::listener;
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
      return trans_accept_fault::connection;
    default:
      // EMFILE, ENFILE, ENOBUFS, ENOMEM and whatever else passes: a long-lived listener
      // waits it out rather than end a service for a moment's shortage.
      return trans_accept_fault::pause;
  }
}

bool trans_accept_again(int err, bool *short_of, void (*say)(int err, void *arg), void *arg) {
  switch (trans_accept_failure(err)) {
    case trans_accept_fault::listener:
      return false;
    case trans_accept_fault::connection:
      return true;
    case trans_accept_fault::pause:
      if (!*short_of) say(err, arg);
      *short_of = true;
      // A connection waiting stays in the backlog for the next try.
      millisleep(TRANS_ACCEPT_PAUSE_MS);
      return true;
  }
  return true;
}

namespace {

// The address a listener serves, for its lines.
struct listen_where {
  char text[64];
  listen_where(const char *name, int port) {
    snprintf(text, sizeof text, "%.40s:%d", name != nullptr && *name ? name : "0.0.0.0", port);
  }
};

int fail_listen(int lfd, const char *what) {
  int saved = errno;
  trans_trace(1, "listen: %s: %s", what, strerror(saved));
  close(lfd);
  errno = saved;
  return -1;
}

}  // namespace

int trans_listen(const char *name_addr_str, int port, trans_config_t config,
                 trans_accept_func_t accept_func) {
  return trans_listen_noting(name_addr_str, port, config, accept_func, nullptr, nullptr);
}

int trans_listen_noting(const char *name_addr_str, int port, trans_config_t config,
                        trans_accept_func_t accept_func, void (*listening)(void *), void *arg) {
  if (accept_func == nullptr) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_in addr;
  if (trans_resolve(name_addr_str, port, true, &addr) < 0) return -1;
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  if (lfd < 0) {
    trans_trace(1, "listen: socket: %s", strerror(errno));
    return -1;
  }
  int one = 1;
  if (setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
    return fail_listen(lfd, "SO_REUSEADDR");
  if (bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
    return fail_listen(lfd, "bind");
  if (listen(lfd, 10) < 0) return fail_listen(lfd, "listen");
  // A connection its peer resets between the poll and the accept must not block the
  // accept, and with it the stop.
  int flags = fcntl(lfd, F_GETFL);
  if (flags < 0 || fcntl(lfd, F_SETFL, flags | O_NONBLOCK) < 0) return fail_listen(lfd, "fcntl");
  if (listening != nullptr) listening(arg);
  listen_where where(name_addr_str, port);
  // A shortage that keeps connections from being accepted, or from being set up once
  // accepted, is said when it begins and not again until a connection gets through.
  bool accept_short = false;
  bool setup_short = false;

  for (;;) {
    if (zv_shutdown) {
      errno = EINTR;
      return fail_listen(lfd, "stop requested");
    }
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    // Accepted non-blocking, as the library's connections are; the poll only when no
    // connection is waiting.
    int fd = accept4(lfd, reinterpret_cast<sockaddr *>(&peer), &peer_len, SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        pollfd p{};
        p.fd = lfd;
        p.events = POLLIN;
        if (poll(&p, 1, TRANS_STOP_SLICE_MS) < 0 && errno != EINTR) return fail_listen(lfd, "poll");
        continue;
      }
      // A connection that its peer aborted before the accept is that peer's loss only.
      auto say = [](int e, void *at) {
        zv_log(-1, "WARNING: cannot accept a connection on %s: %s (errno %d) - accepting "
                   "again after a pause; said once until a connection is accepted\n",
               static_cast<const listen_where *>(at)->text, strerror(e), e);
      };
      if (!trans_accept_again(err, &accept_short, say, &where))
        return fail_listen(lfd, "accept");
      continue;
    }
    accept_short = false;
    const unsigned char *a = reinterpret_cast<const unsigned char *>(&peer.sin_addr.s_addr);
    char peer_addr[16];
    snprintf(peer_addr, sizeof peer_addr, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    // What fails here concerns this connection only (a descriptor beyond the table, no
    // memory for its state, a peer already gone): it is refused and the next one served.
    int refused = 0;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
      refused = errno;
      trans_trace(1, "listen: fd %d refused: TCP_NODELAY: %s", fd, strerror(refused));
      trans_drop_socket(fd);
    } else if (trans_complete_open(fd, &config) < 0) {
      refused = errno;
      trans_trace(1, "listen: fd %d refused: %s", fd, strerror(refused));
    }
    if (refused != 0) {
      if (!setup_short)
        zv_log(-1, "ERROR: connection from %s:%d on %s closed without being served: %s (errno "
                   "%d) - said once until a connection is served\n",
               peer_addr, ntohs(peer.sin_port), where.text, strerror(refused), refused);
      setup_short = true;
      continue;
    }
    setup_short = false;
    trans_trace(2, "accepted fd %d from %s:%d", fd, peer_addr, ntohs(peer.sin_port));
    if (accept_func(fd, ntohs(peer.sin_port), peer_addr) != 0) {
      trans_close(fd);
      close(lfd);
      return -1;
    }
  }
}
