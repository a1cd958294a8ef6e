#include "sim.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <optional>
#include <cctype>
#include <stdexcept>

#include "core/json_text.h"
#include "core/text.h"

namespace portal_sim {

namespace {

std::string random_bytes(size_t n) {
  std::string b(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("no random bytes available");
  return b;
}

std::string base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string random_text(const std::string& alphabet, size_t n) {
  std::string raw = random_bytes(n);
  std::string out;
  for (unsigned char c : raw) out += alphabet[c % alphabet.size()];
  return out;
}

// The demo hub's key is fixed so a demo run shows the same hub every time.
std::string demo_hub_key() {
  static const std::string key = [] {
    const std::string seed = "ombrix demo hub";
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), d);
    return base64(std::string(reinterpret_cast<char*>(d), sizeof d));
  }();
  return key;
}

std::string normalise_code(const std::string& code) {
  std::string s = ombrix::trim(code);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

bool is_wireguard_key(const std::string& k) {
  if (k.size() != 44 || k[43] != '=' || k[42] == '=') return false;
  return std::all_of(k.begin(), k.end() - 1,
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; });
}

// "/provisioning/sessions/ID/(events|pubkey|complete)" names the endpoint and
// sets `id`; "" for any other path.
std::string endpoint_of(const std::string& path, std::string& id) {
  if (path == "/health") return "health";
  if (path == "/provisioning/sessions/claim") return "claim";
  static const std::string prefix = "/provisioning/sessions/";
  if (path.compare(0, prefix.size(), prefix) != 0) return "";
  const size_t slash = path.find('/', prefix.size());
  if (slash == std::string::npos || slash == prefix.size()) return "";
  const std::string tail = path.substr(slash + 1);
  if (tail != "events" && tail != "pubkey" && tail != "complete") return "";
  id = path.substr(prefix.size(), slash - prefix.size());
  return tail;
}

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The value of a header, or nullopt when the client did not send it at all.
std::optional<std::string> header(const Incoming& in, const std::string& name) {
  for (const auto& [k, v] : in.headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

Outgoing reply(int status, const Json& body) {
  Outgoing o;
  o.status = status;
  o.body = body.dump(-1, ' ', true);
  return o;
}

Outgoing detail_reply(int status, const std::string& detail) {
  return reply(status, Json{{"detail", detail}});
}

// One readable value for the log line: bare when it is a plain word.
std::string show_value(const Json& v) {
  std::string s;
  if (v.is_string()) {
    const std::string& t = v.get_ref<const std::string&>();
    bool plain = !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) {
      return std::isalnum(c) || std::string("._:/@+=-").find(static_cast<char>(c)) != std::string::npos;
    });
    // Quoted with escapes, but other scripts shown as they are for the reader.
    s = plain ? t : v.dump(-1, ' ', false, Json::error_handler_t::replace);
  } else {
    s = v.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
  if (s.size() > 100) s = s.substr(0, 97) + "...";
  return s;
}

// The log is what newcomers copy and paste into issues: a password, key or
// token in it would travel with it. The agent keeps such values out of its
// output too.
bool is_secret_key(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* word : {"password", "psk", "token", "secret", "private"})
    if (key.find(word) != std::string::npos) return true;
  return false;
}

constexpr const char* kHidden = "(hidden)";

// A copy of `v` with every secret member's value replaced, at any depth the
// log shows (deeper levels are cut by show_value anyway).
Json without_secrets(const Json& v, int depth = 0) {
  if (depth > 32) return Json("...");
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      out[it.key()] = is_secret_key(it.key()) ? Json(kHidden) : without_secrets(it.value(), depth + 1);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(without_secrets(e, depth + 1));
    return out;
  }
  return v;
}

