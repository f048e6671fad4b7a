// The MLS, group, invite and address-declaration records the host
// exchanges with the engine, in their boundary form. Value types with
// their boundary field lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ffi/boundary/value_codec.h"
#include "platform/base/bytes.h"

namespace velkor::ffi {

// The defaulted equality compares every member, so two messages with the same ciphertext but
// different timestamps are unequal.
struct EncryptedMessage {
  std::string group_id;
  // "Application", "Welcome", "Commit" or "Proposal"; any other text reads
  // as Application.
  std::string message_type;
  std::uint64_t epoch = 0;
  Bytes ciphertext;
  std::string sender_id;
  std::uint64_t timestamp_ms = 0;
  friend bool operator==(const EncryptedMessage&, const EncryptedMessage&) = default;
};

// An absent group_name is not the same as an empty one: the two compare unequal, so code that
// fills this record should leave the field unset when there is no name.
struct WelcomeMessage {
  std::string group_id;
  Bytes welcome_data;
  std::string inviter_id;
  std::optional<std::string> group_name;
  std::uint64_t timestamp_ms = 0;
  friend bool operator==(const WelcomeMessage&, const WelcomeMessage&) = default;
};

// A default-built package has both times at 0 and synced false, so the code that fills it has to
// set an expiry; nothing here derives one from created_at_ms.
struct MlsKeyPackage {
  std::string package_id;
  std::string user_id;
  Bytes key_package_data;
  std::uint64_t created_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  bool synced = false;
  friend bool operator==(const MlsKeyPackage&, const MlsKeyPackage&) = default;
};

// members is compared in order, so two records listing the same people in a different sequence are
// unequal. is_session is stored, not computed here: whoever fills the record sets it from the id,
// true for "session:abc" and false for "abc".
struct GroupDetails {
  std::string group_id;
  std::optional<std::string> name;
  std::vector<std::string> members;
  std::uint64_t epoch = 0;
  bool is_session = false;  // the group id begins with "session:"
  std::uint64_t created_at_ms = 0;
  std::uint64_t last_activity_ms = 0;
  friend bool operator==(const GroupDetails&, const GroupDetails&) = default;
};

// The default is not ready with an empty pending list, so an empty list alone does not mean the
// group is ready; read the flag.
struct GroupRichReadiness {
  bool ready = false;
  std::vector<std::string> pending_members;
  friend bool operator==(const GroupRichReadiness&, const GroupRichReadiness&) = default;
};

// petname is the only optional part; address and public_key are plain values that are empty until
// filled.
struct ParsedInvite {
  std::string address;
  Bytes public_key;
  std::optional<std::string> petname;
  friend bool operator==(const ParsedInvite&, const ParsedInvite&) = default;
};

// A plain carrier: nothing here ties the signature to the address or the key, so a filled record
// does not show that the signature was verified.
struct AddressDeclaration {
  std::string address;
  Bytes public_key;
  Bytes signature;
  friend bool operator==(const AddressDeclaration&, const AddressDeclaration&) = default;
};

// message_type crosses as text, not as a numbered enum, so the range check of the boundary enums
// does not apply to it.
template <>
struct RecordTraits<EncryptedMessage> {
  using R = EncryptedMessage;
  static constexpr std::string_view name = "EncryptedMessage";
  static constexpr auto fields =
      std::tuple{&R::group_id, &R::message_type, &R::epoch, &R::ciphertext, &R::sender_id, &R::timestamp_ms};
};

template <>
struct RecordTraits<WelcomeMessage> {
  using R = WelcomeMessage;
  static constexpr std::string_view name = "WelcomeMessage";
  static constexpr auto fields =
      std::tuple{&R::group_id, &R::welcome_data, &R::inviter_id, &R::group_name, &R::timestamp_ms};
};

template <>
struct RecordTraits<MlsKeyPackage> {
  using R = MlsKeyPackage;
  static constexpr std::string_view name = "MlsKeyPackage";
  // created_at_ms and expires_at_ms have the same type, so exchanging them would still decode:
  // 1000 and 2000 would arrive as a package that expires before it was created.
  static constexpr auto fields = std::tuple{&R::package_id,    &R::user_id,       &R::key_package_data,
                                            &R::created_at_ms, &R::expires_at_ms, &R::synced};
};

template <>
struct RecordTraits<GroupDetails> {
  using R = GroupDetails;
  static constexpr std::string_view name = "GroupDetails";
  // The list follows the struct's declaration order; a member added to GroupDetails must be added
  // here too, or it will not cross.
  static constexpr auto fields = std::tuple{&R::group_id,   &R::name,          &R::members,         &R::epoch,
                                            &R::is_session, &R::created_at_ms, &R::last_activity_ms};
};

template <>
struct RecordTraits<GroupRichReadiness> {
  using R = GroupRichReadiness;
  static constexpr std::string_view name = "GroupRichReadiness";
  static constexpr auto fields = std::tuple{&R::ready, &R::pending_members};
};

template <>
struct RecordTraits<ParsedInvite> {
  using R = ParsedInvite;
  static constexpr std::string_view name = "ParsedInvite";
  static constexpr auto fields = std::tuple{&R::address, &R::public_key, &R::petname};
};

template <>
struct RecordTraits<AddressDeclaration> {
  using R = AddressDeclaration;
  static constexpr std::string_view name = "AddressDeclaration";
  static constexpr auto fields = std::tuple{&R::address, &R::public_key, &R::signature};
};

}  // namespace velkor::ffi
