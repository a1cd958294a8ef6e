#pragma once
// The agent's one socket layer. Every TCP and UDP socket of the agent (the
// RouterOS API client, MNDP discovery, MAC-Telnet and the local service) goes
// through these calls, which have one implementation per system
// (socket_posix.cpp, socket_win.cpp), so callers carry no #ifdef socket code.
// IPv4 addresses are 32-bit numbers in host order, first octet most
// significant (core/address.h reads and writes them as text).
//
// Calls that fail return NO_SOCKET or -1 and leave the reason in
// last_error(), as the system calls under them do.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ombrix::net {

// A file descriptor, or a Winsock SOCKET (whose INVALID_SOCKET is -1 here).
using Socket = std::intptr_t;
inline constexpr Socket NO_SOCKET = -1;

// Starts the system's socket library once per process (Winsock); false when
// it cannot. Every call below that opens a socket does this itself.
bool startup();
// The calling thread's latest socket error code.
int last_error();
void close(Socket s);
// Says the end of what this side sends (a TCP FIN); receiving goes on.
void shutdown_send(Socket s);

// The system's text for a socket error ("socket error N" on Windows, whose
// Winsock codes have no text of their own there).
std::string error_text(int err);

// What a failed call's code means, for callers that word their own texts.
// Codes a system does not report for a case are `other` there.
enum class Failure {
  other,
  refused,
  timed_out,
  host_unreachable,
  net_unreachable,
  reset,
  aborted,  // Windows only
  closed,   // the peer is gone (a write after its close)
};
Failure classify(int err);
// The call would have had to wait (non-blocking socket), or is under way.
bool would_block(int err);
// A signal cut the call short; trying again is right.
bool interrupted(int err);

// ---- TCP ----

struct Connected {
  Socket socket = NO_SOCKET;
  int error = 0;           // why it failed
  bool no_socket = false;  // the system gave no socket at all
  bool timed_out = false;  // no answer within the time
};
// Connects to ip:port, waiting at most `timeout_ms`. The socket stays
// non-blocking and sends at once (no Nagle delay).
Connected tcp_connect(std::uint32_t ip, std::uint16_t port, int timeout_ms);
// Waits until `s` can be written (for_write) or read: 1 ready, 0 when the
// time ran out, -1 on failure.
int wait_ready(Socket s, bool for_write, int timeout_ms);
// At most `n` bytes; a peer that has gone never raises SIGPIPE. The count,
// 0 (receive: the peer closed), or -1.
long send_some(Socket s, const char* data, std::size_t n);
long receive_some(Socket s, char* buf, std::size_t n);

// A listening socket's options: a second agent must fail to bind the port
// rather than share it and take part of the requests. On Linux plain address
// reuse does that (port sharing would not); on Windows SO_REUSEADDR lets any
// later socket bind the same port, so the port is taken for exclusive use.
void hold_listen_port(Socket s);
// Whether a refused bind of 127.0.0.1:port may succeed when tried again
// shortly: on Windows an exclusive bind is refused while connections that an
// agent which has just ended accepted on the port are still closing, though
// nothing listens there any more (a connection attempt is refused). Elsewhere
// address reuse already covers them: false.
bool rebind_may_succeed(std::uint16_t port);
// Listens again with a longer backlog (Linux raises it; elsewhere harmless).
void listen_backlog(Socket s, int backlog);
// Why 127.0.0.1:port cannot be bound, found by trying it; "" when the system
// cannot tell (Windows) or the port is free again.
std::string loopback_bind_error(std::uint16_t port);

// ---- UDP ----

enum class PortUse {
  // Address reuse, and port reuse where the system has it.
  shared,
  // On Windows the port is this socket's alone (exclusive address use), as
  // for MNDP, which WinBox cannot share either; elsewhere `shared`.
  exclusive_on_windows,
};

struct UdpSetup {
  PortUse port_use = PortUse::shared;
  int receive_wait_ms = 0;  // bound on each receive; 0: receives block
  int receive_buffer = 0;   // receive queue in bytes; 0: the system's size
  // Windows reports an ICMP "port unreachable" for an earlier send as an
  // error of the next receive; this turns that off (nothing elsewhere).
  bool ignore_port_unreachable = false;
  // Each datagram's arrival interface is asked for (receive_from's
  // `arrived_on`): discovery tells by it which adapter faces a unit.
  bool record_arrival = false;
};

struct UdpOpened {
  Socket socket = NO_SOCKET;
  int error = 0;
  bool bind_failed = false;  // a socket was had, but the port was refused
};
// A UDP socket that may broadcast, bound to ip:port (ip 0: every address).
UdpOpened udp_open(std::uint32_t ip, std::uint16_t port, const UdpSetup& setup = {});
// Whether a refused bind means another socket holds the port.
bool port_taken(int bind_error);

long send_to(Socket s, const void* data, std::size_t n, std::uint32_t ip, std::uint16_t port);
// One datagram of at most `n` bytes: a longer one arrives cut, on every
// system. The sender's address goes to `from`.
long receive_from(Socket s, void* buf, std::size_t n, std::uint32_t& from);
// The same, with the index of the interface the datagram arrived on in
// `arrived_on` (0 when the system did not say; the socket was opened with
// `record_arrival`).
long receive_from(Socket s, void* buf, std::size_t n, std::uint32_t& from, unsigned& arrived_on);
// A failed receive that only means nothing came within the wait, or was cut
// short harmlessly, as opposed to a socket that no longer works.
bool receive_may_go_on(int err);
// Waits until one of `sockets` has a datagram: its index, -1 when the time
// ran out, -2 on failure.
int wait_readable(const std::vector<Socket>& sockets, int timeout_ms);

// The local address the system would send from towards dest_ip (nothing is
// sent); "" when it cannot tell.
std::string local_ip_towards(const std::string& dest_ip, std::uint16_t port);

}  // namespace ombrix::net
