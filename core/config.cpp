#include "core/config.h"

#include "core/address.h"
#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace ombrix {

namespace {
// Never destroyed: any thread may ask for the portal's address until the end.
std::mutex& g_lock = *new std::mutex;
std::string& g_base_url = *new std::string(OMBRIX_BASE_URL);

}  // namespace

std::string base_url() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_base_url;
}

void set_base_url(const std::string& url) {
  std::string u = url;
  while (!u.empty() && u.back() == '/') u.pop_back();
  std::lock_guard<std::mutex> g(g_lock);
  g_base_url = u;
}

std::optional<UrlParts> split_url(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  UrlParts p;
  p.scheme = lower(url.substr(0, sep));
  std::string rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  p.path = slash == std::string::npos ? "" : rest.substr(slash);
  if (authority.find('@') != std::string::npos) return std::nullopt;  // no credentials in URLs
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    p.host = authority.substr(1, close - 1);
    std::string tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return std::nullopt;
      p.port = tail.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string::npos) {
      p.host = authority.substr(0, colon);
      p.port = authority.substr(colon + 1);
    } else {
      p.host = authority;
    }
  }
  if (p.host.empty()) return std::nullopt;
  if (!p.port.empty() && (p.port.size() > 5 || !std::all_of(p.port.begin(), p.port.end(), ::isdigit) ||
                          std::stoi(p.port) > 65535))
    return std::nullopt;
  return p;
}

std::string portal_host() {
  auto p = split_url(base_url());
  return p ? p->host : std::string();
}

bool is_loopback_host(const std::string& host) {
  const std::string h = lower(host);
  if (h == "localhost" || h == "::1") return true;
  // A dotted quad in 127.0.0.0/8.
  unsigned ip = 0;
  return parse_ipv4(h, ip) && (ip >> 24) == 127;
}

std::string check_portal_url(const std::string& url) {
  auto p = split_url(url);
  if (!p) return "not an http(s) URL: " + url;
  if (p->scheme == "https") return "";
  if (p->scheme == "http") {
    if (is_loopback_host(p->host)) return "";
    return "the portal must be reached over https (http only for loopback hosts): " + url;
  }
  return "not an http(s) URL: " + url;
}

}  // namespace ombrix
