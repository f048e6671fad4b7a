/*
 * Checks how a host-facing VelkorConfig becomes the engine's configuration, and which records are
 * refused. Most tests call to_engine_config directly and compare the resulting protocol sections.
 * The refusal tests go through VelkorApi::create instead, because that is where a broken rule
 * comes back as an InvalidConfig error. Each case starts from a fresh valid_config() and changes
 * as little as it can, so a failure points at one field or one rule.
 */
#include "ffi/api/velkor_config.h"

#include <gtest/gtest.h>

#include "ffi/api/velkor_api.h"
#include "fixtures.h"

namespace velkor::ffi {
namespace {

using testing::valid_config;

// Builds an overrides record in which a single field is set, chosen by pointer to member, and the
// others keep their initial state. Field and Value are deduced separately, so a plain number or
// enum can be assigned to a field of another type that accepts it. This is also why callers write
// std::uint64_t{7} instead of a bare 7.
template <typename Record, typename Field, typename Value>
Record with(Field Record::*field, Value value) {
  Record record;
  record.*field = value;
  return record;
}

// These numbers are the contract for hosts that leave mesh_relay and custody unset. Changing an
// engine default changes the behaviour of such hosts, and this test is what makes that visible.
TEST(VelkorConfigTest, AbsentOverridesTakeTheDefaults) {
  const protocol::ProtocolConfig p = to_engine_config(valid_config()).protocol;
  const protocol::MeshRelayConfig& m = p.mesh_relay;
  EXPECT_EQ(m.max_ttl, 8);
  EXPECT_EQ(m.dense_max_ttl, 5);
  EXPECT_EQ(m.dense_neighbor_threshold, 6U);
  EXPECT_EQ(m.fanout, 3U);
  // The default jitter range of 20 to 200 ms also matters to the refusal cases further down, where
  // only the lower bound is overridden.
  EXPECT_EQ(m.jitter_min, protocol::ConfigDuration::from_millis(20));
  EXPECT_EQ(m.jitter_max, protocol::ConfigDuration::from_millis(200));
  EXPECT_EQ(m.rate_per_sec, 10.0F);
  EXPECT_EQ(m.burst, 30.0F);
  EXPECT_EQ(m.peer_rate_per_sec, 5.0F);
  EXPECT_EQ(m.peer_burst, 15.0F);
  EXPECT_EQ(m.queue_capacity, 256U);
  EXPECT_EQ(m.bias_min_scale, 0.25F);
  EXPECT_EQ(m.bias_max_handicap, protocol::ConfigDuration::from_millis(400));
  EXPECT_EQ(m.activity_window, protocol::ConfigDuration::from_millis(60'000));
  EXPECT_EQ(m.activity_min_forwards, 3U);
  EXPECT_EQ(m.activity_idle_windows, 2U);
  EXPECT_EQ(m.seen_capacity, 8192U);
  EXPECT_EQ(m.seen_ttl_secs, 600U);

  const protocol::CustodyConfig& k = p.custody;
  EXPECT_FALSE(k.enabled);
  // 21'600'000 ms is 6 hours. The byte limits below are 2 MiB for one depositor and 16 MiB in
  // total, so eight depositors at their byte limit fill the store.
  EXPECT_EQ(k.hold_ms, 21'600'000U);
  EXPECT_EQ(k.max_entries_per_depositor, 64U);
  EXPECT_EQ(k.max_bytes_per_depositor, 2'097'152U);
  EXPECT_EQ(k.max_entries, 512U);
  EXPECT_EQ(k.max_bytes, 16'777'216U);
  EXPECT_EQ(k.stranger_max_entries, 0U);
  EXPECT_EQ(k.stranger_max_bytes, 0U);
  // False means the oldest entry is the one dropped on overflow; the override test below shows
  // that asking for DropOldest explicitly gives the same configuration.
  EXPECT_FALSE(k.drop_newest);
}

// No field of the host record sets these numbers. Whole sections are compared with ==, so a change
// to a value listed here fails the test.
TEST(VelkorConfigTest, FixedValuesDoNotComeFromTheRecord) {
  const protocol::ProtocolConfig p = to_engine_config(valid_config()).protocol;
  // The extra parentheses are required: the preprocessor doesn't treat braces as grouping, so the
  // commas inside the initializer would otherwise split it into several macro arguments.
  EXPECT_EQ(p.ack, (protocol::AckConfig{.default_timeout_ms = 10'000, .max_pending_acks = 1000}));
  // Both lifetimes are 604'800'000 ms, which is 7 days. The dedup retention below is the same span
  // in seconds, 604'800, so a message retried late in its life can still be recognised as a
  // duplicate.
  EXPECT_EQ(p.retry, (protocol::RetryConfig{.initial_delay_ms = 1000,
                                            .max_delay_ms = 300'000,
                                            .outbox_max_lifetime_ms = 604'800'000,
                                            .pending_message_max_lifetime_ms = 604'800'000,
                                            .max_retries = 10,
                                            .backoff_multiplier = 2.0F,
                                            .budget_enabled = false}));
  EXPECT_EQ(p.reliability.dedup, (protocol::DedupConfig{.max_tracked_messages = 5000,
                                                        .retention_time_secs = 604'800,
                                                        .bloom_filter_bits = 1'048'576,
                                                        .bloom_hash_count = 7,
                                                        .bloom_filter_count = 4,
                                                        .bloom_rotation_secs = 900,
                                                        .bloom_enabled = false}));
  // 4 MiB for one peer against 32 MiB overall: eight peers with full queues reach the global
  // limit.
  EXPECT_EQ(p.encryption.pending_queue.max_bytes_per_peer, 4'194'304U);
  EXPECT_EQ(p.encryption.pending_queue.max_bytes_global, 33'554'432U);
  EXPECT_EQ(p.relay,
            (protocol::RelaySettings{
                .relaying_enabled = true, .priority = protocol::RelayPriority::Normal, .min_battery_percent = 30}));
}

TEST(VelkorConfigTest, RecordFieldsReachTheirSections) {
  // Several fields change name on the way: retry_pacing_enabled becomes retry.budget_enabled,
  // nostr_send_option becomes nostr_link_option, rich_messages_enabled becomes
  // encryption.rich_payload_enabled, and withhold_ack_on_decrypt_failure becomes
  // encryption.decrypt_failure_recovery. A mapping wired to the wrong target shows up here.
  VelkorConfig config = valid_config();
  config.wifi_direct_enabled = true;
  config.nostr_enabled = true;
  config.encryption_enabled = true;
  config.require_encryption = true;
  config.auto_key_exchange = true;
  config.pending_overflow_policy = protocol::OverflowPolicy::DropNewest;
  config.retry_pacing_enabled = true;
  config.group_relay_enabled = true;
  config.nostr_send_option = true;
  config.rich_messages_enabled = true;
  config.withhold_ack_on_decrypt_failure = true;
  config.require_control_freshness = true;
  const protocol::ProtocolConfig p = to_engine_config(config).protocol;
  EXPECT_EQ(p.app_id, "chat");
  EXPECT_EQ(p.user_id, "alice");
  EXPECT_TRUE(p.enable_ble && p.enable_wifi_direct && p.enable_nostr);
  // Switches that were not touched must stay false, which catches a flag copied into a
  // neighbouring field.
  EXPECT_FALSE(p.enable_internet || p.enable_reticulum);
  EXPECT_TRUE(p.encryption.enabled && p.encryption.require_encryption && p.encryption.auto_key_exchange);
  EXPECT_FALSE(p.encryption.auto_establish_sessions);
  EXPECT_EQ(p.encryption.pending_queue.overflow_policy, protocol::OverflowPolicy::DropNewest);
  // This limit of 10 per peer is what makes a global limit of 5 invalid in the refusal cases.
  EXPECT_EQ(p.encryption.pending_queue.max_pending_per_peer, 10U);
  EXPECT_TRUE(p.retry.budget_enabled);
  EXPECT_EQ(p.group.max_group_members, 50U);
  EXPECT_TRUE(p.group.relay_enabled);
  EXPECT_FALSE(p.group.relay_broadcast_enabled);
  EXPECT_TRUE(p.nostr_link_option);
  EXPECT_TRUE(p.encryption.rich_payload_enabled);
  EXPECT_TRUE(p.encryption.decrypt_failure_recovery);
  EXPECT_TRUE(p.control_freshness_check);
}

TEST(VelkorConfigTest, OneOverrideKeepsEveryOtherDefault) {
  VelkorConfig config = valid_config();
  config.mesh_relay = with(&MeshRelayOverrides::fanout, std::uint64_t{7});
  // Starting from a default-constructed engine section and changing the same field proves that
  // setting one override leaves the rest of the section at its defaults.
  protocol::MeshRelayConfig expected;
  expected.fanout = 7;
  EXPECT_EQ(to_engine_config(config).protocol.mesh_relay, expected);

  // Naming the default policy must be indistinguishable from leaving it out, so the whole protocol
  // config is compared and not just custody.
  VelkorConfig explicit_oldest = valid_config();
  explicit_oldest.custody = with(&CustodyOverrides::overflow_policy, protocol::OverflowPolicy::DropOldest);
  EXPECT_EQ(to_engine_config(explicit_oldest).protocol, to_engine_config(valid_config()).protocol);

  VelkorConfig newest = valid_config();
  newest.custody = with(&CustodyOverrides::overflow_policy, protocol::OverflowPolicy::DropNewest);
  EXPECT_TRUE(to_engine_config(newest).protocol.custody.drop_newest);
}

TEST(VelkorConfigTest, RefusedRecordsNameTheFirstFailingRule) {
  struct Case {
    std::function<void(VelkorConfig&)> change;
    std::string text;
  };
  // Each entry breaks one rule of an otherwise valid record. The jitter entry sets only the
  // minimum, to 300 ms, and is refused against the default maximum of 200 ms, so the check runs on
  // the merged values and not on the overrides alone.
  const std::vector<Case> cases = {
      {[](VelkorConfig& c) { c.ble_enabled = false; }, "At least one transport must be enabled"},
      {[](VelkorConfig& c) { c.initial_ttl = 0; }, "initial_ttl must be greater than 0"},
      {[](VelkorConfig& c) { c.require_encryption = true; },
       "encryption.require_encryption requires encryption.enabled=true"},
      {[](VelkorConfig& c) { c.max_pending_global = 5; },
       "encryption.pending_queue.max_pending_global must be >= max_pending_per_peer"},
      {[](VelkorConfig& c) { c.mesh_relay = with(&MeshRelayOverrides::jitter_min_ms, std::uint64_t{300}); },
       "mesh_relay.jitter_min (300ms) must not exceed mesh_relay.jitter_max (200ms)"},
      {[](VelkorConfig& c) { c.custody = with(&CustodyOverrides::hold_ms, std::uint64_t{0}); },
       "custody.hold_ms must be greater than 0"},
      {[](VelkorConfig& c) { c.user_id = ""; }, "Invalid user ID: User ID cannot be empty"},
  };
  for (const Case& c : cases) {
    VelkorConfig config = valid_config();
    c.change(config);
    auto api = VelkorApi::create(config);
    // ASSERT is needed because error() may only be read when create failed; the streamed text
    // tells which entry was accepted by mistake.
    ASSERT_FALSE(api.has_value()) << c.text;
    EXPECT_EQ(api.error().kind(), VelkorError::Kind::InvalidConfig);
    EXPECT_EQ(api.error().display(), "Invalid configuration: " + c.text);
  }
}

// Nostr counts towards the rule that one transport must be enabled, although it is not among the
// labels returned by get_active_transports.
TEST(VelkorConfigTest, NostrAloneIsEnough) {
  VelkorConfig config = valid_config();
  config.ble_enabled = false;
  config.nostr_enabled = true;
  auto api = VelkorApi::create(config);
  ASSERT_TRUE(api.has_value());
  // The first dereference unwraps the expected, the second the shared pointer inside it.
  EXPECT_TRUE((*api)->enabled_transports().nostr);
  EXPECT_FALSE((*api)->enabled_transports().ble);
}

}  // namespace
}  // namespace velkor::ffi
