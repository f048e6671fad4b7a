// Where the engine meets the Nostr link: the peers' Nostr keys (adverts,
// unblocking, restored records, roll-back), the key in the local advert,
// the switches handed over at start and the watermark written by stop,
// pause and the release flush.
#include <gtest/gtest.h>

#include <functional>

#include "engine/mls/key_package_payload.h"
#include "engine/mls/mls_state.h"
#include "engine/storage/engine_storage_fixture.h"
#include "fake_nostr_link.h"
#include "mls/manager/key_package_bundle.h"
#include "platform/codec/byte_io.h"
#include "transport/transport_manager.h"

namespace velkor::engine::testing {
namespace {

// Each test drives a stored engine whose Nostr link is registered in the constructor, so what the
// engine does to the link can be read from the link itself. Keys go in as adverts or stored
// capability records and are checked with peer_key. The watermark goes in through
// note_nostr_event_time and is checked in the raw state storage. The stored member must stay
// declared before link, because the link's initialiser takes the fixture's clock from it. Tests
// that look at start register the link first, since start hands the switches to what is
// registered.
struct NostrSeams {
  StoredEngine stored;
  std::shared_ptr<transport::NostrTransport> link = make_nostr_link(stored.fixture.clock);
  NostrSeams() { engine().transport_manager().register_transport(protocol::TransportType::Nostr, link); }
  Velkor& engine() { return stored.engine(); }

  // Goes straight to apply_capability_advert, so no advert is encoded or verified: signed_advert
  // is simply the verdict the engine is told. A key of nullopt makes an advert without the field.
  void advertise(std::optional<std::string> key, bool signed_advert) {
    KeyPackagePayload payload;
    payload.user_id = "peer";
    payload.key_package_data = {1};
    payload.ctrl_versions = {2};
    payload.nostr_pubkey = std::move(key);
    engine().apply_capability_advert("peer", payload, signed_advert);
  }
  // Reads past the engine, so a time still held in memory does not show here. No record gives
  // nullopt, which differs from a stored zero. The value is eight little-endian bytes, read as
  // unsigned and cast back to signed.
  std::optional<std::int64_t> stored_watermark() const {
    const Bytes* value = stored.state->find("nostr_watermark", "current");
    if (value == nullptr) return std::nullopt;
    return static_cast<std::int64_t>(*platform::codec::ByteReader(*value).u64_le());
  }
};

TEST(NostrSeams, PeerKeysFollowAdvertsAndUnblocking) {
  NostrSeams s;
  const std::string a(64, 'a');
  struct Step {
    const char* name;
    std::function<void(NostrSeams&)> act;
    std::optional<std::string> key_after;
  };
  // The steps share one engine and run in order, each starting from the key the step before it
  // left, so they cannot be reordered freely.
  const Step steps[] = {
      {"signed advert sets it", [&](NostrSeams& n) { n.advertise(a, true); }, a},
      {"unsigned advert re-gives the stored one",
       [&](NostrSeams& n) {
         // With the link's copy gone, getting a back proves that the engine gave its stored key
         // again. Seeing b instead would mean that an unsigned advert had been believed.
         n.link->forget_peer_key("peer");
         n.advertise(std::string(64, 'b'), false);
       },
       a},
      {"keyless signed advert forgets it", [](NostrSeams& n) { n.advertise(std::nullopt, true); }, std::nullopt},
      {"unblocking forgets it",
       [&](NostrSeams& n) {
         // The step before left no key. Without a new one, the expected absence would hold even if
         // unblocking did nothing.
         n.advertise(a, true);
         ASSERT_TRUE(n.engine().block_user("peer"));
         ASSERT_TRUE(n.engine().unblock_user("peer"));
       },
       std::nullopt},
  };
  for (const auto& step : steps) {
    step.act(s);
    EXPECT_EQ(s.link->peer_key("peer"), step.key_after) << step.name;
  }
}

TEST(NostrSeams, TheLocalAdvertCarriesTheLinksKey) {
  mls::KeyPackageBundle bundle;
  bundle.key_package_data = {1, 2};
  StoredEngine bare;
  EXPECT_FALSE(bare.engine().build_key_package_payload(bundle, false).nostr_pubkey);
  NostrSeams s;
  const KeyPackagePayload payload = s.engine().build_key_package_payload(bundle, true);
  EXPECT_EQ(payload.nostr_pubkey, s.link->public_key_hex());
  // Pins the key as the last field of the written payload: a field added after it breaks this
  // match.
  EXPECT_TRUE(write_key_package_payload(payload).ends_with(",\"nostr_pubkey\":\"" + s.link->public_key_hex() + "\"}"));
}

TEST(NostrSeams, RestoredKeysReachTheLinkUnlessTheInitialisationRolledBack) {
  NostrSeams s;
  const std::string key(64, 'c');
  // Put into storage as plain JSON, not through the engine's sealing write, so the restore has to
  // accept an unsealed record too.
  s.stored.state->put("peer_capabilities", "peer", as_bytes(R"({"nostr_pubkey":")" + key + "\"}"));
  // Welcome lifecycles are restored after the capabilities.
  auto failed = s.engine().initialize_mls(s.stored.secure,
                                          std::make_shared<CategoryFailure>(s.stored.state, protocol::testing::StorageOp::List,
                                                                            "welcome_lifecycles"));
  // The capabilities had been read by the time the listing failed. A key reaching the link below
  // would mean that the roll-back had left them in the engine.
  ASSERT_FALSE(failed);
  s.engine().restore_nostr_state();
  EXPECT_FALSE(s.link->peer_key("peer"));

