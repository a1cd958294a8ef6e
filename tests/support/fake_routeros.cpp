#include "fake_routeros.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>

#include "core/routeros_model.h"

namespace testsupport {

namespace {

// Menus with one item that is changed without an id.
const std::set<std::string> SINGLE_MENUS = {"/system/identity", "/system/resource", "/system/routerboard",
                                            "/ip/dns", "/system/clock"};
// Properties that RouterOS reads as yes/no and prints back as true/false.
const std::set<std::string> FLAG_PROPS = {"disabled", "use-peer-dns", "use-peer-ntp", "running",
                                          "dynamic",  "invalid",      "log",          "passthrough"};

// Rows are kept as objects of texts, as the wire carries them.
Json texts_only(const Json& row) {
  Json out = Json::object();
  if (!row.is_object()) return out;
  for (auto it = row.begin(); it != row.end(); ++it) out[it.key()] = ombrix::text_of(it.value());
  return out;
}

std::string stored_value(const std::string& key, const std::string& value) {
  if (FLAG_PROPS.count(key)) {
    if (value == "yes") return "true";
    if (value == "no") return "false";
  }
  return value;
}

std::string hex_id(unsigned n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "*%X", n);
  return buf;
}

unsigned id_number(const std::string& id) {
  if (id.size() < 2 || id[0] != '*') return 0;
  try {
    return static_cast<unsigned>(std::stoul(id.substr(1), nullptr, 16));
  } catch (...) {
    return 0;
  }
}

void put_length(std::string& out, std::size_t n) {
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n < 0x4000) {
    out += static_cast<char>(0x80 | (n >> 8));
    out += static_cast<char>(n);
  } else if (n < 0x200000) {
    out += static_cast<char>(0xC0 | (n >> 16));
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else if (n < 0x10000000) {
    out += static_cast<char>(0xE0 | (n >> 24));
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(0xF0);
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  }
}

// Takes one complete sentence off the front of `buf`. Returns false when more
// bytes are needed; sets `bad` for bytes that are not the API's.
bool take_sentence(std::string& buf, ApiSentence& out, bool& bad) {
  std::size_t pos = 0;
  ApiSentence words;
  for (;;) {
    if (pos >= buf.size()) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    const unsigned b = p[pos];
    std::size_t head, len;
    if (b < 0x80) {
      head = 1;
      len = b;
    } else if ((b & 0xC0) == 0x80) {
      head = 2;
      if (pos + head > buf.size()) return false;
      len = ((b & 0x3F) << 8) | p[pos + 1];
    } else if ((b & 0xE0) == 0xC0) {
      head = 3;
      if (pos + head > buf.size()) return false;
      len = ((b & 0x1F) << 16) | (p[pos + 1] << 8) | p[pos + 2];
    } else if ((b & 0xF0) == 0xE0) {
      head = 4;
      if (pos + head > buf.size()) return false;
      len = (static_cast<std::size_t>(b & 0x0F) << 24) | (p[pos + 1] << 16) | (p[pos + 2] << 8) | p[pos + 3];
    } else {
      bad = true;  // no client of ours sends words this long
      return false;
    }
    if (len > (16u << 20)) {
      bad = true;
      return false;
    }
    if (pos + head + len > buf.size()) return false;
    if (len == 0) {
      buf.erase(0, pos + head);
      if (words.empty()) {  // an empty sentence is ignored
        pos = 0;
        continue;
      }
      out = std::move(words);
      return true;
    }
    words.emplace_back(buf, pos + head, len);
    pos += head + len;
  }
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// A WireGuard key pair (Curve25519), as the router makes one on add; or the
// public half of a given private key. Empty texts when the key is unusable.
std::pair<std::string, std::string> wireguard_keys(const std::string& given_private) {
  EVP_PKEY* key = nullptr;
  if (!given_private.empty()) {
    unsigned char raw[64];
    const int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(given_private.data()),
                                  static_cast<int>(given_private.size()));
    if (n >= 32) key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw, 32);
  } else {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    if (ctx && EVP_PKEY_keygen_init(ctx) > 0) EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  if (!key) return {"", ""};
  unsigned char priv[32], pub[32];
  std::size_t plen = sizeof priv, qlen = sizeof pub;
  EVP_PKEY_get_raw_private_key(key, priv, &plen);
  EVP_PKEY_get_raw_public_key(key, pub, &qlen);
  EVP_PKEY_free(key);
  return {base64(priv, plen), base64(pub, qlen)};
}

int random_port() {
  static std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(13231, 60000)(rng);
}

// A socket bound to a random 127.x.y.z:port (never 127.0.0.1), or -1.
int bind_random_loopback(int port, std::string& address) {
  std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> octet(1, 254);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int a = octet(rng) % 64 + 1, b = octet(rng), c = octet(rng);
    const std::string addr = "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      address = addr;
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

// --- factory tables -------------------------------------------------------

using Rows = std::vector<Json>;

Json defconf_filter() {
  return Json::array({
      {{".id", "*1"},
       {"chain", "input"},
       {"action", "accept"},
       {"connection-state", "established,related,untracked"},
       {"comment", "defconf: accept established,related,untracked"}},
      {{".id", "*2"},
       {"chain", "input"},
       {"action", "drop"},
       {"connection-state", "invalid"},
       {"comment", "defconf: drop invalid"}},
      {{".id", "*3"},
       {"chain", "input"},
       {"action", "accept"},
       {"protocol", "icmp"},
       {"comment", "defconf: accept ICMP"}},
      {{".id", "*4"},
       {"chain", "input"},
       {"action", "accept"},
       {"dst-address", "127.0.0.1"},
       {"comment", "defconf: accept to local loopback (for CAPsMAN)"}},
      {{".id", "*5"},
       {"chain", "input"},
       {"action", "drop"},
       {"in-interface-list", "!LAN"},
       {"comment", "defconf: drop all not coming from LAN"}},
      {{".id", "*6"},
       {"chain", "forward"},
       {"action", "accept"},
       {"ipsec-policy", "in,ipsec"},
       {"comment", "defconf: accept in ipsec policy"}},
      {{".id", "*7"},
       {"chain", "forward"},
       {"action", "accept"},
       {"ipsec-policy", "out,ipsec"},
       {"comment", "defconf: accept out ipsec policy"}},
      {{".id", "*8"},
       {"chain", "forward"},
       {"action", "fasttrack-connection"},
       {"connection-state", "established,related"},
       {"hw-offload", "true"},
       {"comment", "defconf: fasttrack"}},
      {{".id", "*9"},
       {"chain", "forward"},
       {"action", "accept"},
       {"connection-state", "established,related,untracked"},
       {"comment", "defconf: accept established,related, untracked"}},
      {{".id", "*A"},
       {"chain", "forward"},
       {"action", "drop"},
       {"connection-state", "invalid"},
       {"comment", "defconf: drop invalid"}},
      {{".id", "*B"},
       {"chain", "forward"},
       {"action", "drop"},
       {"connection-state", "new"},
       {"connection-nat-state", "!dstnat"},
       {"in-interface-list", "WAN"},
       {"comment", "defconf: drop all from WAN not DSTNATed"}},
  });
}

std::map<std::string, Json> common_tables(const std::string& board, const std::string& model,
                                          const std::string& serial) {
  std::map<std::string, Json> t;
  t["/system/identity"] = Json::array({{{"name", "MikroTik"}}});
  t["/system/resource"] = Json::array({{{"uptime", "5m12s"},
                                        {"version", "7.19.2 (stable)"},
                                        {"build-time", "2025-06-17 10:27:05"},
                                        {"factory-software", "6.47.9"},
                                        {"free-memory", "30408704"},
                                        {"total-memory", "67108864"},
                                        {"cpu", "MIPS 24Kc V7.4"},
                                        {"cpu-count", "1"},
                                        {"cpu-frequency", "650"},
                                        {"cpu-load", "3"},
                                        {"free-hdd-space", "4096000"},
                                        {"total-hdd-space", "16777216"},
                                        {"architecture-name", "mipsbe"},
                                        {"board-name", board},
                                        {"platform", "MikroTik"}}});
  t["/system/routerboard"] = Json::array({{{"routerboard", "true"},
                                           {"board-name", board},
                                           {"model", model},
                                           {"serial-number", serial},
                                           {"firmware-type", "qca9530L"},
                                           {"factory-firmware", "6.47.9"},
                                           {"current-firmware", "7.19.2"},
                                           {"upgrade-firmware", "7.19.2"}}});
  t["/system/clock"] =
      Json::array({{{"time", "12:00:00"}, {"date", "2025-06-20"}, {"time-zone-name", "manual"}}});
  t["/user"] = Json::array({{{".id", "*1"},
                             {"name", "admin"},
                             {"group", "full"},
                             {"address", ""},
                             {"last-logged-in", ""},
                             {"disabled", "false"},
                             {"comment", "system default user"}}});
  t["/user/group"] = Json::array({{{".id", "*1"}, {"name", "read"}},
                                  {{".id", "*2"}, {"name", "write"}},
                                  {{".id", "*3"}, {"name", "full"}}});
  t["/interface/bridge"] = Json::array({{{".id", "*6"},
                                         {"name", "bridge"},
                                         {"mtu", "auto"},
                                         {"auto-mac", "true"},
                                         {"running", "true"},
                                         {"disabled", "false"},
                                         {"comment", "defconf"}}});
  t["/interface/list"] = Json::array({{{".id", "*2000010"}, {"name", "WAN"}, {"comment", "defconf"}},
                                      {{".id", "*2000011"}, {"name", "LAN"}, {"comment", "defconf"}}});
  t["/interface/wireless"] = Json::array({{{".id", "*3"},
                                           {"name", "wlan1"},
                                           {"mtu", "1500"},
                                           {"mac-address", "48:8F:5A:10:20:33"},
                                           {"mode", "ap-bridge"},
                                           {"ssid", "MikroTik-102033"},
                                           {"band", "2ghz-b/g/n"},
                                           {"frequency", "auto"},
                                           {"security-profile", "default"},
                                           {"running", "false"},
                                           {"disabled", "false"}}});
  t["/interface/wireless/security-profiles"] = Json::array({{{".id", "*0"},
                                                             {"name", "default"},
                                                             {"mode", "none"},
                                                             {"authentication-types", ""},
                                                             {"wpa2-pre-shared-key", ""},
                                                             {"default", "true"}}});
  t["/interface/wireless/registration-table"] = Json::array();
  t["/interface/wireguard"] = Json::array();
  t["/interface/wireguard/peers"] = Json::array();
  t["/interface/pppoe-client"] = Json::array();
  t["/interface/lte"] = Json::array();
  t["/ip/address"] = Json::array({{{".id", "*1"},
                                   {"address", "192.168.88.1/24"},
                                   {"network", "192.168.88.0"},
                                   {"interface", "bridge"},
                                   {"actual-interface", "bridge"},
                                   {"invalid", "false"},
                                   {"dynamic", "false"},
                                   {"disabled", "false"},
                                   {"comment", "defconf"}}});
  t["/ip/route"] = Json::array({{{".id", "*80000001"},
                                 {"dst-address", "192.168.88.0/24"},
                                 {"gateway", "bridge"},
                                 {"immediate-gw", "bridge"},
                                 {"distance", "0"},
                                 {"dynamic", "true"},
                                 {"active", "true"},
                                 {"connect", "true"}}});
  t["/ip/dhcp-client"] = Json::array();
  t["/ip/dhcp-server"] = Json::array({{{".id", "*1"},
                                       {"name", "defconf"},
                                       {"interface", "bridge"},
                                       {"address-pool", "default-dhcp"},
                                       {"lease-time", "30m"},
                                       {"disabled", "false"},
                                       {"invalid", "false"},
                                       {"dynamic", "false"}}});
  t["/ip/dhcp-server/network"] = Json::array({{{".id", "*1"},
                                               {"address", "192.168.88.0/24"},
                                               {"gateway", "192.168.88.1"},
                                               {"dns-server", "192.168.88.1"},
                                               {"comment", "defconf"}}});
  t["/ip/dhcp-server/lease"] = Json::array({{{".id", "*1"},
                                             {"address", "192.168.88.254"},
                                             {"mac-address", "02:00:00:4F:4D:01"},
                                             {"host-name", "bench-notebook"},
                                             {"server", "defconf"},
                                             {"status", "bound"},
                                             {"dynamic", "true"},
                                             {"disabled", "false"}}});
  t["/ip/pool"] =
      Json::array({{{".id", "*1"}, {"name", "default-dhcp"}, {"ranges", "192.168.88.10-192.168.88.254"}}});
  t["/ip/firewall/filter"] = defconf_filter();
  t["/ip/firewall/nat"] = Json::array({{{".id", "*1"},
                                        {"chain", "srcnat"},
                                        {"action", "masquerade"},
                                        {"out-interface-list", "WAN"},
                                        {"ipsec-policy", "out,none"},
                                        {"comment", "defconf: masquerade"}}});
  t["/ip/dns"] = Json::array({{{"servers", ""}, {"dynamic-servers", ""}, {"allow-remote-requests", "true"}}});
  return t;
}

std::map<std::string, Json> map_tables() {
  auto t = common_tables("mAP 2nD", "RBmAP2nD", "D5E40E5A1B2C");
  t["/interface"] = Json::array({{{".id", "*1"},
                                  {"name", "ether1"},
                                  {"type", "ether"},
                                  {"mtu", "1500"},
                                  {"running", "true"},
                                  {"disabled", "false"}},
                                 {{".id", "*2"},
                                  {"name", "ether2"},
                                  {"type", "ether"},
                                  {"mtu", "1500"},
                                  {"running", "true"},
                                  {"disabled", "false"}},
                                 {{".id", "*3"},
                                  {"name", "wlan1"},
                                  {"type", "wlan"},
                                  {"mtu", "1500"},
                                  {"running", "false"},
                                  {"disabled", "false"}},
                                 {{".id", "*6"},
                                  {"name", "bridge"},
                                  {"type", "bridge"},
                                  {"mtu", "1500"},
                                  {"running", "true"},
                                  {"disabled", "false"},
                                  {"comment", "defconf"}}});
  t["/interface/bridge/port"] = Json::array({{{".id", "*0"},
                                              {"interface", "ether2"},
                                              {"bridge", "bridge"},
                                              {"comment", "defconf"},
                                              {"disabled", "false"}},
                                             {{".id", "*1"},
                                              {"interface", "wlan1"},
                                              {"bridge", "bridge"},
                                              {"comment", "defconf"},
                                              {"disabled", "false"}}});
  t["/interface/list/member"] =
      Json::array({{{".id", "*1"}, {"list", "LAN"}, {"interface", "bridge"}, {"comment", "defconf"}},
                   {{".id", "*2"}, {"list", "WAN"}, {"interface", "ether1"}, {"comment", "defconf"}}});
  t["/ip/dhcp-client"] = Json::array({{{".id", "*1"},
                                       {"interface", "ether1"},
                                       {"add-default-route", "yes"},
                                       {"use-peer-dns", "true"},
                                       {"use-peer-ntp", "true"},
                                       {"status", "searching..."},
                                       {"comment", "defconf"},
                                       {"disabled", "false"},
                                       {"dynamic", "false"},
                                       {"invalid", "false"}}});
  return t;
}

std::map<std::string, Json> knot_tables() {
  auto t = common_tables("KNOT", "RB924iR-2nD-BT5&BG77", "HF60A2B3C4D5");
  t["/interface"] = Json::array({{{".id", "*1"},
                                  {"name", "ether1"},
                                  {"type", "ether"},
                                  {"mtu", "1500"},
                                  {"running", "true"},
                                  {"disabled", "false"}},
                                 {{".id", "*2"},
                                  {"name", "ether2"},
                                  {"type", "ether"},
                                  {"mtu", "1500"},
                                  {"running", "false"},
                                  {"disabled", "false"}},
                                 {{".id", "*3"},
                                  {"name", "wlan1"},
                                  {"type", "wlan"},
                                  {"mtu", "1500"},
                                  {"running", "false"},
                                  {"disabled", "false"}},
                                 {{".id", "*6"},
                                  {"name", "bridge"},
                                  {"type", "bridge"},
                                  {"mtu", "1500"},
                                  {"running", "true"},
                                  {"disabled", "false"},
                                  {"comment", "defconf"}},
                                 {{".id", "*7"},
                                  {"name", "lte1"},
                                  {"type", "lte"},
                                  {"mtu", "1500"},
                                  {"running", "true"},
                                  {"disabled", "false"}}});
  t["/interface/lte"] = Json::array({{{".id", "*7"},
                                      {"name", "lte1"},
                                      {"mtu", "1500"},
                                      {"mac-address", "AC:FF:FF:00:00:07"},
                                      {"apn-profiles", "default"},
                                      {"allow-roaming", "false"},
                                      {"band", ""},
                                      {"running", "true"},
                                      {"disabled", "false"}}});
  t["/interface/bridge/port"] = Json::array({{{".id", "*0"},
                                              {"interface", "ether1"},
                                              {"bridge", "bridge"},
                                              {"comment", "defconf"},
                                              {"disabled", "false"}},
                                             {{".id", "*1"},
                                              {"interface", "ether2"},
                                              {"bridge", "bridge"},
                                              {"comment", "defconf"},
                                              {"disabled", "false"}},
                                             {{".id", "*2"},
                                              {"interface", "wlan1"},
                                              {"bridge", "bridge"},
                                              {"comment", "defconf"},
                                              {"disabled", "false"}}});
  t["/interface/list/member"] =
      Json::array({{{".id", "*1"}, {"list", "LAN"}, {"interface", "bridge"}, {"comment", "defconf"}},
                   {{".id", "*2"}, {"list", "WAN"}, {"interface", "lte1"}, {"comment", "defconf"}}});
  t["/ip/address"].push_back({{".id", "*2"},
                              {"address", "10.170.23.45/32"},
                              {"network", "10.170.23.45"},
                              {"interface", "lte1"},
                              {"actual-interface", "lte1"},
                              {"invalid", "false"},
                              {"dynamic", "true"},
                              {"disabled", "false"}});
  t["/ip/route"].push_back({{".id", "*80000002"},
                            {"dst-address", "0.0.0.0/0"},
                            {"gateway", "lte1"},
                            {"immediate-gw", "lte1"},
                            {"distance", "2"},
                            {"dynamic", "true"},
                            {"active", "true"}});
  return t;
}

Json knot_monitor() {
  return {{"pin-status", "ok"},
          {"registration-status", "registered"},
          {"functionality", "full"},
          {"manufacturer", "Quectel"},
          {"model", "BG77"},
          {"revision", "BG77LAR02A04"},
          {"current-operator", "Telia"},
          {"lac", "0"},
          {"current-cellid", "20512301"},
          {"access-technology", "Cat-M1"},
          {"session-uptime", "1h2m3s"},
          {"imei", "860000000000001"},
          {"imsi", "240010000000001"},
          {"uicc", "89460000000000000001"},
          {"earfcn", "6300 (band 20, bandwidth 1.4Mhz)"},
          {"phy-cellid", "123"},
          {"rsrp", "-97dBm"},
          {"rsrq", "-11dB"},
          {"sinr", "9dB"},
          {"rssi", "-67dBm"}};
}

// "/ip/address" -> "/ip address", the form the unit's rules are written in.
std::string console_path(const std::string& api_menu) {
  std::string out = api_menu;
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i] == '/') out[i] = ' ';
  return out;
}

}  // namespace

