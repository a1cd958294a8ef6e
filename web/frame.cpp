#include "web/frame.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>

#include "core/text.h"

namespace ombrix::web {

namespace {

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

Reply Reply::json(const Json& value, int status) {
  Reply r;
  r.status = status;
  r.body = dumps(value);
  return r;
}

Reply Reply::detail(int status, const std::string& text) { return json(Json{{"detail", text}}, status); }

Reply Reply::html(std::string text) {
  Reply r;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(text);
  return r;
}

std::optional<Reply> screen(const RawRequest& req, int port) {
  if (req.method != "GET" && req.method != "POST")
    return Reply::detail(501, "method not implemented: " + req.method);

  // No login guards this service, so only the operator's own tools may drive
  // it: a page from another site (cross-site request, DNS rebinding) may not.
  const std::string p = std::to_string(port);
  if (req.host != "127.0.0.1:" + p && req.host != "localhost:" + p)
    return Reply::detail(403, "forbidden: requests must be addressed to 127.0.0.1:" + p);
  if (req.origin && *req.origin != "http://127.0.0.1:" + p && *req.origin != "http://localhost:" + p)
    return Reply::detail(403, "forbidden: cross-origin request from " + *req.origin);
  // A browser sends no Origin with a plain GET (an image, a script, a no-cors
  // fetch), but it says where the request comes from: another site, or
  // another port of this host ("same-site"). The page itself is
  // "same-origin", a typed address "none", and curl says nothing.
  if (req.fetch_site) {
    const std::string site = lower(trim(*req.fetch_site));
    if (site == "cross-site" || site == "same-site")
      return Reply::detail(403, "forbidden: request from another site (" + site + ")");
  }

  if (req.content_length) {
    const std::string cl = trim(*req.content_length);
    if (!cl.empty() && !all_digits(cl)) return Reply::detail(400, "Content-Length is not a number");
    // Compared by its digits: a length too large for any number is too large.
    const std::string digits = cl.substr(std::min(cl.find_first_not_of('0'), cl.size()));
    const std::string limit = std::to_string(MAX_BODY_BYTES);
    if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit))
      return Reply::detail(413, "request body too large (at most " + limit + " bytes)");
  }
  return std::nullopt;
}

Reply dispatch(const Routes& routes, const RawRequest& req, int port) {
  if (std::optional<Reply> refused = screen(req, port)) return *refused;

  Request r;
  r.method = req.method;
  r.path = req.target;
  if (req.body.size() > MAX_BODY_BYTES)
    return Reply::detail(413,
                         "request body too large (at most " + std::to_string(MAX_BODY_BYTES) + " bytes)");
  if (!req.body.empty()) {
    if (nests_deeper_than(req.body))
      return Reply::detail(400,
                           "request body nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    Json body = loads(req.body);
    if (body.is_discarded() || !body.is_object())
      return Reply::detail(400, "request body is not a JSON object");
    r.body = std::move(body);
  }

  for (const Route& route : routes) {
    if (route.method != r.method) continue;
    bool match = route.prefix ? r.path.rfind(route.path, 0) == 0 : r.path == route.path;
    if (!match) continue;
    try {
      return route.handler(r);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ombrix-agent: %s %s failed: %s\n", r.method.c_str(), r.path.c_str(), e.what());
      return Reply::detail(500, std::string("internal error: ") + e.what());
    } catch (...) {
      std::fprintf(stderr, "ombrix-agent: %s %s failed\n", r.method.c_str(), r.path.c_str());
      return Reply::detail(500, "internal error");
    }
  }
  return Reply::detail(404, "not found");
}

RawRequest raw_request_of(const httplib::Request& req) {
  RawRequest raw;
  raw.method = req.method;
  raw.target = req.target;
  raw.host = req.get_header_value("Host");
  if (req.has_header("Origin")) raw.origin = req.get_header_value("Origin");
  if (req.has_header("Content-Length")) raw.content_length = req.get_header_value("Content-Length");
  if (req.has_header("Sec-Fetch-Site")) raw.fetch_site = req.get_header_value("Sec-Fetch-Site");
  raw.body = req.body;
  return raw;
}

bool has_no_body(const httplib::Request& req) {
  if (req.has_header("Content-Length")) return false;
  // Transfer codings are compared case-blind; only a chunked one frames a body.
  return lower(req.get_header_value("Transfer-Encoding")).find("chunked") == std::string::npos;
}

}  // namespace ombrix::web
