/*
 * Pins the mapping from RSSI to a quality of 0 to 100, with 50 for a missing reading.
 */
#include "transport/link_quality.h"

#include <gtest/gtest.h>

namespace velkor::transport {
namespace {

TEST(LinkQuality, SignalStrengthTable) {
  struct Case {
    std::int16_t rssi;
    std::uint8_t quality;
  };
  // From -50 to -70 quality falls 1.5 per dB, so -51 gives 98.5, cut to 98.
  const Case cases[] = {{0, 100},  {-50, 100}, {-51, 98}, {-60, 85}, {-70, 70}, {-71, 68},
                        {-80, 50}, {-85, 40},  {-86, 37}, {-100, 0}, {-127, 0}, {-32768, 0}};
  for (const Case& c : cases) EXPECT_EQ(rssi_link_quality(c.rssi), c.quality) << c.rssi;
  EXPECT_EQ(rssi_link_quality(std::optional<std::int16_t>{}), 50);
  EXPECT_EQ(rssi_link_quality(std::optional<std::int16_t>{-51}), 98);
}

}  // namespace
}  // namespace velkor::transport
