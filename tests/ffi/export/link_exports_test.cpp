// The messaging, contact and link exports through libvelkor.so: the exact
// failed-lift texts of their argument kinds, and the edge cases of the link
// bridges a host meets before any message flows.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "export_fixture.h"
#include "ffi/records/link_records.h"
#include "ffi/records/message_records.h"
#include "platform/codec/hex.h"

namespace velkor::ffi::testing {
namespace {

// The bytes go in exactly as given, with no length prefix and no UTF-8 check, so the tests below
// can also pass malformed text through it.
ByteBuffer text_arg(std::string_view text) { return library_buffer(as_bytes(text)); }
// Arguments other than plain strings are written as hex of their encoded form: integers are
// big-endian, an option starts with a tag byte, a sequence with a four-byte count. The decode
// result is dereferenced unchecked, so the text must be valid hex with an even number of digits.
ByteBuffer hex_arg(std::string_view text) { return library_buffer(*platform::codec::hex_decode(text)); }

// One row of the table: a call with a single bad argument and the error text it must give.
struct LiftCase {
  // The argument's name as the library spells it in the first line of the error text.
  const char* argument;
  // Makes the export call on the shared engine. Rows whose export returns a buffer pass it to
  // take(), so a failed call's result is consumed too.
  std::function<void(Engine&, CallStatus*)> call;
  // The second line of the error text, compared in full, so counts such as "0 < 5" are part of
  // what is tested.
  const char* reason;
};

// One malformed argument per kind the new exports take; every other
// argument is valid, so the named one is the first that fails.
TEST(MessagingAndLinkLifts, NameTheArgumentAndGiveTheExactReason) {
  // The rows follow the encodings by kind: enums, options, sequences, booleans and byte strings. A
  // new row must keep its other arguments valid, or the error may name a different one.
  const LiftCase cases[] = {
      {"priority",
       [](Engine& e, CallStatus* s) {
         // The bytes 00000005 are read as the 32-bit value 5, which matches no variant. The
         // trailing 00 is a valid absent reply_to_msg.
         take(bind_velkor_bind_fn_method_velkor_send_message(e.call(), text_arg("bob"), text_arg("hi"),
                                                             hex_arg("00000005"), hex_arg("00"), s));
       },
       "Invalid MessagePriority enum value: 5"},
      {"priority",
       [](Engine& e, CallStatus* s) {
         // Zero is refused as well: a cleared buffer of the right size is not a priority.
         take(bind_velkor_bind_fn_method_velkor_send_message(e.call(), text_arg("bob"), text_arg("hi"),
                                                             hex_arg("00000000"), hex_arg("00"), s));
       },
       "Invalid MessagePriority enum value: 0"},
      {"priority",
       [](Engine& e, CallStatus* s) {
         // The first four bytes hold the valid value 2. The lift still fails, because an argument
         // has to use up its whole buffer and four zero bytes are left.
         take(bind_velkor_bind_fn_method_velkor_send_message(e.call(), text_arg("bob"), text_arg("hi"),
                                                             hex_arg("0000000200000000"), hex_arg("00"), s));
       },
       "junk data left in buffer after lifting (count: 4)"},
      {"reply_to_msg",
       [](Engine& e, CallStatus* s) {
         // An option's tag is 00 for absent or 01 for present, so 02 is neither. The priority
         // before it is the valid value 2.
         take(bind_velkor_bind_fn_method_velkor_send_message(e.call(), text_arg("bob"), text_arg("hi"),
                                                             hex_arg("00000002"), hex_arg("02"), s));
       },
       "unexpected tag byte for Option"},
      {"options",  // the priority option's tag
       [](Engine& e, CallStatus* s) {
         // The error names the whole argument, options, and not the field inside the record where
         // reading stopped.
         take(bind_velkor_bind_fn_method_velkor_send_message_rich(e.call(), text_arg("bob"), text_arg("hi"),
                                                                  hex_arg("02"), s));
       },
       "unexpected tag byte for Option"},
      {"priority",
       [](Engine& e, CallStatus* s) {
         // Here the priority is optional: tag 01 says a value follows, and the four bytes after it
         // give 9. The enum check therefore also runs inside an option.
         take(bind_velkor_bind_fn_method_velkor_forward_message(e.call(), text_arg("{}"), text_arg("bob"),
                                                                hex_arg("0100000009"), s));
       },
       "Invalid MessagePriority enum value: 9"},
      {"status",
       [](Engine& e, CallStatus* s) {
         // A well-formed four-byte integer whose value, 4, is no status.
         take(bind_velkor_bind_fn_method_velkor_send_presence_update(e.call(), text_arg("bob"), hex_arg("00000004"),
                                                                     s));
       },
       "Invalid PresenceStatus enum value: 4"},
      {"message_ids",
       [](Engine& e, CallStatus* s) {
         // Four zero bytes are a complete empty list, so the fifth byte is the junk that gets
         // counted.
         take(bind_velkor_bind_fn_method_velkor_send_read_receipt(e.call(), text_arg("bob"), hex_arg("0000000000"),
                                                                  s));
       },
       "junk data left in buffer after lifting (count: 1)"},
      {"is_typing",
       [](Engine& e, CallStatus* s) {
         // Booleans travel as a plain integer and not in a buffer. The lift accepts just 0 and 1
         // and does not treat other non-zero values as true.
         take(bind_velkor_bind_fn_method_velkor_send_typing_indicator(e.call(), text_arg("bob"), text_arg("c"), 2, s));
       },
       "unexpected byte for Boolean"},
      {"key_package",
       [](Engine& e, CallStatus* s) {
         // The bad tag is in the first of two options; the second, 00, is valid, so the error can
         // name only key_package.
         take(bind_velkor_bind_fn_method_velkor_send_connection_request(e.call(), text_arg("bob"), text_arg("A"),
                                                                        hex_arg("03"), hex_arg("00"), s));
       },
       "unexpected tag byte for Option"},
      {"initial_message",
       [](Engine& e, CallStatus* s) {
         // Tag 01, then a string length of 5 with nothing behind it. A string's length is checked
         // as a whole before reading, hence "0 < 5"; compare the fragment row, where bytes are
         // read singly.
         take(bind_velkor_bind_fn_method_velkor_send_connection_request(e.call(), text_arg("bob"), text_arg("A"),
                                                                        hex_arg("00"), hex_arg("0100000005"), s));
       },
       "not enough bytes remaining in buffer (0 < 5)"},
      {"key_package",
       [](Engine& e, CallStatus* s) {
         // The first 00 already completes an absent option, which leaves one byte over.
         take(bind_velkor_bind_fn_method_velkor_accept_connection_request(e.call(), text_arg("bob"), text_arg("A"),
                                                                          hex_arg("0000"), s));
       },
       "junk data left in buffer after lifting (count: 1)"},
      {"is_available",
       [](Engine& e, CallStatus* s) { bind_velkor_bind_fn_method_velkor_ble_status_changed(e.call(), 2, s); },
       "unexpected byte for Boolean"},
      {"fragment",  // a length prefix of 5 over two bytes
       [](Engine& e, CallStatus* s) {
         // Byte strings are read one element at a time: 01 and 02 are taken, then the third read
         // finds nothing. That is why the text says "0 < 1" and not "2 < 5".
         bind_velkor_bind_fn_method_velkor_ble_fragment_received(e.call(), text_arg("bob"), hex_arg("000000050102"),
                                                                 s);
       },
       "not enough bytes remaining in buffer (0 < 1)"},
      {"is_connected",
       [](Engine& e, CallStatus* s) { bind_velkor_bind_fn_method_velkor_wifi_direct_status_changed(e.call(), -1, s); },
       "unexpected byte for Boolean"},
      {"data",
       [](Engine& e, CallStatus* s) {
         // The buffer ends inside the length prefix itself: one byte is there and four are needed.
         bind_velkor_bind_fn_method_velkor_wifi_direct_message_received(e.call(), text_arg("bob"), hex_arg("00"), s);
       },
       "not enough bytes remaining in buffer (1 < 4)"},
      {"is_connected",
       [](Engine& e, CallStatus* s) { bind_velkor_bind_fn_method_velkor_internet_status_changed(e.call(), 2, s); },
       "unexpected byte for Boolean"},
      {"is_connected",
       [](Engine& e, CallStatus* s) { bind_velkor_bind_fn_method_velkor_nostr_status_changed(e.call(), 3, s); },
       "unexpected byte for Boolean"},
      {"data",
       [](Engine& e, CallStatus* s) {
         // The same short prefix as in the row above for Wi-Fi Direct, since each export lifts its
         // own data argument.
         bind_velkor_bind_fn_method_velkor_nostr_message_received(e.call(), text_arg("ab"), hex_arg("00"), s);
       },
       "not enough bytes remaining in buffer (1 < 4)"},
      {"data",
       [](Engine& e, CallStatus* s) {
         // The prefix promises two bytes and one follows, so the second element read fails. The 7
         // is a plain integer argument and cannot fail to lift.
         bind_velkor_bind_fn_method_velkor_nostr_message_received_at(e.call(), text_arg("ab"), hex_arg("0000000200"),
                                                                     7, s);
       },
       "not enough bytes remaining in buffer (0 < 1)"},
      {"reason",
       [](Engine& e, CallStatus* s) {
         // The id is valid text, so the tag 02 is the first thing that fails.
         bind_velkor_bind_fn_method_velkor_nostr_send_failed_with_reason(e.call(), text_arg("id"), hex_arg("02"), s);
       },
       "unexpected tag byte for Option"},
      {"data",
       [](Engine& e, CallStatus* s) {
         // The two literals join to 0000000100ff: length 1, payload 00, and ff left over.
         bind_velkor_bind_fn_method_velkor_reticulum_message_received(e.call(), text_arg("bob"), hex_arg("0000000100"
                                                                                                         "ff"),
                                                                      s);
       },
       "junk data left in buffer after lifting (count: 1)"},
      {"reason",
       [](Engine& e, CallStatus* s) {
         // The reason has the same optional form as in the Nostr export, and the same tag is
         // refused.
         bind_velkor_bind_fn_method_velkor_internet_send_failed_with_reason(e.call(), text_arg("id"), hex_arg("02"),
                                                                            s);
       },
       "unexpected tag byte for Option"},
      {"online",
       [](Engine& e, CallStatus* s) {
         // The flag 2 fails, while the 00 after it is a valid absent last-seen time.
         bind_velkor_bind_fn_method_velkor_internet_peer_presence(e.call(), text_arg("bob"), 2, hex_arg("00"), s);
       },
       "unexpected byte for Boolean"},
      {"last_seen_ms",
       [](Engine& e, CallStatus* s) {
         // Tag 01 announces a 64-bit time, but three bytes remain of the eight it needs.
         bind_velkor_bind_fn_method_velkor_reticulum_peer_presence(e.call(), text_arg("bob"), 1, hex_arg("01000000"),
                                                                   s);
       },
       "not enough bytes remaining in buffer (3 < 8)"},
      {"capabilities",
       [](Engine& e, CallStatus* s) {
         // The count says one entry and the buffer ends there, so the read of that entry's leading
         // four bytes finds none.
         bind_velkor_bind_fn_method_velkor_internet_relay_capabilities(e.call(), hex_arg("00000001"), s);
       },
       "not enough bytes remaining in buffer (0 < 4)"},
  };
  // One engine serves all rows, so a failed lift must also leave it fit for the next call.
  Engine engine;
  for (const LiftCase& c : cases) {
    // Several rows share an argument name, so the trace adds the reason to tell which one failed.
    SCOPED_TRACE(std::string(c.argument) + ": " + c.reason);
    // Each row starts from a clean status, so an earlier row's code or error buffer cannot be
    // mistaken for its own.
    CallStatus status = fresh_status();
    c.call(engine, &status);
    // Code 2 carries plain text in the error buffer, read with take_text. Declared errors have
    // code 1 and an encoded WireError, read with take_error in the tests below.
    EXPECT_EQ(status.code, 2);
    // For the first row the full text is "Failed to convert arg 'priority':", a line break, then
    // "Invalid MessagePriority enum value: 5".
    EXPECT_EQ(take_text(status.error_buf), std::string("Failed to convert arg '") + c.argument + "':\n" + c.reason);
  }
}

// ---- Edge cases of the bridges, through the C interface ----

// Checks the call succeeded and leaves a fresh status for the next call.
void expect_success(CallStatus& status) {
  // The error buffer is taken only on failure. The failure is non-fatal, so the test carries on
  // and can report more.
  if (status.code != 0) ADD_FAILURE() << "call status " << int{status.code} << ": " << take_text(status.error_buf);
  // The reset also happens after a failure, so one bad call is not reported again by the next
  // check.
  status = fresh_status();
}

// The Internet pull answers none until the host has reported the relay
// connected, though a message is waiting; the rising edge then offers it.
TEST(LinkBridges, InternetPullAnswersNoneUntilTheHostReportsTheRelay) {
  VelkorConfig config = valid_config();
  // With BLE off and the Internet link on, the message cannot leave by BLE before the pull is
  // tried.
  config.ble_enabled = false;
  config.internet_enabled = true;
  Engine engine(config);
  CallStatus status = fresh_status();
  bind_velkor_bind_fn_method_velkor_start(engine.call(), &status);
  // The send succeeds and returns an id although no relay is connected yet; the message waits in
  // the engine.
  const std::string id = take_text(bind_velkor_bind_fn_method_velkor_send_message(
      engine.call(), text_arg("bob"), text_arg("hello"), hex_arg("00000002"), hex_arg("00"), &status));
  expect_success(status);
  // The lambda writes to the test's own status, so a failed pull shows up at the next
  // expect_success.
  auto pull = [&] {
    return take_value<std::optional<InternetOutboundMessage>>(
        bind_velkor_bind_fn_method_velkor_internet_get_next_message(engine.call(), &status));
  };
  // This pull must come before the status report below. It shows that the missing report, and not
  // a missing message, holds the pull back.
  EXPECT_EQ(pull(), std::nullopt);
  // The 1 is the boolean for connected.
  bind_velkor_bind_fn_method_velkor_internet_status_changed(engine.call(), 1, &status);
  expect_success(status);
  const auto message = pull();
  ASSERT_TRUE(message.has_value());
  // The id returned to the sender is the one the link hands out, so a host can match later
  // confirmations to its send.
  EXPECT_EQ(message->message_id, id);
  EXPECT_EQ(message->recipient, "bob");
  expect_success(status);
}

// A send whose recipient or content is not UTF-8 (a JNI host's modified
// UTF-8 among them) is refused before the engine sees it: no message id,
// nothing on the link, nothing waiting for an acknowledgement, no event.
TEST(LinkBridges, ASendWithTextThatIsNotUtf8LeavesNoTrace) {
  VelkorConfig config = valid_config();
  config.ble_enabled = false;
  config.internet_enabled = true;
  Engine engine(config);
  CallStatus status = fresh_status();
  bind_velkor_bind_fn_method_velkor_start(engine.call(), &status);
  // The link is up before the refused sends, so an empty pull afterwards cannot be explained by an
  // unreported relay.
  bind_velkor_bind_fn_method_velkor_internet_status_changed(engine.call(), 1, &status);
  expect_success(status);
  // Polling removes events one by one until the engine answers none, so each call returns just
  // what has gathered since the last one.
  auto drain_events = [&] {
    std::vector<std::string> events;
    while (auto event = take_value<std::optional<std::string>>(
               bind_velkor_bind_fn_method_velkor_poll_event(engine.call(), &status))) {
      events.push_back(*event);
    }
    return events;
  };
  // Discards whatever the start and the status change produced; otherwise the empty check at the
  // end could fail for reasons unrelated to the refusals.
  drain_events();
  // FF can never begin a UTF-8 sequence, so the first error is at index 0. In the second row
  // "smile " fills indexes 0 to 5, and ED at index 6 may not be followed by A0, so one byte is
  // reported invalid. Those six bytes are the surrogates D83D and DE00, each encoded on its own.
  const struct {
    std::string recipient, content, error;
  } refusals[] = {
      {"\xFF\xFE", "hi", "Invalid argument: recipient is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"bob", "smile \xED\xA0\xBD\xED\xB8\x80",
       "Invalid argument: content is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 6"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.error);
    // A refused send gives back an empty buffer, so no message id reaches the host.
    EXPECT_EQ(take(bind_velkor_bind_fn_method_velkor_send_message(engine.call(), text_arg(refusal.recipient),
                                                                  text_arg(refusal.content), hex_arg("00000002"),
                                                                  hex_arg("00"), &status)),
              Bytes{});
    // Code 1, not 2: the buffer lifts without error and the text is then refused with a declared
    // error.
    ASSERT_EQ(status.code, 1);
    // Both the wire value and the full message are compared, and the message must name the right
    // argument.
    EXPECT_EQ(take_error(status.error_buf), (WireError{20, refusal.error}));
    // Without this reset the second refusal would start with the first one's code.
    status = fresh_status();
  }
  // From here the three places a message could leave a trace are checked in turn: the link's
  // queue, the acknowledgement count and the events.
  EXPECT_EQ(take_value<std::optional<InternetOutboundMessage>>(
                bind_velkor_bind_fn_method_velkor_internet_get_next_message(engine.call(), &status)),
            std::nullopt);
  EXPECT_EQ(bind_velkor_bind_fn_method_velkor_get_pending_ack_count(engine.call(), &status), 0U);
  EXPECT_EQ(drain_events(), std::vector<std::string>{});

  // The same content in standard UTF-8 goes out.
  const std::string id = take_text(bind_velkor_bind_fn_method_velkor_send_message(
      engine.call(), text_arg("bob"), text_arg("smile \xF0\x9F\x98\x80"), hex_arg("00000002"), hex_arg("00"),
      &status));
  // F0 9F 98 80 is U+1F600, the character that the refused surrogate pair stood for, so only the
  // encoding differs between the two sends.
  expect_success(status);
  const auto pulled = take_value<std::optional<InternetOutboundMessage>>(
      bind_velkor_bind_fn_method_velkor_internet_get_next_message(engine.call(), &status));
  ASSERT_TRUE(pulled.has_value());
  // The first message the link offers is this one, which again shows that no refused send was
  // queued ahead of it.
  EXPECT_EQ(pulled->message_id, id);
}

// "relay_pushed" leaves the link's pending confirmation in place (no
// failure in the link's figures, and the later confirmation still settles
// it); any other reason fails it at once.
TEST(LinkBridges, RelayPushedKeepsTheLinksPendingConfirmation) {
  VelkorConfig config = valid_config();
  config.ble_enabled = false;
  config.internet_enabled = true;
  Engine engine(config);
  CallStatus status = fresh_status();
  bind_velkor_bind_fn_method_velkor_start(engine.call(), &status);
  bind_velkor_bind_fn_method_velkor_internet_status_changed(engine.call(), 1, &status);
  expect_success(status);
  // Sending alone is not enough: the pull hands the message to the host, and from then on the link
  // waits for a confirmation. The result is the pulled id, or an empty string if nothing was
  // offered.
  auto send_and_pull = [&] {
    take(bind_velkor_bind_fn_method_velkor_send_message(engine.call(), text_arg("bob"), text_arg("hi"),
                                                        hex_arg("00000002"), hex_arg("00"), &status));
    const auto pulled = take_value<std::optional<InternetOutboundMessage>>(
        bind_velkor_bind_fn_method_velkor_internet_get_next_message(engine.call(), &status));
    expect_success(status);
    return pulled ? pulled->message_id : std::string();
  };
  // Reads the figures of the transport with enum value 1. The comparisons below use the whole
  // record, so a change in one field is enough to tell two readings apart.
  auto metrics = [&] {
    return take_value<std::optional<HostTransportMetrics>>(
        bind_velkor_bind_fn_method_velkor_get_transport_metrics(engine.call(), hex_arg("00000001"), &status));
  };
  const std::string pushed = send_and_pull();
  // An empty string here would mean the pull found nothing, and the rest of the test would report
  // on an id that does not exist.
  ASSERT_EQ(pushed.size(), 36U);
  // Taken after the pull, so the effect of sending is already in the baseline.
  const auto before = metrics();
  ASSERT_TRUE(before.has_value());
  bind_velkor_bind_fn_method_velkor_internet_send_failed_with_reason(
      engine.call(), text_arg(pushed), lowered(std::optional<std::string>("relay_pushed")), &status);
  expect_success(status);
  EXPECT_EQ(metrics(), before);

  // A second message is needed, because the first must stay pending for the last step.
  const std::string timed_out = send_and_pull();
  bind_velkor_bind_fn_method_velkor_internet_send_failed_with_reason(
      engine.call(), text_arg(timed_out), lowered(std::optional<std::string>("timeout")), &status);
  expect_success(status);
  const auto after_failure = metrics();
  // Reported as "timeout", the same export does change the figures, which shows that the equality
  // above is due to the reason given.
  EXPECT_NE(after_failure, before);
  // The pushed message's confirmation was still pending: confirming it now
  // changes the figures again.
  bind_velkor_bind_fn_method_velkor_internet_confirm_sent(engine.call(), text_arg(pushed), &status);
  expect_success(status);
  // The comparison is with the reading after the timeout, so the change can come only from the
  // late confirmation of the first message.
  EXPECT_NE(metrics(), after_failure);
}

// A host may make these calls at any time, so with nothing sent, forced or discovered they must be
// harmless. The engine is never started here.
TEST(LinkBridges, CallsThatMustSucceedOnAnIdleEngine) {
  Engine engine;
  CallStatus status = fresh_status();
  // Nothing forced: releasing the transport lock is a no-op.
  bind_velkor_bind_fn_method_velkor_release_transport_lock(engine.call(), &status);
  // No fragment has been pulled, so there is nothing to give back.
  bind_velkor_bind_fn_method_velkor_ble_return_fragment(engine.call(), &status);
  // A lost peer that was never discovered.
  bind_velkor_bind_fn_method_velkor_ble_peer_lost(engine.call(), text_arg("ghost"), &status);
  // Unknown ids are accepted by the confirmation and failure reports.
  bind_velkor_bind_fn_method_velkor_internet_confirm_sent(engine.call(), text_arg("nope"), &status);
  // The form without a reason gets the same unknown id as the confirmation before it.
  bind_velkor_bind_fn_method_velkor_internet_send_failed(engine.call(), text_arg("nope"), &status);
  // The 00 is an absent reason, the case in which a host knows only that the send failed.
  bind_velkor_bind_fn_method_velkor_reticulum_send_failed_with_reason(engine.call(), text_arg("nope"), hex_arg("00"),
                                                                      &status);
  // An empty user id, reported online with no last-seen time, is accepted too.
  bind_velkor_bind_fn_method_velkor_internet_peer_presence(engine.call(), text_arg(""), 1, hex_arg("00"), &status);
  expect_success(status);
  // Only BLE is on: the BLE pull sets the link available and finds nothing.
  EXPECT_EQ(take_value<std::optional<OutboundPacket>>(
                bind_velkor_bind_fn_method_velkor_ble_get_next_fragment(engine.call(), &status)),
            std::nullopt);
  // Losing the undiscovered peer neither added an entry nor took the count below zero.
  EXPECT_EQ(bind_velkor_bind_fn_method_velkor_ble_get_peer_count(engine.call(), &status), 0U);
  EXPECT_TRUE(take_value<std::vector<std::string>>(
                  bind_velkor_bind_fn_method_velkor_get_blocked_users(engine.call(), &status))
                  .empty());
  // An empty inbox is an absent value and not an error.
  EXPECT_EQ(take_value<std::optional<std::string>>(
                bind_velkor_bind_fn_method_velkor_receive_message(engine.call(), &status)),
            std::nullopt);
  expect_success(status);
}

TEST(LinkBridges, NostrCallbackWithoutANostrLinkIsKeptAndReleasedWithTheEngine) {
  // Static, because the callbacks below are plain function pointers and their lambdas cannot
  // capture a local counter.
  static int released = 0;
  // The entries in order: free, which counts; clone, which returns the same handle; and the send
  // callback, which does nothing. Static storage keeps the table valid for as long as the library
  // may use the pointer.
  static const NostrTransportCallbackVTable table{
      [](std::uint64_t) { ++released; }, [](std::uint64_t handle) { return handle; },
      [](std::uint64_t, std::uint8_t*, CallStatus*) {}};
  bind_velkor_bind_fn_init_callback_vtable_nostrtransportcallback(&table);
  // The counter outlives a single run of the test, so it is cleared for repeated runs in one
  // process.
  released = 0;
  {
    // The inner block ends the engine's life before the final count is read.
    Engine engine;
    CallStatus status = fresh_status();
    bind_velkor_bind_fn_method_velkor_set_nostr_transport_callback(engine.call(), 7, &status);
    expect_success(status);
    // The engine now holds handle 7, so it must not have been released yet.
    EXPECT_EQ(released, 0);
    // A second callback replaces the first, which is released.
    bind_velkor_bind_fn_method_velkor_set_nostr_transport_callback(engine.call(), 8, &status);
    expect_success(status);
    // Handle 7 is released at the moment handle 8 takes its place, without waiting for the engine
    // to go.
    EXPECT_EQ(released, 1);
    const std::vector<std::string> links =
        take_value<std::vector<std::string>>(bind_velkor_bind_fn_method_velkor_get_active_transports(engine.call(),
                                                                                                     &status));
    // Only BLE is active, so the callback was accepted and kept although no Nostr link exists to
    // use it.
    EXPECT_EQ(links, std::vector<std::string>{"BLE"});
  }
  // One release for the replaced handle 7 and one for handle 8 when the engine was destroyed.
  EXPECT_EQ(released, 2);
}

TEST(LinkBridges, BlockedUsersRoundTrip) {
  Engine engine;
  CallStatus status = fresh_status();
  // The order differs on purpose from the sorted order expected below, so a list in insertion
  // order would fail.
  for (const char* user : {"mallory", "eve", "Zed"}) {
    bind_velkor_bind_fn_method_velkor_block_user(engine.call(), text_arg(user), &status);
    expect_success(status);
  }
  EXPECT_EQ(bind_velkor_bind_fn_method_velkor_is_user_blocked(engine.call(), text_arg("eve"), &status), 1);
  // Ids are compared exactly, so a different case is a different user.
  EXPECT_EQ(bind_velkor_bind_fn_method_velkor_is_user_blocked(engine.call(), text_arg("EVE"), &status), 0);
  // The list comes back in byte order, in which the capital Z (5A) sorts before the small e (65).
  EXPECT_EQ(take_value<std::vector<std::string>>(
                bind_velkor_bind_fn_method_velkor_get_blocked_users(engine.call(), &status)),
            (std::vector<std::string>{"Zed", "eve", "mallory"}));
  bind_velkor_bind_fn_method_velkor_unblock_user(engine.call(), text_arg("eve"), &status);
  expect_success(status);

  // Own id: a declared error through the protocol-error conversion.
  bind_velkor_bind_fn_method_velkor_block_user(engine.call(), text_arg("alice"), &status);
  // Fatal on mismatch, since take_error below can only decode the buffer of a declared error.
  ASSERT_EQ(status.code, 1);
  WireError error = take_error(status.error_buf);
  EXPECT_EQ(error.wire_value, 3);
  // Only the core phrase is checked, which leaves room for the prefix that the conversion adds.
  EXPECT_NE(error.message.find("Cannot block own user ID"), std::string::npos) << error.message;
}

TEST(LinkBridges, WifiDirectIngressRefusalIsATransportError) {
  VelkorConfig config = valid_config();
  // The link has to be switched on for the refusal to come from it.
  config.wifi_direct_enabled = true;
  Engine engine(config);
  CallStatus status = fresh_status();
  // Larger than any message the link accepts.
  const Bytes huge(1024 * 1024 + 1, '{');
  // The payload is 1,048,577 bytes, one over 1 MiB. Its encoding is valid, so the lift succeeds
  // and the size is refused later, as a declared error with code 1.
  bind_velkor_bind_fn_method_velkor_wifi_direct_message_received(engine.call(), text_arg("bob"), lowered(huge),
                                                                  &status);
  ASSERT_EQ(status.code, 1);
  WireError error = take_error(status.error_buf);
  // Only the prefix is fixed here; the text after it is the link's own reason.
  EXPECT_TRUE(error.message.starts_with("Transport error: Failed to process WiFi Direct message: "))
      << error.message;
}

}  // namespace
}  // namespace velkor::ffi::testing
