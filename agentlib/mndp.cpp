#include "agentlib/mndp.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "agentlib/netif.h"
#include "agentlib/run_tool.h"
#include "core/address.h"
#include "core/clock.h"
#include "core/socket.h"

namespace ombrix {

// Never destroyed, like the rest of what the request threads share.
GuardedText& LAST_DISCOVER_ERROR = *new GuardedText;

namespace {

std::mutex& g_heard_lock = *new std::mutex;
std::unordered_map<std::string, HeardUnit>& g_heard = *new std::unordered_map<std::string, HeardUnit>;
unsigned g_last_arrival = 0;

std::string mac_key(const std::string& mac) {
  std::string key;
  for (char c : mac) key += c == '-' ? ':' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

constexpr double PROBE_INTERVAL = 2.0;
constexpr int RECEIVE_WAIT_MS = 300;
constexpr std::size_t MAX_DATAGRAM = 2048;
// Every unit answers a broadcast probe at the same moment; a larger receive
// queue keeps a full bench from overflowing it.
constexpr int RECEIVE_BUFFER = 1 << 20;

// The one socket of a discovery. On Windows it holds the port alone: one
// discovery at a time, and WinBox cannot share it either.
net::UdpOpened open_discovery_socket() {
  net::UdpSetup setup;
  setup.port_use = net::PortUse::exclusive_on_windows;
  setup.receive_wait_ms = RECEIVE_WAIT_MS;
  setup.receive_buffer = RECEIVE_BUFFER;
  setup.ignore_port_unreachable = true;
  setup.record_arrival = true;
  return net::udp_open(0, MNDP_PORT, setup);
}

void send_probes(net::Socket s, const std::vector<unsigned>& targets) {
  static const char probe[4] = {0, 0, 0, 0};
  for (unsigned t : targets) {
    // A target that cannot be reached (no route, interface down) is skipped.
    net::send_to(s, probe, sizeof probe, t, MNDP_PORT);
  }
}

}  // namespace

std::optional<HeardUnit> heard_unit(const std::string& mac) {
  std::lock_guard<std::mutex> g(g_heard_lock);
  auto it = g_heard.find(mac_key(mac));
  if (it == g_heard.end()) return std::nullopt;
  return it->second;
}

unsigned last_arrival_interface() {
  std::lock_guard<std::mutex> g(g_heard_lock);
  return g_last_arrival;
}

void remember_heard(const std::string& mac, const std::string& ipv4, unsigned arrived_on) {
  std::lock_guard<std::mutex> g(g_heard_lock);
  HeardUnit& h = g_heard[mac_key(mac)];
  h.ipv4 = ipv4;
  if (arrived_on != 0) {
    h.arrived_on = arrived_on;
    g_last_arrival = arrived_on;
  }
}

std::vector<DiscoveredUnit> mndp_discover(double timeout, bool probe, const FoundCallback& on_found) {
  LAST_DISCOVER_ERROR.set("");
  const net::UdpOpened opened = open_discovery_socket();
  if (opened.socket == net::NO_SOCKET) {
    LAST_DISCOVER_ERROR.set((opened.bind_failed ? PORT_IN_USE_TEXT : NO_SOCKET_TEXT) +
                            os_error_text(opened.error));
    return {};
  }
  const net::Socket s = opened.socket;

  std::vector<SubnetPair> subnets = _local_subnets();
  if (subnets.empty()) LAST_DISCOVER_ERROR.set(NO_ADAPTERS_TEXT);

  // The limited broadcast leaves only through the default route's interface,
  // so every local subnet's own broadcast address is probed as well.
  std::vector<unsigned> targets;
  auto add_target = [&](unsigned addr) {
    if (std::find(targets.begin(), targets.end(), addr) == targets.end()) targets.push_back(addr);
  };
  add_target(0xFFFFFFFFu);
  for (const auto& sn : subnets) {
    unsigned b = 0;
    if (parse_ipv4(sn.second, b)) add_target(b);
  }

  if (probe) send_probes(s, targets);
  const double deadline = steady_seconds() + timeout;
  double next_probe = steady_seconds() + PROBE_INTERVAL;

  std::vector<DiscoveredUnit> units;
  std::unordered_map<std::string, std::size_t> by_mac;
  char buf[MAX_DATAGRAM];
  while (steady_seconds() < deadline) {
    if (probe && steady_seconds() >= next_probe) {
      send_probes(s, targets);
      next_probe = steady_seconds() + PROBE_INTERVAL;
    }
    std::uint32_t sender = 0;
    unsigned arrived_on = 0;
    const long n = net::receive_from(s, buf, sizeof buf, sender, arrived_on);
    if (n < 0) {
      if (net::receive_may_go_on(net::last_error())) continue;
      break;
    }
    std::optional<MndpPacket> pk = parse_mndp_packet(std::string_view(buf, static_cast<std::size_t>(n)));
    if (!pk) continue;

    auto [it, is_new] = by_mac.try_emplace(pk->mac, units.size());
    if (is_new) {
      units.emplace_back();
      units.back().mac = pk->mac;
    }
    DiscoveredUnit& unit = units[it->second];
    merge_packet(unit, *pk, format_ipv4(sender));
    remember_heard(unit.mac, unit.ipv4s.empty() ? std::string() : unit.ipv4s.front(), arrived_on);
    if (is_new && on_found) {
      try {
        on_found(unit);
      } catch (...) {
        // A consumer's fault must not end the discovery for everyone else.
      }
    }
  }
  net::close(s);
  return units;
}

std::vector<DiscoveredUnit> mndp_probe(double timeout) { return mndp_discover(timeout, true); }

}  // namespace ombrix
