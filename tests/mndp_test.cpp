// Discovery on a real wire: the agent's side in one private network namespace,
// fake units in another, joined by a veth pair. Nothing here runs in the
// machine's own namespace.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "agentlib/mndp.h"
#include "support/fake_mndp.h"
#include "support/netns.h"
#include "support/wait.h"

using namespace testsupport;
using ombrix::DiscoveredUnit;
using ombrix::dumps;
using ombrix::LAST_DISCOVER_ERROR;
using ombrix::mndp_discover;

namespace {

// The agent's namespace (10.77.0.1/24, no default route) and the units'
// namespace (10.77.0.2 and 10.77.0.3).
class MndpWire : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    agent_ = std::make_unique<Netns>("mndpa");
    units_ = std::make_unique<Netns>("mndpu");
    link_veth(*agent_, "oxagent", "10.77.0.1/24", *units_, "oxunits", "10.77.0.2/24");
    units_->ip("addr add 10.77.0.3/24 dev oxunits");
  }

  const Netns& agent() const { return *agent_; }
  const Netns& units() const { return *units_; }

  std::unique_ptr<Netns> agent_, units_;
};

std::string unit_datagram(const std::string& mac, const std::string& identity, const std::string& ipv4) {
  UnitAnnouncement u;
  u.mac = mac;
  u.identity = identity;
  u.ipv4 = ipv4;
  return routeros_719_announcement(u);
}

}  // namespace

TEST_F(MndpWire, ProbeAnsweredByAUnitGivesItsFullRecord) {
  FakeUnitConfig cfg;
  cfg.datagrams = {{unit_datagram("0A:1B:2C:3D:4E:5F", "bench-map", "192.168.88.1"), "10.77.0.2"}};
  cfg.answer_probes = true;
  FakeMndpUnit unit(units(), cfg);
  ASSERT_TRUE(unit.ready()) << unit.error();

  std::vector<DiscoveredUnit> seen;
  auto t0 = std::chrono::steady_clock::now();
  auto found = run_in(
      agent(), [&] { return mndp_discover(2.5, true, [&](const DiscoveredUnit& u) { seen.push_back(u); }); });
  const double took = seconds_since(t0);
  unit.stop();

  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(dumps(found[0].to_json()),
            R"({"mac": "0A:1B:2C:3D:4E:5F", "ipv4s": ["192.168.88.1"], "ipv4": "192.168.88.1", )"
            R"x("identity": "bench-map", "version": "7.19.1 (stable)", "platform": "MikroTik", )x"
            R"("board": "RBmAP2nD", "interface": "ether1", "from": "10.77.0.2"})");
  // Answered twice (probes at 0 s and 2 s), reported once, address already set.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ipv4, "192.168.88.1");
  EXPECT_EQ(LAST_DISCOVER_ERROR.get(), "");
  // The unit is remembered with the adapter its answer came in on, the one
  // that faces it.
  const auto heard = ombrix::heard_unit("0a-1b-2c-3d-4e-5f");
  ASSERT_TRUE(heard.has_value());
  EXPECT_EQ(heard->ipv4, "192.168.88.1");
  const unsigned cable = run_in(agent(), [&] { return if_nametoindex("oxagent"); });
  EXPECT_NE(cable, 0u);
  EXPECT_EQ(heard->arrived_on, cable);
  EXPECT_EQ(ombrix::last_arrival_interface(), cable);
  EXPECT_GE(took, 2.5);
  EXPECT_LT(took, 3.5);

  // With no default route the limited broadcast cannot leave the agent's
  // namespace: the unit was reached through the subnet's own broadcast
  // address, from port 5678 so that its answer comes back to the listener.
  auto probes = unit.probes();
  ASSERT_GE(probes.size(), 2u);
  for (const auto& p : probes) {
    EXPECT_EQ(p.destination, "10.77.0.255");
    EXPECT_EQ(p.source, "10.77.0.1");
    EXPECT_EQ(p.source_port, 5678);
  }
}

