// A sealed text Wi-Fi Direct took and the air lost, seen from the hosts
// while the device clock is set back: the resend's wait does not follow the
// device clock, so the text arrives as soon as with the clock untouched,
// and message_retrying names the retry's time on the clock the device shows.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host_mesh.h"
#include "platform/time/clock.h"
#include "protocol/protocol_config.h"

namespace velkor::ffi::clock_set_back {
namespace {

using testing::Air;
using testing::CarriedFrame;
using testing::confirmed;
using testing::HostMesh;
using testing::HostNode;
using testing::kBleAndWifiDirect;
using testing::mentions;
using testing::Sealing;

constexpr std::size_t kTextSize = 2'000;

// The "next_retry_at" of an event's JSON text; nothing without one.
std::optional<std::int64_t> next_retry_at(std::string_view event) {
  constexpr std::string_view kKey = R"("next_retry_at":)";
  const std::size_t at = event.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const char* begin = event.data() + at + kKey.size();
  if (std::from_chars(begin, event.data() + event.size(), value).ec != std::errc{}) return std::nullopt;
  return value;
}

TEST(ClockSetBack, AResendComesOnTimeWhateverTheDeviceClockDoes) {
  enum class When { AfterSend, AtRetrying };
  const struct {
    const char* name;
    std::int64_t back_ms;
    When when;
  } cases[] = {
      {"clock untouched", 0, When::AfterSend},
      {"set back a minute after the send", 60'000, When::AfterSend},
      {"set back an hour after the send", 3'600'000, When::AfterSend},
      {"set back a minute while the resend backs off", 60'000, When::AtRetrying},
  };
  std::optional<std::uint64_t> untouched_secs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostMesh mesh;
    HostNode& alice = mesh.add_mls_node(kBleAndWifiDirect, Sealing::Required);
    HostNode& bob = mesh.add_mls_node(kBleAndWifiDirect, Sealing::Required);
    const auto run_until = [&](auto done, int max_secs) { mesh.run_hosts({&alice, &bob}, done, max_secs); };
    mesh.link_ble(alice.user_id, bob.user_id);
    mesh.link_wifi(alice.user_id, bob.user_id);
    run_until([&] { return confirmed(alice, bob) && confirmed(bob, alice); }, 30);
    ASSERT_TRUE(confirmed(alice, bob) && confirmed(bob, alice));
    run_until([] { return false; }, 5);

    // Wi-Fi Direct takes the text's first copy; the air loses it.
    auto lost = std::make_shared<int>(0);
    const std::string from = alice.user_id;
    mesh.set_drop([lost, from](const CarriedFrame& frame) {
      if (*lost > 0 || frame.air != Air::WifiDirect || frame.from != from || frame.data.size() < kTextSize) {
        return false;
      }
      ++*lost;
      return true;
    });
    const std::string text(kTextSize, 'c');
    auto sent = alice.api->send_message(bob.user_id, text, core::MessagePriority::Medium, std::nullopt);
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
    const std::string id = *sent;
    const auto set_back = [&] { mesh.clock().set_unix_millis(mesh.clock().now_unix_millis() - c.back_ms); };
    const platform::time::Instant sent_at = mesh.clock().now_monotonic();
    if (c.when == When::AfterSend) set_back();

    // Each retry as it is announced: due a backoff from now on the clock
    // the device shows.
    std::size_t events_seen = 0;
    std::size_t retries = 0;
    bool delivered = false;
    run_until(
        [&] {
          const auto retrying = alice.events_of("message_retrying");
          for (; events_seen < retrying.size(); ++events_seen) {
            const std::string& event = retrying[events_seen];
            if (event.find(id) == std::string::npos) continue;
            EXPECT_EQ(next_retry_at(event), mesh.clock().now_unix_millis() +
                                                static_cast<std::int64_t>(protocol::RetryConfig{}.initial_delay_ms))
                << event;
            if (++retries == 1 && c.when == When::AtRetrying) set_back();
          }
          delivered = mentions(alice.events_of("message_delivered"), id);
          return delivered;
        },
        120);
    EXPECT_EQ(*lost, 1);
    EXPECT_EQ(retries, 1U);
    EXPECT_TRUE(delivered);
    EXPECT_EQ(testing::count_mentioning(bob.events_of("message_received"), text), 1U);
    const std::uint64_t secs = mesh.clock().now_monotonic().nanos_since(sent_at) / 1'000'000'000;
    if (!untouched_secs) {
      // The acknowledgement's time-out, the first backoff and the air's rounds.
      EXPECT_GE(secs, protocol::AckConfig{}.default_timeout_ms / 1'000);
      EXPECT_LE(secs, 15U);
      untouched_secs = secs;
    }
    EXPECT_EQ(secs, *untouched_secs);
  }
}

}  // namespace
}  // namespace velkor::ffi::clock_set_back