std::string describe(const Incoming& in, const Json& body, int status) {
  std::string line = in.method + " " + in.path;
  if (!in.query.empty()) line += "?" + in.query;
  if (body.is_object()) {
    for (auto it = body.begin(); it != body.end(); ++it)
      line += " " + it.key() + "=" +
              (is_secret_key(it.key()) ? kHidden : show_value(without_secrets(it.value())));
  } else if (!in.body.empty()) {
    line += " body=" + show_value(Json(in.body));
  }
  line += " -> " + std::to_string(status);
  return line;
}

constexpr size_t kMaxLogged = 20000;

const std::vector<std::string> kBehaviourKeys = {"status",   "body",  "detail",      "redirect",
                                                 "delay_ms", "times", "content_type"};

void check_behaviour(const std::string& key, const Json& b) {
  if (b.is_null()) return;
  if (!b.is_object()) throw ConfigError("route " + key + ": a behaviour must be an object or null");
  for (auto it = b.begin(); it != b.end(); ++it) {
    if (std::find(kBehaviourKeys.begin(), kBehaviourKeys.end(), it.key()) == kBehaviourKeys.end())
      throw ConfigError("route " + key + ": unknown member " + it.key());
  }
  if (b.contains("status") &&
      (!b["status"].is_number_integer() || b["status"].get<int>() < 100 || b["status"].get<int>() > 599))
    throw ConfigError("route " + key + ": status must be a whole number from 100 to 599");
  for (const char* k : {"delay_ms", "times"}) {
    if (b.contains(k) && (!b[k].is_number_integer() || b[k].get<long long>() < 0))
      throw ConfigError("route " + key + ": " + k + " must be a whole number >= 0");
  }
  for (const char* k : {"body", "redirect", "content_type"}) {
    if (b.contains(k) && !b[k].is_string()) throw ConfigError("route " + key + ": " + k + " must be text");
  }
  if (!(key == "*" || key == "claim" || key == "events" || key == "pubkey" || key == "complete" ||
        key == "health" || (!key.empty() && key[0] == '/')))
    throw ConfigError("route " + key +
                      ": name an endpoint (claim, events, pubkey, complete, health), a path "
                      "beginning with /, or *");
}

}  // namespace

std::string random_base64(size_t n) { return base64(random_bytes(n)); }

std::string random_pair_code() {
  // No 0/O or 1/I, which operators misread when typing a code off a screen.
  const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  return random_text(alphabet, 4) + "-" + random_text(alphabet, 4);
}

Portal::Portal() = default;

void Portal::mark_baseline() {
  std::lock_guard<std::mutex> g(lock_);
  base_routes_ = routes_;
  base_intent_patches_ = intent_patches_;
}

std::string Portal::add_code_locked(const std::string& code) {
  std::string c = normalise_code(code);
  if (c.empty()) throw ConfigError("a pair code must not be empty");
  for (auto& [known, used] : codes_) {
    if (known == c) {
      used = false;  // adding it again hands it out afresh
      return c;
    }
  }
  codes_.emplace_back(c, false);
  return c;
}

std::vector<std::string> Portal::unused_codes() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::string> out;
  for (const auto& [c, used] : codes_)
    if (!used) out.push_back(c);
  return out;
}

