#pragma once
// JSON text as every peer of the agent sees it: plain ASCII, other characters
// written as \u escapes, members separated by ", " and ": ".
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ombrix {

using Json = nlohmann::ordered_json;

// Encodes `v` as plain-ASCII JSON. Invalid UTF-8 in texts is replaced by U+FFFD
// rather than failing, since texts often come straight from a router. Walks
// the value with a stack of its own, so no depth of nesting can exhaust the
// thread's stack.
std::string dumps(const Json& v);

// A value as text: texts as they are, null as "", anything else (numbers,
// booleans, records) as its compact JSON text, written as dumps() writes
// (never recursively). Router rows and portal records mix them.
std::string text_of(const Json& v);
// Member `key` of an object as text_of; "" when absent or not an object.
std::string member_text(const Json& obj, const std::string& key);
// Whether an object has member `key` with a value other than null.
bool present(const Json& obj, const std::string& key);
// Whether member `key` of an object is the boolean true (not merely truthy).
bool is_true(const Json& obj, const std::string& key);

// How deep the JSON the agent reads from outside (local requests, portal
// replies) may nest. What the agent reads is a few levels deep; a value
// nested thousands deep would exhaust the stack of whatever walks it later
// (copying, comparing, encoding).
inline constexpr int MAX_JSON_DEPTH = 32;

// Whether `text` opens more than `limit` arrays and objects inside one
// another. Text that is not JSON may give either answer; the decoder then
// refuses it anyway.
bool nests_deeper_than(std::string_view text, int limit = MAX_JSON_DEPTH);

// Decodes `text`; returns a discarded value (is_discarded()) when it is not
// JSON or nests deeper than MAX_JSON_DEPTH.
Json loads(const std::string& text);

}  // namespace ombrix
