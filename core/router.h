#pragma once
// The one contract through which every RouterOS command passes: a router
// session runs a menu command and returns the rows, or throws RouterError with
// the router's or the connection's own message (callers classify it by words).
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace ombrix {

// One router item: RouterOS property name -> value (text, or number/bool where
// the session delivers one). Params use the same shape; order is kept.
using Row = Json;
using Rows = std::vector<Row>;

// The first row that `matches` accepts, or nullptr. The pointer is into
// `rows`: keep the table, not a temporary, while it is used.
template <class Match>
const Row* find_row(const Rows& rows, Match matches) {
  for (const auto& r : rows)
    if (matches(r)) return &r;
  return nullptr;
}
// The first row whose `key` reads as `value`, or nullptr.
inline const Row* find_row(const Rows& rows, const std::string& key, const std::string& value) {
  return find_row(rows, [&](const Row& r) { return member_text(r, key) == value; });
}
// Whether any row's `key` reads as `value`: the look-up that keeps every
// write idempotent.
inline bool any_row(const Rows& rows, const std::string& key, const std::string& value) {
  return find_row(rows, key, value) != nullptr;
}

// Whether a row is disabled: its "disabled" flag is on, which RouterOS writes
// "true" or "yes" (a boolean where a row was built by hand).
inline bool row_disabled(const Row& r) {
  auto d = r.find("disabled");
  if (d == r.end()) return false;
  if (d->is_boolean()) return d->get<bool>();
  const std::string t = text_of(*d);
  return t == "true" || t == "yes";
}

class RouterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connection itself failed (closed, timed out, garbled, ended by the
// unit): unlike a refusal, every later command on the same session fails too,
// so the session is dead and only a new one reaches the unit.
class RouterLinkError : public RouterError {
 public:
  using RouterError::RouterError;
};

class RouterSession {
 public:
  virtual ~RouterSession() = default;
  virtual Rows run(const std::string& path, const std::string& cmd, const Json& params = Json::object()) = 0;
};

// A simulated mAP when `simulate`, else a logged-in API session to ip:8728
// (10 s time-out) as `user`, "admin" when empty. Throws RouterError with the
// client's text on failure.
std::shared_ptr<RouterSession> connect_router(const std::string& ip, const std::string& user,
                                              const std::string& password, bool simulate);

}  // namespace ombrix
