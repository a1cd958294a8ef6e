#include "core/sim_router.h"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/routeros_codec.h"
#include "core/routeros_api.h"
#include "core/routeros_model.h"

namespace ombrix {

namespace {

// "/ip  address/" and "/ip address" name the same table, as they do on a
// real session, which splits the path into menu levels.
std::string table_key(const std::string& path) {
  std::string key;
  for (const auto& level : api::split_path(path)) {
    key += key.empty() ? '/' : ' ';
    key += level;
  }
  return key.empty() ? "/" : key;
}

}  // namespace

std::string sim_public_key(const std::string& name) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  unsigned char out[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

namespace {

// A mAP 2nD as it leaves the factory: ether1 is the WAN with a DHCP client,
// ether2 and wlan1 are ports of "bridge", which holds 192.168.88.1/24 and the
// "defconf" DHCP server, guarded by the default firewall. Ids run from *1 in
// each table, so the add numbering never repeats one.
std::map<std::string, Rows> factory_tables(const std::string& version) {
  std::map<std::string, Rows> tables;
  const Json no = false;
  tables["/system resource"] = {
      Json{{"version", version}, {"uptime", "5m"}, {"cpu-load", 3}, {"board-name", "mAP 2nD"}}};
  tables["/system routerboard"] = {Json{{"board-name", "mAP 2nD"}, {"model", "RBmAP2nD"}}};
  tables["/system identity"] = {Json{{"name", "MikroTik"}}};
  tables["/user"] = {Json{{"name", "admin"}, {".id", "*1"}, {"password", ""}, {"group", "full"}}};
  tables["/interface"] = {
      Json{{".id", "*1"}, {"name", "ether1"}, {"type", "ether"}},
      Json{{".id", "*2"}, {"name", "ether2"}, {"type", "ether"}},
      Json{{".id", "*3"}, {"name", "wlan1"}, {"type", "wlan"}},
      Json{{".id", "*4"}, {"name", "bridge"}, {"type", "bridge"}, {"comment", "defconf"}}};
  tables["/interface bridge"] = {Json{{".id", "*1"}, {"name", "bridge"}, {"comment", "defconf"}}};
  tables["/interface bridge port"] = {Json{{".id", "*1"},
                                           {"interface", "ether2"},
                                           {"bridge", "bridge"},
                                           {"comment", "defconf"},
                                           {"disabled", no}},
                                      Json{{".id", "*2"},
                                           {"interface", "wlan1"},
                                           {"bridge", "bridge"},
                                           {"comment", "defconf"},
                                           {"disabled", no}}};
  tables["/interface list"] = {Json{{".id", "*1"}, {"name", "WAN"}, {"comment", "defconf"}},
                               Json{{".id", "*2"}, {"name", "LAN"}, {"comment", "defconf"}}};
  tables["/interface list member"] = {
      Json{{".id", "*1"}, {"list", "LAN"}, {"interface", "bridge"}, {"comment", "defconf"}},
      Json{{".id", "*2"}, {"list", "WAN"}, {"interface", "ether1"}, {"comment", "defconf"}}};
  tables["/interface wireless"] = {Json{{".id", "*1"},
                                        {"name", "wlan1"},
                                        {"mode", "ap-bridge"},
                                        {"ssid", ""},
                                        {"security-profile", "default"},
                                        {"disabled", no}}};
  tables["/interface wireless security-profiles"] = {
      Json{{".id", "*1"}, {"name", "default"}, {"mode", "none"}, {"default", true}}};
  tables["/interface wireless registration-table"] = {};
  tables["/interface wireguard"] = {};
  tables["/interface wireguard peers"] = {};
  tables["/interface pppoe-client"] = {};
  tables["/interface lte"] = {};
  tables["/ip address"] = {Json{{".id", "*1"},
                                {"address", "192.168.88.1/24"},
                                {"network", "192.168.88.0"},
                                {"interface", "bridge"},
                                {"comment", "defconf"},
                                {"disabled", no}}};
  tables["/ip pool"] = {
      Json{{".id", "*1"}, {"name", "default-dhcp"}, {"ranges", "192.168.88.10-192.168.88.254"}}};
  tables["/ip dhcp-server"] = {Json{{".id", "*1"},
                                    {"name", "defconf"},
                                    {"interface", "bridge"},
                                    {"address-pool", "default-dhcp"},
                                    {"disabled", no}}};
  tables["/ip dhcp-server network"] = {Json{{".id", "*1"},
                                            {"address", "192.168.88.0/24"},
                                            {"gateway", "192.168.88.1"},
                                            {"dns-server", "192.168.88.1"},
                                            {"comment", "defconf"}}};
  tables["/ip dhcp-server lease"] = {};
  tables["/ip dhcp-client"] = {Json{{".id", "*1"},
                                    {"interface", "ether1"},
                                    {"use-peer-dns", true},
                                    {"add-default-route", "yes"},
                                    {"comment", "defconf"},
                                    {"disabled", no}}};
  tables["/ip route"] = {};
  auto rule = [n = 0](Json r) mutable {
    r[".id"] = std::string(1, '*').append(std::to_string(++n));
    return r;
  };
  tables["/ip firewall filter"] = {rule({{"chain", "input"},
                                         {"action", "accept"},
                                         {"connection-state", "established,related,untracked"},
                                         {"comment", "defconf: accept established,related,untracked"}}),
                                   rule({{"chain", "input"},
                                         {"action", "drop"},
                                         {"connection-state", "invalid"},
                                         {"comment", "defconf: drop invalid"}}),
                                   rule({{"chain", "input"},
                                         {"action", "accept"},
                                         {"protocol", "icmp"},
                                         {"comment", "defconf: accept ICMP"}}),
                                   rule({{"chain", "input"},
                                         {"action", "accept"},
                                         {"dst-address", "127.0.0.1"},
                                         {"comment", "defconf: accept to local loopback (for CAPsMAN)"}}),
                                   rule({{"chain", "input"},
                                         {"action", "drop"},
                                         {"in-interface-list", "!LAN"},
                                         {"comment", "defconf: drop all not coming from LAN"}}),
                                   rule({{"chain", "forward"},
                                         {"action", "accept"},
                                         {"ipsec-policy", "in,ipsec"},
                                         {"comment", "defconf: accept in ipsec policy"}}),
                                   rule({{"chain", "forward"},
                                         {"action", "accept"},
                                         {"ipsec-policy", "out,ipsec"},
                                         {"comment", "defconf: accept out ipsec policy"}}),
                                   rule({{"chain", "forward"},
                                         {"action", "fasttrack-connection"},
                                         {"connection-state", "established,related"},
                                         {"comment", "defconf: fasttrack"}}),
                                   rule({{"chain", "forward"},
                                         {"action", "accept"},
                                         {"connection-state", "established,related,untracked"},
                                         {"comment", "defconf: accept established,related, untracked"}}),
                                   rule({{"chain", "forward"},
                                         {"action", "drop"},
                                         {"connection-state", "invalid"},
                                         {"comment", "defconf: drop invalid"}}),
                                   rule({{"chain", "forward"},
                                         {"action", "drop"},
                                         {"connection-state", "new"},
                                         {"connection-nat-state", "!dstnat"},
                                         {"in-interface-list", "WAN"},
                                         {"comment", "defconf: drop all from WAN not DSTNATed"}})};
  tables["/ip firewall nat"] = {Json{{".id", "*1"},
                                     {"chain", "srcnat"},
                                     {"action", "masquerade"},
                                     {"out-interface-list", "WAN"},
                                     {"ipsec-policy", "out,none"},
                                     {"comment", "defconf: masquerade"}}};
  return tables;
}

}  // namespace

SimRouter::SimRouter() {
  // Built once: every session starts from a copy, which costs far less.
  static const auto& factory = *new std::map<std::string, Rows>(factory_tables(version));
  tables = factory;
}

Rows SimRouter::run(const std::string& path, const std::string& cmd, const Json& params) {
  std::lock_guard<std::mutex> hold(lock_);
  const std::string key = table_key(path);
  const Json props = params.is_object() ? params : Json::object();

  if (key == "/tool" && cmd == "fetch") return {Json{{"status", "finished"}}};
  if (fail_users && key == "/user" && cmd == "set") throw RouterError("simulated /user set rejection");

  Rows& table = tables[key];
  const routeros_model::TableLookup lookup = [this](const std::string& menu) -> const Rows* {
    auto it = tables.find(menu);
    return it == tables.end() ? nullptr : &it->second;
  };

  if (cmd == "print") {
    if (!routeros_model::has_invalid_flag(key)) return table;
    Rows out = table;
    for (auto& row : out) row["invalid"] = routeros_model::shows_invalid(lookup, key, row);
    return out;
  }

  if (cmd == "add") {
    if (std::string why = routeros_model::refuse_add(lookup, key, props); !why.empty())
      throw RouterError(why);
    Row row = Json::object();
    std::string id(1, '*');
    id += std::to_string(table.size() + 1);
    row[".id"] = id;
    // place-before and copy-from say where and from what, not what the row holds.
    for (auto it = props.begin(); it != props.end(); ++it)
      if (it.key() != ".id" && it.key() != "place-before" && it.key() != "copy-from")
        row[it.key()] = it.value();
    if (!row.contains("name"))
      if (std::string name = routeros_model::client_name(lookup, key); !name.empty()) row["name"] = name;
    if (key == "/interface wireguard") {
      auto name = props.find("name");
      row["public-key"] = sim_public_key(name != props.end() ? api::param_text(*name) : "wg");
    }
    auto at = table.end();
    if (auto pb = props.find("place-before"); pb != props.end()) {
      const std::string before = api::param_text(*pb);
      for (auto it = table.begin(); it != table.end(); ++it) {
        auto id = it->find(".id");
        if (id != it->end() && api::param_text(*id) == before) {
          at = it;
          break;
        }
      }
    }
    table.insert(at, row);
    return {row};
  }

  if (cmd == "move") {
    // The items named by "numbers" go before "destination" (to the end
    // without one).
    auto id_of = [](const Row& r) {
      auto id = r.find(".id");
      return id == r.end() ? std::string() : api::param_text(*id);
    };
    const std::string numbers = props.contains("numbers") ? api::param_text(props["numbers"]) : "";
    Rows moved;
    std::string cur;
    for (char ch : numbers + ",") {
      if (ch != ',') {
        cur += ch;
        continue;
      }
      auto it = std::find_if(table.begin(), table.end(), [&](const Row& r) { return id_of(r) == cur; });
      if (it == table.end()) throw RouterError("no such item");
      moved.push_back(*it);
      table.erase(it);
      cur.clear();
    }
    auto at = table.end();
    if (props.contains("destination")) {
      const std::string dest = api::param_text(props["destination"]);
      at = std::find_if(table.begin(), table.end(), [&](const Row& r) { return id_of(r) == dest; });
      if (at == table.end()) throw RouterError("no such item");
    }
    table.insert(at, moved.begin(), moved.end());
    return {};
  }

  if (cmd == "set") {
    Json rest = props;
    std::optional<std::string> id = api::take_id(rest);
    Row* target = nullptr;
    // A name given as the id picks the first item of that name, as on a real
    // session.
    if (id && api::names_item(*id)) {
      for (auto& row : table) {
        auto n = row.find("name");
        if (n != row.end() && api::param_text(*n) == *id) {
          target = &row;
          break;
        }
      }
    }
    if (!target) {
      auto own_name = rest.find("name");
      for (auto& row : table) {
        if (!id) {
          target = &row;
          break;
        }
        auto rid = row.find(".id");
        if (rid != row.end() && api::param_text(*rid) == *id) {
          target = &row;
          break;
        }
        auto n = row.find("name");
        if (n != row.end() && !api::param_text(*n).empty() && own_name != rest.end() &&
            api::param_text(*own_name) == api::param_text(*n)) {
          target = &row;
          break;
        }
      }
    }
    if (!target) return {};
    const auto index = static_cast<std::size_t>(target - table.data());
    if (std::string why = routeros_model::refuse_set(lookup, key, index, rest); !why.empty())
      throw RouterError(why);
    for (auto it = rest.begin(); it != rest.end(); ++it) (*target)[it.key()] = it.value();
    return {*target};
  }

  return {};
}

}  // namespace ombrix
