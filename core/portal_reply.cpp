#include "core/portal_reply.h"

#include <algorithm>

namespace ombrix {

namespace {

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace

PortalReply portal_network_error(const std::string& why) {
  PortalReply r;
  r.status = 0;
  r.body = Json::object();
  r.body["detail"] = "network error: " + why;
  return r;
}

int status_of_line(std::string_view line) {
  if (line.rfind("HTTP/", 0) != 0) return 0;
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int code = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  // A fourth digit makes it no status code at all.
  if (line.size() > sp + 4 && line[sp + 4] >= '0' && line[sp + 4] <= '9') return 0;
  return code;
}

PortalReply read_reply(long status, const std::string& body) {
  if (status <= 0 || status > 999) return portal_network_error("no HTTP status in the portal's reply");
  PortalReply r;
  r.status = static_cast<int>(status);
  r.body = Json::object();
  if (blank(body)) return r;
  Json decoded = loads(body);
  if (decoded.is_discarded()) {
    // A success that cannot be read is no success: the caller would act on a
    // claim or key it never saw. An error status stays an error status.
    if (status >= 200 && status < 300)
      return portal_network_error("the portal's reply (HTTP " + std::to_string(status) + ") " +
                                  (nests_deeper_than(body)
                                       ? "nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels"
                                       : std::string("is not JSON")));
    return r;
  }
  // Callers read members of an object; anything else carries nothing for them.
  if (decoded.is_object()) r.body = std::move(decoded);
  return r;
}

std::string claim_reply_gap(const Json& body) {
  auto is_id = [](const Json& v) { return v.is_string() || v.is_number(); };
  if (!body.is_object() || !present(body, "token") || !body["token"].is_string() ||
      body["token"].get<std::string>().empty())
    return "token";
  if (!present(body, "intent") || !body["intent"].is_object()) return "intent";
  const Json& intent = body["intent"];
  if (!present(intent, "session_id") || !is_id(intent["session_id"])) return "intent.session_id";
  if (!present(intent, "alloc") || !intent["alloc"].is_object()) return "intent.alloc";
  if (!present(intent["alloc"], "device_name") || !is_id(intent["alloc"]["device_name"]))
    return "intent.alloc.device_name";
  return "";
}

}  // namespace ombrix
