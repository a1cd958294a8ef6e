// Windows side of the MAC-Telnet client's networking: the adapters (IP Helper
// API) and a socket per adapter on the base's socket layer (core/socket.h).
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/address.h"
#include "core/socket.h"
#include "core/system_dll.h"
#include "mactelnet/netio.h"

#ifdef _MSC_VER
#pragma comment(lib, "ws2_32.lib")
#endif

namespace ombrix::mtnet {

namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::system_category(), what);
}

std::string ip_text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

struct Adapter {
  std::string ip;  // first IPv4 address
  Bytes mac;       // empty when the adapter has no six-byte address
  bool up = false;
  bool loopback = false;
};

// Looked up in System32 at run time rather than imported: an imported
// iphlpapi.dll (not one of Windows' known DLLs) would be searched for in the
// program's folder first.
using GetAdaptersAddressesFn = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);

std::vector<Adapter> adapters() {
  std::vector<Adapter> out;
  static const auto get_adapters_addresses =
      system_function<GetAdaptersAddressesFn>(L"iphlpapi.dll", "GetAdaptersAddresses");
  if (!get_adapters_addresses) return out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = get_adapters_addresses(AF_INET,
                                GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    Adapter ad;
    ad.up = a->OperStatus == IfOperStatusUp;
    ad.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    if (a->PhysicalAddressLength == 6) ad.mac.assign(a->PhysicalAddress, a->PhysicalAddress + 6);
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (u->Address.lpSockaddr && u->Address.lpSockaddr->sa_family == AF_INET) {
        ad.ip = ip_text(reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr);
        break;
      }
    }
    out.push_back(std::move(ad));
  }
  return out;
}

}  // namespace

struct UdpLink::Impl {
  net::Socket main = net::NO_SOCKET;
  // One socket per adapter that is up, bound to the adapter's own address:
  // Windows sends a limited broadcast out of the adapter whose address the
  // sending socket is bound to, and only then.
  std::vector<net::Socket> per_adapter;
  ~Impl() {
    for (net::Socket s : per_adapter) net::close(s);
    if (main != net::NO_SOCKET) net::close(main);
  }
  std::vector<net::Socket> all() const {
    std::vector<net::Socket> v{main};
    v.insert(v.end(), per_adapter.begin(), per_adapter.end());
    return v;
  }
};

UdpLink::UdpLink() : impl_(std::make_unique<Impl>()) {}
UdpLink::~UdpLink() = default;

std::unique_ptr<UdpLink> UdpLink::open(std::uint16_t port) {
  std::unique_ptr<UdpLink> link(new UdpLink());
  // Without ignore_port_unreachable, an ICMP "port unreachable" for an earlier
  // datagram makes the next receive fail with WSAECONNRESET and ends the session.
  net::UdpSetup setup;
  setup.ignore_port_unreachable = true;
  const net::UdpOpened u = net::udp_open(0, port, setup);
  if (u.socket == net::NO_SOCKET) {
    if (u.error == WSAEADDRINUSE) throw PortInUse(u.error, std::system_category(), "bind");
    // Access denied is not "in use": Windows gives it for a port another
    // program holds exclusively and for ports it reserves or blocks alike.
    if (u.error == WSAEACCES)
      throw std::system_error(u.error, std::system_category(),
                              "UDP port 20561 refused by Windows (held exclusively by another program, or "
                              "reserved or blocked)");
    fail(u.error, "bind");
  }
  link->impl_->main = u.socket;
  for (const auto& ad : adapters()) {
    if (!ad.up || ad.loopback || ad.ip.empty()) continue;
    unsigned ip = 0;
    if (!parse_ipv4(ad.ip, ip)) continue;
    const net::UdpOpened one = net::udp_open(ip, port, setup);
    if (one.socket != net::NO_SOCKET)
      link->impl_->per_adapter.push_back(one.socket);  // else: that adapter is skipped
  }
  return link;
}

void UdpLink::send(const Bytes& datagram, const std::optional<std::string>& peer, std::uint16_t port) {
  const auto* data = datagram.data();
  const std::size_t len = datagram.size();
  if (peer) {
    unsigned ip = 0;
    if (!parse_plain_ipv4(*peer, ip))
      throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                              "not an IPv4 address: " + *peer);
    if (net::send_to(impl_->main, data, len, ip, port) < 0) fail(net::last_error(), "sendto");
    return;
  }
  if (impl_->per_adapter.empty()) {
    if (net::send_to(impl_->main, data, len, 0xFFFFFFFFu, port) < 0) fail(net::last_error(), "sendto");
    return;
  }
  int last_err = 0;
  bool sent = false;
  for (net::Socket s : impl_->per_adapter) {
    if (net::send_to(s, data, len, 0xFFFFFFFFu, port) < 0)
      last_err = net::last_error();
    else
      sent = true;
  }
  if (!sent) fail(last_err, "sendto");
}

bool UdpLink::wait_readable(double seconds) {
  const int n =
      net::wait_readable(impl_->all(), static_cast<int>(std::ceil(std::max(0.0, seconds) * 1000.0)));
  if (n == -2) fail(net::last_error(), "select");
  return n >= 0;
}

UdpLink::Datagram UdpLink::receive(std::size_t max_len) {
  // Read from whichever socket has a datagram; the main one when none says so.
  const std::vector<net::Socket> all = impl_->all();
  const int ready = net::wait_readable(all, 0);
  const net::Socket from_sock = ready >= 0 ? all[static_cast<std::size_t>(ready)] : impl_->main;
  Datagram d;
  d.data.resize(max_len);
  std::uint32_t from = 0;
  const long n = net::receive_from(from_sock, d.data.data(), d.data.size(), from);
  if (n < 0) fail(net::last_error(), "recvfrom");
  d.data.resize(static_cast<std::size_t>(n));
  d.from_ip = format_ipv4(from);
  return d;
}

Bytes host_hardware_address(const std::string& local_ip) {
  const auto all = adapters();
  for (const auto& ad : all)
    if (!local_ip.empty() && ad.ip == local_ip && !ad.mac.empty()) return ad.mac;
  for (const auto& ad : all)
    if (ad.up && !ad.loopback && !ad.mac.empty()) return ad.mac;
  return {};
}

std::pair<int, int> console_size() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleScreenBufferInfo(h, &info)) {
    const int cols = info.srWindow.Right - info.srWindow.Left + 1;
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (cols > 0 && rows > 0) return {cols, rows};
  }
  return {80, 24};
}

}  // namespace ombrix::mtnet

#endif  // _WIN32
