// Reading MNDP datagrams as units send them: RouterOS 7.19 and 7.24 layouts
// with a spread of identities, one core.
//   build-rel/bench/bench_mndp_parse --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agentlib/mndp.h"
#include "support/fake_mndp.h"

namespace {

std::vector<std::string> typical_datagrams() {
  std::vector<std::string> out;
  const char* identities[] = {"MikroTik", "bench-map-07", "knot-lte-site-1234", "k\xC3\xB6nig-ap"};
  for (int i = 0; i < 16; ++i) {
    testsupport::UnitAnnouncement u;
    char mac[18];
    std::snprintf(mac, sizeof mac, "4C:5E:0C:12:%02X:%02X", i, 255 - i);
    u.mac = mac;
    u.identity = identities[i % 4];
    u.board = i % 2 ? "RBmAP2nD" : "RB912R-2nD";
    u.ipv4 = "192.168.88." + std::to_string(i + 1);
    out.push_back(i % 3 ? testsupport::routeros_719_announcement(u) : testsupport::routeros_724_announcement(u));
  }
  return out;
}

void BM_ParseMndpPacket(benchmark::State& state) {
  const auto datagrams = typical_datagrams();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& d = datagrams[i++ & 15];
    auto pk = ombrix::parse_mndp_packet(d);
    benchmark::DoNotOptimize(pk);
    bytes += d.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ParseMndpPacket);

}  // namespace

BENCHMARK_MAIN();
