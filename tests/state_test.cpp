#include <gtest/gtest.h>

#include "core/state.h"

using namespace ombrix;

namespace {
void fresh() {
  std::lock_guard<std::mutex> g(STATE_LOCK);
  STATE = AgentState{};
}
}  // namespace

TEST(State, FreshStateEncodesTwelveMembersInOrder) {
  fresh();
  EXPECT_EQ(
      state_json(),
      R"({"phase": "idle", "status": "agent v2 - connect to a unit to begin", "error": "", )"
      R"("simulate": false, "steps": {"connect": {"state": "pending", "detail": ""}, )"
      R"("firmware": {"state": "pending", "detail": ""}, "hub-info": {"state": "pending", "detail": ""}, )"
      R"("allocate": {"state": "pending", "detail": ""}, "device-keygen": {"state": "pending", "detail": ""}, )"
      R"("publish-key": {"state": "pending", "detail": ""}, "apply-config": {"state": "pending", "detail": ""}, )"
      R"("verify": {"state": "pending", "detail": ""}, "register": {"state": "pending", "detail": ""}}, )"
      R"("unit_info": {}, "conn": {"connected": false, "ip": "", "error": "", "fault": null}, )"
      R"("status_snapshot": null, "server_ok": null, "server_ms": null, "net_ok": false, )"
      R"("agent_version": "3.9.2"})");
}

TEST(State, WritersChangeOnlyWhatTheyName) {
  fresh();
  _set("failed", "s1", "boom");
  _set(std::nullopt, "only status");
  auto s = state_copy();
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.status, "only status");
  EXPECT_EQ(s.error, "boom");
  _set(std::nullopt, std::nullopt, "");
  EXPECT_EQ(state_copy().error, "");

  std::string before = state_json();
  _step("pw-rotate", "pass", "x");
  EXPECT_EQ(state_json(), before);
  _step("verify", "fail", 7);
  EXPECT_EQ(state_copy().step("verify")->detail, Json(7));

  _set(std::nullopt, std::nullopt, "again");
  _reset_steps();
  s = state_copy();
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.status, "only status");
  EXPECT_EQ(s.error, "");
  for (const auto& st : s.steps) EXPECT_EQ(st.state, "pending");

  _v2_set(Json{{"server_ok", true}, {"server_ms", 42}, {"net_ok", true}});
  EXPECT_EQ(state_copy().server_ms, 42);
  _v2_set(Json{{"server_ms", nullptr}});
  EXPECT_FALSE(state_copy().server_ms.has_value());
}

TEST(State, NonAsciiTextIsEscaped) {
  fresh();
  _set(std::nullopt, "caf\xc3\xa9 \xe2\x80\x94 \"q\"");
  std::string j = state_json();
  EXPECT_NE(j.find(R"(caf\u00e9 \u2014 \"q\")"), std::string::npos);
  for (unsigned char c : j) EXPECT_LT(c, 0x80);
}

// Outside JSON (local requests, portal replies) is refused past the depth
// limit, and nothing the agent holds is ever written out recursively: a value
// nested 100,000 deep, which a recursive writer would overflow the stack on.
TEST(JsonText, NestingIsLimitedAndNeverWalkedRecursively) {
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string t;
    for (int i = 0; i < depth; ++i) t += open;
    t += "1";
    for (int i = 0; i < depth; ++i) t += close;
    return t;
  };
  EXPECT_FALSE(loads(nested(MAX_JSON_DEPTH, "[", "]")).is_discarded());
  EXPECT_TRUE(loads(nested(MAX_JSON_DEPTH + 1, "[", "]")).is_discarded());
  EXPECT_TRUE(loads(R"({"ip": )" + nested(100000, "[", "]") + "}").is_discarded());
  EXPECT_TRUE(loads(nested(100000, R"({"a": )", "}")).is_discarded());
  // Brackets inside texts open nothing.
  const Json in_text = loads(R"({"ip": ")" + std::string(1000, '[') + R"(\"["})");
  ASSERT_TRUE(in_text.is_object());
  EXPECT_EQ(in_text["ip"].get<std::string>().size(), 1002u);

  Json deep = Json::array();
  Json* at = &deep;
  for (int i = 0; i < 100000; ++i) {
    at->push_back(Json::object());
    at = &(*at)[0];
    (*at)["k"] = Json::array();
    at = &(*at)["k"];
  }
  const std::string compact = text_of(deep);
  EXPECT_EQ(compact.substr(0, 16), R"([{"k":[{"k":[{"k)");
  EXPECT_EQ(compact.size(), 100000u * 8 + 2);
  EXPECT_EQ(dumps(deep).size(), 100000u * 9 + 2);
  // The kept form of it is a cut text.
  EXPECT_EQ(kept(deep), Json(dumps(deep).substr(0, MAX_KEPT_CHARS)));

  // The compact form is the library's own for ordinary values.
  const Json plain = Json{{"a", 1}, {"b", {true, nullptr, "x\xc3\xa9"}}, {"c", Json::object()}, {"d", 2.5}};
  EXPECT_EQ(text_of(plain), plain.dump());
  EXPECT_EQ(dumps(plain), R"({"a": 1, "b": [true, null, "x\u00e9"], "c": {}, "d": 2.5})");
}

// Every GET /state carries all of STATE: what it keeps from outside is cut.
TEST(State, KeptValuesAreCapped) {
  fresh();
  const std::string huge(200000, 'x');
  _set("failed", huge, huge);
  _step("publish-key", "fail", Json{{"detail", huge}});
  _v2_set(Json{{"conn", Json{{"connected", false}, {"ip", huge}, {"error", huge}, {"fault", nullptr}}},
               {"unit_info", Json{{"identity", huge}, {"unit", "map"}}}});
  Json many = Json::object();
  for (int i = 0; i < 5000; ++i) many["member" + std::to_string(i)] = i;
  _step("verify", "fail", many);

  AgentState s = state_copy();
  EXPECT_EQ(s.status, std::string(MAX_KEPT_CHARS, 'x'));
  EXPECT_EQ(s.error, std::string(MAX_KEPT_CHARS, 'x'));
  EXPECT_EQ(s.step("publish-key")->detail["detail"], std::string(MAX_KEPT_CHARS, 'x'));
  EXPECT_EQ(s.conn["ip"], std::string(MAX_KEPT_CHARS, 'x'));
  EXPECT_EQ(s.unit_info["unit"], "map");  // records keep their shape
  EXPECT_TRUE(s.step("verify")->detail.is_string());
  EXPECT_LT(state_json().size(), 12 * MAX_KEPT_CHARS);
  // A cut never splits a character.
  _set(std::nullopt, std::string(MAX_KEPT_CHARS - 1, 'x') + "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(state_copy().status, std::string(MAX_KEPT_CHARS - 1, 'x') + "\xc3\xa9");
}
