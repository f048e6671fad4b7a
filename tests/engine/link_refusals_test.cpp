// Frames the links refuse: what the engine's own senders answer and keep
// when the link they must use does not take their frame.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "delivery/outbox.h"
#include "engine/media/media_state.h"
#include "outbound_fixture.h"
#include "reliability/retry_queue.h"

namespace velkor::engine {
namespace {

using testing::count_logs;
using testing::OutboundFixture;
using protocol::TransportType;

// Chunks go out on the link chosen for their transfer and nowhere else; a
// refusal defers each chunk on its own and counts against that link.
TEST(LinkRefusals, RefusedFileChunksAreDeferredOneByOneOnTheirTransfersLink) {
  platform::log::ScopedCapture capture;
  OutboundFixture f;
  auto ble = f.add_link(TransportType::Ble);
  ble->refuse_sends = true;
  auto wifi = f.add_link(TransportType::WifiDirect);  // takes frames, but bob is no Wi-Fi peer
  f.start();

  auto file_id = f.engine->send_media_core("bob", Bytes(10'000, 7), "f.bin", core::ContentType::File, {}, std::nullopt);
  ASSERT_TRUE(file_id.has_value()) << file_id.error().display();
  ASSERT_EQ(f.engine->media_state().outbound.at(*file_id).transport, TransportType::Ble);

  constexpr std::size_t kWindow = 2;  // of the 3 chunks, BLE's window goes out at once
  EXPECT_TRUE(ble->sent.empty());
  EXPECT_TRUE(wifi->sent.empty());
  EXPECT_EQ(f.engine->outbox().chunk_size(), kWindow);
  EXPECT_EQ(f.engine->retry_queue().size(), kWindow);
  for (const auto& [id, entry] : f.engine->outbox().chunk_entries()) {
    EXPECT_EQ(entry.message.content_type, core::ContentType::FileChunk);
    EXPECT_TRUE(f.engine->retry_queue().contains(id.to_string()));
  }
  EXPECT_EQ(f.engine->transport_manager().router().consecutive_failures(TransportType::Ble), kWindow);
  EXPECT_EQ(f.engine->transport_manager().router().consecutive_failures(TransportType::WifiDirect), 0U);
  EXPECT_EQ(count_logs(capture.sink(), "Deferred message due to send error"), kWindow);
  EXPECT_EQ(count_logs(capture.sink(), "File chunk send failed, message deferred"), kWindow);
  EXPECT_EQ(f.count("protocol.message.deferred"), 0U);
  EXPECT_EQ(f.count("protocol.transport.switched"), 0U);
  EXPECT_TRUE(f.engine->media_state().outbound.contains(*file_id));
}

// A relay control message goes over the Internet link alone: a refusal, or
// no such link, answers the link's error, and nothing is kept for a retry.
TEST(LinkRefusals, ARelayControlMessageAnswersTheLinkErrorAndKeepsNothing) {
  struct Case {
    bool with_internet;  // registered and refusing; else absent
    ProtocolError::Kind kind;
    std::string_view says;
  };
  for (const Case c : {Case{true, ProtocolError::Kind::Transport, "link refuses"},
                       Case{false, ProtocolError::Kind::Internal, "Transport Internet not found"}}) {
    OutboundFixture f;
    if (c.with_internet) f.add_link(TransportType::Internet)->refuse_sends = true;
    auto ble = f.add_link(TransportType::Ble, {"bob"});
    f.start();
    auto sent = f.engine->send_relay_control_message("__GRP_RELAY_REG__{}");
    ASSERT_FALSE(sent.has_value()) << c.says;
    EXPECT_EQ(sent.error().kind(), c.kind) << sent.error().display();
    EXPECT_NE(sent.error().display().find(c.says), std::string::npos) << sent.error().display();
    EXPECT_TRUE(ble->sent.empty()) << c.says;
    EXPECT_TRUE(ble->sent_to_peer.empty()) << c.says;
    EXPECT_EQ(f.engine->outbox().size(), 0U) << c.says;
    EXPECT_EQ(f.engine->retry_queue().size(), 0U) << c.says;
    EXPECT_TRUE(f.events->empty()) << c.says;
  }
}

}  // namespace
}  // namespace velkor::engine
