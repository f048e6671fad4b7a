// The engine's exports through libvelkor.so: golden bytes of errors and
// records, the constructor's validation, run states, runtime updates, link
// selection and host events.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "export_fixture.h"
#include "platform/codec/hex.h"

namespace velkor::ffi::testing {
namespace {

std::string hex_of(ByteView bytes) { return platform::codec::hex_encode(bytes); }
// Dereferences the decoded result without looking at it, so pass only well-formed hex literals
// with an even number of digits.
Bytes hex(std::string_view text) { return *platform::codec::hex_decode(text); }

// ---- Buffers ----

TEST(BufferExports, AllocFromBytesAndFree) {
  CallStatus status = fresh_status();
  // A zero-capacity buffer is a legal value that can be freed like one with contents.
  ByteBuffer empty = ffi_velkor_bind_buffer_alloc(0, &status);
  EXPECT_EQ(empty.capacity, 0U);
  EXPECT_EQ(empty.len, 0U);
  ffi_velkor_bind_buffer_free(empty, &status);
  EXPECT_EQ(status.code, 0);

  // A null pointer is accepted as long as the length is 0; the next call shows that the same
  // pointer with length 5 is a failure.
  ByteBuffer none = ffi_velkor_bind_buffer_from_bytes(ForeignBytes{0, nullptr}, &status);
  EXPECT_EQ(none.len, 0U);
  EXPECT_EQ(status.code, 0);

  ByteBuffer failed = ffi_velkor_bind_buffer_from_bytes(ForeignBytes{5, nullptr}, &status);
  // A failed call returns a buffer with null data, so there is nothing to free apart from the
  // error text.
  EXPECT_EQ(failed.data, nullptr);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(take_text(status.error_buf), "null ForeignBytes had non-zero length");

  // A real address, so that the negative length is the one thing wrong with the input.
  const std::uint8_t byte = 1;
  status = fresh_status();
  ffi_velkor_bind_buffer_from_bytes(ForeignBytes{-1, &byte}, &status);
  EXPECT_EQ(status.code, 2);
  EXPECT_TRUE(take_text(status.error_buf).starts_with("bytes length negative or overflowed"));
}

TEST(BufferExports, ReserveGrowth) {
  // The new capacity is the largest of twice the old one, length plus additional, and 8. From 0,
  // one more byte gives 8; from 100, one more gives 200, since doubling beats 101; from 100, 500
  // more gives 600, since that beats 200.
  const struct {
    std::uint64_t capacity;
    std::uint64_t additional;
    std::uint64_t grown;
  } cases[] = {{0, 1, 8}, {100, 1, 200}, {100, 500, 600}};
  for (const auto& c : cases) {
    CallStatus status = fresh_status();
    ByteBuffer buffer = ffi_velkor_bind_buffer_alloc(c.capacity, &status);
    // The buffer passed in is replaced by the one returned. The old value must not be used or
    // freed afterwards, because growing may have moved the bytes.
    buffer = ffi_velkor_bind_buffer_reserve(buffer, c.additional, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(buffer.capacity, c.grown);
    // Allocation sets the length equal to the capacity, so the buffer starts full and even one
    // additional byte forces growth. Reserving leaves the length alone.
    EXPECT_EQ(buffer.len, c.capacity);
    ffi_velkor_bind_buffer_free(buffer, &status);
  }
}

TEST(BufferExports, MalformedBufferIsReportedNotFreed) {
  std::uint8_t byte = 0;
  CallStatus status = fresh_status();
  // Capacity 1, length 3, and data that points at a local variable. The length check has to come
  // before any release, since handing a stack address to the allocator would corrupt memory.
  ffi_velkor_bind_buffer_free(ByteBuffer{1, 3, &byte}, &status);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(take_text(status.error_buf), "ByteBuffer length exceeds capacity (3 > 1)");
}

// ---- Constructor ----

struct ConstructorCase {
  // Shown through SCOPED_TRACE, so that a failure inside the loop names its case.
  const char* what;
  // Applied to a fresh valid_config(), so a case differs from an accepted record by its own edit
  // alone. A plain function pointer is enough because the lambdas capture nothing.
  void (*edit)(VelkorConfig&);
  const char* message;  // start of the InvalidConfig detail, or nullptr when the record is accepted
};

TEST(Constructor, ValidationFailuresAreDeclaredErrors) {
  // Some messages quote a value the case never set: a jitter minimum of 300 ms is refused against
  // a maximum of 200 ms, so absent fields are filled with defaults before the check. Changing a
  // default changes those texts.
  const ConstructorCase cases[] = {
      {"no link", [](VelkorConfig& c) { c.ble_enabled = false; }, "At least one transport must be enabled"},
      {"nostr alone",
       [](VelkorConfig& c) {
         // Nostr by itself satisfies the rule that the case above breaks, so the record is
         // accepted with BLE off.
         c.ble_enabled = false;
         c.nostr_enabled = true;
       },
       nullptr},
      {"ttl 0", [](VelkorConfig& c) { c.initial_ttl = 0; }, "initial_ttl must be greater than 0"},
      {"encryption required but off", [](VelkorConfig& c) { c.require_encryption = true; },
       "encryption.require_encryption requires encryption.enabled=true"},
      {"global below per peer", [](VelkorConfig& c) { c.max_pending_global = 5; },
       "encryption.pending_queue.max_pending_global must be >= max_pending_per_peer"},
      {"no group members", [](VelkorConfig& c) { c.max_group_members = 0; },
       "group.max_group_members must be greater than 0"},
      {"depositor byte quota below one frame",
       [](VelkorConfig& c) {
         // emplace() creates the optional record and the next line edits that same one through ->.
         // A second emplace() would start afresh and drop the enabled flag.
         c.custody.emplace().enabled = true;
         c.custody->max_bytes_per_depositor = 65'535;
       },
       "custody.max_bytes_per_depositor (65535) must admit one replication frame"},
      {"custody with every field absent", [](VelkorConfig& c) { c.custody.emplace(); }, nullptr},
      {"relay fanout only", [](VelkorConfig& c) { c.mesh_relay.emplace().fanout = 5; }, nullptr},
      {"relay fanout 0", [](VelkorConfig& c) { c.mesh_relay.emplace().fanout = 0; },
       "mesh_relay.fanout must be greater than 0"},
      {"jitter window inverted", [](VelkorConfig& c) { c.mesh_relay.emplace().jitter_min_ms = 300; },
       "mesh_relay.jitter_min (300ms) must not exceed mesh_relay.jitter_max (200ms)"},
      {"jitter and handicap reach 5 s",
       [](VelkorConfig& c) {
         // 4600 + 400 is exactly 5000 ms and is already refused, so the sum has to stay below 5 s.
         // Neither value alone reaches the limit.
         c.mesh_relay.emplace().jitter_max_ms = 4'600;
         c.mesh_relay->bias_max_handicap_ms = 400;
       },
       "mesh_relay.jitter_max + mesh_relay.bias_max_handicap (5000ms)"},
      {"custody hold 0",
       [](VelkorConfig& c) {
         c.custody.emplace().enabled = true;
         // A hold set to 0 is an error, whereas an absent one is not, as the case with every field
         // absent shows.
         c.custody->hold_ms = 0;
       },
       "custody.hold_ms must be greater than 0"},
  };
  for (const ConstructorCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilt for each case, so one edit cannot leak into the next.
    VelkorConfig config = valid_config();
    c.edit(config);
    CallStatus status = fresh_status();
    VelkorHandle handle = bind_velkor_bind_fn_constructor_velkor_new(lowered(config), &status);
    if (c.message == nullptr) {
      EXPECT_EQ(status.code, 0);
      ASSERT_NE(handle, nullptr);
      // An accepted record yields a live engine, which has to be freed here; the refused ones
      // return null and leave nothing to release.
      bind_velkor_bind_fn_free_velkor(handle, &status);
      continue;
    }
    EXPECT_EQ(handle, nullptr);
    ASSERT_EQ(status.code, 1);
    WireError error = take_error(status.error_buf);
    // 3 is the InvalidConfig variant. Its text carries a fixed prefix, which is why the table
    // lists the detail alone and the comparison covers the start of the message.
    EXPECT_EQ(error.wire_value, 3);
    EXPECT_TRUE(error.message.starts_with(std::string("Invalid configuration: ") + c.message)) << error.message;
  }
}

TEST(Constructor, MalformedRecordsAreFailedLifts) {
  // The record is complete and valid; the one extra byte makes the lift fail, since the decoder
  // must reach the exact end of the buffer.
  Bytes bytes = lower_whole(valid_config());
  bytes.push_back(0);
  CallStatus status = fresh_status();
  EXPECT_EQ(bind_velkor_bind_fn_constructor_velkor_new(library_buffer(bytes), &status), nullptr);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(take_text(status.error_buf), "Failed to convert arg 'config':\njunk data left in buffer after lifting (count: 1)");

  bytes = lower_whole(valid_config());
  // The index is two 4-byte length prefixes plus 4 and 5 characters: 8 + 4 + 5 = 17. A Boolean
  // byte must be 0 or 1, so 2 is refused. If the ids in valid_config() change length, this offset
  // must change with them.
  bytes[2 * 4 + 4 + 5] = 2;  // app_id "chat", user_id "alice", then ble_enabled
  status = fresh_status();
  EXPECT_EQ(bind_velkor_bind_fn_constructor_velkor_new(library_buffer(bytes), &status), nullptr);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(take_text(status.error_buf), "Failed to convert arg 'config':\nunexpected byte for Boolean");
}

// ---- Run states ----

std::optional<WireError> call_error(void (*method)(VelkorHandle, CallStatus*), Engine& engine) {
  CallStatus status = fresh_status();
  // The engine fixture supplies a handle for this one call and keeps its own, so a test can run
  // many calls on the same engine.
  method(engine.call(), &status);
  // nullopt means success, which lets the tests compare the outcome of a call with either nullopt
  // or an exact WireError.
  if (status.code == 0) return std::nullopt;
  EXPECT_EQ(status.code, 1);
  return take_error(status.error_buf);
}

// The state travels as a 4-byte big-endian number, so for these small values the last byte is the
// whole value. A result of another size gives -1, which matches no state.
std::int32_t state_of(Engine& engine) {
  CallStatus status = fresh_status();
  Bytes bytes = take(bind_velkor_bind_fn_method_velkor_get_state(engine.call(), &status));
  EXPECT_EQ(bytes.size(), 4U);
  return bytes.size() == 4 ? bytes[3] : -1;
}

TEST(RunStates, TransitionsAndRefusals) {
  Engine engine;
  EXPECT_EQ(state_of(engine), 1);  // Stopped

  // Pausing a stopped engine: the declared error's exact bytes.
  CallStatus status = fresh_status();
  bind_velkor_bind_fn_method_velkor_pause(engine.call(), &status);
  ASSERT_EQ(status.code, 1);
  // Variant 1, then the text length 0x14, which is 20, then the 20 characters of the message. The
  // two literals join into one before + appends the rest.
  EXPECT_EQ(hex_of(take(status.error_buf)),
            "00000001" "00000014" + hex_of(as_bytes("Protocol not started")));

  EXPECT_EQ(call_error(bind_velkor_bind_fn_method_velkor_start, engine), std::nullopt);
  EXPECT_EQ(state_of(engine), 2);
  // A second start is refused with its own variant, 2, and the next check shows that the engine
  // keeps running.
  EXPECT_EQ(call_error(bind_velkor_bind_fn_method_velkor_start, engine),
            (WireError{2, "Protocol already started"}));
  EXPECT_EQ(state_of(engine), 2);
  // Resuming an engine that runs is reported as variant 3, a configuration error; there is no
  // separate variant in use for it here.
  EXPECT_EQ(call_error(bind_velkor_bind_fn_method_velkor_resume, engine),
            (WireError{3, "Invalid configuration: Protocol is not paused"}));
  EXPECT_EQ(call_error(bind_velkor_bind_fn_method_velkor_process, engine), std::nullopt);
  EXPECT_EQ(call_error(bind_velkor_bind_fn_method_velkor_pause, engine), std::nullopt);
  // States seen on the wire: 1 stopped, 2 running, 3 paused. Resuming goes back to 2 and stopping
  // to 1.
  EXPECT_EQ(state_of(engine), 3);
  EXPECT_EQ(call_error(bind_velkor_bind_fn_method_velkor_resume, engine), std::nullopt);
  EXPECT_EQ(state_of(engine), 2);
  EXPECT_EQ(call_error(bind_velkor_bind_fn_method_velkor_stop, engine), std::nullopt);
  EXPECT_EQ(state_of(engine), 1);
  // Stopping twice is no error, unlike starting twice or pausing a stopped engine, so a host may
  // stop without asking for the state first.
  EXPECT_EQ(call_error(bind_velkor_bind_fn_method_velkor_stop, engine), std::nullopt);
}

TEST(RunStates, ASuccessfulCallLeavesThePresetStatusUntouched) {
  Engine engine;
  // Written out by hand rather than taken from fresh_status(), so the starting values are plain to
  // see. The null data pointer afterwards shows that success does not write an error buffer.
  CallStatus status{0, {0, 0, nullptr}};
  bind_velkor_bind_fn_method_velkor_process(engine.call(), &status);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.error_buf.data, nullptr);
}

// ---- Battery and relay settings ----

TEST(Settings, BatteryLevelIsCappedAndNotChargingByDefault) {
  Engine engine;
  CallStatus status = fresh_status();
  // Until the host reports a level there is none, and the getter says so with nullopt instead of
  // 0.
  EXPECT_EQ(take_value<std::optional<std::uint8_t>>(bind_velkor_bind_fn_method_velkor_get_battery_level(engine.call(), &status)),
            std::nullopt);
  bind_velkor_bind_fn_method_velkor_set_battery_state(engine.call(), 40, 1, &status);
  EXPECT_EQ(bind_velkor_bind_fn_method_velkor_get_is_charging(engine.call(), &status), 1);
  // 250 fits the 8-bit argument, so it lifts without error and is cut to 100. This call carries no
  // charging flag and sets charging back to off, which the last check relies on after the earlier
  // call turned it on.
  bind_velkor_bind_fn_method_velkor_set_battery_level(engine.call(), 250, &status);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(take_value<std::optional<std::uint8_t>>(bind_velkor_bind_fn_method_velkor_get_battery_level(engine.call(), &status)),
            std::optional<std::uint8_t>(100));
  EXPECT_EQ(bind_velkor_bind_fn_method_velkor_get_is_charging(engine.call(), &status), 0);
}

TEST(Settings, RelayConfigArgumentsAreCheckedWhenLifted) {
  Engine engine;
  CallStatus status = fresh_status();
  // The record is six bytes: a one-byte number, a Boolean and a four-byte priority. The second
  // byte, 02, is not a Boolean, so the settings are never reached.
  bind_velkor_bind_fn_method_velkor_update_relay_config(engine.call(), library_buffer(hex("1e0200000002")), &status);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(take_text(status.error_buf), "Failed to convert arg 'config':\nunexpected byte for Boolean");
  status = fresh_status();
  // Priority 4 is outside the enum, while the record below, which ends in priority 3, is accepted.
  bind_velkor_bind_fn_method_velkor_set_relay_priority(engine.call(), library_buffer(hex("00000004")), &status);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(take_text(status.error_buf), "Failed to convert arg 'priority':\nInvalid RelayPriority enum value: 4");
  status = fresh_status();
  bind_velkor_bind_fn_method_velkor_update_relay_config(engine.call(), library_buffer(hex("140100000003")), &status);
  EXPECT_EQ(status.code, 0);
}

TEST(Settings, RelayGettersReadTheLiveSettings) {
  Engine engine;
  CallStatus status = fresh_status();
  EXPECT_EQ(take(bind_velkor_bind_fn_method_velkor_get_relay_config(engine.call(), &status)), hex("1e0100000002"));
  EXPECT_EQ(take(bind_velkor_bind_fn_method_velkor_get_relay_priority(engine.call(), &status)), hex("00000002"));
  // This record sets all three fields, with priority 3. The call after it replaces the priority
  // alone, so the read-back keeps 28 and 00 but ends in 1. Swapping the two calls would leave 3.
  bind_velkor_bind_fn_method_velkor_update_relay_config(engine.call(), library_buffer(hex("280000000003")), &status);
  bind_velkor_bind_fn_method_velkor_set_relay_priority(engine.call(), library_buffer(hex("00000001")), &status);
  EXPECT_EQ(take(bind_velkor_bind_fn_method_velkor_get_relay_config(engine.call(), &status)), hex("280000000001"));
  EXPECT_EQ(status.code, 0);
}

TEST(Settings, AppStateIsCheckedWhenLifted) {
  Engine engine;
  CallStatus status = fresh_status();
  // The number 4 is outside the enum, so the lift fails with code 2 and names the argument; a
  // declared value goes through.
  bind_velkor_bind_fn_method_velkor_notify_app_state(engine.call(), library_buffer(hex("00000004")), &status);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(take_text(status.error_buf), "Failed to convert arg 'state':\nInvalid AppState enum value: 4");
  status = fresh_status();
  bind_velkor_bind_fn_method_velkor_notify_app_state(engine.call(), lowered(AppState::Background), &status);
  EXPECT_EQ(status.code, 0);
}

TEST(Settings, RuntimeUpdatesAreAllOrNothing) {
  Engine engine;
  CallStatus status = fresh_status();
  // A timeout of 0 is a readable record, so the lift succeeds and the refusal comes from
  // validation: code 1 with a declared error, not code 2.
  bind_velkor_bind_fn_method_velkor_update_ack_config(engine.call(), lowered(protocol::AckConfig{0, 1000}), &status);
  ASSERT_EQ(status.code, 1);
  EXPECT_EQ(take_error(status.error_buf),
            (WireError{3, "Invalid configuration: ack.default_timeout_ms must be greater than 0"}));

  protocol::RetryConfig retry;
  // 5000 is above the 1000 set as the maximum, so the first delay would already exceed its own
  // ceiling. Equal values are allowed by the rule.
  retry.initial_delay_ms = 5000;
  retry.max_delay_ms = 1000;
  status = fresh_status();
  bind_velkor_bind_fn_method_velkor_update_retry_config(engine.call(), lowered(retry), &status);
  ASSERT_EQ(status.code, 1);
  EXPECT_EQ(take_error(status.error_buf).message,
            "Invalid configuration: retry.initial_delay_ms must be <= retry.max_delay_ms");
  // Back to defaults first; otherwise the bad delays would still be in the record and could be
  // reported in place of the multiplier.
  retry = protocol::RetryConfig{};
  retry.backoff_multiplier = 0.5F;
  status = fresh_status();
  bind_velkor_bind_fn_method_velkor_update_retry_config(engine.call(), lowered(retry), &status);
  ASSERT_EQ(status.code, 1);
  EXPECT_EQ(take_error(status.error_buf).message,
            "Invalid configuration: retry.backoff_multiplier must be finite and >= 1.0");

  status = fresh_status();
  bind_velkor_bind_fn_method_velkor_update_dedup_config(engine.call(), lowered(protocol::DedupConfig{}), &status);
  EXPECT_EQ(status.code, 0);
  // The default dedup settings have just been accepted, and with no messages handled all the
  // counts are zero. The last field is the storage name as text, which is part of what hosts
  // receive.
  auto stats = take_value<DedupStats>(bind_velkor_bind_fn_method_velkor_get_dedup_stats(engine.call(), &status));
  EXPECT_EQ(stats, (DedupStats{0, 0, 0, "HashMap"}));
  EXPECT_EQ(bind_velkor_bind_fn_method_velkor_get_pending_ack_count(engine.call(), &status), 0U);
  EXPECT_EQ(bind_velkor_bind_fn_method_velkor_get_retry_queue_size(engine.call(), &status), 0U);
}

// ---- Link selection ----

TEST(LinkSelection, DefaultDorsConfigBytes) {
  // The expected string is the full encoding of a default record, one literal per field. Its 18
  // groups come to 87 bytes, the size checked below, so a field added, removed or reordered breaks
  // this test.
  Engine engine;
  CallStatus status = fresh_status();
  EXPECT_EQ(hex_of(take(bind_velkor_bind_fn_method_velkor_get_dors_config(engine.call(), &status))),
            "00" "41700000" "0000000000000014" "00000002" "3e99999a" "0000000000000005" "ffab" "0000000000000032"
            "0000000000000008" "000000000000000a" "02" "000000000000000a" "0000000000000014" "000000000000000a"
            "3f000000" "14" "1e" "04");
  VelkorConfig online = valid_config();
  // Preferring online links changes the record's first byte from 0 to 1.
  online.prefer_online = true;
  Engine preferring(online);
  Bytes bytes = take(bind_velkor_bind_fn_method_velkor_get_dors_config(preferring.call(), &status));
  ASSERT_EQ(bytes.size(), 87U);
  EXPECT_EQ(bytes[0], 1);
}

TEST(LinkSelection, DorsConfigIsWrittenWithoutChecks) {
  Engine engine;
  CallStatus status = fresh_status();
  transport::router::DorsConfig config;
  // Zero in either field is accepted here, in contrast to the ack and retry updates, which
  // validate. The getter must return the same bytes that were written.
  config.history_window = 0;
  config.congestion_queue_threshold = 0;
  bind_velkor_bind_fn_method_velkor_update_dors_config(engine.call(), lowered(config), &status);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(take(bind_velkor_bind_fn_method_velkor_get_dors_config(engine.call(), &status)), lower_whole(config));

  Bytes short_record = lower_whole(config);
  // One byte short, so the last field cannot be read. The message goes on with byte counts, which
  // are left out of the comparison.
  short_record.pop_back();
  bind_velkor_bind_fn_method_velkor_update_dors_config(engine.call(), library_buffer(short_record), &status);
  ASSERT_EQ(status.code, 2);
  EXPECT_TRUE(take_text(status.error_buf)
                  .starts_with("Failed to convert arg 'config':\nnot enough bytes remaining in buffer ("));
}

TEST(LinkSelection, LinksMetricsAndForcing) {
  Engine engine;  // BLE only
  CallStatus status = fresh_status();
  EXPECT_EQ(take_value<std::vector<std::string>>(bind_velkor_bind_fn_method_velkor_get_active_transports(engine.call(), &status)),
            (std::vector<std::string>{"BLE"}));
  // A link that the engine does not have gives an absent optional, the single byte 00, and not an
  // error.
  EXPECT_EQ(hex_of(take(bind_velkor_bind_fn_method_velkor_get_transport_metrics(
                engine.call(), lowered(protocol::TransportType::Reticulum), &status))),
            "00");
  auto metrics = take_value<std::optional<HostTransportMetrics>>(
      bind_velkor_bind_fn_method_velkor_get_transport_metrics(engine.call(), lowered(protocol::TransportType::Ble),
                                                              &status));
  ASSERT_TRUE(metrics.has_value());
  // The reserved fields are expected to be zero; adding them up covers the four in one check.
  EXPECT_EQ(metrics->reserved_1 + metrics->reserved_2 + metrics->reserved_3 + metrics->reserved_4, 0U);

  bind_velkor_bind_fn_method_velkor_update_transport_metrics(engine.call(), lowered(protocol::TransportType::Ble),
                                                            lowered(HostTransportMetrics{}), &status);
  EXPECT_EQ(status.code, 0);

  // Forcing a link that is not active is accepted without an error.
  bind_velkor_bind_fn_method_velkor_force_transport(engine.call(), lowered(protocol::TransportType::Reticulum),
                                                    &status);
  EXPECT_EQ(status.code, 0);
  // BLE was the one active link, so the list is empty from here on, and the figures below are read
  // from an engine without links: they come back as zeros, not as errors.
  bind_velkor_bind_fn_method_velkor_remove_transport(engine.call(), lowered(protocol::TransportType::Ble), &status);
  EXPECT_EQ(status.code, 0);
  EXPECT_TRUE(take_value<std::vector<std::string>>(bind_velkor_bind_fn_method_velkor_get_active_transports(engine.call(), &status))
                  .empty());
  EXPECT_EQ(bind_velkor_bind_fn_method_velkor_should_escalate_to_wifi(engine.call(), &status), 0);
  EXPECT_EQ(bind_velkor_bind_fn_method_velkor_get_median_hops(engine.call(), &status), 0);
  EXPECT_EQ(bind_velkor_bind_fn_method_velkor_get_median_latency(engine.call(), &status), 0U);
  EXPECT_EQ(bind_velkor_bind_fn_method_velkor_get_delivery_success_rate(engine.call(), &status), 0.0F);

  // No such enum value, so the call ends at the lift with code 2 and its return value carries
  // nothing to check.
  bind_velkor_bind_fn_method_velkor_get_transport_metrics(engine.call(), library_buffer(hex("00000006")), &status);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(take_text(status.error_buf), "Failed to convert arg 'transport_type':\nInvalid TransportType enum value: 6");
}

// ---- Statistics ----

TEST(Statistics, FreshEngineFigures) {
  Engine engine;
  CallStatus status = fresh_status();
  auto tunables =
      take_value<MeshRelayTunables>(bind_velkor_bind_fn_method_velkor_get_mesh_relay_tunables(engine.call(), &status));
  // Defaults, as no relay settings were given. The 200 ms is the same maximum that the
  // inverted-window case of the constructor test runs into.
  EXPECT_EQ(tunables.fanout, 3U);
  EXPECT_EQ(tunables.jitter_max_ms, 200U);
  EXPECT_EQ(tunables.activity_window_ms, 60'000U);
  auto topology = take_value<Topology>(bind_velkor_bind_fn_method_velkor_get_topology(engine.call(), &status));
  EXPECT_TRUE(topology.messages.empty());
  EXPECT_TRUE(take_value<std::vector<MessageStatsEntry>>(bind_velkor_bind_fn_method_velkor_get_message_stats(engine.call(), &status))
                  .empty());
  auto diagnostics =
      take_value<LockDiagnostics>(bind_velkor_bind_fn_method_velkor_protocol_lock_diagnostics(engine.call(), &status));
  // The engine's lock must be free between calls; one still held here would mean that an earlier
  // call did not let go of it.
  EXPECT_FALSE(diagnostics.held);
  EXPECT_EQ(bind_velkor_bind_fn_method_velkor_is_relay(engine.call(), &status), 0);
  // 13 eight-byte figures, 104 zero bytes, and 22 of them, 176 bytes, for custody. The parentheses
  // matter: braces would make a two-element array instead. Adding a figure to either record means
  // raising its count here.
  EXPECT_EQ(take(bind_velkor_bind_fn_method_velkor_get_mesh_relay_stats(engine.call(), &status)), Bytes(13 * 8, 0));
  EXPECT_EQ(take(bind_velkor_bind_fn_method_velkor_get_custody_stats(engine.call(), &status)), Bytes(22 * 8, 0));
  // Erasing when nothing is held in custody succeeds.
  bind_velkor_bind_fn_method_velkor_erase_custody(engine.call(), &status);
  EXPECT_EQ(status.code, 0);
}

// ---- Host events ----

struct EventHost {
  // The callbacks take this lock around each change to the fields below. It is not recursive, so
  // the test must let go of it before calling into the engine, or a callback on the same thread
  // would deadlock.
  std::mutex mutex;
  std::vector<std::string> events;
  // Handles in the order of their release. Comparing the whole list catches a handle released
  // twice, too early or not at all.
  std::vector<std::uint64_t> freed;
  int clones = 0;
};
// Global because the table holds plain function pointers, which have no other way to reach the
// test's state than the handle number.
EventHost event_host;

void host_free(std::uint64_t handle) {
  std::lock_guard lock(event_host.mutex);
  event_host.freed.push_back(handle);
}
// Returns the same number, so a clone could not be told from its original by handle; the counter
// is what reveals that one was made.
std::uint64_t host_clone(std::uint64_t handle) {
  std::lock_guard lock(event_host.mutex);
  ++event_host.clones;
  return handle;
}
// The event buffer belongs to the callback, which turns it into text before taking the lock.
// Nothing is written to the result or the status, so the call counts as a success.
void host_on_event(std::uint64_t, ByteBuffer event, std::uint8_t*, CallStatus*) {
  std::string text = take_text(event);
  std::lock_guard lock(event_host.mutex);
  event_host.events.push_back(std::move(text));
}
// The functions are matched to the table's slots by position, so the order here must follow the
// struct. Static storage keeps the address valid for as long as the library may use it.
const EventCallbackVTable kEventTable{host_free, host_clone, host_on_event};

TEST(HostEvents, CallbackQueueAndRelease) {
  bind_velkor_bind_fn_init_callback_vtable_eventcallback(&kEventTable);
  {
    // The inner scope ends the engine before the last checks, which look at what its destruction
    // released.
    Engine engine;
    CallStatus status = fresh_status();
    // A single zero byte is an absent optional: nothing is queued before the test event.
    EXPECT_EQ(take(bind_velkor_bind_fn_method_velkor_poll_event(engine.call(), &status)), Bytes{0});
    bind_velkor_bind_fn_method_velkor_set_event_callback(engine.call(), 41, &status);
    bind_velkor_bind_fn_method_velkor_emit_test_event(engine.call(), &status);
    EXPECT_EQ(status.code, 0);
    {
      std::lock_guard lock(event_host.mutex);
      // Checked straight after the emit with no waiting, so the callback must have run before that
      // call returned. ASSERT rather than EXPECT, because the next line indexes the first event.
      ASSERT_EQ(event_host.events.size(), 1U);
      EXPECT_NE(event_host.events[0].find("\"network_metrics\""), std::string::npos) << event_host.events[0];
    }
    // Delivery to the callback does not use up the event: the same text is still in the queue for
    // polling.
    auto queued = take_value<std::optional<std::string>>(bind_velkor_bind_fn_method_velkor_poll_event(engine.call(), &status));
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(*queued, event_host.events[0]);

    // Replacing the callback releases the first handle once.
    bind_velkor_bind_fn_method_velkor_set_event_callback(engine.call(), 42, &status);
    {
      std::lock_guard lock(event_host.mutex);
      // Only 41 so far; 42 is in use and must not be released until the engine goes.
      EXPECT_EQ(event_host.freed, (std::vector<std::uint64_t>{41}));
    }
  }
  // The engine's end releases the second.
  std::lock_guard lock(event_host.mutex);
  EXPECT_EQ(event_host.freed, (std::vector<std::uint64_t>{41, 42}));
  // The library works with the handles it was given and never asks the host for a copy.
  EXPECT_EQ(event_host.clones, 0);
}

}  // namespace
}  // namespace velkor::ffi::testing
