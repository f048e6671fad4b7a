/*
 * Checks the warning codes and the rules that limit repeated warnings. A recorder stands in for
 * the listener and keeps each raised warning, so the tests count calls and compare contents. Two
 * separate memories are covered: one of peers and codes for the once-per-peer warnings, and one of
 * recipients for plaintext sends. Both are bounded by being emptied when a new entry arrives at
 * capacity, so a warning can be raised again after that.
 */
#include "sealed/security_warning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/log.h"

namespace velkor::sealed {
namespace {

using Code = SecurityWarningCode;

// The sink captures this object by pointer, so the recorder must outlive its sinks and stay in
// place. Sinks from separate calls all append to the same list.
struct Recorder {
  std::vector<SecurityWarning> raised;
  SecurityWarningSink sink() {
    return [this](SecurityWarning warning) { raised.push_back(std::move(warning)); };
  }
};

TEST(SecurityWarningCode, TextsNamesAndOnceSet) {
  struct Row {
    Code code;
    const char* text;
    const char* variant;
    bool once;
  };
  // The rows stand in the numeric order of the codes, since the loop below compares each code with
  // its row index.
  const Row rows[] = {
      {Code::SenderAddressMismatch, "SENDER_ADDRESS_MISMATCH", "SenderAddressMismatch", true},
      {Code::TransportIdentityMismatch, "TRANSPORT_IDENTITY_MISMATCH", "TransportIdentityMismatch", true},
      {Code::ControlSignatureInvalid, "CONTROL_SIGNATURE_INVALID", "ControlSignatureInvalid", true},
      {Code::UnsignedControlRejected, "UNSIGNED_CONTROL_REJECTED", "UnsignedControlRejected", true},
      {Code::MediaSenderGroupMismatch, "MEDIA_SENDER_GROUP_MISMATCH", "MediaSenderGroupMismatch", false},
      {Code::PlaintextSend, "PLAINTEXT_SEND", "PlaintextSend", false},
      {Code::PlaintextReceiveRejected, "PLAINTEXT_RECEIVE_REJECTED", "PlaintextReceiveRejected", false},
      {Code::SessionSenderGroupMismatch, "SESSION_SENDER_GROUP_MISMATCH", "SessionSenderGroupMismatch", false},
      {Code::SessionRekeyTriggered, "SESSION_REKEY_TRIGGERED", "SessionRekeyTriggered", false},
      {Code::NostrKeyPackageSlotExhausted, "NOSTR_KEY_PACKAGE_SLOT_EXHAUSTED", "NostrKeyPackageSlotExhausted", false},
      {Code::PushKeyPackagePoolExhausted, "PUSH_KEY_PACKAGE_POOL_EXHAUSTED", "PushKeyPackagePoolExhausted", false},
      {Code::RelayAddressBindingMismatch, "RELAY_ADDRESS_BINDING_MISMATCH", "RelayAddressBindingMismatch", false},
      {Code::RelayAddressDeclarationRefused, "RELAY_ADDRESS_DECLARATION_REFUSED", "RelayAddressDeclarationRefused", false},
      {Code::GroupLeafIdentityUnproven, "GROUP_LEAF_IDENTITY_UNPROVEN", "GroupLeafIdentityUnproven", false},
      {Code::StaleControlFrame, "STALE_CONTROL_FRAME", "StaleControlFrame", true},
      {Code::GatewayAddressBindingMismatch, "GATEWAY_ADDRESS_BINDING_MISMATCH", "GatewayAddressBindingMismatch", false},
      {Code::GatewayAddressDeclarationRefused, "GATEWAY_ADDRESS_DECLARATION_REFUSED", "GatewayAddressDeclarationRefused",
       false},
      {Code::KeyPackageOutsideValidityWindow, "KEY_PACKAGE_OUTSIDE_VALIDITY_WINDOW", "KeyPackageOutsideValidityWindow",
       true},
  };
  // A newly added code fails here until it gets a row, which forces a decision on whether it is
  // raised once per peer.
  ASSERT_EQ(std::size(rows), protocol::kSecurityWarningCodeCount);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rows[i].code), i);
    EXPECT_EQ(protocol::code_spelling(rows[i].code), rows[i].text);
    EXPECT_EQ(protocol::variant_name(rows[i].code), rows[i].variant);
    EXPECT_EQ(is_once_per_peer(rows[i].code), rows[i].once) << rows[i].text;
  }
}

