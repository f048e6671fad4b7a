// NIP-44 payloads as relays deliver them. The input is opened as a payload
// between two fixed key pairs; it is also sealed as a plaintext with those
// keys and fixed randomness, so the length and padding checks of a real
// payload are reached, and the sealed payload must open to the plaintext.
#include <algorithm>
#include <memory>

#include "fixed_random.h"
#include "fuzz_support.h"
#include "platform/codec/base64.h"
#include "platform/codec/hex.h"
#include "transport/nostr/nip44.h"
#include "transport/nostr/nostr_keys.h"

using namespace velkor;
using namespace velkor::transport::nostr;

namespace {

struct Pair {
  NostrKeys sender;
  NostrKeys receiver;
  platform::crypto::SecretBytes conversation_key;
};

const Pair& fixed_pair() {
  static const std::unique_ptr<Pair> pair = [] {
    Bytes a(32, 0x11), b(32, 0x22);
    auto sender = NostrKeys::from_secret_key(a).value();
    auto receiver = NostrKeys::from_secret_key(b).value();
    auto key = nip44_conversation_key(sender, platform::codec::hex_decode(receiver.public_key_hex()).value()).value();
    return std::make_unique<Pair>(Pair{std::move(sender), std::move(receiver), std::move(key)});
  }();
  return *pair;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Pair& pair = fixed_pair();
  const ByteView input = fuzz::input_bytes(data, size);
  (void)nip44_decrypt(pair.receiver, pair.sender.public_key_hex(), input);
  (void)nip44_decrypt_with_conversation_key(pair.conversation_key.view(), input);

  fuzz::FixedRandom random;
  const auto sealed = nip44_encrypt(input, pair.conversation_key.view(), random);
  if (!sealed) return 0;
  const auto payload = platform::codec::base64_decode(*sealed);
  fuzz::require(payload.has_value(), "a sealed payload is base64");
  // Flip one bit chosen by the input: the MAC must refuse it.
  Bytes tampered = *payload;
  tampered[size % tampered.size()] ^= static_cast<std::uint8_t>(1u << (size % 8));
  fuzz::require(!nip44_decrypt_with_conversation_key(pair.conversation_key.view(), tampered).has_value(),
                "a tampered payload is refused");
  const auto opened = nip44_decrypt(pair.receiver, pair.sender.public_key_hex(), *payload);
  fuzz::require(opened.has_value() && std::ranges::equal(*opened, input), "a sealed payload opens to its plaintext");
  return 0;
}
