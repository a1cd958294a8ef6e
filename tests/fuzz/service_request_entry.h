#pragma once
// The properties the local service keeps on any request, shared by the
// libFuzzer target and the always-run fuzz test. The request goes through the
// same steps as in the running service: the library's request record,
// raw_request_of, has_no_body, screen and dispatch, to the real endpoints of
// the page, the unit and the runs, with the simulated unit and a portal
// address where nothing listens. Discovery, the MAC bootstrap and the
// firewall endpoints send broadcasts or run system tools: stand-ins on their
// paths record what reached them.
#include <httplib.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/json_text.h"
#include "core/state.h"
#include "core/text.h"
#include "web/endpoints.h"
#include "web/frame.h"
#include "web/service.h"

namespace fuzzcheck {

inline constexpr int kServicePort = 8474;

struct Reached {
  bool any = false;
  ombrix::web::Request request;
};

// Every route of the service, each recording that it was reached.
inline ombrix::web::Routes recording_routes(Reached& reached) {
  using namespace ombrix::web;
  static std::once_flag once;
  std::call_once(once, [] {
    // Simulated units; portal requests (health probes, claims) are refused at once.
    std::lock_guard<std::mutex> g(ombrix::STATE_LOCK);
    ombrix::STATE.simulate = true;
    ombrix::set_base_url("http://127.0.0.1:9");
  });
  Routes real;
  add_page_routes(real);
  add_unit_routes(real);
  for (const char* p : {"/discover", "/fw-state"})
    real.push_back({"GET", p, false, [](const Request&) { return Reply::json(ombrix::Json{{"ok", true}}); }});
  for (const char* p : {"/fw-allow", "/mac-connect"})
    real.push_back({"POST", p, false, [](const Request&) {
                      return Reply::json(ombrix::Json{{"ok", true}});
                    }});
  Routes routes;
  for (Route& r : real) {
    auto handler = std::move(r.handler);
    r.handler = [&reached, handler](const Request& q) {
      reached.any = true;
      reached.request = q;
      return handler(q);
    };
    routes.push_back(std::move(r));
  }
  return routes;
}

// The request as the library hands it over: a first line "METHOD TARGET",
// then "Name: value" lines up to an empty line, then the body.
inline httplib::Request request_of(std::string_view input) {
  httplib::Request req;
  std::size_t at = 0;
  auto next_line = [&](std::string_view& line) {
    if (at > input.size()) return false;
    std::size_t eol = input.find('\n', at);
    if (eol == std::string_view::npos) eol = input.size();
    line = input.substr(at, eol - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = eol + 1;
    return true;
  };
  std::string_view line;
  if (next_line(line)) {
    const std::size_t sp = line.find(' ');
    req.method = std::string(line.substr(0, sp));
    req.target = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
  }
  while (next_line(line) && !line.empty()) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace(std::string(line.substr(0, colon)), ombrix::trim(line.substr(colon + 1)));
  }
  if (at < input.size()) req.body = std::string(input.substr(at));
  return req;
}

inline bool all_digits(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// "" when every property holds, else the first one broken.
inline std::string check_service_request(std::string_view input) {
  using namespace ombrix::web;
  httplib::Request req = request_of(input);
  // A POST that names no body length is answered before the library reads
  // one: its body is empty, whatever followed on the connection.
  const bool no_body = has_no_body(req);
  if (no_body &&
      (req.has_header("Content-Length") ||
       ombrix::lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos))
    return "a request with a framed body read as having none";
  if (req.method == "POST" && no_body) req.body.clear();

  const RawRequest raw = raw_request_of(req);
  if (raw.method != req.method || raw.target != req.target || raw.body != req.body)
    return "the raw request differs from the library's";
  Reached reached;
  const Routes routes = recording_routes(reached);
  const Reply reply = dispatch(routes, raw, kServicePort);

  // The page is the one reply that is no JSON.
  const bool page = raw.method == "GET" && (raw.target == "/" || raw.target.rfind("/index", 0) == 0);
  if (reply.content_type != "application/json")
    return page && reply.status == 200 && reached.any ? "" : "a reply other than the page is not JSON";
  const ombrix::Json body = ombrix::loads(reply.body);
  if (body.is_discarded() || !body.is_object()) return "reply is not a JSON object";
  if (reply.status != 200 && (!body.contains("detail") || !body["detail"].is_string()))
    return "a refusal without its detail";
  switch (reply.status) {
    case 200:
    case 400:
    case 403:
    case 404:
    case 409:
    case 413:
    case 501: break;
    default: return "unexpected status " + std::to_string(reply.status);
  }

  const bool known_method = raw.method == "GET" || raw.method == "POST";
  if (!known_method)
    return reply.status == 501 && !reached.any ? "" : "another method was not refused with 501";
  const std::string p = std::to_string(kServicePort);
  const bool host_ok = raw.host == "127.0.0.1:" + p || raw.host == "localhost:" + p;
  const bool origin_ok =
      !raw.origin || *raw.origin == "http://127.0.0.1:" + p || *raw.origin == "http://localhost:" + p;
  const std::string site = raw.fetch_site ? ombrix::lower(ombrix::trim(*raw.fetch_site)) : "";
  const bool site_ok = site != "cross-site" && site != "same-site";
  if (!host_ok || !origin_ok || !site_ok)
    return reply.status == 403 && !reached.any ? "" : "a foreign request got through";
  if (reply.status == 403) return "an own request was refused as foreign";

  const std::string cl = raw.content_length ? ombrix::trim(*raw.content_length) : "";
  if (!cl.empty() && !all_digits(cl))
    return reply.status == 400 && !reached.any ? "" : "a bad length was not refused with 400";
  const std::string digits = cl.substr(std::min(cl.find_first_not_of('0'), cl.size()));
  const std::string limit = std::to_string(MAX_BODY_BYTES);
  const bool too_long = digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
  if (too_long || raw.body.size() > MAX_BODY_BYTES)
    return reply.status == 413 && !reached.any ? "" : "a body past the limit was not refused with 413";
  const ombrix::Json decoded = raw.body.empty() ? ombrix::Json::object() : ombrix::loads(raw.body);
  const bool body_ok = !decoded.is_discarded() && decoded.is_object();
  if (!body_ok) return reply.status == 400 && !reached.any ? "" : "a bad body was not refused with 400";
  if (reached.any) {
    if (reached.request.path != raw.target) return "the endpoint saw another path";
    if (reached.request.body != decoded) return "the endpoint saw another body";
    if (reply.status != 200 && !(reply.status == 409 && raw.target == "/start"))
      return "a reached endpoint's reply was changed";
    // Every poll carries the whole state: what requests left in it is cut.
    if (raw.target == "/state" && reply.body.size() > 2 * ombrix::MAX_KEPT_RECORD)
      return "a state reply of " + std::to_string(reply.body.size()) + " bytes";
  } else if (reply.status != 404) {
    return "an unrouted request was not answered 404";
  }
  return "";
}

}  // namespace fuzzcheck