TEST(SecurityWarnings, OncePerPeerAndCode) {
  SecurityWarnings warnings;
  Recorder recorder;
  warnings.emit_security_warning_once(recorder.sink(), "peer", Code::ControlSignatureInvalid, "first");
  warnings.emit_security_warning_once(recorder.sink(), "peer", Code::ControlSignatureInvalid, "second");
  // Another once-per-peer code for the same peer still raises once.
  warnings.emit_security_warning_once(recorder.sink(), "peer", Code::StaleControlFrame, "stale");
  warnings.emit_security_warning_once(recorder.sink(), "peer", Code::StaleControlFrame, "stale again");
  // Peer ids are taken exactly as given.
  warnings.emit_security_warning_once(recorder.sink(), "Peer", Code::ControlSignatureInvalid, "other peer");
  // Five calls leave three warnings: the two repeats are dropped, while a second code and a peer
  // id differing only in case each count as new.
  ASSERT_EQ(recorder.raised.size(), 3u);
  EXPECT_EQ(recorder.raised[0], (SecurityWarning{"peer", Code::ControlSignatureInvalid, "first"}));
  EXPECT_EQ(recorder.raised[1], (SecurityWarning{"peer", Code::StaleControlFrame, "stale"}));
  EXPECT_EQ(recorder.raised[2], (SecurityWarning{"Peer", Code::ControlSignatureInvalid, "other peer"}));
}

TEST(SecurityWarnings, OtherCodesAreRaisedEveryTime) {
  SecurityWarnings warnings;
  Recorder recorder;
  // This code is not in the once-per-peer set, so the same method passes each call on.
  for (int i = 0; i < 3; ++i) {
    warnings.emit_security_warning_once(recorder.sink(), "peer", Code::SessionRekeyTriggered,
                                        "1:1 session torn down and re-advertised after an epoch desync");
  }
  // The free function keeps no memory, so even a once-per-peer code is raised on both calls: 3 + 2
  // = 5.
  emit_security_warning(recorder.sink(), "peer", Code::ControlSignatureInvalid, "plain");
  emit_security_warning(recorder.sink(), "peer", Code::ControlSignatureInvalid, "plain");
  EXPECT_EQ(recorder.raised.size(), 5u);
  // Neither path may store the peer; otherwise repeated warnings would fill the map and push out
  // the entries that matter.
  EXPECT_EQ(warnings.once_per_peer_size(), 0u);
  // A sink that is not set drops the warning.
  emit_security_warning(SecurityWarningSink(), "peer", Code::PlaintextSend, "nobody listens");
}

TEST(SecurityWarnings, TheMapEmptiesWhenANewPeerArrivesAtCapacity) {
  SecurityWarnings warnings;
  Recorder recorder;
  // Fills the map exactly to its capacity with different peers.
  for (int i = 0; i < 1000; ++i) {
    warnings.emit_security_warning_once(recorder.sink(), "peer-" + std::to_string(i), Code::SenderAddressMismatch, "d");
  }
  EXPECT_EQ(warnings.once_per_peer_size(), 1000u);
  // A peer already in the full map does not empty it, for a known or a new code.
  warnings.emit_security_warning_once(recorder.sink(), "peer-0", Code::SenderAddressMismatch, "d");
  // Capacity counts peers, not codes: the new code is raised, making 1001 warnings, but joins the
  // entry peer-0 already has.
  warnings.emit_security_warning_once(recorder.sink(), "peer-0", Code::UnsignedControlRejected, "d");
  EXPECT_EQ(warnings.once_per_peer_size(), 1000u);
  EXPECT_EQ(recorder.raised.size(), 1001u);
  // The 1001st peer empties it, so the first peer is warned again.
  warnings.emit_security_warning_once(recorder.sink(), "peer-1000", Code::SenderAddressMismatch, "d");
  // The map is emptied first and the new peer stored afterwards, so one entry remains, not zero.
  EXPECT_EQ(warnings.once_per_peer_size(), 1u);
  warnings.emit_security_warning_once(recorder.sink(), "peer-0", Code::SenderAddressMismatch, "again");
  // 1000 from the fill, one for the new code, one for peer-1000 and one for the repeated peer-0.
  ASSERT_EQ(recorder.raised.size(), 1003u);
  EXPECT_EQ(recorder.raised.back(), (SecurityWarning{"peer-0", Code::SenderAddressMismatch, "again"}));
}

