// The JSON form of every state value the MLS implementation stores: byte
// strings as lower-case hex text (compact to write and parse, which matters
// for large trees), protocol structures as the hex of their RFC 9420
// encoding, secrets and key pairs as named members. Reading checks the
// shape and the protocol decoding. Stateless functions.
//
// Layouts ("h" is a hex string, "n" a number):
//   group state        "Operational" | "Inactive" | {"PendingCommit":{"Member":<staged commit>}}
//   tree               {"nodes":h}  (the ratchet_tree encoding)
//   group context      {"version","cipher_suite","group_id","epoch","tree_hash",
//                       "confirmed_transcript_hash","extensions":h}
//   transcript hash, confirmation tag: h;  own leaf index: n
//   epoch secrets      {"init_secret","exporter_secret","epoch_authenticator","external_secret","resumption_psk"}
//   message secrets    {"sender_data_secret","membership_key","confirmation_key","secret_tree":
//                       {"leaf_count","out_of_order_tolerance","maximum_forward_distance",
//                        "node_secrets":[[n,h]...],"leaves":[[n,<ratchet>,<ratchet>]...]}}
//                      <ratchet> = {"secret":h,"next_generation":n,"retained":[[n,key h,nonce h]...],
//                                   "opened":[[n,reuse guard h]...]}  ("opened" absent in older states)
//   resumption PSKs    {"capacity":n,"entries":[[epoch,h]...]}
//   join config        {"wire_format_policy":"CiphertextOnly"|"Mixed","padding","out_of_order_tolerance",
//                       "maximum_forward_distance","past_resumption_psks","ratchet_tree_extension"}
//   own leaf nodes     [h...];  queued proposals [[reference h,{"authenticated_content":h}]...]
//   key pairs          [{"public_key":h,"private_key":h}...];  one key pair: the object alone
//   key package        {"key_package":h,"init_private_key":h,"encryption_private_key":h}
//   external PSK       {"secret":h}
//   staged commit      {"committer","proposals":[{"proposal":h,"proposer":n,"reference":h}],"path_leaf",
//                       "added_leaves","self_removed","new_own_leaf_key","tree","group_context",
//                       "interim_transcript_hash","confirmation_tag","epoch_secrets","message_secrets",
//                       "key_pairs"}  (the last three null for a member the commit removes)
#pragma once

#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "platform/json/json_error.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/mls/group_config.h"
#include "platform/mls/group_state.h"
#include "platform/mls/storage_provider.h"

namespace velkor::platform::mls {

void to_json(json::Writer& out, ByteView bytes);
void to_json(json::Writer& out, const SecretBytes& secret);
void to_json(json::Writer& out, LeafIndex index);
void to_json(json::Writer& out, const RatchetTree& tree);
void to_json(json::Writer& out, const GroupContext& context);
void to_json(json::Writer& out, const GroupEpochSecrets& secrets);
void to_json(json::Writer& out, const MessageSecrets& secrets);
void to_json(json::Writer& out, const ResumptionPskStore& store);
void to_json(json::Writer& out, const JoinConfig& config);
void to_json(json::Writer& out, const std::vector<LeafNode>& leaves);
void to_json(json::Writer& out, const std::vector<QueuedProposal>& proposals);
void to_json(json::Writer& out, const HpkeKeyPair& key_pair);
void to_json(json::Writer& out, const std::vector<HpkeKeyPair>& key_pairs);
void to_json(json::Writer& out, const KeyPackageBundle& bundle);
void to_json(json::Writer& out, const PskBundle& psk);
void to_json(json::Writer& out, const StagedCommit& commit);
void to_json(json::Writer& out, const StoredGroupState& state);

// from_json<T>: one declaration, defined for each type above (Bytes for
// byte strings, SecretBytes for secrets).
template <typename T>
std::expected<T, json::JsonError> from_json(const json::Value& in);
template <>
std::expected<Bytes, json::JsonError> from_json<Bytes>(const json::Value& in);
template <>
std::expected<SecretBytes, json::JsonError> from_json<SecretBytes>(const json::Value& in);
template <>
std::expected<LeafIndex, json::JsonError> from_json<LeafIndex>(const json::Value& in);
template <>
std::expected<RatchetTree, json::JsonError> from_json<RatchetTree>(const json::Value& in);
template <>
std::expected<GroupContext, json::JsonError> from_json<GroupContext>(const json::Value& in);
template <>
std::expected<GroupEpochSecrets, json::JsonError> from_json<GroupEpochSecrets>(const json::Value& in);
template <>
std::expected<MessageSecrets, json::JsonError> from_json<MessageSecrets>(const json::Value& in);
template <>
std::expected<ResumptionPskStore, json::JsonError> from_json<ResumptionPskStore>(const json::Value& in);
template <>
std::expected<JoinConfig, json::JsonError> from_json<JoinConfig>(const json::Value& in);
template <>
std::expected<std::vector<LeafNode>, json::JsonError> from_json<std::vector<LeafNode>>(const json::Value& in);
template <>
std::expected<std::vector<QueuedProposal>, json::JsonError> from_json<std::vector<QueuedProposal>>(
    const json::Value& in);
template <>
std::expected<HpkeKeyPair, json::JsonError> from_json<HpkeKeyPair>(const json::Value& in);
template <>
std::expected<std::vector<HpkeKeyPair>, json::JsonError> from_json<std::vector<HpkeKeyPair>>(const json::Value& in);
template <>
std::expected<KeyPackageBundle, json::JsonError> from_json<KeyPackageBundle>(const json::Value& in);
template <>
std::expected<PskBundle, json::JsonError> from_json<PskBundle>(const json::Value& in);
template <>
std::expected<StagedCommit, json::JsonError> from_json<StagedCommit>(const json::Value& in);
template <>
std::expected<StoredGroupState, json::JsonError> from_json<StoredGroupState>(const json::Value& in);

// A value handed to StorageProvider::write.
template <typename T>
class JsonOut final : public JsonWritable {
 public:
  explicit JsonOut(const T& value) : value_(value) {}
  void write_json(json::Writer& out) const override { to_json(out, value_); }

 private:
  const T& value_;
};

// A value filled by StorageProvider::read.
template <typename T>
class JsonIn final : public JsonReadable {
 public:
  std::expected<void, json::JsonError> read_json(const json::Value& in) override {
    auto read = from_json<T>(in);
    if (!read) return std::unexpected(read.error());
    value.emplace(std::move(*read));
    return {};
  }
  std::optional<T> value;
};

}  // namespace velkor::platform::mls
