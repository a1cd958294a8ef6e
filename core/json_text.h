#pragma once
// JSON text as every peer of the agent sees it: plain ASCII, other characters
// written as \u escapes, members separated by ", " and ": ".
#include <nlohmann/json.hpp>
#include <string>

namespace ombrix {

using Json = nlohmann::ordered_json;

// Encodes `v` as plain-ASCII JSON. Invalid UTF-8 in texts is replaced by U+FFFD
// rather than failing, since texts often come straight from a router.
std::string dumps(const Json& v);

// Decodes `text`; returns a discarded value (is_discarded()) when it is not JSON.
Json loads(const std::string& text);

}  // namespace ombrix
