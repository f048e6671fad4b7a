/*
 * Makes, copies and converts a signature key pair, and writes it to and reads it from JSON. One
 * table pairs scheme codes with names and serves both directions: writing and copying look up the
 * code, reading looks up the name. A code outside the table is refused before any private bytes
 * are cloned or printed. While writing, the private digits pass through one pre-sized string,
 * which is wiped once SecretBytes holds the text.
 */
#include "mls/manager/signature_keys.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include "mls/manager/json_bytes.h"
#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/mls/key_packages.h"

namespace velkor::mls {

namespace json = platform::json;
using platform::crypto::SecretBytes;

namespace {

struct SchemeName {
  std::uint16_t code;
  std::string_view name;
};

constexpr std::array<SchemeName, 5> kSchemeNames{{
    {0x0403, "ECDSA_SECP256R1_SHA256"},
    {0x0503, "ECDSA_SECP384R1_SHA384"},
    {0x0603, "ECDSA_SECP521R1_SHA512"},
    {0x0807, "ED25519"},
    {0x0808, "ED448"},
}};

// The position of each name is the index that signature_keys_from_json switches on, so the two
// must be reordered together. The mask 0b111 has one bit per position and marks all three fields
// as required.
const json::RecordShape<3> kSignatureKeyPairShape{"struct SignatureKeyPair", {"private", "public", "signature_scheme"}, 0b111, 3};

// Appends "[1,2,...]" to a string whose capacity already fits it, so the
// private key's digits are never left behind in a released buffer.
void append_array(std::string& out, ByteView bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ',';
    // Three characters hold the largest byte value, 255, so to_chars cannot run out of room.
    char digits[3];
    auto end = std::to_chars(digits, digits + sizeof digits, bytes[i]).ptr;
    out.append(digits, end);
  }
  out += ']';
}

std::expected<std::uint16_t, json::JsonError> read_scheme(const json::Value& value) {
  auto name = json::read_string(value);
  if (!name) return std::unexpected(std::move(name.error()));
  // The match is exact, including case: "ED25519" gives 0x0807, while "ed25519" is reported as an
  // unknown variant.
  for (const SchemeName& scheme : kSchemeNames) {
    if (scheme.name == *name) return scheme.code;
  }
  return std::unexpected(json::unknown_variant(*name, {kSchemeNames[0].name, kSchemeNames[1].name, kSchemeNames[2].name,
                                                       kSchemeNames[3].name, kSchemeNames[4].name}));
}

}  // namespace

SignatureKeys SignatureKeys::generate(platform::crypto::RandomSource& random) {
  platform::mls::SignatureKeyPair pair = platform::mls::generate_signature_key_pair(random);
  return SignatureKeys{std::move(pair.private_key), std::move(pair.public_key), kEd25519SignatureScheme};
}

platform::mls::SignatureKeyPair SignatureKeys::library_pair() const {
  return platform::mls::SignatureKeyPair{private_key.clone(), public_key};
}

namespace {

// The pointer refers to the constant table, so it stays valid after the call. In the error, code 1
// is padded to read 0x0001.
std::expected<const SchemeName*, MlsError> named_scheme(std::uint16_t code) {
  const SchemeName* scheme = nullptr;
  for (const SchemeName& candidate : kSchemeNames) {
    if (candidate.code == code) scheme = &candidate;
  }
  if (scheme == nullptr) {
    return std::unexpected(
        MlsError::with_text(MlsError::Kind::Serialization, fmt::format("unknown signature scheme {:#06x}", code)));
  }
  return scheme;
}

}  // namespace

std::expected<SignatureKeys, MlsError> copy_signature_keys(const SignatureKeys& keys) {
  if (auto scheme = named_scheme(keys.signature_scheme); !scheme) return std::unexpected(std::move(scheme.error()));
  return SignatureKeys{keys.private_key.clone(), keys.public_key, keys.signature_scheme};
}

std::expected<SecretBytes, MlsError> signature_keys_to_json(const SignatureKeys& keys) {
  auto named = named_scheme(keys.signature_scheme);
  if (!named) return std::unexpected(std::move(named.error()));
  const SchemeName* scheme = *named;
  std::string text;
  // A byte takes at most three digits and a comma, hence 4 per byte; the fixed keys, quotes and
  // brackets need 48 characters, within the 64. Two 32-byte keys under ED25519 reserve 64 + 256 +
  // 7 = 327. Adding or lengthening a JSON key must keep this bound, or the string could reallocate
  // and leave digits behind.
  text.reserve(64 + 4 * (keys.private_key.size() + keys.public_key.size()) + scheme->name.size());
  text += R"({"private":)";
  append_array(text, keys.private_key.view());
  text += R"(,"public":)";
  append_array(text, keys.public_key);
  text += R"(,"signature_scheme":")";
  text += scheme->name;
  text += "\"}";
  // The copy has to come before the wipe, because afterwards the string no longer holds the JSON.
  SecretBytes out(as_bytes(text));
  platform::crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  return out;
}

std::expected<SignatureKeys, json::JsonError> signature_keys_from_json(ByteView text) {
  auto value = json::parse(as_text(text));
  if (!value) return std::unexpected(std::move(value.error()));
  SignatureKeys keys;
  auto read = json::read_record(*value, kSignatureKeyPairShape, [&keys](std::size_t index, const json::Value& field) {
    switch (index) {
      case 0:
        return json::assign(keys.private_key, read_secret_byte_array(field));
      case 1:
        return json::assign(keys.public_key, read_byte_array(field));
      default:
        return json::assign(keys.signature_scheme, read_scheme(field));
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return keys;
}

}  // namespace velkor::mls
