// The socket layer on Windows (Winsock).
#ifdef _WIN32

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <mswsock.h>
// clang-format on
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

#include <string>

#include "core/address.h"
#include "core/socket.h"

#ifdef _MSC_VER
#pragma comment(lib, "ws2_32.lib")
#endif

namespace ombrix::net {

namespace {

SOCKET sock_of(Socket s) { return static_cast<SOCKET>(s); }
Socket handle_of(SOCKET s) { return s == INVALID_SOCKET ? NO_SOCKET : static_cast<Socket>(s); }

sockaddr_in ipv4_address(std::uint32_t ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip);
  return a;
}

bool set_nonblocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

}  // namespace

bool startup() {
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

int last_error() { return WSAGetLastError(); }
void close(Socket s) { closesocket(sock_of(s)); }
void shutdown_send(Socket s) { ::shutdown(sock_of(s), SD_SEND); }
std::string error_text(int err) { return "socket error " + std::to_string(err); }

Failure classify(int err) {
  switch (err) {
    case WSAECONNREFUSED: return Failure::refused;
    case WSAETIMEDOUT: return Failure::timed_out;
    case WSAEHOSTUNREACH: return Failure::host_unreachable;
    case WSAENETUNREACH: return Failure::net_unreachable;
    case WSAECONNRESET: return Failure::reset;
    case WSAECONNABORTED: return Failure::aborted;
    default: return Failure::other;
  }
}

bool would_block(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }
bool interrupted(int err) { return err == WSAEINTR; }

Connected tcp_connect(std::uint32_t ip, std::uint16_t port, int timeout_ms) {
  Connected c;
  startup();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    c.error = WSAGetLastError();
    c.no_socket = true;
    return c;
  }
  auto failed = [&](int err) {
    closesocket(s);
    c.error = err;
    return c;
  };
  if (!set_nonblocking(s)) return failed(WSAGetLastError());
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  const sockaddr_in sa = ipv4_address(ip, port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int e = WSAGetLastError();
    if (!would_block(e)) return failed(e);
    const int n = wait_ready(handle_of(s), true, timeout_ms);
    if (n == 0) {
      c.timed_out = true;
      return failed(0);
    }
    if (n < 0) return failed(WSAGetLastError());
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
      err = WSAGetLastError();
    if (err != 0) return failed(err);
  }
  c.socket = handle_of(s);
  return c;
}

// select() rather than WSAPoll: older WSAPoll misses a refused connect.
int wait_ready(Socket s, bool for_write, int timeout_ms) {
  fd_set rd, wr, ex;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  FD_SET(sock_of(s), for_write ? &wr : &rd);
  FD_SET(sock_of(s), &ex);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int n = select(0, &rd, &wr, &ex, &tv);
  return n < 0 ? -1 : n;
}

long send_some(Socket s, const char* data, std::size_t n) {
  return ::send(sock_of(s), data, static_cast<int>(n), 0);
}

long receive_some(Socket s, char* buf, std::size_t n) {
  return ::recv(sock_of(s), buf, static_cast<int>(n), 0);
}

void hold_listen_port(Socket s) {
  const BOOL yes = TRUE;
  ::setsockopt(sock_of(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void listen_backlog(Socket s, int backlog) { ::listen(sock_of(s), backlog); }

namespace {

// The error of an exclusive bind of 127.0.0.1:port tried now (0: it worked).
int exclusive_bind_error(std::uint16_t port) {
  if (!startup()) return WSANOTINITIALISED;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  const BOOL yes = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int err = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ? WSAGetLastError() : 0;
  closesocket(s);
  return err;
}

}  // namespace

bool rebind_may_succeed(std::uint16_t port) {
  if (port == 0) return false;
  const int err = exclusive_bind_error(port);
  if (err == 0) return true;  // released meanwhile
  if (err != WSAEADDRINUSE) return false;
  // In use: by a listener (then for good), or only by closing connections.
  const Connected c = tcp_connect(INADDR_LOOPBACK, port, 500);
  if (c.socket != NO_SOCKET) {
    close(c.socket);
    return false;
  }
  return classify(c.error) == Failure::refused;
}

std::string loopback_bind_error(std::uint16_t port) {
  // Windows answers WSAEACCES both for a port another program holds with
  // exclusive use and for ports it keeps to itself (excluded ranges, policy),
  // so that one is not called "in use".
  if (!startup()) return "";
  const int err = exclusive_bind_error(port);
  if (err == WSAEADDRINUSE) return "the port is in use by another program";
  if (err == WSAEACCES)
    return "Windows refused the port (held exclusively by another program, or in a reserved or blocked "
           "range): " +
           error_text(err);
  return err != 0 ? error_text(err) : "";
}

UdpOpened udp_open(std::uint32_t ip, std::uint16_t port, const UdpSetup& setup) {
  UdpOpened u;
  if (!startup()) {
    u.error = WSAGetLastError();
    return u;
  }
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    u.error = WSAGetLastError();
    return u;
  }
  const BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
  if (setup.port_use == PortUse::exclusive_on_windows)
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  else
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  if (setup.receive_wait_ms > 0) {
    DWORD wait = static_cast<DWORD>(setup.receive_wait_ms);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
  }
  if (setup.ignore_port_unreachable) {
    BOOL report_reset = FALSE;
    DWORD ignored = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report_reset, sizeof report_reset, nullptr, 0, &ignored, nullptr,
             nullptr);
  }
  if (setup.receive_buffer > 0)
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&setup.receive_buffer),
               sizeof setup.receive_buffer);
  if (setup.record_arrival) {
    const DWORD yes = 1;
    setsockopt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&yes), sizeof yes);
  }
  const sockaddr_in local = ipv4_address(ip, port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    u.error = WSAGetLastError();
    u.bind_failed = true;
    closesocket(s);
    return u;
  }
  u.socket = handle_of(s);
  return u;
}

