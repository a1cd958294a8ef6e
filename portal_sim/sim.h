#pragma once
// The portal's side of the agent's requests, kept in memory: pair codes,
// sessions with their tokens and events, and behaviours that make it
// misbehave on purpose. Independent of the HTTP server that carries it.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace portal_sim {

using Json = nlohmann::ordered_json;

struct Incoming {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // as the client sent them
  std::string body;
  int remote_port = 0;
};

struct Outgoing {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;  // wait this long before answering
  std::string line;  // the readable log line for this request
};

// Raised by configure() for a configuration it cannot use.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Portal {
 public:
  Portal();

  // Handles one request, control paths under /_sim/ included.
  Outgoing handle(const Incoming& in);

  // Applies a configuration object (the body of POST /_sim/config); returns
  // the codes it minted. Throws ConfigError.
  std::vector<std::string> configure(const Json& cfg);

  // Remembers the current routes and intent changes as the state that a
  // reset returns to (the command line's).
  void mark_baseline();

  // Unused pair codes, in the order they were added.
  std::vector<std::string> unused_codes();

  // Summary for GET /_sim/state.
  Json state();

 private:
  struct Session {
    std::string id;
    std::string token;
    std::string pair_code;
    std::string router_ip;
    Json intent;
    Json events = Json::array();
    std::string pubkey;
    std::string preshared_key;
    bool completed = false;
    bool ok = false;
  };

  Outgoing handle_portal(const Incoming& in, const Json& body, const std::string& endpoint,
                         const std::string& id);
  Outgoing handle_control(const Incoming& in);
  Json take_behaviour(const std::string& path, const std::string& endpoint);
  std::string add_code_locked(const std::string& code);
  Json make_intent_locked(const std::string& id);

  std::mutex lock_;
  std::vector<std::pair<std::string, bool>> codes_;  // code, used
  std::map<std::string, Session> sessions_;
  long long next_id_ = 17;
  Json intent_patches_ = Json::array();
  Json base_routes_ = Json::object();
  Json base_intent_patches_ = Json::array();
  Json routes_ = Json::object();
  Json requests_ = Json::array();
  long long seq_ = 0;
};

// Standard Base64 of `n` random bytes.
std::string random_base64(size_t n);
// A fresh pair code of the form XXXX-XXXX.
std::string random_pair_code();

}  // namespace portal_sim