std::vector<std::string> Portal::configure(const Json& cfg) {
  if (!cfg.is_object()) throw ConfigError("the configuration must be a JSON object");
  static const std::vector<std::string> known = {"reset", "clear_requests", "routes",       "pair_codes",
                                                 "mint",  "intent",         "first_session"};
  for (auto it = cfg.begin(); it != cfg.end(); ++it)
    if (std::find(known.begin(), known.end(), it.key()) == known.end())
      throw ConfigError("unknown configuration member " + it.key());
  // Check everything before changing anything, so a bad request changes nothing.
  if (cfg.contains("routes")) {
    if (!cfg["routes"].is_object()) throw ConfigError("routes must be an object");
    for (auto it = cfg["routes"].begin(); it != cfg["routes"].end(); ++it)
      check_behaviour(it.key(), it.value());
  }
  if (cfg.contains("pair_codes")) {
    if (!cfg["pair_codes"].is_array()) throw ConfigError("pair_codes must be a list of texts");
    for (const auto& c : cfg["pair_codes"])
      if (!c.is_string() || normalise_code(c.get<std::string>()).empty())
        throw ConfigError("pair_codes must be a list of non-empty texts");
  }
  if (cfg.contains("mint") &&
      (!cfg["mint"].is_number_integer() || cfg["mint"].get<int>() < 0 || cfg["mint"].get<int>() > 1000))
    throw ConfigError("mint must be a whole number from 0 to 1000");
  if (cfg.contains("intent") && !cfg["intent"].is_object() && !cfg["intent"].is_null())
    throw ConfigError("intent must be an object (merged over the demo intent) or null");
  if (cfg.contains("first_session") && !cfg["first_session"].is_number_integer())
    throw ConfigError("first_session must be a whole number");

  std::lock_guard<std::mutex> g(lock_);
  if (cfg.value("reset", false)) {
    // Back to how the simulator was started, command-line options included.
    routes_ = base_routes_;
    intent_patches_ = base_intent_patches_;
    requests_ = Json::array();
  }
  if (cfg.value("clear_requests", false)) requests_ = Json::array();
  if (cfg.contains("routes")) {
    for (auto it = cfg["routes"].begin(); it != cfg["routes"].end(); ++it) {
      if (it.value().is_null())
        routes_.erase(it.key());
      else
        routes_[it.key()] = it.value();
    }
  }
  if (cfg.contains("pair_codes"))
    for (const auto& c : cfg["pair_codes"]) add_code_locked(c.get<std::string>());
  std::vector<std::string> minted;
  for (int i = 0; i < cfg.value("mint", 0); ++i) minted.push_back(add_code_locked(random_pair_code()));
  if (cfg.contains("intent")) {
    // Patches are kept in order rather than merged into one: merging would
    // drop the nulls that remove members of the demo intent.
    if (cfg["intent"].is_null())
      intent_patches_ = Json::array();
    else
      intent_patches_.push_back(cfg["intent"]);
  }
  if (cfg.contains("first_session")) next_id_ = cfg["first_session"].get<long long>();
  return minted;
}

Json Portal::make_intent_locked(const std::string& id) {
  const std::string pw_alphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  Json intent = {{"session_id", std::stoll(id)},
                 {"alloc",
                  {{"device_name", "ombrix-demo-" + id},
                   {"site_id", 42},
                   {"virtual_subnet", "10.200.42.0/24"},
                   {"lan_subnet", "192.168.42.0/24"},
                   {"tunnel_ip", "10.255.0.42"},
                   {"admin_password", random_text(pw_alphabet, 16)},
                   {"monitor_password", random_text(pw_alphabet, 16)}}},
                 {"hub", {{"host", "203.0.113.10"}, {"listen_port", 51820}, {"public_key", demo_hub_key()}}},
                 {"apn", "internet"}};
  for (const Json& patch : intent_patches_) intent.merge_patch(patch);
  return intent;
}

Json Portal::take_behaviour(const std::string& path, const std::string& endpoint) {
  std::lock_guard<std::mutex> g(lock_);
  for (const std::string& key : {path, endpoint, std::string("*")}) {
    if (key.empty() || !routes_.contains(key)) continue;
    Json b = routes_[key];
    if (b.contains("times")) {
      long long left = b["times"].get<long long>();
      if (left <= 1)
        routes_.erase(key);
      else
        routes_[key]["times"] = left - 1;
      if (left <= 0) continue;  // already used up
    }
    return b;
  }
  return nullptr;
}

