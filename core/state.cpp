#include "core/state.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include "core/text.h"

namespace ombrix {

// Never destroyed: detached threads (runs, request threads, the status
// refresh) work on them until the process ends, and a test harness that
// returns from main would otherwise free them under those threads.
AgentState& STATE = *new AgentState;
std::mutex& STATE_LOCK = *new std::mutex;
V2Record& _V2 = *new V2Record;
HeartbeatRecord& HEARTBEAT = *new HeartbeatRecord;
BusyRecord& BUSY = *new BusyRecord;

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string kept(const std::string& text) { return cut_chars(text, MAX_KEPT_CHARS); }

Json kept(const Json& v) {
  if (v.is_string()) return kept(v.get_ref<const std::string&>());
  if (!v.is_structured()) return v;
  // Too deep to copy safely (the library copies recursively): kept as text.
  if (std::string text = dumps(v); nests_deeper_than(text)) return kept(text);
  Json out = v;
  std::vector<Json*> todo{&out};
  while (!todo.empty()) {
    Json* j = todo.back();
    todo.pop_back();
    if (j->is_string()) {
      if (j->get_ref<const std::string&>().size() > MAX_KEPT_CHARS)
        *j = kept(j->get_ref<const std::string&>());
    } else if (j->is_structured()) {
      for (auto& member : *j) todo.push_back(&member);
    }
  }
  std::string text = dumps(out);
  if (text.size() > MAX_KEPT_RECORD) return kept(text);
  return out;
}

Json AgentState::to_json() const {
  Json steps_json = Json::object();
  for (size_t i = 0; i < STEPS.size(); ++i)
    steps_json[std::string(STEPS[i])] = Json{{"state", steps[i].state}, {"detail", steps[i].detail}};
  Json j = Json::object();
  j["phase"] = phase;
  j["status"] = status;
  j["error"] = error;
  j["simulate"] = simulate;
  j["steps"] = std::move(steps_json);
  j["unit_info"] = unit_info;
  j["conn"] = conn;
  j["status_snapshot"] = status_snapshot ? *status_snapshot : Json(nullptr);
  j["server_ok"] = server_ok ? Json(*server_ok) : Json(nullptr);
  j["server_ms"] = server_ms ? Json(*server_ms) : Json(nullptr);
  j["net_ok"] = net_ok;
  j["agent_version"] = agent_version;
  return j;
}

StepRecord* AgentState::step(std::string_view name) {
  for (size_t i = 0; i < STEPS.size(); ++i)
    if (STEPS[i] == name) return &steps[i];
  return nullptr;
}

void _set(std::optional<std::string> phase, std::optional<std::string> status,
          std::optional<std::string> error) {
  std::lock_guard<std::mutex> g(STATE_LOCK);
  if (phase) STATE.phase = kept(*phase);
  if (status) STATE.status = kept(*status);
  if (error) STATE.error = kept(*error);
}

void _step(std::string_view name, const std::string& state, const Json& detail) {
  Json d = kept(detail);
  std::lock_guard<std::mutex> g(STATE_LOCK);
  if (StepRecord* s = STATE.step(name)) *s = StepRecord{state, std::move(d)};
}

void _reset_steps() {
  std::lock_guard<std::mutex> g(STATE_LOCK);
  for (auto& s : STATE.steps) s = StepRecord{};
  STATE.error.clear();
}

void _v2_set(const Json& members) {
  std::vector<Json> values;
  for (const auto& v : members) values.push_back(kept(v));
  std::lock_guard<std::mutex> g(STATE_LOCK);
  std::size_t i = 0;
  for (auto it = members.begin(); it != members.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = values[i++];
    if (k == "unit_info") {
      STATE.unit_info = v;
    } else if (k == "conn") {
      STATE.conn = v;
    } else if (k == "status_snapshot") {
      STATE.status_snapshot = v.is_null() ? std::nullopt : std::optional<Json>(v);
    } else if (k == "server_ok") {
      STATE.server_ok = v.is_null() ? std::nullopt : std::optional<bool>(v.get<bool>());
    } else if (k == "server_ms") {
      STATE.server_ms = v.is_null() ? std::nullopt : std::optional<long long>(v.get<long long>());
    } else if (k == "net_ok") {
      STATE.net_ok = v.get<bool>();
    } else {
      throw std::invalid_argument("unknown state member: " + k);
    }
  }
}

std::string state_json() {
  std::lock_guard<std::mutex> g(STATE_LOCK);
  return dumps(STATE.to_json());
}

AgentState state_copy() {
  std::lock_guard<std::mutex> g(STATE_LOCK);
  return STATE;
}

}  // namespace ombrix
