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

// A value as text: texts as they are, null as "", anything else (numbers,
// booleans) as its JSON text. Router rows and portal records mix them.
std::string text_of(const Json& v);
// Member `key` of an object as text_of; "" when absent or not an object.
std::string member_text(const Json& obj, const std::string& key);
// Whether an object has member `key` with a value other than null.
bool present(const Json& obj, const std::string& key);
// Whether member `key` of an object is the boolean true (not merely truthy).
bool is_true(const Json& obj, const std::string& key);

// Decodes `text`; returns a discarded value (is_discarded()) when it is not JSON.
Json loads(const std::string& text);

}  // namespace ombrix
