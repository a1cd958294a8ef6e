#include "core/json_text.h"

namespace ombrix {

namespace {

void put_string(std::string& out, const std::string& s) {
  // Let the library do the escaping (it validates UTF-8 and writes \uXXXX for
  // everything outside ASCII), then keep its quoted text as it is.
  Json tmp = s;
  out += tmp.dump(-1, ' ', true, Json::error_handler_t::replace);
}

void put(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        put_string(out, it.key());
        out += ": ";
        put(out, it.value());
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        put(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::string: put_string(out, v.get_ref<const std::string&>()); break;
    default: out += v.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string dumps(const Json& v) {
  std::string out;
  put(out, v);
  return out;
}

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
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

Json loads(const std::string& text) { return Json::parse(text, nullptr, false); }

}  // namespace ombrix
