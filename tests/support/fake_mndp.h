#pragma once
// Fake RouterOS units speaking MNDP, for discovery tests. They broadcast, so
// they are only ever started inside a private network namespace
// (support/netns.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"

namespace testsupport {

// ---- Datagram building ----

// A TLV header with a declared length that need not match what follows.
std::string tlv_header(std::uint16_t type, std::uint16_t length);
// A whole TLV: its header with the value's length, then the value.
std::string tlv(std::uint16_t type, const std::string& value);
// "0A:1B:2C:3D:4E:5F" -> six bytes.
std::string mac_bytes(const std::string& mac);
// "10.1.2.3" -> four bytes.
std::string ipv4_bytes(const std::string& ip);

struct UnitAnnouncement {
  std::string mac = "0A:1B:2C:3D:4E:5F";
  std::string identity = "MikroTik";
  std::string version = "7.19.1 (stable)";
  std::string platform = "MikroTik";
  std::string board = "RBmAP2nD";
  std::string iface = "ether1";
  std::string ipv4 = "192.168.88.1";
  bool with_ipv6 = true;
};

// Laid out as RouterOS 6.49 and 7.6 to 7.19 send it: types 1, 5, 7, 8, 10, 11,
// 12, 14, [15], 16, 17, ending with the IPv4 TLV.
std::string routeros_719_announcement(const UnitAnnouncement& u);
// Laid out as RouterOS 7.24 and later send it: 1, 5, 7, 8, 10, 11, 12, 14, 16,
// 18, 19, 17, 15 (IPv4 before the IPv6 address).
std::string routeros_724_announcement(const UnitAnnouncement& u);

// ---- A fake unit on the wire ----

struct HeardProbe {
  std::string source;       // sender address
  int source_port = 0;      // sender port
  std::string destination;  // the address the probe was sent to
};

struct FakeUnitConfig {
  // Each entry: the datagram and the local address it is sent from.
  struct Send {
    std::string datagram;
    std::string source;
  };
  std::vector<Send> datagrams;
  bool answer_probes = true;    // answer a probe with every datagram, to the prober
  double announce_every = 0.0;  // > 0: also broadcast every datagram this often
  double announce_after = 0.0;  // first announcement this long after start
  std::string announce_to;      // broadcast address for announcements
};

// Listens on UDP 5678 (sharing it with other fakes in the same namespace) on
// a thread inside `ns`, until stopped or destroyed.
class FakeMndpUnit {
 public:
  FakeMndpUnit(const Netns& ns, FakeUnitConfig cfg);
  ~FakeMndpUnit();
  FakeMndpUnit(const FakeMndpUnit&) = delete;
  FakeMndpUnit& operator=(const FakeMndpUnit&) = delete;

  // Waits until the socket is bound (or failed); false on failure.
  bool ready(double seconds = 5.0);
  void stop();
  std::vector<HeardProbe> probes() const;
  // Time each datagram (by index) was first sent; empty entries not yet sent.
  std::vector<std::chrono::steady_clock::time_point> first_sent() const;
  std::string error() const;

 private:
  void run(const Netns& ns);
  void send_all(int fd, const std::string& to, int port);

  FakeUnitConfig cfg_;
  std::atomic<bool> stop_{false};
  std::atomic<int> state_{0};  // 0 starting, 1 ready, -1 failed
  mutable std::mutex mu_;
  std::vector<HeardProbe> probes_;
  std::vector<std::chrono::steady_clock::time_point> first_sent_;
  std::string error_;
  std::thread thread_;
};

}  // namespace testsupport
