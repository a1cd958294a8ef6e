#pragma once
// MikroTik Neighbor Discovery (MNDP): listing the RouterOS units on the
// notebook's networks, with or without a usable IP address. The datagram
// reader and the unit records are in mndp_packet.h.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentlib/mndp_packet.h"
#include "core/json_text.h"

namespace ombrix {

inline constexpr int MNDP_PORT = 5678;

using FoundCallback = std::function<void(const DiscoveredUnit&)>;

// Listens on UDP 5678 for `timeout` seconds, probing every 2 s when `probe`,
// and returns the units in the order first heard. `on_found` gets each
// unit's record once, when it is first heard; whatever it throws is
// swallowed. Never throws; set-up failures are left in LAST_DISCOVER_ERROR.
std::vector<DiscoveredUnit> mndp_discover(double timeout = 8.0, bool probe = true,
                                          const FoundCallback& on_found = {});
std::vector<DiscoveredUnit> mndp_probe(double timeout = 8.0);

// What the agent last heard from one unit: the address the unit announced
// ("" when none) and the notebook's interface its datagram arrived on (0 when
// the system did not say).
struct HeardUnit {
  std::string ipv4;
  unsigned arrived_on = 0;
};
// The unit with this MAC address (either case, ":" or "-" between the
// groups) as discoveries so far heard it; nothing when none did. Lets a
// request that names only a MAC use what discovery learnt about that unit.
std::optional<HeardUnit> heard_unit(const std::string& mac);
// The interface on which a unit was heard most recently; 0 when none was.
unsigned last_arrival_interface();
// Records one datagram's unit; discovery calls it for every unit it hears.
void remember_heard(const std::string& mac, const std::string& ipv4, unsigned arrived_on);

// A text shared between threads behind its own lock.
class GuardedText {
 public:
  std::string get() const {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }
  void set(std::string text) {
    std::lock_guard<std::mutex> g(mu_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Why the latest discovery could not be set up fully ("" when it could). A
// discovery clears it when it starts, so a reader never sees an earlier
// scan's reason as the reason for the latest one.
extern GuardedText& LAST_DISCOVER_ERROR;

inline constexpr const char* PORT_IN_USE_TEXT = "port 5678 is in use (close WinBox, then rescan): ";
inline constexpr const char* NO_ADAPTERS_TEXT = "no IPv4 network adapters found on this machine";
// The system gave no UDP socket at all (not a port conflict, so no "5678").
inline constexpr const char* NO_SOCKET_TEXT = "cannot open a UDP socket for discovery: ";

}  // namespace ombrix