std::string ApiRequest::attr(const std::string& name) const {
  auto it = attrs.find(name);
  return it == attrs.end() ? std::string() : it->get<std::string>();
}

std::string api_encode(const ApiSentence& words) {
  std::string out;
  for (const auto& w : words) {
    put_length(out, w.size());
    out += w;
  }
  out += '\0';
  return out;
}

std::string api_path(const std::string& text) {
  std::string out, cur;
  for (char c : text) {
    if (c == ' ' || c == '/' || c == '\t') {
      if (!cur.empty()) out += "/" + cur;
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out += "/" + cur;
  return out.empty() ? "/" : out;
}

ApiAction ApiAction::rows(const Json& rows) {
  ApiAction a;
  for (const auto& row : rows) {
    ApiSentence s{"!re"};
    for (auto it = row.begin(); it != row.end(); ++it)
      s.push_back("=" + it.key() + "=" + ombrix::text_of(it.value()));
    a.sentences.push_back(std::move(s));
  }
  if (a.sentences.empty()) a.sentences.push_back({"!empty"});
  a.sentences.push_back({"!done"});
  return a;
}

ApiAction ApiAction::done(const std::string& ret) {
  ApiAction a;
  a.sentences.push_back(ret.empty() ? ApiSentence{"!done"} : ApiSentence{"!done", "=ret=" + ret});
  return a;
}

ApiAction ApiAction::trap(const std::string& message) {
  ApiAction a;
  a.sentences = {{"!trap", "=message=" + message}, {"!done"}};
  return a;
}

ApiAction ApiAction::fatal(const std::string& reason) {
  ApiAction a;
  a.sentences = {{"!fatal", reason}};
  a.close_after = true;
  return a;
}

ApiAction ApiAction::reply(std::vector<ApiSentence> sentences) {
  ApiAction a;
  a.sentences = std::move(sentences);
  return a;
}

ApiAction ApiAction::raw(std::string bytes) {
  ApiAction a;
  a.kind = Kind::raw;
  a.bytes = std::move(bytes);
  return a;
}

ApiAction ApiAction::drop() {
  ApiAction a;
  a.kind = Kind::drop;
  return a;
}

ApiAction ApiAction::silence() {
  ApiAction a;
  a.kind = Kind::silence;
  return a;
}

// ---------------------------------------------------------------------------

struct FakeRouterOS::Conn {
  int fd = -1;
  bool logged_in = false;
  bool silent = false;
};

FakeRouterOS::FakeRouterOS(const std::string& profile, const std::string& address, int port) : port_(port) {
  std::map<std::string, Json> initial;
  if (profile == "map") {
    initial = map_tables();
  } else if (profile == "knot") {
    initial = knot_tables();
    lte_monitor_ = knot_monitor();
  } else {
    throw std::runtime_error("unknown fake router profile '" + profile + "'");
  }
  for (auto& [menu, rows] : initial) set_table(menu, rows);

  int fd = -1;
  if (address.empty()) {
    fd = bind_random_loopback(port, address_);
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      fd = -1;
    }
    address_ = address;
  }
  if (fd < 0)
    throw std::runtime_error("fake router: cannot bind a loopback address on port " + std::to_string(port));
  if (::listen(fd, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    throw std::runtime_error("fake router: cannot listen");
  }
  listen_fd_ = fd;
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeRouterOS::~FakeRouterOS() { stop(); }

void FakeRouterOS::stop() {
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) {
    const char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> g(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  if (listen_fd_ >= 0) ::close(static_cast<int>(listen_fd_));
  listen_fd_ = -1;
  for (int& w : wake_) {
    if (w >= 0) ::close(w);
    w = -1;
  }
}

void FakeRouterOS::accept_loop() {
  const int lfd = static_cast<int>(listen_fd_);
  for (;;) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents || stopping_) return;
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A client that stops reading must not wedge the fake on stop().
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    std::lock_guard<std::mutex> g(mu_);
    ++accepted_;
    conns_.push_back(c);
    workers_.emplace_back([this, c] { serve(c); });
  }
}

void FakeRouterOS::serve(std::shared_ptr<Conn> c) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    pollfd p[2] = {{c->fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents || stopping_) break;
    const ssize_t n = ::recv(c->fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bool silent;
    {
      std::lock_guard<std::mutex> g(mu_);
      silent = silent_;
    }
    if (silent || c->silent) continue;  // the unit swallows everything
    buf.append(chunk, static_cast<std::size_t>(n));
    bool bad = false, closed = false;
    ApiSentence words;
    while (!closed && take_sentence(buf, words, bad)) {
      ApiRequest rq;
      rq.words = words;
      rq.command = words[0];
      const auto slash = rq.command.rfind('/');
      rq.menu = slash == std::string::npos || slash == 0 ? "/" : rq.command.substr(0, slash);
      rq.verb = slash == std::string::npos ? rq.command : rq.command.substr(slash + 1);
      for (std::size_t i = 1; i < words.size(); ++i) {
        const auto& w = words[i];
        if (w.empty() || w[0] != '=') continue;
        const auto eq = w.find('=', 1);
        if (eq == std::string::npos)
          rq.attrs[w.substr(1)] = "";
        else
          rq.attrs[w.substr(1, eq - 1)] = w.substr(eq + 1);
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        record_.push_back(rq);
      }
      ApiAction a = answer(*c, rq);
      switch (a.kind) {
        case ApiAction::Kind::drop: closed = true; break;
        case ApiAction::Kind::silence: c->silent = true; break;
        case ApiAction::Kind::raw:
          if (!send_all(c->fd, a.bytes)) closed = true;
          break;
        case ApiAction::Kind::reply: {
          std::string out;
          for (const auto& s : a.sentences) out += api_encode(s);
          if (!send_all(c->fd, out)) closed = true;
          break;
        }
      }
      if (a.close_after) closed = true;
      if (a.silent_after) c->silent = true;
      if (c->silent) break;
    }
    if (bad || closed) break;
  }
  ::shutdown(c->fd, SHUT_RDWR);
  ::close(c->fd);
  std::lock_guard<std::mutex> g(mu_);
  std::erase(conns_, c);
}

bool FakeRouterOS::matches(const std::string& key, const ApiRequest& rq) {
  return key == rq.command || key == rq.menu;
}

ApiAction FakeRouterOS::answer(Conn& c, const ApiRequest& rq) {
  std::vector<Handler> hs;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (silent_) return ApiAction::silence();
    for (auto& d : drops_)
      if (matches(d.key, rq) && ++d.seen == d.occurrence) return ApiAction::drop();
    for (auto& [key, h] : handlers_)
      if (matches(key, rq)) hs.push_back(h);
  }
  // Handlers run without the lock so they may read and change the tables.
  for (auto& h : hs)
    if (auto a = h(rq)) return *a;

  std::lock_guard<std::mutex> g(mu_);
  for (const auto& [key, message] : refusals_)
    if (matches(key, rq)) return ApiAction::trap(message);

  if (rq.command == "/login") {
    // As on the unit, only a user that is listed (and not disabled) logs in.
    bool listed = false;
    if (auto users = tables_.find("/user"); users != tables_.end())
      for (const Json& u : users->second.rows)
        listed = listed || (u.value("name", "") == user_ && !ombrix::row_disabled(u));
    if (!refuse_login_ && listed && rq.attr("name") == user_ && rq.attr("password") == password_ &&
        rq.has("name")) {
      c.logged_in = true;
      return ApiAction::done();
    }
    return ApiAction::trap("invalid user name or password (6)");
  }
  if (!c.logged_in) return ApiAction::fatal("not logged in");
  if (rq.command == "/quit") return ApiAction::fatal("session terminated on request");

  if (rq.command == "/tool/fetch") {
    if (fetch_failure_) return ApiAction::trap(*fetch_failure_);
    return ApiAction::rows(
        Json::array({{{"status", "finished"}, {"downloaded", "0"}, {"total", "0"}, {"duration", "1s"}}}));
  }

  if (rq.command == "/interface/lte/monitor") {
    auto t = tables_.find("/interface/lte");
    if (t == tables_.end()) return ApiAction::trap("no such command prefix");
    const std::string which = rq.attr("numbers");
    bool found = false;
    for (const auto& row : t->second.rows)
      if (row.value(".id", "") == which || row.value("name", "") == which) found = true;
    if (!found || lte_monitor_.is_null()) return ApiAction::trap("no such item");
    ApiAction a = ApiAction::rows(Json::array({lte_monitor_}));
    if (!rq.has("once")) {
      // Without =once= the unit keeps monitoring and never says !done.
      a.sentences.pop_back();
      a.silent_after = true;
    }
    return a;
  }

  return answer_table(rq);
}

ApiAction FakeRouterOS::answer_table(const ApiRequest& rq) {
  auto it = tables_.find(rq.menu);
  if (it == tables_.end()) return ApiAction::trap("no such command prefix");
  Table& t = it->second;
  const std::string& verb = rq.verb;

  if (verb == "print" || verb == "getall") {
    std::vector<std::string> proplist;
    if (rq.has(".proplist")) {
      std::string cur;
      for (char ch : rq.attr(".proplist") + ",") {
        if (ch == ',') {
          if (!cur.empty()) proplist.push_back(cur);
          cur.clear();
        } else {
          cur += ch;
        }
      }
    }
    // The invalid flag follows the bridge ports as they are now, as RouterOS
    // shows it.
    const std::string menu = console_path(rq.menu);
    const bool flagged = ombrix::routeros_model::has_invalid_flag(menu);
    const auto lookup = lookup_locked();
    Json out = Json::array();
    for (const auto& row : t.rows) {
      bool keep = true;
      for (std::size_t i = 1; i < rq.words.size() && keep; ++i) {
        const std::string& w = rq.words[i];
        if (w.empty() || w[0] != '?') continue;
        if (w.size() > 1 && w[1] == '#')
          return ApiAction::trap("query operations are not supported by this fake");
        std::string q = w.substr(w.size() > 1 && w[1] == '=' ? 2 : 1);
        if (!q.empty() && q[0] == '-') {
          keep = !row.contains(q.substr(1));
          continue;
        }
        const auto eq = q.find('=');
        if (eq == std::string::npos)
          keep = row.contains(q);
        else
          keep = row.value(q.substr(0, eq), std::string("\x01")) == q.substr(eq + 1);
      }
      if (!keep) continue;
      if (proplist.empty()) {
        out.push_back(row);
        if (flagged)
          out.back()["invalid"] = ombrix::routeros_model::shows_invalid(lookup, menu, row) ? "true" : "false";
      } else {
        Json r = Json::object();
        for (const auto& p : proplist)
          if (row.contains(p)) r[p] = row[p];
        out.push_back(r);
      }
    }
    ApiAction a = ApiAction::rows(out);
    if (out.empty() && !empty_reply_) a.sentences.erase(a.sentences.begin());
    return a;
  }

  if (verb == "add") {
    if (t.single) return ApiAction::trap("no such command");
    std::string trap;
    const std::string id = add_locked(t, rq.menu, rq, trap);
    if (!trap.empty()) return ApiAction::trap(trap);
    return ApiAction::done(id);
  }

  if (verb == "move") {
    // The items named by "numbers" go, in that order, before "destination"
    // (to the end without one), as RouterOS moves rules.
    std::vector<Json> moved;
    std::string cur;
    for (char ch : rq.attr("numbers") + ",") {
      if (ch != ',') {
        cur += ch;
        continue;
      }
      auto it = std::find_if(t.rows.begin(), t.rows.end(),
                             [&](const Json& r) { return r.value(".id", "") == cur; });
      if (it == t.rows.end()) return ApiAction::trap("no such item");
      moved.push_back(*it);
      t.rows.erase(it);
      cur.clear();
    }
    auto at = t.rows.end();
    if (rq.has("destination")) {
      at = std::find_if(t.rows.begin(), t.rows.end(),
                        [&](const Json& r) { return r.value(".id", "") == rq.attr("destination"); });
      if (at == t.rows.end()) return ApiAction::trap("no such item");
    }
    t.rows.insert(at, moved.begin(), moved.end());
    return ApiAction::done();
  }

  if (verb == "set" || verb == "remove") {
    if (verb == "remove" && t.single) return ApiAction::trap("no such command");
    std::vector<std::size_t> targets;
    if (!rq.has(".id")) {
      if (!t.single || t.rows.empty()) return ApiAction::trap("no such item");
      targets.push_back(0);
    } else {
      std::string cur;
      for (char ch : rq.attr(".id") + ",") {
        if (ch != ',') {
          cur += ch;
          continue;
        }
        bool found = false;
        for (std::size_t i = 0; i < t.rows.size() && !found; ++i) {
          if (t.rows[i].value(".id", "") == cur || (!cur.empty() && t.rows[i].value("name", "") == cur)) {
            targets.push_back(i);
            found = true;
          }
        }
        if (!found) return ApiAction::trap("no such item");
        cur.clear();
      }
    }
    if (verb == "set") {
      Json changes = rq.attrs;
      changes.erase(".id");
      for (auto i : targets)
        if (std::string why =
                ombrix::routeros_model::refuse_set(lookup_locked(), console_path(rq.menu), i, changes);
            !why.empty())
          return ApiAction::trap(why);
      // A new password for the user the fake logs in takes effect for the
      // next login, as on the unit; the session that set it stays open.
      if (rq.menu == "/user" && rq.has("password"))
        for (auto i : targets)
          if (t.rows[i].value("name", "") == user_) password_ = rq.attr("password");
      for (auto i : targets)
        for (auto a = rq.attrs.begin(); a != rq.attrs.end(); ++a)
          if (a.key() != ".id") t.rows[i][a.key()] = stored_value(a.key(), a.value().get<std::string>());
    } else {
      std::sort(targets.rbegin(), targets.rend());
      for (auto i : targets) t.rows.erase(t.rows.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return ApiAction::done();
  }

  return ApiAction::trap("no such command");
}

std::string FakeRouterOS::add_locked(Table& t, const std::string& menu, const ApiRequest& rq,
                                     std::string& trap) {
  trap = ombrix::routeros_model::refuse_add(lookup_locked(), console_path(menu), rq.attrs);
  if (!trap.empty()) return "";
  auto at = t.rows.end();
  if (rq.has("place-before")) {
    const std::string before = rq.attr("place-before");
    at = std::find_if(t.rows.begin(), t.rows.end(),
                      [&](const Json& r) { return r.value(".id", "") == before; });
  }
  const std::string id = hex_id(t.next_id++);
  Json row = Json::object();
  row[".id"] = id;
  for (auto a = rq.attrs.begin(); a != rq.attrs.end(); ++a) {
    if (a.key() == ".id" || a.key() == "place-before" || a.key() == "copy-from") continue;
    row[a.key()] = stored_value(a.key(), a.value().get<std::string>());
  }
  if (!row.contains("name"))
    if (std::string name = ombrix::routeros_model::client_name(lookup_locked(), console_path(menu));
        !name.empty())
      row["name"] = name;
  if (menu == "/interface/wireguard") {
    const auto [priv, pub] = wireguard_keys(rq.attr("private-key"));
    if (pub.empty()) {
      trap = "invalid value for argument private-key";
      return "";
    }
    row["private-key"] = priv;
    row["public-key"] = pub;
    if (!row.contains("listen-port")) row["listen-port"] = std::to_string(random_port());
    if (!row.contains("mtu")) row["mtu"] = "1420";
    row["running"] = "true";
    if (!row.contains("disabled")) row["disabled"] = "false";
  }
  t.rows.insert(at, row);
  return id;
}

// --- settings ---------------------------------------------------------------

std::string FakeRouterOS::login_user() const {
  std::lock_guard<std::mutex> g(mu_);
  return user_;
}

void FakeRouterOS::set_credentials(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> g(mu_);
  user_ = user;
  password_ = password;
}

void FakeRouterOS::refuse_login(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  refuse_login_ = on;
}

void FakeRouterOS::never_answer(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  silent_ = on;
}

void FakeRouterOS::drop_at(const std::string& command, int occurrence) {
  std::lock_guard<std::mutex> g(mu_);
  drops_.push_back({api_path(command), occurrence});
}

void FakeRouterOS::refuse(const std::string& command, const std::string& message) {
  std::lock_guard<std::mutex> g(mu_);
  refusals_.emplace_back(api_path(command), message);
}

void FakeRouterOS::fail_fetch(const std::string& message) {
  std::lock_guard<std::mutex> g(mu_);
  fetch_failure_ = message;
}

void FakeRouterOS::on(const std::string& command, Handler handler) {
  std::lock_guard<std::mutex> g(mu_);
  handlers_.emplace_back(api_path(command), std::move(handler));
}

void FakeRouterOS::clear_scripts() {
  std::lock_guard<std::mutex> g(mu_);
  drops_.clear();
  refusals_.clear();
  fetch_failure_.reset();
  handlers_.clear();
}

void FakeRouterOS::set_empty_reply(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  empty_reply_ = on;
}

Json FakeRouterOS::table(const std::string& menu) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = tables_.find(api_path(menu));
  Json out = Json::array();
  if (it != tables_.end())
    for (const auto& r : it->second.rows) out.push_back(r);
  return out;
}

void FakeRouterOS::set_table(const std::string& menu, const Json& rows) {
  const std::string key = api_path(menu);
  Table t;
  t.single = SINGLE_MENUS.count(key) > 0;
  for (const auto& r : rows) t.rows.push_back(texts_only(r));
  unsigned top = 0;
  for (const auto& r : t.rows) top = std::max(top, id_number(r.value(".id", "")));
  t.next_id = top + 1;
  if (!t.single)
    for (auto& r : t.rows)
      if (!r.contains(".id")) {
        Json withid = Json::object();
        withid[".id"] = hex_id(t.next_id++);
        for (auto it = r.begin(); it != r.end(); ++it) withid[it.key()] = it.value();
        r = std::move(withid);
      }
  std::lock_guard<std::mutex> g(mu_);
  tables_[key] = std::move(t);
}

std::string FakeRouterOS::add_row(const std::string& menu, const Json& row) {
  const std::string key = api_path(menu);
  std::lock_guard<std::mutex> g(mu_);
  Table& t = tables_[key];
  Json r = texts_only(row);
  std::string id = r.value(".id", "");
  if (id.empty() && !t.single) {
    id = hex_id(t.next_id++);
    Json withid = Json::object();
    withid[".id"] = id;
    for (auto it = r.begin(); it != r.end(); ++it) withid[it.key()] = it.value();
    r = std::move(withid);
  } else if (!id.empty()) {
    t.next_id = std::max(t.next_id, id_number(id) + 1);
  }
  t.rows.push_back(std::move(r));
  return id;
}

Json FakeRouterOS::find_row(const std::string& menu, const std::string& prop,
                            const std::string& value) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = tables_.find(api_path(menu));
  if (it != tables_.end())
    for (const auto& r : it->second.rows)
      if (r.contains(prop) && r[prop] == value) return r;
  return nullptr;
}

ombrix::routeros_model::TableLookup FakeRouterOS::lookup_locked() const {
  return [this](const std::string& menu) -> const std::vector<Json>* {
    auto it = tables_.find(api_path(menu));
    return it == tables_.end() ? nullptr : &it->second.rows;
  };
}

std::vector<std::string> FakeRouterOS::anomalies() const {
  std::lock_guard<std::mutex> g(mu_);
  return ombrix::routeros_model::anomalies(lookup_locked());
}

std::vector<ApiSentence> FakeRouterOS::received() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<ApiSentence> out;
  for (const auto& r : record_) out.push_back(r.words);
  return out;
}

std::vector<std::string> FakeRouterOS::commands() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (const auto& r : record_) out.push_back(r.command);
  return out;
}

std::vector<ApiRequest> FakeRouterOS::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return record_;
}

void FakeRouterOS::clear_record() {
  std::lock_guard<std::mutex> g(mu_);
  record_.clear();
}

int FakeRouterOS::connections() const {
  std::lock_guard<std::mutex> g(mu_);
  return accepted_;
}

int FakeRouterOS::open_connections() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int>(conns_.size());
}

std::string FakeRouterOS::free_loopback_address(int port) {
  std::string address;
  const int fd = bind_random_loopback(port, address);
  if (fd < 0) throw std::runtime_error("no free loopback address for port " + std::to_string(port));
  ::close(fd);
  return address;
}

}  // namespace testsupport