// A port held with exclusive address use is refused as access denied.
bool port_taken(int bind_error) { return bind_error == WSAEADDRINUSE || bind_error == WSAEACCES; }

long send_to(Socket s, const void* data, std::size_t n, std::uint32_t ip, std::uint16_t port) {
  const sockaddr_in to = ipv4_address(ip, port);
  const int sent = ::sendto(sock_of(s), static_cast<const char*>(data), static_cast<int>(n), 0,
                            reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return sent == SOCKET_ERROR ? -1 : sent;
}

long receive_from(Socket s, void* buf, std::size_t n, std::uint32_t& from) {
  sockaddr_in sender{};
  int len = sizeof sender;
  int got = ::recvfrom(sock_of(s), static_cast<char*>(buf), static_cast<int>(n), 0,
                       reinterpret_cast<sockaddr*>(&sender), &len);
  // Windows reports an oversized datagram as an error after filling the
  // buffer; the part read is what a shorter buffer is for, as elsewhere.
  if (got == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) got = static_cast<int>(n);
  if (got == SOCKET_ERROR) return -1;
  from = ntohl(sender.sin_addr.s_addr);
  return got;
}

long receive_from(Socket s, void* buf, std::size_t n, std::uint32_t& from, unsigned& arrived_on) {
  // WSARecvMsg is an extension of the provider, looked up per socket.
  LPFN_WSARECVMSG recv_msg = nullptr;
  GUID id = WSAID_WSARECVMSG;
  DWORD bytes = 0;
  if (WSAIoctl(sock_of(s), SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &recv_msg, sizeof recv_msg,
               &bytes, nullptr, nullptr) != 0 ||
      !recv_msg) {
    arrived_on = 0;
    return receive_from(s, buf, n, from);
  }
  sockaddr_in sender{};
  WSABUF data{static_cast<ULONG>(n), static_cast<char*>(buf)};
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(&sender);
  msg.namelen = sizeof sender;
  msg.lpBuffers = &data;
  msg.dwBufferCount = 1;
  msg.Control.buf = control;
  msg.Control.len = sizeof control;
  DWORD got = 0;
  if (recv_msg(sock_of(s), &msg, &got, nullptr, nullptr) == SOCKET_ERROR) {
    if (WSAGetLastError() != WSAEMSGSIZE) return -1;
    got = static_cast<DWORD>(n);
  }
  from = ntohl(sender.sin_addr.s_addr);
  arrived_on = 0;
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c; c = WSA_CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
      arrived_on = static_cast<unsigned>(reinterpret_cast<IN_PKTINFO*>(WSA_CMSG_DATA(c))->ipi_ifindex);
  }
  return static_cast<long>(got);
}

// WSAECONNRESET reports an ICMP "port unreachable" for an earlier send: it
// says nothing about this socket.
bool receive_may_go_on(int err) {
  return err == WSAETIMEDOUT || err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAECONNRESET;
}

int wait_readable(const std::vector<Socket>& sockets, int timeout_ms) {
  fd_set set;
  FD_ZERO(&set);
  for (Socket s : sockets) FD_SET(sock_of(s), &set);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int n = ::select(0, &set, nullptr, nullptr, &tv);
  if (n == SOCKET_ERROR) return -2;
  if (n == 0) return -1;
  for (std::size_t i = 0; i < sockets.size(); ++i)
    if (FD_ISSET(sock_of(sockets[i]), &set)) return static_cast<int>(i);
  return -1;
}

std::string local_ip_towards(const std::string& dest_ip, std::uint16_t port) {
  unsigned dest = 0;
  if (!parse_plain_ipv4(dest_ip, dest)) return "";
  startup();
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return "";
  std::string out;
  const sockaddr_in to = ipv4_address(dest, port);
  sockaddr_in me{};
  int len = sizeof me;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&me), &len) == 0)
    out = format_ipv4(ntohl(me.sin_addr.s_addr));
  closesocket(s);
  return out;
}

}  // namespace ombrix::net

#endif  // _WIN32
