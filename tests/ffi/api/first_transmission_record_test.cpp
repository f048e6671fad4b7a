// Whether BLE's transmission of a text is its first, seen from the hosts
// across device clocks set back and restarts. A first transmission leaves
// room for a resend sealed anew, so at 185-byte frames it carries at most
// 64,512 encoded bytes; a later one up to 71,168. Whether it is a first is
// kept with the text's outbox record: a link took the text before, in this
// run or before a restart, or none did. No clock decides it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host_mesh.h"
#include "transport/ble/fragment_frame.h"
#include "transport/ble/send_marks.h"

namespace velkor::ffi::first_transmission_record {
namespace {

using testing::Air;
using testing::CarriedFrame;
using testing::confirmed;
using testing::count_mentioning;
using testing::HostMesh;
using testing::HostNode;
using testing::kBleAndWifiDirect;
using testing::kWholeScheduleSecs;
using testing::mentions;
using testing::Sealing;
using transport::ble::parse_fragment;

constexpr std::int64_t kHourMs = 3'600'000;
// 68,548 bytes encoded, sealed in the compact forms: over what a first
// transmission takes at 185-byte frames, within what a later one does.
constexpr std::size_t kLongText = 68'000;
constexpr std::size_t kShortText = 1'000;

struct Scene {
  const char* name;
  std::int64_t set_back_before_send_ms;  // the device clock, before the text is sent
  bool wifi_direct_takes;                // and the air loses it
  bool restart;                          // Alice's host, before Bob is back
  std::int64_t set_back_while_down_ms;
  bool long_text_arrives;  // else it fails at once naming 64,512, no fragment sent
};

// Alice keeps her state in the built-in file stores and reaches Bob over
// BLE and Wi-Fi Direct, sealing in the compact forms. Their session is
// confirmed, then the air between them parts and she sends a text: Wi-Fi
// Direct takes it (and the air loses it) or no link does. She may restart,
// then Bob comes back in BLE range alone.
void play(const Scene& scene, std::size_t length) {
  HostMesh mesh;
  mesh.use_compact_forms(true);
  HostNode& alice = mesh.add_stored_node(kBleAndWifiDirect, Sealing::Required);
  HostNode& bob = mesh.add_mls_node(kBleAndWifiDirect, Sealing::Required);
  const auto run_until = [&](const std::function<bool()>& done, int max_secs) {
    mesh.run_hosts({&alice, &bob}, done, max_secs);
  };
  mesh.link_ble(alice.user_id, bob.user_id);
  run_until([&] { return confirmed(alice, bob) && confirmed(bob, alice); }, 30);
  ASSERT_TRUE(confirmed(alice, bob) && confirmed(bob, alice));
  run_until([] { return false; }, 30);
  mesh.part_air(alice.user_id, bob.user_id);

  const std::string text(length, 'l');
  std::string id;
  std::size_t ble_frames = 0;
  mesh.set_watch([&](const CarriedFrame& frame) {
    if (frame.air != Air::Ble || frame.from != alice.user_id) return;
    const auto view = parse_fragment(frame.data);
    if (view && transport::ble::unmarked_id(view->message_id) == id) ++ble_frames;
  });
  const auto set_back = [&mesh](std::int64_t ms) {
    mesh.clock().set_unix_millis(mesh.clock().now_unix_millis() - ms);
  };
  set_back(scene.set_back_before_send_ms);
  if (scene.wifi_direct_takes) mesh.link_wifi(alice.user_id, bob.user_id);
  auto sent = alice.api->send_message(bob.user_id, text, core::MessagePriority::Medium, std::nullopt);
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  id = *sent;
  run_until([] { return false; }, 2);
  if (scene.wifi_direct_takes) mesh.unlink_wifi(alice.user_id, bob.user_id);
  if (scene.restart) mesh.restart(alice.user_id, [&] { set_back(scene.set_back_while_down_ms); });
  EXPECT_EQ(ble_frames, 0U);

  mesh.heal_air(alice.user_id, bob.user_id);
  mesh.link_ble(alice.user_id, bob.user_id);
  const auto has_verdict = [&] {
    return mentions(alice.events_of("message_delivered"), id) || mentions(alice.events_of("message_failed"), id);
  };
  if (length == kLongText && !scene.long_text_arrives) {
    // At once: Bob's return sends what waited for him.
    run_until(has_verdict, 5);
    const auto failed = alice.events_of("message_failed");
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_TRUE(mentions(failed, id));
    EXPECT_TRUE(mentions(failed, "Message too large: 68548 bytes exceeds limit of 64512 bytes")) << failed.front();
    EXPECT_EQ(ble_frames, 0U);
    EXPECT_EQ(count_mentioning(bob.events_of("message_received"), text), 0U);
    return;
  }
  run_until(has_verdict, kWholeScheduleSecs);
  for (const std::string& event : alice.events_of("message_failed")) ADD_FAILURE() << event;
  EXPECT_TRUE(mentions(alice.events_of("message_delivered"), id));
  EXPECT_EQ(count_mentioning(bob.events_of("message_received"), text), 1U);
}

TEST(FirstTransmissionRecord, WhetherALinkTookTheTextDecidesAndNoClockDoes) {
  const Scene scenes[] = {
      {"no link took it", 0, false, false, 0, false},
      {"no link took it, clock set back an hour before", kHourMs, false, false, 0, false},
      {"no link took it, restart", 0, false, true, 0, false},
      {"no link took it, restart with the clock set back 60 s", 0, false, true, 60'000, false},
      {"Wi-Fi Direct took it", 0, true, false, 0, true},
      {"Wi-Fi Direct took it, restart", 0, true, true, 0, true},
      {"Wi-Fi Direct took it, restart with the clock set back 60 s", 0, true, true, 60'000, true},
  };
  for (const Scene& scene : scenes) {
    for (const std::size_t length : {kLongText, kShortText}) {
      SCOPED_TRACE(::testing::Message() << scene.name << ", " << length << " characters");
      play(scene, length);
    }
  }
}

}  // namespace
}  // namespace velkor::ffi::first_transmission_record
