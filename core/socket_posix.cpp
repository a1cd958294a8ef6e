// The socket layer on Linux and other POSIX systems.
#ifndef _WIN32

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/address.h"
#include "core/socket.h"

namespace ombrix::net {

namespace {

int fd_of(Socket s) { return static_cast<int>(s); }

sockaddr_in ipv4_address(std::uint32_t ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip);
  return a;
}

// Sockets are closed on exec, so the system tools the agent runs never hold one.
int new_socket(int type, int protocol) { return ::socket(AF_INET, type | SOCK_CLOEXEC, protocol); }

bool set_nonblocking(int fd) {
  const int fl = fcntl(fd, F_GETFL, 0);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

}  // namespace

bool startup() { return true; }
int last_error() { return errno; }
void close(Socket s) { ::close(fd_of(s)); }
void shutdown_send(Socket s) { ::shutdown(fd_of(s), SHUT_WR); }
std::string error_text(int err) { return std::strerror(err); }

Failure classify(int err) {
  switch (err) {
    case ECONNREFUSED: return Failure::refused;
    case ETIMEDOUT: return Failure::timed_out;
    case EHOSTUNREACH: return Failure::host_unreachable;
    case ENETUNREACH: return Failure::net_unreachable;
    case ECONNRESET: return Failure::reset;
    case EPIPE: return Failure::closed;
    default: return Failure::other;
  }
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS; }
bool interrupted(int err) { return err == EINTR; }

Connected tcp_connect(std::uint32_t ip, std::uint16_t port, int timeout_ms) {
  Connected c;
  const int fd = new_socket(SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    c.error = errno;
    c.no_socket = true;
    return c;
  }
  auto failed = [&](int err) {
    ::close(fd);
    c.error = err;
    return c;
  };
  if (!set_nonblocking(fd)) return failed(errno);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in sa = ipv4_address(ip, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (!would_block(errno)) return failed(errno);
    const int n = wait_ready(fd, true, timeout_ms);
    if (n == 0) {
      c.timed_out = true;
      return failed(0);
    }
    if (n < 0) return failed(errno);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return failed(err);
  }
  c.socket = fd;
  return c;
}

int wait_ready(Socket s, bool for_write, int timeout_ms) {
  pollfd p{fd_of(s), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

long send_some(Socket s, const char* data, std::size_t n) {
  return static_cast<long>(::send(fd_of(s), data, n, MSG_NOSIGNAL));
}

long receive_some(Socket s, char* buf, std::size_t n) {
  return static_cast<long>(::recv(fd_of(s), buf, n, 0));
}

void hold_listen_port(Socket s) {
  int yes = 1;
  ::setsockopt(fd_of(s), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void listen_backlog(Socket s, int backlog) { ::listen(fd_of(s), backlog); }

bool rebind_may_succeed(std::uint16_t) { return false; }

std::string loopback_bind_error(std::uint16_t port) {
  const int fd = new_socket(SOCK_STREAM, 0);
  if (fd < 0) return "";
  hold_listen_port(fd);
  const sockaddr_in a = ipv4_address(INADDR_LOOPBACK, port);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  const int err = errno;
  ::close(fd);
  return rc != 0 ? std::strerror(err) : "";
}

UdpOpened udp_open(std::uint32_t ip, std::uint16_t port, const UdpSetup& setup) {
  UdpOpened u;
  const int fd = new_socket(SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) {
    u.error = errno;
    return u;
  }
  // Both port uses share here: only Windows has an exclusive kind.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#ifdef SO_REUSEPORT
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);  // a refusal does not matter
#endif
  if (setup.receive_wait_ms > 0) {
    timeval tv{};
    tv.tv_sec = setup.receive_wait_ms / 1000;
    tv.tv_usec = (setup.receive_wait_ms % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  if (setup.receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &setup.receive_buffer, sizeof setup.receive_buffer);
  if (setup.record_arrival) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  }
  const sockaddr_in local = ipv4_address(ip, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    u.error = errno;
    u.bind_failed = true;
    ::close(fd);
    return u;
  }
  u.socket = fd;
  return u;
}

bool port_taken(int bind_error) { return bind_error == EADDRINUSE; }

long send_to(Socket s, const void* data, std::size_t n, std::uint32_t ip, std::uint16_t port) {
  const sockaddr_in to = ipv4_address(ip, port);
  return static_cast<long>(::sendto(fd_of(s), data, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to));
}

long receive_from(Socket s, void* buf, std::size_t n, std::uint32_t& from) {
  sockaddr_in sender{};
  ssize_t got;
  do {
    socklen_t len = sizeof sender;
    got = ::recvfrom(fd_of(s), buf, n, 0, reinterpret_cast<sockaddr*>(&sender), &len);
  } while (got < 0 && errno == EINTR);
  if (got >= 0) from = ntohl(sender.sin_addr.s_addr);
  return static_cast<long>(got);
}

long receive_from(Socket s, void* buf, std::size_t n, std::uint32_t& from, unsigned& arrived_on) {
  sockaddr_in sender{};
  iovec iov{buf, n};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  ssize_t got;
  do {
    msg = msghdr{};
    msg.msg_name = &sender;
    msg.msg_namelen = sizeof sender;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    got = ::recvmsg(fd_of(s), &msg, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  from = ntohl(sender.sin_addr.s_addr);
  arrived_on = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      arrived_on = static_cast<unsigned>(info.ipi_ifindex);
    }
  }
  return static_cast<long>(got);
}

bool receive_may_go_on(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int wait_readable(const std::vector<Socket>& sockets, int timeout_ms) {
  std::vector<pollfd> fds;
  for (Socket s : sockets) fds.push_back(pollfd{fd_of(s), POLLIN, 0});
  for (;;) {
    const int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -2;
    if (n == 0) return -1;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents != 0) return static_cast<int>(i);
    return -1;
  }
}

std::string local_ip_towards(const std::string& dest_ip, std::uint16_t port) {
  unsigned dest = 0;
  if (!parse_plain_ipv4(dest_ip, dest)) return "";
  const int fd = new_socket(SOCK_DGRAM, 0);
  if (fd < 0) return "";
  std::string out;
  const sockaddr_in to = ipv4_address(dest, port);
  sockaddr_in me{};
  socklen_t len = sizeof me;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0)
    out = format_ipv4(ntohl(me.sin_addr.s_addr));
  ::close(fd);
  return out;
}

}  // namespace ombrix::net

#endif  // !_WIN32
