// The JSON form of every state value the MLS implementation stores: byte
// strings as lower-case hex text (compact to write and parse, which matters
// for large trees), protocol structures as the hex of their RFC 9420
// encoding, secrets and key pairs as named members. Reading
// checks the shape and the protocol decoding. Stateless functions.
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
std::expected<std::vector<QueuedProposal>, json::JsonError> from_json<std::vector<QueuedProposal>>(const json::Value& in);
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
