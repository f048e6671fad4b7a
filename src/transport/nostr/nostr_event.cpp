/*
 * Builds, signs, serialises and checks Nostr events. Signing and checking meet in
 * compute_event_id: sign_event hashes its fields there and signs the digest, while verify_event
 * recomputes the digest from the event handed in and tests both id and signature against it. Both
 * paths must therefore produce the same bytes for the same fields, or events signed here would
 * fail the check. tags_to_json serves the hash and the relay message alike, so the tags sent are
 * the tags signed.
 */
#include "transport/nostr/nostr_event.h"

#include <array>

#include <fmt/format.h>

#include "platform/codec/hex.h"
#include "platform/crypto/secp256k1.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace velkor::transport::nostr {

namespace crypto = platform::crypto;
namespace json = platform::json;

namespace {

constexpr std::array<std::uint8_t, 32> kZeroAux{};

// Folds only A to Z, whatever the locale, so an id given as "AB" matches the computed "ab".
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Tags must be an array of arrays of strings: anything else would be signed
// over one shape and read as another.
bool is_tag_list(const json::Value& tags) {
  if (!tags.is_array()) return false;
  for (const json::Value& tag : tags.as_array()) {
    if (!tag.is_array()) return false;
    for (const json::Value& element : tag.as_array()) {
      if (!element.is_string()) return false;
    }
  }
  return true;
}

// The pubkey text goes into the id hash as written, so an upper-case spelling of the same key
// would hash differently. An empty text passes here; the length is not this function's concern.
bool is_lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string tags_to_json(const NostrTags& tags) {
  json::Writer writer;
  writer.begin_array();
  for (const auto& tag : tags) {
    writer.begin_array();
    for (const auto& element : tag) writer.string(element);
    writer.end_array();
  }
  writer.end_array();
  return writer.take();
}

// With created_at 100, kind 4, one tag p=ab and content hi, the hashed text is
// [0,"<pubkey>",100,4,[["p","ab"]],"hi"]. tags_json is inserted as it stands, so it must already
// be compact JSON; the pubkey and content are quoted here.
crypto::Sha256Digest compute_event_id(std::string_view pubkey_hex, std::int64_t created_at, std::uint64_t kind,
                                      std::string_view tags_json, std::string_view content) {
  std::string text = "[0,";
  json::append_quoted(text, pubkey_hex);
  text += fmt::format(",{},{},", created_at, kind);
  text += tags_json;
  text += ',';
  json::append_quoted(text, content);
  text += ']';
  return crypto::sha256(as_bytes(text));
}

std::expected<NostrEvent, NostrCryptoError> sign_event(const NostrKeys& keys, std::uint32_t kind, NostrTags tags,
                                                       std::string content, std::int64_t created_at) {
  // The id has to be computed before tags and content are moved into the event below, since it
  // reads both.
  const crypto::Sha256Digest id =
      compute_event_id(keys.public_key_hex(), created_at, kind, tags_to_json(tags), content);
  auto signature = keys.keypair().sign(id, kZeroAux);
  if (!signature) {
    return std::unexpected(NostrCryptoError::crypto("Schnorr signing failed: " + signature.error().display()));
  }
  NostrEvent event;
  event.id_ = platform::codec::hex_encode(id);
  event.pubkey_ = keys.public_key_hex();
  event.created_at_ = created_at;
  event.kind_ = kind;
  event.tags_ = std::move(tags);
  event.content_ = std::move(content);
  event.sig_ = platform::codec::hex_encode(*signature);
  return event;
}

std::string NostrEvent::to_relay_message() const {
  json::Writer writer;
  writer.begin_array().string("EVENT").begin_object();
  // Members are written in sorted key order, so a new one belongs at its sorted place.
  writer.key("content").string(content_);
  writer.key("created_at").i64(created_at_);
  writer.key("id").string(id_);
  writer.key("kind").u64(kind_);
  writer.key("pubkey").string(pubkey_);
  writer.key("sig").string(sig_);
  writer.key("tags").raw(tags_to_json(tags_));
  writer.end_object().end_array();
  return writer.take();
}

bool verify_event(const json::Value& event) {
  auto reader = json::ObjectReader::open(event, {"id", "pubkey", "created_at", "kind", "tags", "content", "sig"});
  if (!reader) return false;
  const json::Value* id = reader->get("id");
  const json::Value* pubkey = reader->get("pubkey");
  const json::Value* created_at_value = reader->get("created_at");
  const json::Value* kind_value = reader->get("kind");
  const json::Value* tags = reader->get("tags");
  const json::Value* content = reader->get("content");
  const json::Value* sig = reader->get("sig");
  // created_at and kind are tested only for presence here; their type and range are settled by
  // read_i64 and read_u64 below.
  if (id == nullptr || !id->is_string() || pubkey == nullptr || !pubkey->is_string() || created_at_value == nullptr ||
      kind_value == nullptr || tags == nullptr || content == nullptr || !content->is_string() || sig == nullptr ||
      !sig->is_string()) {
    return false;
  }
  const auto created_at = json::read_i64(*created_at_value);
  // Read as 64 bits although NostrEvent holds 32, so a kind of 4294967296 is hashed as that number
  // and not cut down to 0.
  const auto kind = json::read_u64(*kind_value);
  if (!created_at || !kind || !is_tag_list(*tags) || !is_lower_hex(pubkey->as_string())) return false;

  std::array<std::uint8_t, 32> public_key{};
  if (!platform::codec::hex_decode_into(pubkey->as_string(), public_key)) return false;

  // The tags are serialised from the parsed value, so to_json must give the same compact form as
  // tags_to_json.
  const crypto::Sha256Digest expected_id =
      compute_event_id(pubkey->as_string(), *created_at, *kind, tags->to_json(), content->as_string());
  if (!equal_ignoring_ascii_case(platform::codec::hex_encode(expected_id), id->as_string())) return false;

  std::array<std::uint8_t, 64> signature{};
  if (!platform::codec::hex_decode_into(sig->as_string(), signature)) return false;
  // The signature is checked over the recomputed digest, which ties it to the fields themselves
  // and not merely to the id text supplied.
  return crypto::schnorr_verify(public_key, expected_id, signature);
}

}  // namespace velkor::transport::nostr