TEST(SecurityWarnings, PlaintextSendWarnsOncePerRecipient) {
  // Must exist before the first warning, so that the log records of all three calls are captured.
  platform::log::ScopedCapture capture;
  SecurityWarnings warnings;
  Recorder recorder;
  // The plaintext code itself is not once-per-peer; this method limits it with its own set of
  // recipients.
  warnings.warn_plaintext_send(recorder.sink(), "bob");
  warnings.warn_plaintext_send(recorder.sink(), "bob");
  warnings.warn_plaintext_send(recorder.sink(), "carol");
  ASSERT_EQ(recorder.raised.size(), 2u);
  EXPECT_EQ(recorder.raised[0],
            (SecurityWarning{"bob", Code::PlaintextSend,
                             "Outbound message sent as plaintext: encryption is disabled or MLS is not initialized, and "
                             "require_encryption is false"}));
  EXPECT_EQ(recorder.raised[1].peer_id, "carol");
  const auto records = capture.sink().records();
  // The log line follows the same limit as the sink: the second call for bob adds neither a
  // warning nor a record.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, platform::log::Level::Warn);
  // The log has its own wording, different from the detail given to the sink, and names the
  // recipient in a separate field.
  EXPECT_EQ(records[0].message,
            "Outbound message sent as plaintext (encryption disabled or MLS uninitialized, require_encryption=false)");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].name, "recipient");
  EXPECT_EQ(records[0].fields[0].value, "bob");
}

TEST(SecurityWarnings, PlaintextWarnedSetIsBounded) {
  SecurityWarnings warnings;
  Recorder recorder;
  for (int i = 0; i < 1000; ++i) warnings.warn_plaintext_send(recorder.sink(), "r" + std::to_string(i));
  EXPECT_EQ(warnings.plaintext_warned_size(), 1000u);
  // A known recipient at full capacity is dropped without emptying the set, so the count stays at
  // 1000.
  warnings.warn_plaintext_send(recorder.sink(), "r0");
  EXPECT_EQ(recorder.raised.size(), 1000u);
  warnings.warn_plaintext_send(recorder.sink(), "r1000");
  EXPECT_EQ(warnings.plaintext_warned_size(), 1u);
  // r0 was forgotten when r1000 emptied the set, so it is raised again: 1000 + 1 + 1 = 1002.
  warnings.warn_plaintext_send(recorder.sink(), "r0");
  EXPECT_EQ(recorder.raised.size(), 1002u);
}

TEST(BoundedPeerSet, InsertReportsNewIds) {
  BoundedPeerSet set(2);
  EXPECT_TRUE(set.insert("a"));
  EXPECT_FALSE(set.insert("a"));
  EXPECT_TRUE(set.insert("b"));
  EXPECT_TRUE(set.contains("a"));
  // With capacity 2 the set is full after "a" and "b". The new id "c" clears it and is then stored
  // alone, so the size is 1 and "a" is gone.
  EXPECT_TRUE(set.insert("c"));
  EXPECT_EQ(set.size(), 1u);
  EXPECT_FALSE(set.contains("a"));
}

}  // namespace
}  // namespace velkor::sealed