TEST_F(MndpWire, AnnouncementsMergePerMacInFirstHeardOrder) {
  // Unit A announces from 10.77.0.2 and, with another identity and address,
  // from 10.77.0.3; unit B starts announcing later. Nobody answers probes,
  // and with probing off nothing may be sent at all.
  FakeUnitConfig a;
  a.datagrams = {{unit_datagram("00:0C:42:00:00:0A", "first-name", "192.168.88.1"), "10.77.0.2"},
                 {unit_datagram("00:0C:42:00:00:0A", "renamed", "10.9.9.9"), "10.77.0.3"}};
  a.answer_probes = false;
  a.announce_every = 0.2;
  a.announce_to = "10.77.0.255";
  FakeUnitConfig b;
  b.datagrams = {{unit_datagram("00:0C:42:00:00:0B", "second", "192.168.88.2"), "10.77.0.3"}};
  b.answer_probes = false;
  b.announce_every = 0.2;
  b.announce_after = 0.8;
  b.announce_to = "10.77.0.255";

  std::vector<DiscoveredUnit> seen;
  std::vector<DiscoveredUnit> found;
  {
    FakeMndpUnit ua(units(), a), ub(units(), b);
    ASSERT_TRUE(ua.ready() && ub.ready()) << ua.error() << ub.error();
    found = run_in(agent(), [&] {
      return mndp_discover(2.0, false, [&](const DiscoveredUnit& u) {
        seen.push_back(u);
        throw std::runtime_error("a consumer's bug");
      });
    });
    EXPECT_TRUE(ua.probes().empty());
    EXPECT_TRUE(ub.probes().empty());
  }

  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(dumps(found[0].to_json()),
            R"({"mac": "00:0C:42:00:00:0A", "ipv4s": ["192.168.88.1", "10.9.9.9"], "ipv4": "192.168.88.1", )"
            R"x("identity": "first-name", "version": "7.19.1 (stable)", "platform": "MikroTik", )x"
            R"("board": "RBmAP2nD", "interface": "ether1", "from": "10.77.0.2"})");
  EXPECT_EQ(found[1].mac, "00:0C:42:00:00:0B");
  EXPECT_EQ(found[1].identity, "second");
  EXPECT_EQ(found[1].from, "10.77.0.3");

  // The callback threw every time, yet saw each unit exactly once, in order,
  // with the record as it stood then.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].mac, "00:0C:42:00:00:0A");
  EXPECT_EQ(seen[0].ipv4s, std::vector<std::string>{"192.168.88.1"});
  EXPECT_EQ(seen[0].ipv4, "192.168.88.1");
  EXPECT_EQ(seen[1].mac, "00:0C:42:00:00:0B");
}

TEST_F(MndpWire, PortHeldElsewhereIsReportedAndClearedByTheNextScan) {
  // Another program holds 5678 without sharing it.
  int holder = run_in(agent(), [] { return bind_udp(5678, /*share=*/false); });
  ASSERT_GE(holder, 0);

  bool called = false;
  auto t0 = std::chrono::steady_clock::now();
  auto found = run_in(
      agent(), [&] { return mndp_discover(3.0, true, [&](const DiscoveredUnit&) { called = true; }); });
  EXPECT_LT(seconds_since(t0), 1.0) << "a failed bind returns at once";
  EXPECT_TRUE(found.empty());
  EXPECT_FALSE(called);
  EXPECT_EQ(LAST_DISCOVER_ERROR.get(),
            "port 5678 is in use (close WinBox, then rescan): Address already in use");

  // Once the port is free again, the next scan starts with a clean slate.
  close(holder);
  run_in(agent(), [] { return mndp_discover(0.3, false); });
  EXPECT_EQ(LAST_DISCOVER_ERROR.get(), "");
}

TEST_F(MndpWire, NoLocalSubnetStillProbesTheLimitedBroadcast) {
  // The agent's side has no IPv4 address at all, only a route out of the link.
  agent().ip("addr flush dev oxagent");
  agent().ip("addr flush dev lo");
  agent().ip("route add default dev oxagent");

  FakeUnitConfig cfg;
  cfg.datagrams = {{unit_datagram("0A:1B:2C:3D:4E:5F", "bench-map", "192.168.88.1"), "10.77.0.2"}};
  FakeMndpUnit unit(units(), cfg);
  ASSERT_TRUE(unit.ready()) << unit.error();

  run_in(agent(), [] { return mndp_discover(0.5, true); });
  unit.stop();
  EXPECT_EQ(LAST_DISCOVER_ERROR.get(), "no IPv4 network adapters found on this machine");
  auto probes = unit.probes();
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes[0].destination, "255.255.255.255");
  EXPECT_EQ(probes[0].source_port, 5678);
}

TEST_F(MndpWire, MalformedDatagramsDoNotEndTheScan) {
  FakeUnitConfig cfg;
  cfg.datagrams = {{std::string(7, '\x01'), "10.77.0.2"},
                   {std::string("\x00\x00\x00\x01\x00\x01\x00\x05\x01\x02\x03\x04\x05", 13), "10.77.0.2"},
                   {std::string(3000, '\xff'), "10.77.0.2"},
                   {unit_datagram("0A:1B:2C:3D:4E:5F", "ok", "10.77.0.2"), "10.77.0.2"}};
  cfg.answer_probes = false;
  cfg.announce_every = 0.1;
  cfg.announce_to = "10.77.0.255";
  FakeMndpUnit unit(units(), cfg);
  ASSERT_TRUE(unit.ready()) << unit.error();
  auto found = run_in(agent(), [] { return mndp_discover(1.0, false); });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].identity, "ok");
}
