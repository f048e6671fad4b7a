// Example host: prints the library version and runs the platform
// self-checks against known answers.
#include <cstdio>
#include <string>

#include "platform/codec/bech32m.h"
#include "platform/codec/hex.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/hash.h"
#include "platform/json/reader.h"
#include "platform/time/rfc3339.h"

namespace {

using namespace velkor;
namespace crypto = platform::crypto;
namespace codec = platform::codec;

int failures = 0;

void check(const char* name, bool ok) {
  std::printf("  %-34s %s\n", name, ok ? "ok" : "FAILED");
  if (!ok) ++failures;
}

}  // namespace

int main() {
  std::puts("velkor 0.1.0: platform self-checks");

  check("sha256(\"abc\")", codec::hex_encode(crypto::sha256(as_bytes("abc"))) ==
                              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  Bytes key(32, 7), nonce(12, 1);
  auto sealed = crypto::chacha20poly1305_seal(key, nonce, {}, as_bytes("hello mesh"));
  bool round_trip = false;
  if (sealed) {
    auto opened = crypto::chacha20poly1305_open(key, nonce, {}, *sealed);
    round_trip = opened && as_text(*opened) == "hello mesh";
  }
  check("chacha20-poly1305 round trip", round_trip);

  Bytes seed(32, 42);
  auto public_key = crypto::ed25519_public_key(seed);
  auto signature = crypto::ed25519_sign(seed, as_bytes("velkor"));
  check("ed25519 sign and verify",
        public_key && signature && crypto::ed25519_verify(*public_key, as_bytes("velkor"), *signature).has_value());

  auto decoded = codec::bech32m_decode("a1lqfn3a");
  check("bech32m decode", decoded && decoded->hrp == "a");

  auto parsed = platform::json::parse(R"({"id":1,"id":2})");
  check("json keeps repeated members", parsed && parsed->as_object().size() == 2);

  check("rfc3339 formatting", platform::time::format_rfc3339_millis(1'700'000'000'123) == "2023-11-14T22:13:20.123Z");

  std::printf("%s\n", failures == 0 ? "all self-checks passed" : "self-checks FAILED");
  return failures == 0 ? 0 : 1;
}
