// Linux (POSIX) side of the MAC-Telnet client's networking.
#ifndef _WIN32

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/if_packet.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

#include "mactelnet/netio.h"

namespace ombrix::mtnet {

namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::system_category(), what);
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

struct IfAddrs {
  ifaddrs* list = nullptr;
  IfAddrs() {
    if (getifaddrs(&list) != 0) list = nullptr;
  }
  ~IfAddrs() {
    if (list) freeifaddrs(list);
  }
  IfAddrs(const IfAddrs&) = delete;
  IfAddrs& operator=(const IfAddrs&) = delete;
};

std::string ip_text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

struct BroadcastPath {
  unsigned ifindex;
  in_addr source;
};

// One path per interface that is up, can broadcast and holds an IPv4 address.
// Loopback is left out: a unit is never behind it.
std::vector<BroadcastPath> broadcast_paths() {
  std::vector<BroadcastPath> out;
  IfAddrs ifs;
  for (ifaddrs* i = ifs.list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_BROADCAST))
      continue;
    const unsigned idx = if_nametoindex(i->ifa_name);
    if (idx == 0) continue;
    if (std::any_of(out.begin(), out.end(), [&](const BroadcastPath& p) { return p.ifindex == idx; }))
      continue;
    out.push_back({idx, reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr});
  }
  return out;
}

sockaddr_in make_addr(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1)
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "not an IPv4 address: " + ip);
  return a;
}

}  // namespace

struct UdpLink::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

UdpLink::UdpLink() : impl_(std::make_unique<Impl>()) {}
UdpLink::~UdpLink() = default;

std::unique_ptr<UdpLink> UdpLink::open(std::uint16_t port) {
  std::unique_ptr<UdpLink> link(new UdpLink());
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(errno, "socket");
  link->impl_->fd = fd;
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) fail(errno, "SO_BROADCAST");
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail(errno, "SO_REUSEADDR");
#ifdef SO_REUSEPORT
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);  // a bonus where offered
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    if (err == EADDRINUSE) throw PortInUse(err, std::system_category(), "bind");
    fail(err, "bind");
  }
  return link;
}

void UdpLink::send(const Bytes& datagram, const std::optional<std::string>& peer,
                   std::uint16_t port) {
  const int fd = impl_->fd;
  if (peer) {
    const sockaddr_in to = make_addr(*peer, port);
    if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) < 0)
      fail(errno, "sendto");
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  const auto paths = broadcast_paths();
  if (paths.empty()) {
    if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) < 0)
      fail(errno, "sendto");
    return;
  }
  int last_err = 0;
  bool sent = false;
  for (const auto& path : paths) {
    iovec iov{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(path.ifindex);
    info.ipi_spec_dst = path.source;
    std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    if (::sendmsg(fd, &msg, 0) < 0) {
      last_err = errno;  // an interface without carrier must not stop the others
    } else {
      sent = true;
    }
  }
  if (!sent) fail(last_err, "sendmsg");
}

bool UdpLink::wait_readable(double seconds) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + std::chrono::duration<double>(std::max(0.0, seconds));
  for (;;) {
    const double left = std::chrono::duration<double>(until - clock::now()).count();
    pollfd p{impl_->fd, POLLIN, 0};
    const int ms = left <= 0 ? 0 : static_cast<int>(std::ceil(left * 1000.0));
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) fail(errno, "poll");
  }
}

UdpLink::Datagram UdpLink::receive(std::size_t max_len) {
  Datagram d;
  d.data.resize(max_len);
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  ssize_t n;
  do {
    n = ::recvfrom(impl_->fd, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   &flen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) fail(errno, "recvfrom");
  d.data.resize(static_cast<std::size_t>(n));
  d.from_ip = ip_text(from.sin_addr);
  return d;
}

std::string local_ip_towards(const std::string& dest_ip, std::uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, dest_ip.c_str(), &to.sin_addr) != 1) return "";
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return "";
  sockaddr_in me{};
  socklen_t len = sizeof me;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&me), &len) != 0) return "";
  return ip_text(me.sin_addr);
}

Bytes host_hardware_address(const std::string& local_ip) {
#ifdef __linux__
  IfAddrs ifs;
  std::map<std::string, Bytes> macs;  // by interface name, in name order
  std::map<std::string, unsigned> flags;
  std::string owner;
  for (ifaddrs* i = ifs.list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    flags[i->ifa_name] = i->ifa_flags;
    if (i->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      if (ll->sll_halen != 6) continue;
      Bytes mac(ll->sll_addr, ll->sll_addr + 6);
      if (std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; })) continue;
      macs[i->ifa_name] = mac;
    } else if (i->ifa_addr->sa_family == AF_INET && owner.empty() && !local_ip.empty()) {
      if (ip_text(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr) == local_ip)
        owner = i->ifa_name;
    }
  }
  if (auto it = macs.find(owner); it != macs.end()) return it->second;
  for (const auto& [name, mac] : macs) {
    const unsigned f = flags[name];
    if ((f & IFF_UP) && !(f & IFF_LOOPBACK)) return mac;
  }
#else
  (void)local_ip;
#endif
  return {};
}

std::pair<int, int> console_size() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
    return {ws.ws_col, ws.ws_row};
  return {80, 24};
}

}  // namespace ombrix::mtnet

#endif  // !_WIN32
