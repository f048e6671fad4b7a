// NIP-44 sealing of a 1 KiB frame and signing and checking of events.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "platform/codec/base64.h"
#include "platform/codec/hex.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "transport/nostr/nip44.h"
#include "transport/nostr/nostr_event.h"
#include "transport/nostr/nostr_keys.h"

namespace velkor::transport::nostr {
namespace {

// The text must be valid hex, because the decoded result is dereferenced unchecked; a key that
// from_secret_key rejects throws instead, as no benchmark state is at hand here to carry the
// error.
NostrKeys keys_of(std::string_view secret_hex) {
  auto keys = NostrKeys::from_secret_key(*platform::codec::hex_decode(secret_hex));
  if (!keys) throw std::runtime_error(keys.error().display());
  return std::move(*keys);
}

const NostrKeys& sender() {
  // Built on the first call and kept until the program ends, so later calls don't derive the keys
  // again.
  static const NostrKeys keys = keys_of("b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef");
  return keys;
}

const NostrKeys& recipient() {
  static const NostrKeys keys = keys_of("c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b14e5c9");
  return keys;
}

// Joins the sender's secret key with the recipient's public key. NIP-44 gives both sides the same
// key, so a payload sealed with this one also opens from the recipient's keys and the sender's
// public key.
platform::crypto::SecretBytes conversation_key() {
  return *nip44_conversation_key(sender(), *platform::codec::hex_decode(recipient().public_key_hex()));
}

void BM_Nip44ConversationKey(benchmark::State& state) {
  // Decoded ahead of the loop to keep the hex work out of the timing.
  const Bytes peer = *platform::codec::hex_decode(recipient().public_key_hex());
  for (auto _ : state) benchmark::DoNotOptimize(nip44_conversation_key(sender(), peer));
}
BENCHMARK(BM_Nip44ConversationKey);

void BM_Nip44Encrypt1KiB(benchmark::State& state) {
  const platform::crypto::SecretBytes key = conversation_key();
  const Bytes plaintext(1024, 0x61);
  for (auto _ : state) benchmark::DoNotOptimize(nip44_encrypt(plaintext, key.view()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Nip44Encrypt1KiB);

void BM_Nip44Decrypt1KiB(benchmark::State& state) {
  const platform::crypto::SecretBytes key = conversation_key();
  // Encryption yields base64 text while decryption takes raw bytes, so the payload is decoded once
  // here and the loop doesn't pay for base64.
  const Bytes payload = *platform::codec::base64_decode(*nip44_encrypt(Bytes(1024, 0x61), key.view()));
  for (auto _ : state) benchmark::DoNotOptimize(nip44_decrypt_with_conversation_key(key.view(), payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Nip44Decrypt1KiB);

// Includes the ECDH and HKDF-Extract of the conversation key, as an inbound
// sealed frame pays them.
void BM_Nip44DecryptWithKeys1KiB(benchmark::State& state) {
  // Used only to prepare the payload; the timed call works out its own conversation key from the
  // recipient's side.
  const platform::crypto::SecretBytes key = conversation_key();
  const Bytes payload = *platform::codec::base64_decode(*nip44_encrypt(Bytes(1024, 0x61), key.view()));
  for (auto _ : state) benchmark::DoNotOptimize(nip44_decrypt(recipient(), sender().public_key_hex(), payload));
}
BENCHMARK(BM_Nip44DecryptWithKeys1KiB);

const NostrTags& sample_tags() {
  static const NostrTags tags = {{"p", recipient().public_key_hex()}};
  return tags;
}

void BM_EventSign(benchmark::State& state) {
  const std::string content(1400, 'A');  // about a sealed 1 KiB frame
  for (auto _ : state) benchmark::DoNotOptimize(sign_event(sender(), 1059, sample_tags(), content, 1700000000));
}
BENCHMARK(BM_EventSign);

void BM_EventVerify(benchmark::State& state) {
  const NostrEvent event = *sign_event(sender(), 30777, sample_tags(), std::string(1400, 'A'), 1700000000);
  // The relay message is a JSON array with the event object at index 1, after the message type.
  // The object is held by value because the parsed array is a temporary that ends with this
  // statement.
  const platform::json::Value object = platform::json::parse(event.to_relay_message())->as_array()[1];
  for (auto _ : state) {
    // Testing the result also uses it, so this loop needs no DoNotOptimize.
    if (!verify_event(object)) state.SkipWithError("event did not verify");
  }
}
BENCHMARK(BM_EventVerify);

}  // namespace
}  // namespace velkor::transport::nostr