Outgoing Portal::handle(const Incoming& in) {
  if (in.path.rfind("/_sim/", 0) == 0) return handle_control(in);

  Json body = in.body.empty() ? Json() : ombrix::loads(in.body);
  if (body.is_discarded()) body = Json();

  Json entry = {{"seq", 0},          {"method", in.method},           {"path", in.path},
                {"query", in.query}, {"headers", Json::object()},     {"body", in.body},
                {"json", body},      {"remote_port", in.remote_port}, {"status", nullptr}};
  for (const auto& [k, v] : in.headers) {
    auto& h = entry["headers"];
    if (h.contains(k))
      h[k] = h[k].get<std::string>() + ", " + v;
    else
      h[k] = v;
  }
  long long seq;
  {
    std::lock_guard<std::mutex> g(lock_);
    seq = ++seq_;
    entry["seq"] = seq;
    // A demo left running for days must not grow without bound; tests read
    // far fewer than this.
    if (requests_.size() >= kMaxLogged) requests_.erase(requests_.begin());
    requests_.push_back(entry);
  }

  std::string id;
  const std::string endpoint = endpoint_of(in.path, id);
  Json b = take_behaviour(in.path, endpoint);

  Outgoing out;
  std::string note;
  bool scripted = b.is_object() && (b.contains("redirect") || b.contains("status") || b.contains("body") ||
                                    b.contains("detail"));
  if (b.is_object() && b.contains("redirect")) {
    out = detail_reply(b.value("status", 307), "moved");
    out.headers.emplace_back("Location", b["redirect"].get<std::string>());
    note = " [scripted redirect to " + b["redirect"].get<std::string>() + "]";
  } else if (scripted) {
    out.status = b.value("status", 200);
    if (b.contains("body"))
      out.body = b["body"].get<std::string>();
    else if (b.contains("detail"))
      out.body = Json{{"detail", b["detail"]}}.dump(-1, ' ', true);
    else
      out.body = "";
    note = " [scripted]";
  } else {
    out = handle_portal(in, body, endpoint, id);
  }
  if (b.is_object()) {
    if (b.contains("content_type")) out.content_type = b["content_type"].get<std::string>();
    out.delay_ms = static_cast<int>(b.value("delay_ms", 0LL));
    if (out.delay_ms > 0) note += " [answered after " + std::to_string(out.delay_ms) + " ms]";
  }

  {
    std::lock_guard<std::mutex> g(lock_);
    // The entry is the newest or nearly so.
    for (auto r = requests_.rbegin(); r != requests_.rend(); ++r)
      if ((*r)["seq"] == seq) {
        (*r)["status"] = out.status;
        break;
      }
  }
  out.line = describe(in, body, out.status) + out.line + note;
  return out;
}