  ASSERT_TRUE(s.engine().initialize_mls(s.stored.secure, s.stored.state));
  EXPECT_FALSE(s.link->peer_key("peer"));  // the link is built after the restore
  s.engine().restore_nostr_state();
  EXPECT_EQ(s.link->peer_key("peer"), key);
}

TEST(NostrSeams, StartHandsTheLinkItsSwitches) {
  EngineConfig config = valid_config();
  config.protocol.nostr_link_option = false;
  config.protocol.nostr_cold_contact_enabled = false;
  // Asked for while cold contact is off, so the false expected below comes from the dependence
  // between the two and not from this setting.
  config.protocol.nostr_username_discovery_enabled = true;
  StoredEngine stored(nullptr, config);
  auto link = make_nostr_link(stored.fixture.clock);
  stored.engine().transport_manager().register_transport(protocol::TransportType::Nostr, link);
  ASSERT_TRUE(stored.engine().start());
  EXPECT_FALSE(link->is_cold_contact_enabled());
  EXPECT_FALSE(link->is_username_discovery_enabled());  // needs cold contact too
  link->set_status(transport::TransportStatus::Available);
  core::Message message;
  message.id = id_n(1);
  message.recipient = link->own_address();
  message.sender = "alice";
  message.app_id = "app";
  ASSERT_TRUE(link->send(message));
  auto event = link->get_next_signed_event();
  ASSERT_TRUE(event && *event);
  // Kind 4 is the older encrypted direct message of Nostr. The comma in the search keeps a longer
  // number that begins with 4 from matching.
  EXPECT_TRUE((*event)->relay_message.find("\"kind\":4,") != std::string::npos);  // sealing off
}

TEST(NostrSeams, StopPauseAndReleaseWriteAMovedWatermark) {
  struct Case {
    const char* name;
    std::function<void(Velkor&)> act;
  };
  const Case cases[] = {
      {"stop", [](Velkor& engine) { ASSERT_TRUE(engine.stop()); }},
      {"pause", [](Velkor& engine) { ASSERT_TRUE(engine.pause()); }},
      {"release", [](Velkor& engine) { engine.flush_protocol_state_on_release(); }},
  };
  for (const auto& c : cases) {
    NostrSeams s;
    ASSERT_TRUE(s.engine().start());
    const auto now = static_cast<std::int64_t>(s.stored.fixture.clock->now_unix_secs());
    s.engine().note_nostr_event_time(now - 1000);  // first accepted event: written at once
    ASSERT_EQ(s.stored_watermark(), now - 1000) << c.name;
    s.engine().note_nostr_event_time(now - 900);  // less than 300 s on: kept in memory
    // The second time is 100 s after the stored one, so storage still holds now - 1000 and the act
    // below has something to flush.
    ASSERT_EQ(s.stored_watermark(), now - 1000) << c.name;
    s.stored.state->calls.clear();
    c.act(s.engine());
    EXPECT_EQ(s.stored_watermark(), now - 900) << c.name;
    // Unmoved since: not written again.
    s.stored.state->calls.clear();
    s.engine().flush_protocol_state_on_release();
    // The flush may write other records; the one thing ruled out is a second store of the
    // watermark.
    for (const std::string& call : s.stored.state->call_texts()) {
      EXPECT_NE(call, "store nostr_watermark/current") << c.name;
    }
  }
}

}  // namespace
}  // namespace velkor::engine::testing
