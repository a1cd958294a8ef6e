#include "core/routeros_model.h"

namespace ombrix::routeros_model {

namespace {

const char* const kBridgePorts = "/interface bridge port";
const char* const kDhcpServers = "/ip dhcp-server";
const char* const kAddresses = "/ip address";

bool has(const Json& obj, const char* key) { return obj.is_object() && obj.contains(key); }

bool is_interface_menu(const std::string& menu) { return menu.rfind("/interface", 0) == 0; }

// The rule checks shared by add (no own row) and set (`self` is the row being
// changed, skipped as a clash partner). `item` is the row as it would be.
std::string refusal(const std::string& menu, const Row& item, const Rows& rows, const Row* self,
                    const Json& props) {
  auto others = [&](auto&& clash) {
    for (const auto& r : rows)
      if (&r != self && clash(r)) return true;
    return false;
  };
  const std::string name = member_text(item, "name");
  if (has(props, "name") && !name.empty() &&
      others([&](const Row& r) { return member_text(r, "name") == name; }))
    return is_interface_menu(menu) ? "failure: already have interface with such name"
                                   : "failure: already have such name";

  const std::string iface = member_text(item, "interface");
  if (menu == kDhcpServers && has(props, "interface") && !iface.empty() &&
      others([&](const Row& r) { return member_text(r, "interface") == iface; }))
    return "failure: interface already has dhcp server";

  if (menu == kAddresses && (has(props, "address") || has(props, "interface"))) {
    const std::string address = member_text(item, "address");
    if (others([&](const Row& r) {
          return member_text(r, "address") == address && member_text(r, "interface") == iface;
        }))
      return "failure: already have such address";
  }

  if (has(props, "place-before")) {
    const std::string before = text_of(props["place-before"]);
    if (!find_row(rows, ".id", before)) return "no such item";
  }
  return "";
}

// A reference to an interface list that the unit does not have.
std::string missing_list(const TableLookup& tables, const std::string& menu, const Row& item) {
  const Rows* lists = tables("/interface list");
  auto known = [&](std::string name) {
    if (!name.empty() && name[0] == '!') name.erase(0, 1);
    return name.empty() || (lists && find_row(*lists, "name", name));
  };
  if (menu == "/interface list member" && !known(member_text(item, "list")))
    return "input does not match any value of list";
  for (const char* key : {"in-interface-list", "out-interface-list"})
    if (item.is_object() && item.contains(key) && !known(member_text(item, key)))
      return "input does not match any value of " + std::string(key);
  return "";
}

}  // namespace

bool has_invalid_flag(const std::string& menu) {
  return menu == kAddresses || menu == "/ip dhcp-client" || menu == kDhcpServers;
}

std::string client_name(const TableLookup& tables, const std::string& menu) {
  if (menu != "/interface pppoe-client") return "";
  const Rows* rows = tables(menu);
  for (int n = 1;; ++n) {
    const std::string name = "pppoe-out" + std::to_string(n);
    if (!rows || !find_row(*rows, "name", name)) return name;
  }
}

std::string refuse_add(const TableLookup& tables, const std::string& menu, const Json& props) {
  static const Rows& none = *new Rows;
  if (std::string why = missing_list(tables, menu, props); !why.empty()) return why;
  const Rows* rows = tables(menu);
  return refusal(menu, props, rows ? *rows : none, nullptr, props);
}

std::string refuse_set(const TableLookup& tables, const std::string& menu, std::size_t index,
                       const Json& props) {
  const Rows* rows = tables(menu);
  if (!rows || index >= rows->size()) return "no such item";
  const Row& self = (*rows)[index];
  Row item = self;
  for (auto it = props.begin(); it != props.end(); ++it)
    if (it.key() != ".id") item[it.key()] = it.value();
  if (std::string why = missing_list(tables, menu, props); !why.empty()) return why;
  Json checked = props;
  checked.erase("place-before");  // not a property of set
  return refusal(menu, item, *rows, &self, checked);
}

bool shows_invalid(const TableLookup& tables, const std::string& menu, const Row& row) {
  if (!has_invalid_flag(menu)) return false;
  const Rows* ports = tables(kBridgePorts);
  if (!ports) return false;
  const std::string iface = member_text(row, "interface");
  for (const auto& p : *ports)
    if (member_text(p, "interface") == iface && !row_disabled(p)) return true;
  return false;
}

std::vector<std::string> anomalies(const TableLookup& tables) {
  std::vector<std::string> out;
  for (const char* menu : {kAddresses, "/ip dhcp-client", kDhcpServers}) {
    const Rows* rows = tables(menu);
    if (!rows) continue;
    for (const auto& r : *rows)
      if (shows_invalid(tables, menu, r))
        out.push_back(std::string(menu) + " " + member_text(r, ".id") + " on " + member_text(r, "interface") +
                      " is invalid: the interface is a bridge port");
  }
  if (const Rows* servers = tables(kDhcpServers)) {
    std::vector<std::string> served;
    for (const auto& r : *servers) {
      if (row_disabled(r)) continue;
      const std::string iface = member_text(r, "interface");
      for (const auto& s : served)
        if (s == iface) out.push_back("interface " + iface + " has more than one enabled DHCP server");
      served.push_back(iface);
    }
  }
  return out;
}

}  // namespace ombrix::routeros_model
