#pragma once
// The shared agent state that both front-ends draw from, and its writers.
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/router.h"

namespace ombrix {

inline constexpr const char* AGENT_VERSION = "3.9.2";

inline constexpr std::array<std::string_view, 9> STEPS = {"connect",      "firmware",      "hub-info",
                                                          "allocate",     "device-keygen", "publish-key",
                                                          "apply-config", "verify",        "register"};

struct StepRecord {
  std::string state = "pending";
  Json detail = "";  // a text; one step reports a number
};

struct AgentState {
  std::string phase = "idle";
  std::string status = "agent v2 - connect to a unit to begin";
  std::string error;
  bool simulate = false;
  std::array<StepRecord, 9> steps{};  // in STEPS order
  Json unit_info = Json::object();
  Json conn = Json{{"connected", false}, {"ip", ""}, {"error", ""}, {"fault", nullptr}};
  std::optional<Json> status_snapshot;
  std::optional<bool> server_ok;
  std::optional<long long> server_ms;
  bool net_ok = false;
  std::string agent_version = AGENT_VERSION;

  // The twelve members in order, null for absent values.
  Json to_json() const;
  StepRecord* step(std::string_view name);
  bool busy_phase() const { return phase == "claiming" || phase == "configuring"; }
};

extern AgentState& STATE;
// Guards every member of STATE. Never held across a router, portal or network call.
extern std::mutex& STATE_LOCK;

// The current unit's router session; a thread that took the old one may finish with it.
struct V2Record {
  std::atomic<std::shared_ptr<RouterSession>> ros;
};
extern V2Record& _V2;

struct HeartbeatRecord {
  std::atomic<double> t{0.0};
};
extern HeartbeatRecord& HEARTBEAT;

struct BusyRecord {
  std::atomic<int> n{0};
};
extern BusyRecord& BUSY;

// Every GET /state carries the whole of STATE, and its values come from
// outside (local requests, the portal, the unit): each text kept in it is cut
// to MAX_KEPT_CHARS characters, and a record that still encodes to more than
// MAX_KEPT_RECORD bytes is kept as the cut text of its encoding.
inline constexpr std::size_t MAX_KEPT_CHARS = 1024;
inline constexpr std::size_t MAX_KEPT_RECORD = 16 * 1024;
Json kept(const Json& v);
std::string kept(const std::string& text);

// Wall-clock seconds with fraction.
double now_seconds();

void _set(std::optional<std::string> phase, std::optional<std::string> status = std::nullopt,
          std::optional<std::string> error = std::nullopt);
void _step(std::string_view name, const std::string& state, const Json& detail = "");
void _reset_steps();
// Sets each member of `members` (unit_info, conn, status_snapshot, server_ok,
// server_ms, net_ok) on STATE; null clears an optional member.
void _v2_set(const Json& members);

// STATE as JSON text, encoded under the lock.
std::string state_json();
// A copy taken under the lock.
AgentState state_copy();

}  // namespace ombrix