Outgoing Portal::handle_portal(const Incoming& in, const Json& body, const std::string& endpoint,
                               const std::string& id) {
  if (endpoint.empty()) return detail_reply(404, "not found");

  if (endpoint == "health") {
    if (in.method != "GET") return detail_reply(405, "use GET");
    return reply(200, Json{{"status", "ok"}});
  }
  if (in.method != "POST") return detail_reply(405, "use POST");
  if (!body.is_object()) return detail_reply(400, "the body must be a JSON object");

  std::lock_guard<std::mutex> g(lock_);
  if (endpoint == "claim") {
    if (!body.contains("pair_code") || !body["pair_code"].is_string())
      return detail_reply(400, "pair_code is required");
    std::string code = normalise_code(body["pair_code"].get<std::string>());
    auto it = std::find_if(codes_.begin(), codes_.end(), [&](const auto& c) { return c.first == code; });
    if (it == codes_.end()) return detail_reply(404, "pair code unknown");
    if (it->second) return detail_reply(410, "pair code expired or already used");
    it->second = true;

    Session s;
    std::string counter = std::to_string(next_id_++);
    s.intent = make_intent_locked(counter);
    const Json& sid = s.intent.contains("session_id") ? s.intent["session_id"] : Json(counter);
    s.id = sid.is_string() ? sid.get<std::string>() : sid.dump();
    s.token = random_base64(24);
    std::replace(s.token.begin(), s.token.end(), '+', '-');
    std::replace(s.token.begin(), s.token.end(), '/', '_');
    s.pair_code = code;
    s.router_ip = body.value("router_ip", std::string());
    Outgoing o = reply(200, Json{{"token", s.token}, {"intent", s.intent}});
    o.line = " session=" + s.id;
    if (s.intent.contains("alloc") && s.intent["alloc"].is_object() &&
        s.intent["alloc"].contains("admin_password"))
      o.line += std::string(" admin_password=") + kHidden;
    sessions_[s.id] = std::move(s);
    return o;
  }

  auto it = sessions_.find(id);
  if (it == sessions_.end()) return detail_reply(404, "unknown session");
  Session& s = it->second;
  if (header(in, "Authorization") != "Bearer " + s.token)
    return detail_reply(401, "missing or wrong bearer token");

  if (endpoint == "events") {
    if (!body.contains("step") || !body["step"].is_string()) return detail_reply(400, "step is required");
    if (!body.contains("ok") || !body["ok"].is_boolean())
      return detail_reply(400, "ok must be true or false");
    s.events.push_back(Json{{"step", body["step"]},
                            {"ok", body["ok"]},
                            {"detail", body.contains("detail") ? body["detail"] : Json("")}});
    return reply(200, Json{{"ok", true}});
  }
  if (endpoint == "pubkey") {
    if (!body.contains("pubkey") || !body["pubkey"].is_string() ||
        !is_wireguard_key(body["pubkey"].get<std::string>()))
      return detail_reply(400, "pubkey must be a WireGuard public key (44 characters of Base64)");
    s.pubkey = body["pubkey"].get<std::string>();
    if (s.preshared_key.empty()) s.preshared_key = random_base64(32);
    return reply(200, Json{{"preshared_key", s.preshared_key}});
  }
  // complete
  if (!body.contains("ok") || !body["ok"].is_boolean()) return detail_reply(400, "ok must be true or false");
  s.completed = true;
  s.ok = body["ok"].get<bool>();
  return reply(200, Json{{"ok", true}});
}

Json Portal::state() {
  std::lock_guard<std::mutex> g(lock_);
  Json codes = Json::array();
  for (const auto& [c, used] : codes_) codes.push_back(Json{{"code", c}, {"used", used}});
  Json sessions = Json::array();
  for (const auto& [id, s] : sessions_) {
    sessions.push_back(Json{{"session_id", s.id},
                            {"pair_code", s.pair_code},
                            {"router_ip", s.router_ip},
                            {"token", s.token},
                            {"intent", s.intent},
                            {"events", s.events},
                            {"pubkey", s.pubkey},
                            {"preshared_key", s.preshared_key},
                            {"completed", s.completed},
                            {"ok", s.ok}});
  }
  return Json{{"pair_codes", codes},
              {"sessions", sessions},
              {"routes", routes_},
              {"intent_patches", intent_patches_},
              {"next_session", next_id_}};
}

Outgoing Portal::handle_control(const Incoming& in) {
  if (in.path == "/_sim/requests" && in.method == "GET") {
    std::lock_guard<std::mutex> g(lock_);
    Outgoing o = reply(200, requests_);
    if (in.query.find("clear=1") != std::string::npos) requests_ = Json::array();
    return o;
  }
  if (in.path == "/_sim/state" && in.method == "GET") return reply(200, state());
  if ((in.path == "/_sim/config" || in.path == "/_sim/reset") && in.method == "POST") {
    Json cfg = in.path == "/_sim/reset" ? Json{{"reset", true}}
                                        : (in.body.empty() ? Json::object() : ombrix::loads(in.body));
    if (cfg.is_discarded()) return detail_reply(400, "the configuration is not JSON");
    try {
      std::vector<std::string> minted = configure(cfg);
      Json st = state();
      st["minted"] = minted;
      Outgoing o = reply(200, st);
      return o;
    } catch (const ConfigError& e) {
      return detail_reply(400, e.what());
    }
  }
  return detail_reply(404, "unknown control path");
}

}  // namespace portal_sim
