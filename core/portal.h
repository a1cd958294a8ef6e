#pragma once
// The agent's one channel to the portal: JSON over HTTPS that never throws.
#include <optional>
#include <string>

#include "core/json_text.h"

namespace ombrix {

// Reply pair: HTTP status (0 when no HTTP reply was obtained) and the decoded
// JSON object body (possibly empty).
struct PortalReply {
  int status = 0;
  Json body = Json::object();
};

// POST base_url() + path with `payload` as the JSON body; "Authorization:
// Bearer <token>" only for a non-empty token; `timeout` bounds the connection
// and each wait for data.
PortalReply _post(const std::string& path, const Json& payload = Json::object(),
                  const std::string& token = "", double timeout = 20.0);

// GET base_url() + "/health" with an 8 s time-out. ok: status 200. ms: time
// until the status line and headers arrived, for any 2xx; absent otherwise.
struct HealthResult {
  bool ok = false;
  std::optional<long long> ms;
};
HealthResult health_probe(double timeout = 8.0);

// The proxy for a URL of `scheme` ("http" or "https") from a proxy list as
// Windows gives it (the browser settings' "host:port" or
// "http=host:port;https=host:port", or a proxy script's answer "PROXY
// host:port; DIRECT"), as a URL libcurl takes ("http://host:port"); "" for
// going direct. An entry for the scheme wins over one for every scheme; SOCKS
// and FTP entries are not used.
std::string proxy_from_list(const std::string& list, const std::string& scheme);
// The system's bypass list ("<local>;*.corp.example") as libcurl's
// comma-separated no-proxy list; "<local>" (names without a dot) has no
// counterpart there and is left out.
std::string bypass_to_no_proxy(const std::string& bypass);

}  // namespace ombrix
