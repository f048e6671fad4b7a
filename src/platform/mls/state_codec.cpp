/*
 * Turns the saved state of a group into JSON and back: tree, context, secrets, settings, leaves,
 * proposals, key packages, staged commits and group status. Writers append to a json::Writer in
 * place and report no error, while readers return a value or the first JsonError they meet.
 * Structures with a TLS encoding are stored as the hex text of those bytes, and the rest become
 * objects with named members or short arrays read by position. Larger values are built from the
 * readers of smaller ones, so a pending group status reads a staged commit, which in turn reads a
 * tree, a context and secrets. A writer and its reader must change together, because member names
 * and array positions are the whole contract between them.
 */
#include "platform/mls/state_codec.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/hex.h"
#include "platform/json/reader.h"
#include "platform/mls/tls_codec.h"

namespace velkor::platform::mls {

// Readers defined below and used before their definition.
template <>
std::expected<std::uint64_t, json::JsonError> from_json<std::uint64_t>(const json::Value& in);
// An explicit specialization has to be declared before the first use that would instantiate the
// general template. The helper templates and the vector readers call these, so a reader that is
// used above its definition needs a line here.
template <>
std::expected<std::uint32_t, json::JsonError> from_json<std::uint32_t>(const json::Value& in);
template <>
std::expected<bool, json::JsonError> from_json<bool>(const json::Value& in);
template <>
std::expected<LeafNode, json::JsonError> from_json<LeafNode>(const json::Value& in);
template <>
std::expected<QueuedProposal, json::JsonError> from_json<QueuedProposal>(const json::Value& in);
template <>
std::expected<CommittedProposal, json::JsonError> from_json<CommittedProposal>(const json::Value& in);

namespace {

using json::JsonError;
using json::Value;

// For input whose JSON type is right but whose content is not, such as bad hex or bytes that do
// not decode. It also turns the errors of other libraries into the JsonError that the readers
// return.
std::unexpected<JsonError> shape_error(std::string text) {
  return std::unexpected(json::custom_error(std::move(text)));
}

// Two layers: the value is TLS encoded, then the bytes are written as one hex string. The stored
// form therefore follows the TLS codec, and a change to the encoding of T also changes what saved
// states look like.
template <typename T>
void tls_to_json(json::Writer& out, const T& value) {
  Bytes encoded = encode(value);
  to_json(out, encoded);
}

// Undoes tls_to_json from the outside in: JSON string, hex, TLS. A failure of the last step
// carries the codec's own text in a JsonError, so callers deal with one error type.
template <typename T>
std::expected<T, JsonError> tls_from_json(const Value& in) {
  auto bytes = from_json<Bytes>(in);
  if (!bytes) return std::unexpected(bytes.error());
  auto decoded = decode<T>(*bytes);
  if (!decoded) return shape_error(decoded.error().display());
  return std::move(*decoded);
}

// Checks for an array of exactly `size` elements and returns a pointer to the first one. For size
// 2, [7,"ab"] passes and [7] or [7,"ab",1] is an error, so callers may index from 0 to size - 1
// without further checks. The pointer borrows from `in` and must not outlive it.
std::expected<const Value*, JsonError> array_of(const Value& in, std::size_t size) {
  if (!in.is_array()) return std::unexpected(json::invalid_type(in, "a sequence"));
  if (in.as_array().size() != size) {
    return std::unexpected(json::invalid_length(in.as_array().size(), "a tuple of " + std::to_string(size)));
  }
  return in.as_array().data();
}

// A missing member is an error here, as is one that from_json<T> refuses. In `**value` the first
// star unwraps the expected and the second follows the pointer to the JSON value.
template <typename T>
std::expected<T, JsonError> read_member(const json::ObjectReader& reader, std::string_view name) {
  auto value = reader.required(name);
  if (!value) return std::unexpected(value.error());
  return from_json<T>(**value);
}

// Keeps the order and any duplicates of the input, and an empty array gives an empty vector. One
// bad element fails the whole list, so no caller sees a partly read one.
template <typename T>
std::expected<std::vector<T>, JsonError> read_list(const Value& in) {
  if (!in.is_array()) return std::unexpected(json::invalid_type(in, "a sequence"));
  std::vector<T> out;
  out.reserve(in.as_array().size());
  for (const Value& item : in.as_array()) {
    auto read = from_json<T>(item);
    if (!read) return std::unexpected(read.error());
    out.push_back(std::move(*read));
  }
  return out;
}

// Reads into `field` or returns the error from the enclosing function.
#define VELKOR_READ(field, expr)                                 \
  do {                                                           \
    auto read_value = (expr);                                    \
    if (!read_value) return std::unexpected(read_value.error()); \
    field = std::move(*read_value);                              \
  } while (false)

// Writes retained keys as [generation, key, nonce] and opened messages as [generation, guard].
// These inner arrays have no names, so their order must match the indexes used in
// ratchet_from_json and opened_from_json.
void ratchet_to_json(json::Writer& out, const SenderRatchet::State& state) {
  out.begin_object();
  out.key("secret");
  to_json(out, state.secret);
  out.key("next_generation").u64(state.next_generation);
  out.key("retained").begin_array();
  for (const SenderRatchet::State::Retained& r : state.retained) {
    out.begin_array().u64(r.generation);
    to_json(out, r.key);
    to_json(out, r.nonce);
    out.end_array();
  }
  out.end_array();
  out.key("opened").begin_array();
  for (const SenderRatchet::State::Opened& o : state.opened) {
    out.begin_array().u64(o.generation);
    to_json(out, ByteView(o.guard));
    out.end_array();
  }
  out.end_array().end_object();
}

// A state written before the guards of opened messages were kept has none.
std::expected<std::vector<SenderRatchet::State::Opened>, JsonError> opened_from_json(const Value* in) {
  std::vector<SenderRatchet::State::Opened> opened;
  // A null pointer means that the member is absent, which gives an empty list and no error. An
  // array with no elements gives the same result.
  if (in == nullptr) return opened;
  if (!in->is_array()) return std::unexpected(json::invalid_type(*in, "a sequence"));
  for (const Value& item : in->as_array()) {
    auto parts = array_of(item, 2);
    if (!parts) return std::unexpected(parts.error());
    SenderRatchet::State::Opened o;
    // VELKOR_READ returns from the enclosing function on failure, so the half-filled entry is
    // dropped and never reaches the list. Its own block scopes `read_value`, which lets one
    // function use it many times. An expression with a comma outside parentheses, as in a
    // two-argument template name, would be split into extra macro arguments.
    VELKOR_READ(o.generation, from_json<std::uint32_t>((*parts)[0]));
    auto guard = from_json<Bytes>((*parts)[1]);
    if (!guard) return std::unexpected(guard.error());
    // The guard has a fixed size, and std::copy writes as many bytes as the source holds. A longer
    // input would run past its end and a shorter one would leave the tail unset, so the lengths
    // must be equal before the copy.
    if (guard->size() != o.guard.size()) {
      return shape_error("a reuse guard of " + std::to_string(guard->size()) + " bytes");
    }
    std::copy(guard->begin(), guard->end(), o.guard.begin());
    opened.push_back(o);
  }
  return opened;
}

std::expected<SenderRatchet::State, JsonError> ratchet_from_json(const Value& in) {
  auto reader = json::ObjectReader::open(in, {"secret", "next_generation", "retained", "opened"});
  if (!reader) return std::unexpected(reader.error());
  SenderRatchet::State state;
  VELKOR_READ(state.secret, read_member<SecretBytes>(*reader, "secret"));
  // Read with the 64-bit reader, unlike the 32-bit generations of the entries below. A counter of
  // 4294967296, one past the largest 32-bit generation, is thus still readable.
  VELKOR_READ(state.next_generation, read_member<std::uint64_t>(*reader, "next_generation"));
  auto retained = reader->required("retained");
  if (!retained) return std::unexpected(retained.error());
  if (!(*retained)->is_array()) return std::unexpected(json::invalid_type(**retained, "a sequence"));
  for (const Value& item : (*retained)->as_array()) {
    auto parts = array_of(item, 3);
    if (!parts) return std::unexpected(parts.error());
    SenderRatchet::State::Retained r;
    // Generation, key and nonce come by position. Key and nonce have the same type, so swapping
    // the two indexes would compile and parse while giving the wrong material.
    VELKOR_READ(r.generation, from_json<std::uint32_t>((*parts)[0]));
    VELKOR_READ(r.key, from_json<SecretBytes>((*parts)[1]));
    VELKOR_READ(r.nonce, from_json<SecretBytes>((*parts)[2]));
    state.retained.push_back(std::move(r));
  }
  // Uses get and not required, because opened_from_json accepts a missing member. The other three
  // members must be present.
  VELKOR_READ(state.opened, opened_from_json(reader->get("opened")));
  return state;
}

// Works from the snapshot that tree.state() returns. The two ratchet limits are saved with the
// tree, so a restored tree gets the limits it had and does not depend on the JoinConfig stored
// elsewhere.
void secret_tree_to_json(json::Writer& out, const SecretTree& tree) {
  SecretTree::State state = tree.state();
  out.begin_object();
  out.key("leaf_count").u64(state.leaf_count);
  out.key("out_of_order_tolerance").u64(state.config.out_of_order_tolerance);
  out.key("maximum_forward_distance").u64(state.config.maximum_forward_distance);
  out.key("node_secrets").begin_array();
  for (const auto& [node, secret] : state.node_secrets) {
    out.begin_array().u64(node);
    to_json(out, secret);
    out.end_array();
  }
  out.end_array();
  out.key("leaves").begin_array();
  for (const SecretTree::State::Leaf& leaf : state.leaves) {
    out.begin_array().u64(leaf.leaf);
    // Handshake comes before application. Both ratchets have the same JSON shape, so a swapped
    // order would still parse and would silently exchange the two key sequences.
    ratchet_to_json(out, leaf.handshake);
    ratchet_to_json(out, leaf.application);
    out.end_array();
  }
  out.end_array().end_object();
}

// Collects the parts into a SecretTree::State and hands it to from_state. The code before that
// call checks JSON types and array lengths, but not how node and leaf numbers relate to
// leaf_count; a refusal by from_state is reported as a shape error.
std::expected<SecretTree, JsonError> secret_tree_from_json(const Value& in) {
  auto reader = json::ObjectReader::open(
      in, {"leaf_count", "out_of_order_tolerance", "maximum_forward_distance", "node_secrets", "leaves"});
  if (!reader) return std::unexpected(reader.error());
  SecretTree::State state;
  VELKOR_READ(state.leaf_count, read_member<std::uint32_t>(*reader, "leaf_count"));
  VELKOR_READ(state.config.out_of_order_tolerance, read_member<std::uint32_t>(*reader, "out_of_order_tolerance"));
  VELKOR_READ(state.config.maximum_forward_distance, read_member<std::uint32_t>(*reader, "maximum_forward_distance"));
  auto nodes = reader->required("node_secrets");
  if (!nodes) return std::unexpected(nodes.error());
  if (!(*nodes)->is_array()) return std::unexpected(json::invalid_type(**nodes, "a sequence"));
  for (const Value& item : (*nodes)->as_array()) {
    auto parts = array_of(item, 2);
    if (!parts) return std::unexpected(parts.error());
    std::uint32_t node = 0;
    VELKOR_READ(node, from_json<std::uint32_t>((*parts)[0]));
    auto secret = from_json<SecretBytes>((*parts)[1]);
    if (!secret) return std::unexpected(secret.error());
    // If a node number occurs twice, the later secret replaces the earlier one:
    // [[3,"aa"],[3,"bb"]] leaves bb for node 3. Leaves are handled differently below, where a
    // repeated leaf is appended as a second entry and passed on to from_state.
    state.node_secrets.insert_or_assign(node, std::move(*secret));
  }
  auto leaves = reader->required("leaves");
  if (!leaves) return std::unexpected(leaves.error());
  if (!(*leaves)->is_array()) return std::unexpected(json::invalid_type(**leaves, "a sequence"));
  for (const Value& item : (*leaves)->as_array()) {
    auto parts = array_of(item, 3);
    if (!parts) return std::unexpected(parts.error());
    SecretTree::State::Leaf leaf;
    VELKOR_READ(leaf.leaf, from_json<std::uint32_t>((*parts)[0]));
    VELKOR_READ(leaf.handshake, ratchet_from_json((*parts)[1]));
    VELKOR_READ(leaf.application, ratchet_from_json((*parts)[2]));
    state.leaves.push_back(std::move(leaf));
  }
  auto tree = SecretTree::from_state(std::move(state));
  if (!tree) return shape_error(tree.error().display());
  return std::move(*tree);
}

template <typename T>
void optional_to_json(json::Writer& out, const std::optional<T>& value) {
  if (value) {
    to_json(out, *value);
  } else {
    out.null();
  }
}

// JSON null becomes an empty optional, and anything else must parse as T. The callers fetch the
// value with required, so a missing member remains an error and is not taken for an empty one.
template <typename T>
std::expected<std::optional<T>, JsonError> optional_from_json(const Value& in) {
  if (in.is_null()) return std::optional<T>();
  auto read = from_json<T>(in);
  if (!read) return std::unexpected(read.error());
  return std::optional<T>(std::move(*read));
}

}  // namespace

// ---------------------------------------------------------------------------
// Scalars and byte strings.

template <>
std::expected<std::uint64_t, JsonError> from_json<std::uint64_t>(const Value& in) {
  return json::read_u64(in);
}

template <>
std::expected<std::uint32_t, JsonError> from_json<std::uint32_t>(const Value& in) {
  return json::read_u32(in);
}

template <>
std::expected<bool, JsonError> from_json<bool>(const Value& in) {
  return json::read_bool(in);
}

// Two hex characters stand for one byte, so a 32-byte value becomes 64 characters and an empty one
// becomes an empty string. The TLS and secret writers end up here too.
void to_json(json::Writer& out, ByteView bytes) { out.string(codec::hex_encode(bytes)); }

// Secrets take the same hex form as public bytes, so nothing in the JSON tells them apart. The
// type asked for when reading decides whether the value lands in a SecretBytes.
void to_json(json::Writer& out, const SecretBytes& secret) { to_json(out, secret.view()); }

// Separates two failures: a value that is not a string is a type error, while a string that is not
// valid hex is a shape error with the decoder's reason.
template <>
std::expected<Bytes, JsonError> from_json<Bytes>(const Value& in) {
  if (!in.is_string()) return std::unexpected(json::invalid_type(in, "a hex string"));
  auto out = codec::hex_decode(in.as_string());
  if (!out) return shape_error("invalid hex: " + out.error().display());
  return std::move(*out);
}

template <>
std::expected<SecretBytes, JsonError> from_json<SecretBytes>(const Value& in) {
  auto bytes = from_json<Bytes>(in);
  if (!bytes) return std::unexpected(bytes.error());
  SecretBytes out(*bytes);
  // The decoded buffer still holds the secret once `out` has been built from it, and freeing it
  // would not clear it. The wipe must stay after the construction, or `out` would be made from
  // wiped bytes.
  crypto::wipe(*bytes);
  return out;
}

// A leaf index is a bare number and not an object, which lets lists of leaves be plain number
// arrays. The reader below takes it back as 32 bits.
void to_json(json::Writer& out, LeafIndex index) { out.u64(index.value); }

template <>
std::expected<LeafIndex, JsonError> from_json<LeafIndex>(const Value& in) {
  auto value = json::read_u32(in);
  if (!value) return std::unexpected(value.error());
  return LeafIndex{*value};
}

// ---------------------------------------------------------------------------
// Public group state.

void to_json(json::Writer& out, const RatchetTree& tree) {
  out.begin_object().key("nodes");
  // The node list is the only part of the tree that is saved. Whatever else a RatchetTree holds
  // has to be built again by from_nodes when the state is read.
  tls_to_json(out, tree.to_nodes());
  out.end_object();
}

template <>
std::expected<RatchetTree, JsonError> from_json<RatchetTree>(const Value& in) {
  auto reader = json::ObjectReader::open(in, {"nodes"});
  if (!reader) return std::unexpected(reader.error());
  auto nodes_value = reader->required("nodes");
  if (!nodes_value) return std::unexpected(nodes_value.error());
  auto nodes = tls_from_json<RatchetTreeNodes>(**nodes_value);
  if (!nodes) return std::unexpected(nodes.error());
  // Nodes that decode correctly can still be refused as a tree. That error is reworded as a
  // JsonError like the others.
  auto tree = RatchetTree::from_nodes(std::move(*nodes));
  if (!tree) return shape_error(tree.error().display());
  return std::move(*tree);
}

void to_json(json::Writer& out, const GroupContext& context) {
  out.begin_object();
  out.key("version").u64(static_cast<std::uint16_t>(context.version));
  out.key("cipher_suite").u64(static_cast<std::uint16_t>(context.cipher_suite));
  out.key("group_id");
  to_json(out, context.group_id);
  out.key("epoch").u64(context.epoch);
  out.key("tree_hash");
  to_json(out, context.tree_hash);
  out.key("confirmed_transcript_hash");
  to_json(out, context.confirmed_transcript_hash);
  out.key("extensions");
  // The whole extension list is one TLS vector and so one hex string, not a JSON array with an
  // element per extension. The reader must therefore use tls_from_json here and not read_list.
  tls_to_json(out, context.extensions);
  out.end_object();
}

template <>
std::expected<GroupContext, JsonError> from_json<GroupContext>(const Value& in) {
  auto reader = json::ObjectReader::open(
      in, {"version", "cipher_suite", "group_id", "epoch", "tree_hash", "confirmed_transcript_hash", "extensions"});
  if (!reader) return std::unexpected(reader.error());
  GroupContext context;
  std::uint32_t version = 0;
  std::uint32_t suite = 0;
  VELKOR_READ(version, read_member<std::uint32_t>(*reader, "version"));
  VELKOR_READ(suite, read_member<std::uint32_t>(*reader, "cipher_suite"));
  // Both numbers are read as 32 bits and compared at that width. Narrowing first would let 65537
  // pass as version 1. The checked values are not copied into `context`, so the defaults of
  // GroupContext must be this same version and suite.
  if (version != static_cast<std::uint16_t>(ProtocolVersion::Mls10) ||
      suite != static_cast<std::uint16_t>(kCipherSuite)) {
    return shape_error("group context of another version or cipher suite");
  }
  VELKOR_READ(context.group_id, read_member<Bytes>(*reader, "group_id"));
  VELKOR_READ(context.epoch, read_member<std::uint64_t>(*reader, "epoch"));
  VELKOR_READ(context.tree_hash, read_member<Bytes>(*reader, "tree_hash"));
  VELKOR_READ(context.confirmed_transcript_hash, read_member<Bytes>(*reader, "confirmed_transcript_hash"));
  auto extensions = reader->required("extensions");
  if (!extensions) return std::unexpected(extensions.error());
  VELKOR_READ(context.extensions, tls_from_json<std::vector<Extension>>(**extensions));
  return context;
}

// ---------------------------------------------------------------------------
// Secrets.

void to_json(json::Writer& out, const GroupEpochSecrets& secrets) {
  out.begin_object();
  out.key("init_secret");
  to_json(out, secrets.init_secret);
  out.key("exporter_secret");
  to_json(out, secrets.exporter_secret);
  out.key("epoch_authenticator");
  to_json(out, secrets.epoch_authenticator);
  out.key("external_secret");
  to_json(out, secrets.external_secret);
  out.key("resumption_psk");
  to_json(out, secrets.resumption_psk);
  out.end_object();
}

// The five secrets are looked up by name, so their order in the JSON does not matter. They share
// one type, however, so a name paired with the wrong field would not be caught by the compiler.
template <>
std::expected<GroupEpochSecrets, JsonError> from_json<GroupEpochSecrets>(const Value& in) {
  auto reader = json::ObjectReader::open(
      in, {"init_secret", "exporter_secret", "epoch_authenticator", "external_secret", "resumption_psk"});
  if (!reader) return std::unexpected(reader.error());
  GroupEpochSecrets s;
  VELKOR_READ(s.init_secret, read_member<SecretBytes>(*reader, "init_secret"));
  VELKOR_READ(s.exporter_secret, read_member<SecretBytes>(*reader, "exporter_secret"));
  VELKOR_READ(s.epoch_authenticator, read_member<SecretBytes>(*reader, "epoch_authenticator"));
  VELKOR_READ(s.external_secret, read_member<SecretBytes>(*reader, "external_secret"));
  VELKOR_READ(s.resumption_psk, read_member<SecretBytes>(*reader, "resumption_psk"));
  return s;
}

void to_json(json::Writer& out, const MessageSecrets& secrets) {
  out.begin_object();
  out.key("sender_data_secret");
  to_json(out, secrets.sender_data_secret);
  out.key("membership_key");
  to_json(out, secrets.membership_key);
  out.key("confirmation_key");
  to_json(out, secrets.confirmation_key);
  out.key("secret_tree");
  secret_tree_to_json(out, secrets.secret_tree);
  out.end_object();
}

template <>
std::expected<MessageSecrets, JsonError> from_json<MessageSecrets>(const Value& in) {
  auto reader =
      json::ObjectReader::open(in, {"sender_data_secret", "membership_key", "confirmation_key", "secret_tree"});
  if (!reader) return std::unexpected(reader.error());
  // The parts are read into locals and the result is built in one step at the end, so a failure
  // leaves no half-filled MessageSecrets. The first three have the same type, and the braces in
  // the return statement must list them in the order in which the struct declares them.
  auto sender_data = read_member<SecretBytes>(*reader, "sender_data_secret");
  if (!sender_data) return std::unexpected(sender_data.error());
  auto membership = read_member<SecretBytes>(*reader, "membership_key");
  if (!membership) return std::unexpected(membership.error());
  auto confirmation = read_member<SecretBytes>(*reader, "confirmation_key");
  if (!confirmation) return std::unexpected(confirmation.error());
  auto tree_value = reader->required("secret_tree");
  if (!tree_value) return std::unexpected(tree_value.error());
  auto tree = secret_tree_from_json(**tree_value);
  if (!tree) return std::unexpected(tree.error());
  return MessageSecrets{std::move(*sender_data), std::move(*membership), std::move(*confirmation), std::move(*tree)};
}

// Entries are [epoch, secret] pairs written in the order of the vector, and the reader appends
// them in that order. Capacity is stored apart from the number of entries, since the store may
// hold fewer than it allows.
void to_json(json::Writer& out, const ResumptionPskStore& store) {
  out.begin_object();
  out.key("capacity").u64(store.capacity);
  out.key("entries").begin_array();
  for (const ResumptionPsk& psk : store.entries) {
    out.begin_array().u64(psk.epoch);
    to_json(out, psk.secret);
    out.end_array();
  }
  out.end_array().end_object();
}

template <>
std::expected<ResumptionPskStore, JsonError> from_json<ResumptionPskStore>(const Value& in) {
  auto reader = json::ObjectReader::open(in, {"capacity", "entries"});
  if (!reader) return std::unexpected(reader.error());
  ResumptionPskStore store;
  VELKOR_READ(store.capacity, read_member<std::uint32_t>(*reader, "capacity"));
  auto entries = reader->required("entries");
  if (!entries) return std::unexpected(entries.error());
  if (!(*entries)->is_array()) return std::unexpected(json::invalid_type(**entries, "a sequence"));
  for (const Value& item : (*entries)->as_array()) {
    auto parts = array_of(item, 2);
    if (!parts) return std::unexpected(parts.error());
    ResumptionPsk psk;
    // Epochs are 64-bit numbers, as in the group context, so the 32-bit reader used for ratchet
    // generations would not do here.
    VELKOR_READ(psk.epoch, from_json<std::uint64_t>((*parts)[0]));
    VELKOR_READ(psk.secret, from_json<SecretBytes>((*parts)[1]));
    store.entries.push_back(std::move(psk));
  }
  return store;
}

// ---------------------------------------------------------------------------
// Configuration, leaves, proposals, key pairs, key packages, PSKs.

void to_json(json::Writer& out, const JoinConfig& config) {
  out.begin_object();
  // Any policy other than CiphertextOnly is written as Mixed. A new enumerator needs its own text
  // here and a branch in the reader, or it would come back as Mixed.
  out.key("wire_format_policy")
      .string(config.wire_format_policy == WireFormatPolicy::CiphertextOnly ? "CiphertextOnly" : "Mixed");
  out.key("padding").u64(config.padding);
  // The two ratchet limits sit directly in this object although they live in
  // config.sender_ratchet. The saved secret tree has its own pair under the same names, so editing
  // one pair leaves the other as it was.
  out.key("out_of_order_tolerance").u64(config.sender_ratchet.out_of_order_tolerance);
  out.key("maximum_forward_distance").u64(config.sender_ratchet.maximum_forward_distance);
  out.key("past_resumption_psks").u64(config.past_resumption_psks);
  out.key("ratchet_tree_extension").boolean(config.ratchet_tree_extension);
  out.end_object();
}

template <>
std::expected<JoinConfig, JsonError> from_json<JoinConfig>(const Value& in) {
  auto reader =
      json::ObjectReader::open(in, {"wire_format_policy", "padding", "out_of_order_tolerance",
                                    "maximum_forward_distance", "past_resumption_psks", "ratchet_tree_extension"});
  if (!reader) return std::unexpected(reader.error());
  JoinConfig config;
  auto policy = reader->required("wire_format_policy");
  if (!policy) return std::unexpected(policy.error());
  auto policy_text = json::read_string(**policy);
  if (!policy_text) return std::unexpected(policy_text.error());
  if (*policy_text == "CiphertextOnly") {
    config.wire_format_policy = WireFormatPolicy::CiphertextOnly;
  } else if (*policy_text == "Mixed") {
    config.wire_format_policy = WireFormatPolicy::Mixed;
  } else {
    // An unknown policy is an error and does not fall back to a default, since a silent choice
    // could change which wire formats the group accepts.
    return std::unexpected(json::unknown_variant(*policy_text, {"CiphertextOnly", "Mixed"}));
  }
  VELKOR_READ(config.padding, read_member<std::uint32_t>(*reader, "padding"));
  VELKOR_READ(config.sender_ratchet.out_of_order_tolerance,
              read_member<std::uint32_t>(*reader, "out_of_order_tolerance"));
  VELKOR_READ(config.sender_ratchet.maximum_forward_distance,
              read_member<std::uint32_t>(*reader, "maximum_forward_distance"));
  VELKOR_READ(config.past_resumption_psks, read_member<std::uint32_t>(*reader, "past_resumption_psks"));
  VELKOR_READ(config.ratchet_tree_extension, read_member<bool>(*reader, "ratchet_tree_extension"));
  return config;
}

// Gives leaves a from_json, which read_list and optional_from_json need because they call
// from_json<T> and know nothing of TLS.
template <>
std::expected<LeafNode, JsonError> from_json<LeafNode>(const Value& in) {
  return tls_from_json<LeafNode>(in);
}

void to_json(json::Writer& out, const std::vector<LeafNode>& leaves) {
  out.begin_array();
  // Each leaf is a hex string of its own inside a JSON array, unlike the extensions of a group
  // context, which share a single string.
  for (const LeafNode& leaf : leaves) tls_to_json(out, leaf);
  out.end_array();
}

template <>
std::expected<std::vector<LeafNode>, JsonError> from_json<std::vector<LeafNode>>(const Value& in) {
  return read_list<LeafNode>(in);
}

void to_json(json::Writer& out, const std::vector<QueuedProposal>& proposals) {
  out.begin_array();
  for (const QueuedProposal& p : proposals) {
    // A queued proposal is a pair: the hex reference, then an object whose one member holds the
    // TLS bytes of the authenticated content. The reader expects this mix of array and object.
    out.begin_array();
    to_json(out, p.reference);
    out.begin_object().key("authenticated_content");
    tls_to_json(out, p.content);
    out.end_object().end_array();
  }
  out.end_array();
}

template <>
std::expected<QueuedProposal, JsonError> from_json<QueuedProposal>(const Value& in) {
  auto parts = array_of(in, 2);
  if (!parts) return std::unexpected(parts.error());
  QueuedProposal p;
  VELKOR_READ(p.reference, from_json<Bytes>((*parts)[0]));
  auto reader = json::ObjectReader::open((*parts)[1], {"authenticated_content"});
  if (!reader) return std::unexpected(reader.error());
  auto content = reader->required("authenticated_content");
  if (!content) return std::unexpected(content.error());
  VELKOR_READ(p.content, tls_from_json<AuthenticatedContent>(**content));
  // AuthenticatedContent can also carry a commit or application data, and its sender need not be a
  // member. Successful decoding is thus not enough, and both properties are checked before the
  // entry may join the queue.
  if (p.content.content.content_type() != ContentType::Proposal || !p.content.content.sender.holds<SenderMember>()) {
    return shape_error("queued content is no proposal of a member");
  }
  return p;
}

template <>
std::expected<std::vector<QueuedProposal>, JsonError> from_json<std::vector<QueuedProposal>>(const Value& in) {
  return read_list<QueuedProposal>(in);
}

void to_json(json::Writer& out, const HpkeKeyPair& key_pair) {
  out.begin_object();
  out.key("public_key");
  to_json(out, key_pair.public_key);
  out.key("private_key");
  to_json(out, key_pair.private_key);
  out.end_object();
}

template <>
std::expected<HpkeKeyPair, JsonError> from_json<HpkeKeyPair>(const Value& in) {
  auto reader = json::ObjectReader::open(in, {"public_key", "private_key"});
  if (!reader) return std::unexpected(reader.error());
  HpkeKeyPair key_pair;
  VELKOR_READ(key_pair.public_key, read_member<Bytes>(*reader, "public_key"));
  VELKOR_READ(key_pair.private_key, read_member<SecretBytes>(*reader, "private_key"));
  return key_pair;
}

void to_json(json::Writer& out, const std::vector<HpkeKeyPair>& key_pairs) {
  out.begin_array();
  for (const HpkeKeyPair& k : key_pairs) to_json(out, k);
  out.end_array();
}

template <>
std::expected<std::vector<HpkeKeyPair>, JsonError> from_json<std::vector<HpkeKeyPair>>(const Value& in) {
  return read_list<HpkeKeyPair>(in);
}

// A key package holds public keys only, so the two private keys are stored beside it. Without them
// a Welcome made for this key package could not be opened after a reload.
void to_json(json::Writer& out, const KeyPackageBundle& bundle) {
  out.begin_object();
  out.key("key_package");
  tls_to_json(out, bundle.key_package);
  out.key("init_private_key");
  to_json(out, bundle.init_private_key);
  out.key("encryption_private_key");
  to_json(out, bundle.encryption_private_key);
  out.end_object();
}

template <>
std::expected<KeyPackageBundle, JsonError> from_json<KeyPackageBundle>(const Value& in) {
  auto reader = json::ObjectReader::open(in, {"key_package", "init_private_key", "encryption_private_key"});
  if (!reader) return std::unexpected(reader.error());
  KeyPackageBundle bundle;
  auto key_package = reader->required("key_package");
  if (!key_package) return std::unexpected(key_package.error());
  VELKOR_READ(bundle.key_package, tls_from_json<KeyPackage>(**key_package));
  VELKOR_READ(bundle.init_private_key, read_member<SecretBytes>(*reader, "init_private_key"));
  VELKOR_READ(bundle.encryption_private_key, read_member<SecretBytes>(*reader, "encryption_private_key"));
  return bundle;
}

void to_json(json::Writer& out, const PskBundle& psk) {
  out.begin_object().key("secret");
  to_json(out, psk.secret);
  out.end_object();
}

template <>
std::expected<PskBundle, JsonError> from_json<PskBundle>(const Value& in) {
  auto reader = json::ObjectReader::open(in, {"secret"});
  if (!reader) return std::unexpected(reader.error());
  PskBundle psk;
  VELKOR_READ(psk.secret, read_member<SecretBytes>(*reader, "secret"));
  return psk;
}

// ---------------------------------------------------------------------------
// Staged commits and the group status.

void to_json(json::Writer& out, const StagedCommit& commit) {
  // The fields of commit.next and commit.next_private are written at the top level of this object
  // and not nested. The reader sorts them back into the two structs by name.
  out.begin_object();
  out.key("committer").u64(commit.committer.value);
  out.key("proposals").begin_array();
  for (const CommittedProposal& p : commit.proposals) {
    out.begin_object().key("proposal");
    tls_to_json(out, p.proposal);
    out.key("proposer").u64(p.proposer.value);
    out.key("reference");
    to_json(out, p.reference);
    out.end_object();
  }
  out.end_array();
  out.key("path_leaf");
  // An absent leaf is written as null and the key is never left out, because the reader requires
  // the member to exist.
  if (commit.path_leaf) {
    tls_to_json(out, *commit.path_leaf);
  } else {
    out.null();
  }
  out.key("added_leaves").begin_array();
  for (LeafIndex l : commit.added_leaves) out.u64(l.value);
  out.end_array();
  out.key("self_removed").boolean(commit.self_removed);
  out.key("new_own_leaf_key");
  if (commit.new_own_leaf_key) {
    to_json(out, *commit.new_own_leaf_key);
  } else {
    out.null();
  }
  out.key("tree");
  to_json(out, commit.next.tree);
  out.key("group_context");
  to_json(out, commit.next.context);
  out.key("interim_transcript_hash");
  to_json(out, commit.next.interim_transcript_hash);
  out.key("confirmation_tag");
  to_json(out, commit.next.confirmation_tag);
  out.key("epoch_secrets");
  // The key epoch_secrets is already written, so both branches must begin with its value. Without
  // private state all three members are null, which keeps the set of keys the same in both cases.
  if (commit.next_private) {
    to_json(out, commit.next_private->secrets);
    out.key("message_secrets");
    to_json(out, commit.next_private->message_secrets);
    out.key("key_pairs");
    to_json(out, commit.next_private->key_pairs);
  } else {
    out.null().key("message_secrets").null().key("key_pairs").null();
  }
  out.end_object();
}

template <>
std::expected<CommittedProposal, JsonError> from_json<CommittedProposal>(const Value& in) {
  auto reader = json::ObjectReader::open(in, {"proposal", "proposer", "reference"});
  if (!reader) return std::unexpected(reader.error());
  CommittedProposal p;
  auto proposal = reader->required("proposal");
  if (!proposal) return std::unexpected(proposal.error());
  VELKOR_READ(p.proposal, tls_from_json<Proposal>(**proposal));
  VELKOR_READ(p.proposer, read_member<LeafIndex>(*reader, "proposer"));
  VELKOR_READ(p.reference, read_member<Bytes>(*reader, "reference"));
  return p;
}

// Reads the next epoch's public state in every case and its private state only if it was saved.
// Members that may be empty are fetched with required and then allowed to be null, so a lost key
// is told apart from an empty value.
template <>
std::expected<StagedCommit, JsonError> from_json<StagedCommit>(const Value& in) {
  auto reader = json::ObjectReader::open(in, {"committer", "proposals", "path_leaf", "added_leaves", "self_removed",
                                              "new_own_leaf_key", "tree", "group_context", "interim_transcript_hash",
                                              "confirmation_tag", "epoch_secrets", "message_secrets", "key_pairs"});
  if (!reader) return std::unexpected(reader.error());
  StagedCommit c;
  VELKOR_READ(c.committer, read_member<LeafIndex>(*reader, "committer"));
  auto proposals = reader->required("proposals");
  if (!proposals) return std::unexpected(proposals.error());
  VELKOR_READ(c.proposals, read_list<CommittedProposal>(**proposals));
  auto path_leaf = reader->required("path_leaf");
  if (!path_leaf) return std::unexpected(path_leaf.error());
  VELKOR_READ(c.path_leaf, optional_from_json<LeafNode>(**path_leaf));
  auto added = reader->required("added_leaves");
  if (!added) return std::unexpected(added.error());
  VELKOR_READ(c.added_leaves, read_list<LeafIndex>(**added));
  VELKOR_READ(c.self_removed, read_member<bool>(*reader, "self_removed"));
  auto new_key = reader->required("new_own_leaf_key");
  if (!new_key) return std::unexpected(new_key.error());
  VELKOR_READ(c.new_own_leaf_key, optional_from_json<Bytes>(**new_key));
  VELKOR_READ(c.next.tree, read_member<RatchetTree>(*reader, "tree"));
  VELKOR_READ(c.next.context, read_member<GroupContext>(*reader, "group_context"));
  VELKOR_READ(c.next.interim_transcript_hash, read_member<Bytes>(*reader, "interim_transcript_hash"));
  VELKOR_READ(c.next.confirmation_tag, read_member<Bytes>(*reader, "confirmation_tag"));
  auto secrets = reader->required("epoch_secrets");
  if (!secrets) return std::unexpected(secrets.error());
  // This one member decides for all three. If it is null, message_secrets and key_pairs are not
  // looked at and next_private stays empty; otherwise both must be present and readable.
  if (!(*secrets)->is_null()) {
    auto epoch_secrets = from_json<GroupEpochSecrets>(**secrets);
    if (!epoch_secrets) return std::unexpected(epoch_secrets.error());
    auto message_secrets = read_member<MessageSecrets>(*reader, "message_secrets");
    if (!message_secrets) return std::unexpected(message_secrets.error());
    auto key_pairs = read_member<std::vector<HpkeKeyPair>>(*reader, "key_pairs");
    if (!key_pairs) return std::unexpected(key_pairs.error());
    // Filled only after the three parts have been read, so next_private is either complete or
    // empty.
    c.next_private.emplace(
        EpochPrivateState{std::move(*epoch_secrets), std::move(*message_secrets), std::move(*key_pairs)});
  }
  return c;
}

void to_json(json::Writer& out, const StoredGroupState& state) {
  // Two states are plain strings, while a pending commit is an object nested twice,
  // {"PendingCommit":{"Member":{...}}}, with the staged commit inside.
  switch (state.status) {
    case GroupStatus::Operational:
      out.string("Operational");
      return;
    case GroupStatus::Inactive:
      out.string("Inactive");
      return;
    case GroupStatus::PendingCommit:
      out.begin_object().key("PendingCommit").begin_object().key("Member");
      // Requires pending_commit to be set whenever the status is PendingCommit. It is dereferenced
      // without a check, so code that sets the status must set the commit with it.
      to_json(out, *state.pending_commit);
      out.end_object().end_object();
      return;
  }
}

template <>
std::expected<StoredGroupState, JsonError> from_json<StoredGroupState>(const Value& in) {
  // The JSON type picks the branch: strings are states without data, and anything else must be the
  // object form. The bare string "PendingCommit" is refused here, since it lacks the commit that
  // this state needs.
  if (in.is_string()) {
    if (in.as_string() == "Operational") return StoredGroupState{GroupStatus::Operational, std::nullopt};
    if (in.as_string() == "Inactive") return StoredGroupState{GroupStatus::Inactive, std::nullopt};
    return std::unexpected(json::unknown_variant(in.as_string(), {"Operational", "Inactive", "PendingCommit"}));
  }
  auto outer = json::ObjectReader::open(in, {"PendingCommit"}, "enum");
  if (!outer) return std::unexpected(outer.error());
  auto pending = outer->required("PendingCommit");
  if (!pending) return std::unexpected(pending.error());
  auto inner = json::ObjectReader::open(**pending, {"Member", "External"}, "enum");
  if (!inner) return std::unexpected(inner.error());
  // External is listed among the names given to open and then turned down here, so such a state
  // fails with this specific message. The test comes before Member is read, so it applies even if
  // both are present.
  if (inner->get("External") != nullptr) return shape_error("a pending external commit cannot be resumed");
  auto staged = read_member<StagedCommit>(*inner, "Member");
  if (!staged) return std::unexpected(staged.error());
  return StoredGroupState{GroupStatus::PendingCommit, std::move(*staged)};
}

#undef VELKOR_READ

}  // namespace velkor::platform::mls
