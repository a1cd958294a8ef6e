#include "agentlib/netif.h"

#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>

#include "agentlib/run_tool.h"
#include "core/text.h"

namespace ombrix {

namespace {

std::string ip_addr_output() {
  ToolResult r = run_tool({"ip", "-4", "addr"}, READ_TOOL_LIMIT, false);
  if (!r.completed() || r.exit_code != 0) return "";
  return r.out;
}

}  // namespace

std::string _broadcast(const std::string& ip, const std::string& mask) {
  unsigned a = 0, m = 0;
  if (!parse_ipv4(ip, a) || !parse_ipv4(mask, m)) return "";
  if (m == 0) return "";
  return format_ipv4(a | ~m);
}

std::string _prefix_to_mask(int plen) {
  if (plen < 0 || plen > 32) return "";
  if (plen == 0) return "0.0.0.0";
  unsigned m = plen == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> plen);
  return format_ipv4(m);
}

std::vector<SubnetPair> parse_ip_addr_subnets(const std::string& text) {
  static const std::regex& inet = *new std::regex(R"(inet (\d+\.\d+\.\d+\.\d+)/(\d+))");
  std::vector<SubnetPair> out;
  for (std::string_view line : lines_of(text)) {
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(line.begin(), line.end(), m, inet)) continue;
    std::string plen_text = m[2].str();
    // A length of more digits than any prefix could have is simply invalid.
    int plen = plen_text.size() <= 3 ? std::stoi(plen_text) : -1;
    std::string b = _broadcast(m[1].str(), _prefix_to_mask(plen));
    if (!b.empty()) out.emplace_back(m[1].str(), b);
  }
  return out;
}

std::vector<std::string> parse_ip_addr_addresses(const std::string& text) {
  static const std::regex& inet = *new std::regex(R"(inet (\d+\.\d+\.\d+\.\d+))");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), inet); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

std::vector<AddressPair> parse_ipconfig(const std::string& text) {
  std::vector<AddressPair> out;
  std::string addr, mask;
  for (std::string_view line : lines_of(text)) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string value = trim(line.substr(colon + 1));
    if (line.find("IPv4") != std::string_view::npos) {
      addr = value;
    } else if (line.find("Subnet Mask") != std::string_view::npos) {
      mask = value;
      if (!addr.empty() && !mask.empty()) out.emplace_back(addr, mask);
      addr.clear();
      mask.clear();
    }
  }
  return out;
}

std::vector<SubnetPair> subnets_from_pairs(const std::vector<AddressPair>& pairs) {
  std::vector<SubnetPair> out;
  for (const auto& [ip, mask] : pairs) {
    std::string b = _broadcast(ip, mask);
    if (!b.empty()) out.emplace_back(ip, b);
  }
  return out;
}

Json on_net_record(const std::vector<std::string>& ips) {
  bool on_net = false;
  for (const auto& ip : ips)
    if (ip.rfind(UNIT_NET, 0) == 0) on_net = true;
  return Json{{"on_net", on_net}, {"ips", ips}};
}

std::string arp_lookup(const std::string& table, const std::string& ip) {
  if (ip.empty()) return "";
  for (std::string_view line : lines_of(table)) {
    std::istringstream fields{std::string(line)};
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() >= 4 && f[0] == ip) {
      std::string mac = f[3];
      for (auto& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return mac;
    }
  }
  return "";
}

std::string arp_lookup_file(const std::string& path, const std::string& ip) {
  if (ip.empty()) return "";
  std::ifstream in(path);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return arp_lookup(text.str(), ip);
}

#ifndef _WIN32
// Only Windows has the IP Helper API; the Windows walk lives in netif_win.cpp.
std::vector<AddressPair> _windows_adapters() { return {}; }

std::string arp_resolve(const std::string& ip) {
  if (ip.empty()) return "";
  return arp_lookup_file("/proc/net/arp", ip);
}
#endif

std::vector<SubnetPair> _local_subnets() {
#ifdef _WIN32
  std::vector<AddressPair> pairs = _windows_adapters();
  if (pairs.empty()) {
    ToolResult r = run_tool({"ipconfig"}, READ_TOOL_LIMIT, false);
    if (r.completed()) pairs = parse_ipconfig(r.out);
  }
  return subnets_from_pairs(pairs);
#else
  return parse_ip_addr_subnets(ip_addr_output());
#endif
}

Json notebook_on_unit_net() {
  std::vector<std::string> ips;
  for (const auto& pair : _windows_adapters()) ips.push_back(pair.first);
  if (ips.empty()) ips = parse_ip_addr_addresses(ip_addr_output());
  return on_net_record(ips);
}

}  // namespace ombrix
