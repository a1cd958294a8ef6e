// Linux (POSIX) side of the MAC-Telnet client's networking: the interfaces to
// broadcast through and the host's hardware address. The sockets themselves
// are the base's (core/socket.h); only the choice of the outgoing interface
// for a broadcast (IP_PKTINFO), which Linux alone offers, is made here.
#ifndef _WIN32

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/if_packet.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

#include "core/address.h"
#include "core/socket.h"
#include "mactelnet/netio.h"

namespace ombrix::mtnet {

namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::system_category(), what);
}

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

std::uint32_t peer_address(const std::string& ip) {
  unsigned a = 0;
  if (!parse_plain_ipv4(ip, a))
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not an IPv4 address: " + ip);
  return a;
}

}  // namespace

struct UdpLink::Impl {
  net::Socket fd = net::NO_SOCKET;
  ~Impl() {
    if (fd != net::NO_SOCKET) net::close(fd);
  }
};

UdpLink::UdpLink() : impl_(std::make_unique<Impl>()) {}
UdpLink::~UdpLink() = default;

std::unique_ptr<UdpLink> UdpLink::open(std::uint16_t port) {
  std::unique_ptr<UdpLink> link(new UdpLink());
  const net::UdpOpened u = net::udp_open(0, port);
  if (u.socket == net::NO_SOCKET) {
    if (!u.bind_failed) fail(u.error, "socket");
    if (net::port_taken(u.error)) throw PortInUse(u.error, std::system_category(), "bind");
    fail(u.error, "bind");
  }
  link->impl_->fd = u.socket;
  return link;
}

void UdpLink::send(const Bytes& datagram, const std::optional<std::string>& peer, std::uint16_t port) {
  const net::Socket s = impl_->fd;
  if (peer) {
    if (net::send_to(s, datagram.data(), datagram.size(), peer_address(*peer), port) < 0)
      fail(net::last_error(), "sendto");
    return;
  }
  const auto paths = broadcast_paths();
  if (paths.empty()) {
    if (net::send_to(s, datagram.data(), datagram.size(), INADDR_BROADCAST, port) < 0)
      fail(net::last_error(), "sendto");
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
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
    if (::sendmsg(static_cast<int>(s), &msg, 0) < 0) {
      last_err = errno;  // an interface without carrier must not stop the others
    } else {
      sent = true;
    }
  }
  if (!sent) fail(last_err, "sendmsg");
}

bool UdpLink::wait_readable(double seconds) {
  const int n = net::wait_readable({impl_->fd}, static_cast<int>(std::ceil(std::max(0.0, seconds) * 1000.0)));
  if (n == -2) fail(net::last_error(), "poll");
  return n >= 0;
}

UdpLink::Datagram UdpLink::receive(std::size_t max_len) {
  Datagram d;
  d.data.resize(max_len);
  std::uint32_t from = 0;
  const long n = net::receive_from(impl_->fd, d.data.data(), d.data.size(), from);
  if (n < 0) fail(net::last_error(), "recvfrom");
  d.data.resize(static_cast<std::size_t>(n));
  d.from_ip = format_ipv4(from);
  return d;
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
