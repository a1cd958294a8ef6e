#pragma once
// Run-time settings shared by the core: the portal base URL (a build setting
// that --portal may override for a staging portal, the tests and the demo).
#include <optional>
#include <string>

namespace ombrix {

// The portal base URL, without a trailing slash.
std::string base_url();
// Replaces the base URL. Callers validate it first with check_portal_url.
void set_base_url(const std::string& url);
// The host part of the base URL, as shown in messages ("portal.ombrix.io").
std::string portal_host();

// Parsed pieces of an http(s) URL origin.
struct UrlParts {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // empty when not given
  std::string path;    // everything from the first "/" after the authority
};
std::optional<UrlParts> split_url(const std::string& url);

// True for 127.0.0.0/8, "localhost" and ::1.
bool is_loopback_host(const std::string& host);

// Returns an empty text when `url` may serve as the portal, else why not:
// https is required except for loopback hosts, where http is allowed.
std::string check_portal_url(const std::string& url);

}  // namespace ombrix
