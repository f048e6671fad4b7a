#include "reliability/relay_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fixtures.h"

namespace velkor::reliability {
namespace {

using testing::id_n;

// The hold-back over many ids at full battery: inside [20, 200) ms up to
// five neighbours and [20, 380) from six to eleven, reaching past 200 ms
// there; the same id always gets the same hold-back.
TEST(RelaySchedule, HoldBackWindowWidensWithTheNeighbourCount) {
  const protocol::MeshRelayConfig mesh;
  struct Case {
    std::size_t degree;
    std::uint64_t top;
  };
  for (const Case c : {Case{0, 200}, Case{5, 200}, Case{6, 380}, Case{11, 380}, Case{12, 560}}) {
    SCOPED_TRACE(c.degree);
    std::uint64_t lowest = UINT64_MAX;
    std::uint64_t highest = 0;
    for (std::uint64_t n = 0; n < 400; ++n) {
      const std::string id = id_n(n).to_string();
      const std::uint64_t hold = relay_hold_back_ms(mesh, c.degree, 1.0F, id, "bob");
      EXPECT_EQ(hold, relay_hold_back_ms(mesh, c.degree, 1.0F, id, "bob"));
      lowest = std::min(lowest, hold);
      highest = std::max(highest, hold);
    }
    EXPECT_GE(lowest, 20U);
    EXPECT_LT(highest, c.top);
    EXPECT_GT(highest, c.top - 180 + 150);  // the window is used, not just its start
  }
}

// A low battery adds (1 − bias) × 400 ms; equal windows make a zero-width
// window act as 1, so the jitter is 0.
TEST(RelaySchedule, BatteryHandicapAndDegenerateWindow) {
  protocol::MeshRelayConfig mesh;
  mesh.jitter_max = mesh.jitter_min;
  const std::string id = id_n(7).to_string();
  EXPECT_EQ(relay_hold_back_ms(mesh, 3, 1.0F, id, "bob"), 20U);
  EXPECT_EQ(relay_hold_back_ms(mesh, 3, 0.25F, id, "bob"), 20U + 300U);
  EXPECT_EQ(relay_hold_back_ms(mesh, 3, 0.0F, id, "bob"), 20U + 400U);
  EXPECT_EQ(relay_hold_back_ms(mesh, 3, 1.5F, id, "bob"), 20U);  // above 1 adds nothing
}

TEST(RelaySchedule, TtlCapAndFanOut) {
  const protocol::MeshRelayConfig mesh;
  EXPECT_EQ(relay_ttl_cap(mesh, 5), 8);
  EXPECT_EQ(relay_ttl_cap(mesh, 6), 5);
  struct Case {
    float bias;
    std::uint64_t fanout;
    std::uint64_t expected;
  };
  for (const Case c : {Case{1.0F, 3, 3}, Case{0.25F, 3, 1}, Case{0.5F, 3, 2}, Case{0.1F, 3, 1}, Case{0.625F, 4, 3},
                       Case{0.0F, 1, 1}}) {
    EXPECT_EQ(relay_fan_out(c.bias, c.fanout), c.expected) << c.bias << " × " << c.fanout;
  }
}

}  // namespace
}  // namespace velkor::reliability
