/*
 * Fills a BLE link with half-received messages up to its assembly limit, then checks that the one
 * displaced by the next arrival shows up as an engine event. Fragments enter through the transport
 * registered with the engine, and the result is read from the fixture's event list. Stopping the
 * engine must cut that path.
 */
#include <gtest/gtest.h>

#include "core/message.h"
#include "fixtures.h"
#include "transport/ble/ble_transport.h"
#include "transport/transport_manager.h"

namespace velkor::engine {
namespace {

using testing::EngineFixture;
using protocol::TransportType;
using transport::ble::BleTransport;

// The first frame of a message long enough to need several.
Bytes first_frame(BleTransport& link, int n) {
  // The 600-byte body forces several frames. Only the first is handed back, so the receiving side
  // can't complete the message and its assembly stays open.
  const core::Message message = core::Message::build(
      core::Message::builder("bob", "alice", "chat").content(std::string(600, 'a') + std::to_string(n)));
  auto frames = link.fragment_message("bob", message);
  EXPECT_TRUE(frames.has_value());
  EXPECT_GT(frames->size(), 1U);
  return frames->front();
}

std::size_t evictions(const std::vector<ProtocolEvent>& events) {
  return std::count_if(events.begin(), events.end(), [](const ProtocolEvent& e) {
    const auto* evicted = e.get_if<ProtocolEvent::FragmentAssemblyEvicted>();
    return evicted != nullptr && evicted->reason == "capacity";
  });
}

TEST(BleEvictionTest, EvictedAssembliesAreReportedOnlyWhileRunning) {
  EngineFixture fixture;
  auto ble = std::make_shared<BleTransport>(fixture.clock);
  fixture.engine->transport_manager().register_transport(TransportType::Ble, ble);
  ASSERT_TRUE(fixture.engine->start().has_value());
  ble->set_status(transport::TransportStatus::Available);

  int n = 0;
  for (; n < static_cast<int>(transport::ble::MAX_ASSEMBLIES); ++n) {
    ASSERT_TRUE(ble->on_fragment_received(first_frame(*ble, n)).has_value());
  }
  EXPECT_EQ(evictions(*fixture.events), 0U);
  ASSERT_TRUE(ble->on_fragment_received(first_frame(*ble, n++)).has_value());
  EXPECT_EQ(evictions(*fixture.events), 1U);

  ASSERT_TRUE(fixture.engine->stop().has_value());
  // The link is set available again so that the frame is still accepted; the count staying at 1
  // then comes from the stopped engine.
  ble->set_status(transport::TransportStatus::Available);
  ASSERT_TRUE(ble->on_fragment_received(first_frame(*ble, n++)).has_value());
  EXPECT_EQ(evictions(*fixture.events), 1U);
}

}  // namespace
}  // namespace velkor::engine
