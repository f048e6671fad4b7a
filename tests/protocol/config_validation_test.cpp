// One failing configuration per validation rule, with its exact message,
// and the order in which the rules are checked.
#include "protocol/config_validation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace velkor::protocol {
namespace {

// Kept unsigned so that kI64Max + 1 is a valid value, 2^63, just past what a signed 64-bit
// lifetime can hold.
constexpr std::uint64_t kI64Max = 9223372036854775807ULL;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The starting point of the failing cases. It has to pass validation itself, or a case would
// report a fault of this configuration and not the one it introduces. Nostr is the single
// transport switched on, so clearing that one flag is enough to break the transport rule.
ProtocolConfig valid_config() {
  ProtocolConfig c;
  c.app_id = "chat";
  c.user_id = "alice";
  c.enable_nostr = true;
  c.initial_ttl = 8;
  c.encryption.pending_queue.max_pending_per_peer = 10;
  c.encryption.pending_queue.max_pending_global = 100;
  c.encryption.pending_queue.pending_ttl_ms = 60'000;
  c.group.max_group_members = 50;
  return c;
}

// Turns the outcome into one string, so that success and failure can be compared in the same kind
// of expectation. The error kind is checked here on the way, which spares the callers from doing
// it.
std::string failure(const ProtocolConfig& c) {
  auto result = validate_config(c);
  if (result) return "passes";
  EXPECT_EQ(result.error().kind(), ProtocolError::Kind::InvalidConfig);
  return result.error().text();
}

// A change that makes one rule fail, with the full text expected for it. The change is applied to
// a valid configuration and also to one that the rules behind it have already damaged, so it must
// set all the fields its failure depends on, other than those it takes at their defaults.
struct Rule {
  std::function<void(ProtocolConfig&)> breaks;
  std::string message;
};

// In checking order: the 33 rules, then the custody rules.
std::vector<Rule> rules() {
  const std::string stranger_bytes =
      "custody.stranger_max_bytes (65535) must admit one replication frame at its ceiling (65536 bytes), or every "
      "stranger deposit is refused as depositor_full";
  // The position in this list is part of the test: EarlierRulesTakePrecedence walks it from the
  // end, so a new rule belongs at the place where validate_config checks it.
  return {
      {[](ProtocolConfig& c) { c.app_id = ""; }, "Invalid app ID: App ID cannot be empty"},
      {[](ProtocolConfig& c) { c.user_id = "a/b"; },
       "Invalid user ID: User ID contains invalid characters ('/', '\\', or ':')"},
      {[](ProtocolConfig& c) { c.initial_ttl = 0; }, "initial_ttl must be greater than 0"},
      {[](ProtocolConfig& c) { c.enable_nostr = false; }, "At least one transport must be enabled"},
      {[](ProtocolConfig& c) { c.ack.default_timeout_ms = 0; }, "ack.default_timeout_ms must be greater than 0"},
      {[](ProtocolConfig& c) { c.ack.max_pending_acks = 0; }, "ack.max_pending_acks must be greater than 0"},
      {[](ProtocolConfig& c) { c.retry.initial_delay_ms = 0; }, "retry.initial_delay_ms must be greater than 0"},
      {[](ProtocolConfig& c) { c.retry.max_delay_ms = 0; }, "retry.max_delay_ms must be greater than 0"},
      {[](ProtocolConfig& c) { c.retry.initial_delay_ms = c.retry.max_delay_ms + 1; },
       "retry.initial_delay_ms must be <= retry.max_delay_ms"},
      {[](ProtocolConfig& c) { c.retry.outbox_max_lifetime_ms = kI64Max + 1; },
       "retry.outbox_max_lifetime_ms must be in 1..=i64::MAX"},
      {[](ProtocolConfig& c) { c.retry.pending_message_max_lifetime_ms = 0; },
       "retry.pending_message_max_lifetime_ms must be greater than 0"},
      {[](ProtocolConfig& c) { c.retry.pending_message_max_lifetime_ms = kI64Max + 1; },
       "retry.pending_message_max_lifetime_ms must be <= i64::MAX"},
      {[](ProtocolConfig& c) { c.retry.backoff_multiplier = 0.999F; },
       "retry.backoff_multiplier must be finite and >= 1.0"},
      {[](ProtocolConfig& c) { c.reliability.dedup.max_tracked_messages = 0; },
       "reliability.dedup.max_tracked_messages must be greater than 0"},
      {[](ProtocolConfig& c) { c.reliability.dedup.retention_time_secs = 0; },
       "reliability.dedup.retention_time_secs must be greater than 0"},
      {[](ProtocolConfig& c) {
         // Without this switch a zero size would be accepted, so the four bloom cases each turn it
         // on before clearing their own field.
         c.reliability.dedup.bloom_enabled = true;
         c.reliability.dedup.bloom_filter_bits = 0;
       },
       "reliability.dedup.bloom_filter_bits must be greater than 0"},
      {[](ProtocolConfig& c) {
         c.reliability.dedup.bloom_enabled = true;
         c.reliability.dedup.bloom_hash_count = 0;
       },
       "reliability.dedup.bloom_hash_count must be greater than 0"},
      {[](ProtocolConfig& c) {
         c.reliability.dedup.bloom_enabled = true;
         c.reliability.dedup.bloom_filter_count = 0;
       },
       "reliability.dedup.bloom_filter_count must be greater than 0"},
      {[](ProtocolConfig& c) {
         c.reliability.dedup.bloom_enabled = true;
         c.reliability.dedup.bloom_rotation_secs = 0;
       },
       "reliability.dedup.bloom_rotation_secs must be greater than 0"},
      {[](ProtocolConfig& c) {
         // The requirement and the missing feature are set together, because either setting alone
         // is no contradiction.
         c.encryption.require_encryption = true;
         c.encryption.enabled = false;
       },
       "encryption.require_encryption requires encryption.enabled=true"},
      {[](ProtocolConfig& c) { c.encryption.pending_queue.max_pending_per_peer = 0; },
       "encryption.pending_queue.max_pending_per_peer must be greater than 0"},
      {[](ProtocolConfig& c) { c.encryption.pending_queue.max_pending_global = 0; },
       "encryption.pending_queue.max_pending_global must be greater than 0"},
      {[](ProtocolConfig& c) {
         // The global limit is one below the per-peer limit. Both are above zero, so the two
         // preceding rules are satisfied and the comparison between the limits is what fails.
         c.encryption.pending_queue.max_pending_per_peer = 10;
         c.encryption.pending_queue.max_pending_global = 9;
       },
       "encryption.pending_queue.max_pending_global must be >= max_pending_per_peer"},
      {[](ProtocolConfig& c) { c.encryption.pending_queue.pending_ttl_ms = 0; },
       "encryption.pending_queue.pending_ttl_ms must be greater than 0"},
      {[](ProtocolConfig& c) { c.group.max_group_members = 0; }, "group.max_group_members must be greater than 0"},
      {[](ProtocolConfig& c) { c.mesh_relay.fanout = 0; }, "mesh_relay.fanout must be greater than 0"},
      {[](ProtocolConfig& c) { c.mesh_relay.max_ttl = 0; }, "mesh_relay.max_ttl must be greater than 0"},
      {[](ProtocolConfig& c) { c.mesh_relay.dense_max_ttl = 0; }, "mesh_relay.dense_max_ttl must be greater than 0"},
      {[](ProtocolConfig& c) { c.mesh_relay.queue_capacity = 0; }, "mesh_relay.queue_capacity must be greater than 0"},
      {[](ProtocolConfig& c) { c.mesh_relay.rate_per_sec = 0.0F; },
       "mesh_relay.rate_per_sec must be finite and greater than 0"},
      {[](ProtocolConfig& c) { c.mesh_relay.burst = kInf; }, "mesh_relay.burst must be finite and greater than 0"},
      {[](ProtocolConfig& c) { c.mesh_relay.peer_rate_per_sec = -1.0F; },
       "mesh_relay.peer_rate_per_sec must be finite and greater than 0"},
      {[](ProtocolConfig& c) { c.mesh_relay.peer_burst = 0.0F; },
       "mesh_relay.peer_burst must be finite and greater than 0"},
      {[](ProtocolConfig& c) { c.mesh_relay.bias_min_scale = 0.0F; },
       "mesh_relay.bias_min_scale must be finite and in (0.0, 1.0]"},
      {[](ProtocolConfig& c) {
         // The minimum is larger by 999,999 ns, less than a millisecond. The rule compares the
         // full durations, but the message cuts them to whole milliseconds, so both sides print as
         // 1500ms.
         c.mesh_relay.jitter_min = {1, 500'999'999};
         c.mesh_relay.jitter_max = {1, 500'000'000};
       },
       "mesh_relay.jitter_min (1500ms) must not exceed mesh_relay.jitter_max (1500ms)"},
      {[](ProtocolConfig& c) {
         // Three plus two seconds lands exactly on the 5,000 ms cut-off, which is already refused
         // because the sum has to stay under it.
         c.mesh_relay.jitter_max = {3, 0};
         c.mesh_relay.bias_max_handicap = {2, 0};
       },
       "mesh_relay.jitter_max + mesh_relay.bias_max_handicap (5000ms) must stay under the 5000ms overdue cut-off, "
       "or every biased forward is abandoned instead of sent"},
      {[](ProtocolConfig& c) { c.mesh_relay.activity_window = {}; },
       "mesh_relay.activity_window must be greater than zero"},
      {[](ProtocolConfig& c) { c.mesh_relay.activity_min_forwards = 0; },
       "mesh_relay.activity_min_forwards must be greater than 0"},
      {[](ProtocolConfig& c) { c.mesh_relay.activity_idle_windows = 0; },
       "mesh_relay.activity_idle_windows must be greater than 0"},
      {[](ProtocolConfig& c) { c.custody.hold_ms = 0; }, "custody.hold_ms must be greater than 0"},
      {[](ProtocolConfig& c) {
         c.custody.enabled = true;
         // Equal lifetimes fail, since the hold must be strictly shorter. The message quotes
         // 604,800,000 ms, the default outbox lifetime of seven days, so changing that default
         // means changing this text too.
         c.custody.hold_ms = c.retry.outbox_max_lifetime_ms;
       },
       "custody.hold_ms (604800000ms) must be strictly shorter than retry.outbox_max_lifetime_ms (604800000ms): a "
       "hold that outlives the outbox delivers frames whose sender has already reported them failed"},
      {[](ProtocolConfig& c) {
         c.custody.enabled = true;
         // One zero of the pair is enough to fail; the byte quota is left as it was.
         c.custody.max_entries_per_depositor = 0;
       },
       "custody.max_entries_per_depositor and custody.max_bytes_per_depositor must both be greater than 0 while "
       "custody is enabled: zero is not a smaller quota, it is a store that refuses every deposit"},
      {[](ProtocolConfig& c) {
         c.custody.enabled = true;
         // One byte short of a full frame. 65,536 is accepted in the custody test further down.
         c.custody.max_bytes_per_depositor = 65'535;
       },
       "custody.max_bytes_per_depositor (65535) must admit one replication frame at its ceiling (65536 bytes), or "
       "every deposit is refused as depositor_full"},
      {[](ProtocolConfig& c) {
         c.custody.enabled = true;
         // Takes the per-depositor limit at its default. The case that sets that limit to zero
         // stands earlier in the list, so the backward walk reaches it only after this one.
         c.custody.max_entries = c.custody.max_entries_per_depositor - 1;
       },
       "custody.max_entries and custody.max_bytes must each be at least their per-depositor sibling, or the "
       "per-depositor dial can never be reached"},
      {[](ProtocolConfig& c) {
         c.custody.enabled = true;
         // 1,000 entries is also above the default max_entries, which breaks the last rule as
         // well; the half-open tier has to be reported first.
         c.custody.stranger_max_entries = 1000;
         c.custody.stranger_max_bytes = 0;
       },
       "custody.stranger_max_entries and custody.stranger_max_bytes must be both zero (no stranger deposits) or both "
       "greater than 0"},
      {[](ProtocolConfig& c) {
         c.custody.enabled = true;
         c.custody.stranger_max_entries = 1000;
         // Both stranger dials are now above zero, so the pairing rule is met and the frame size
         // is what fails, again by one byte.
         c.custody.stranger_max_bytes = 65'535;
       },
       stranger_bytes},
      {[](ProtocolConfig& c) {
         c.custody.enabled = true;
         c.custody.stranger_max_entries = 1000;
         // Now a full frame fits, and the bytes are far below the store's total. What is left is
         // the 1,000 entries, more than max_entries holds by default.
         c.custody.stranger_max_bytes = 65'536;
       },
       "custody.max_entries and custody.max_bytes must each be at least the stranger tier's dial, or that tier can "
       "never be reached"},
  };
}

TEST(ConfigValidation, TheDefaultsWithTheHostFieldsFilledPass) {
  EXPECT_EQ(failure(valid_config()), "passes");
  // Custody's own defaults must also be consistent once it is switched on, because the custody
  // cases above enable it and then change a field or two.
  ProtocolConfig custody = valid_config();
  custody.custody.enabled = true;
  EXPECT_EQ(failure(custody), "passes");
}

TEST(ConfigValidation, EachRuleAloneGivesItsMessage) {
  for (const Rule& rule : rules()) {
    // A fresh configuration for each rule, so that one break cannot hide another.
    ProtocolConfig c = valid_config();
    rule.breaks(c);
    EXPECT_EQ(failure(c), rule.message);
  }
}

// Breaking a rule and every rule after it reports that rule: earlier rules
// always win and later ones are not evaluated.
TEST(ConfigValidation, EarlierRulesTakePrecedence) {
  // Going from the last rule to the first, the same configuration collects one break after
  // another, and the newest one must be reported each time. If two entries of the list were
  // swapped against the checking order, the later-checked one would come up with the other's
  // message and fail here.
  const auto all = rules();
  ProtocolConfig c = valid_config();
  for (auto rule = all.rbegin(); rule != all.rend(); ++rule) {
    rule->breaks(c);
    EXPECT_EQ(failure(c), rule->message);
  }
  // The same idea for one neighbouring pair, written out by hand so that it does not depend on the
  // list.
  ProtocolConfig ttl_and_no_transport = valid_config();
  ttl_and_no_transport.initial_ttl = 0;
  ttl_and_no_transport.enable_nostr = false;
  EXPECT_EQ(failure(ttl_and_no_transport), "initial_ttl must be greater than 0");
}

TEST(ConfigValidation, Boundaries) {
  // Applies one change to a fresh valid configuration and returns the message or "passes", so the
  // cases below do not affect each other.
  auto check = [](const std::function<void(ProtocolConfig&)>& change) {
    ProtocolConfig c = valid_config();
    change(c);
    return failure(c);
  };
  // Equal delays are allowed; the rule list shows that one millisecond more is refused.
  EXPECT_EQ(check([](ProtocolConfig& c) { c.retry.initial_delay_ms = c.retry.max_delay_ms; }), "passes");
  EXPECT_EQ(check([](ProtocolConfig& c) { c.retry.outbox_max_lifetime_ms = kI64Max; }), "passes");
  EXPECT_EQ(check([](ProtocolConfig& c) { c.retry.outbox_max_lifetime_ms = 0; }),
            "retry.outbox_max_lifetime_ms must be in 1..=i64::MAX");
  EXPECT_EQ(check([](ProtocolConfig& c) { c.retry.pending_message_max_lifetime_ms = kI64Max; }), "passes");
  EXPECT_EQ(check([](ProtocolConfig& c) { c.retry.backoff_multiplier = 1.0F; }), "passes");
  // NaN makes every ordered comparison false, so a check that only asked whether the multiplier is
  // below 1.0 would let it through, and positive infinity too. That is why the rule also demands a
  // finite value.
  for (float bad : {kNaN, kInf, -kInf, 0.0F}) {
    EXPECT_EQ(check([bad](ProtocolConfig& c) { c.retry.backoff_multiplier = bad; }),
              "retry.backoff_multiplier must be finite and >= 1.0");
  }
  EXPECT_EQ(check([](ProtocolConfig& c) { c.mesh_relay.bias_min_scale = 1.0F; }), "passes");
  // The upper end is inclusive: 1.0 passes above, and 1.0001 is just past it. Zero, the excluded
  // lower end, is in the rule list.
  for (float bad : {kNaN, 1.0001F, -0.5F}) {
    EXPECT_EQ(check([bad](ProtocolConfig& c) { c.mesh_relay.bias_min_scale = bad; }),
              "mesh_relay.bias_min_scale must be finite and in (0.0, 1.0]");
  }
  EXPECT_EQ(check([](ProtocolConfig& c) { c.mesh_relay.rate_per_sec = kNaN; }),
            "mesh_relay.rate_per_sec must be finite and greater than 0");
  // Bloom sizes are not checked while the exact mode is on.
  EXPECT_EQ(check([](ProtocolConfig& c) { c.reliability.dedup.bloom_filter_bits = 0; }), "passes");

  // Equal jitters pass; the overdue sum compares whole seconds.
  EXPECT_EQ(check([](ProtocolConfig& c) { c.mesh_relay.jitter_min = c.mesh_relay.jitter_max; }), "passes");
  // The sum is 4.999 s, one millisecond below the cut-off.
  EXPECT_EQ(check([](ProtocolConfig& c) {
              c.mesh_relay.jitter_max = {3, 0};
              c.mesh_relay.bias_max_handicap = {1, 999'000'000};
            }),
            "passes");
  // The last nanosecond before five seconds still counts as four whole seconds and passes; one
  // more would carry into the fifth and fail.
  EXPECT_EQ(check([](ProtocolConfig& c) {
              c.mesh_relay.jitter_max = {4, 999'999'999};
              c.mesh_relay.bias_max_handicap = {};
            }),
            "passes");
  // A sum past the largest duration stays at the largest duration.
  EXPECT_EQ(check([](ProtocolConfig& c) {
              // With wrapping arithmetic the seconds would come round to 1 and the sum, about two
              // seconds, would pass. Held at the maximum it fails as it should. The printed figure
              // is the largest 64-bit second count followed by 999 ms, too large for a 64-bit
              // integer, which is why the milliseconds are produced as text.
              c.mesh_relay.jitter_min = {};
              c.mesh_relay.jitter_max = ConfigDuration::max();
              c.mesh_relay.bias_max_handicap = {1, 999'999'999};
            }),
            "mesh_relay.jitter_max + mesh_relay.bias_max_handicap (18446744073709551615999ms) must stay under the "
            "5000ms overdue cut-off, or every biased forward is abandoned instead of sent");
}

TEST(ConfigValidation, CustodyRulesApplyOnlyWhileCustodyIsEnabled) {
  // Like the helper in the boundary test, but the change is handed the custody section alone.
  auto check = [](const std::function<void(CustodyConfig&)>& change) {
    ProtocolConfig c = valid_config();
    change(c.custody);
    return failure(c);
  };
  // Disabled: only the hold rule.
  EXPECT_EQ(check([](CustodyConfig& k) {
              k.max_entries_per_depositor = 0;
              k.max_bytes_per_depositor = 1;
              k.stranger_max_bytes = 7;
            }),
            "passes");
  // Exactly one frame at its ceiling is enough; the limit is inclusive.
  EXPECT_EQ(check([](CustodyConfig& k) {
              k.enabled = true;
              k.max_bytes_per_depositor = 65'536;
            }),
            "passes");
  EXPECT_EQ(check([](CustodyConfig& k) {
              k.enabled = true;
              // Both stranger dials may reach the store's totals: 16,777,216 bytes is equal to the
              // default max_bytes.
              k.stranger_max_entries = 512;
              k.stranger_max_bytes = 16'777'216;
            }),
            "passes");
  EXPECT_EQ(check([](CustodyConfig& k) {
              k.enabled = true;
              // A single entry stays well within max_entries, so the one byte above the default
              // max_bytes is the sole cause of the failure.
              k.stranger_max_entries = 1;
              k.stranger_max_bytes = 16'777'217;
            }),
            "custody.max_entries and custody.max_bytes must each be at least the stranger tier's dial, or that tier "
            "can never be reached");
  EXPECT_EQ(check([](CustodyConfig& k) {
              k.enabled = true;
              // One millisecond shorter than the default outbox lifetime, the longest hold that is
              // still accepted.
              k.hold_ms = 604'799'999;
            }),
            "passes");
}

TEST(ConfigDuration, MillisecondsAndSaturation) {
  EXPECT_EQ(ConfigDuration::from_millis(1500), (ConfigDuration{1, 500'000'000}));
  EXPECT_EQ(ConfigDuration::from_millis(1500).whole_millis_text(), "1500");
  // Parts of a millisecond are dropped, not rounded: 999,999 ns prints as 0.
  EXPECT_EQ((ConfigDuration{0, 999'999}).whole_millis_text(), "0");
  // The nanoseconds add up to 1,200,000,000, so one second is carried and 200,000,000 remain,
  // giving 2.2 s.
  EXPECT_EQ((ConfigDuration{1, 600'000'000}).saturating_add({0, 600'000'000}), (ConfigDuration{2, 200'000'000}));
  EXPECT_EQ(ConfigDuration::max().saturating_add({0, 1}), ConfigDuration::max());
  // This sum reaches the maximum exactly, with no overflow, whereas the line before it would pass
  // the maximum by one nanosecond and is clamped.
  EXPECT_EQ((ConfigDuration{UINT64_MAX, 0}).saturating_add({0, 999'999'999}), ConfigDuration::max());
}

}  // namespace
}  // namespace velkor::protocol
