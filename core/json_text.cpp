#include "core/json_text.h"

#include <vector>

namespace ombrix {

namespace {

// How a value is written: dumps() spaces its separators and escapes
// everything outside ASCII; text_of() is compact and keeps UTF-8.
struct Style {
  const char* comma;
  const char* colon;
  bool ascii;
};
constexpr Style kSpaced{", ", ": ", true};
constexpr Style kCompact{",", ":", false};

void put_string(std::string& out, const std::string& s, const Style& style) {
  // Let the library do the escaping (it validates UTF-8 and writes \uXXXX for
  // everything outside ASCII), then keep its quoted text as it is.
  Json tmp = s;
  out += tmp.dump(-1, ' ', style.ascii, Json::error_handler_t::replace);
}

// Writes a scalar at once; opens an array or object and returns it when it
// has members still to write.
const Json* put_open(std::string& out, const Json& v, const Style& style) {
  switch (v.type()) {
    case Json::value_t::object:
    case Json::value_t::array:
      out += v.is_object() ? '{' : '[';
      if (v.empty()) {
        out += v.is_object() ? '}' : ']';
        return nullptr;
      }
      return &v;
    case Json::value_t::string: put_string(out, v.get_ref<const std::string&>(), style); return nullptr;
    default: out += v.dump(-1, ' ', style.ascii, Json::error_handler_t::replace); return nullptr;
  }
}

void put(std::string& out, const Json& root, const Style& style) {
  struct Open {
    const Json* value;
    Json::const_iterator next;
  };
  std::vector<Open> open;
  if (const Json* c = put_open(out, root, style)) open.push_back({c, c->cbegin()});
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.value->cend()) {
      out += top.value->is_object() ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (top.next != top.value->cbegin()) out += style.comma;
    if (top.value->is_object()) {
      put_string(out, top.next.key(), style);
      out += style.colon;
    }
    const Json& member = *top.next;
    ++top.next;  // before a push, which may move `top`
    if (const Json* c = put_open(out, member, style)) open.push_back({c, c->cbegin()});
  }
}

}  // namespace

bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::string dumps(const Json& v) {
  std::string out;
  put(out, v, kSpaced);
  return out;
}

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  std::string out;
  put(out, v, kCompact);
  return out;
}

std::string member_text(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : text_of(*it);
}

bool present(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

bool is_true(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && *it == true;
}

Json loads(const std::string& text) {
  if (nests_deeper_than(text)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

}  // namespace ombrix
