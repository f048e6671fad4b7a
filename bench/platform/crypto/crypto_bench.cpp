// The primitives every protocol layer builds on, one operation each, as
// the floor the layers above are measured against.
#include <benchmark/benchmark.h>

#include <array>

#include "platform/crypto/aead.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secp256k1.h"

namespace velkor::platform::crypto {
namespace {

// One fixed value serves as HMAC key, X25519 and Ed25519 private key and secp256k1 scalar. It has
// to stay nonzero and below the secp256k1 group order, or the setup calls that end in value() have
// no key to return.
const Bytes kKey32(32, 0x11);
// The peer's private key in the two key agreement benchmarks, and the second input where a
// primitive takes two.
const Bytes kOtherKey32(32, 0x22);
// Twelve bytes is the nonce length of both AES-GCM and ChaCha20 as used here. Repeating one nonce
// under one key suits only output that is thrown away, as it is in these loops.
const Bytes kNonce(12, 0x33);

void BM_Sha256(benchmark::State& state) {
  const Bytes data(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(sha256(data));
}
// Padding adds to the work: 64 bytes fill one SHA-256 block and need a second for the padding,
// while 1024 bytes take 17 blocks.
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1024);

void BM_HmacSha256_64(benchmark::State& state) {
  // By the HMAC construction this costs five SHA-256 blocks: three for the inner hash (key pad,
  // data, padding) and two for the outer one.
  const Bytes data(64, 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(hmac_sha256(kKey32, data));
}
BENCHMARK(BM_HmacSha256_64);

void BM_HkdfExtract(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hkdf_extract(kKey32, kOtherKey32));
}
BENCHMARK(BM_HkdfExtract);

void BM_HkdfExpand32(benchmark::State& state) {
  const Bytes info(40, 0x44);
  for (auto _ : state) benchmark::DoNotOptimize(hkdf_expand(kKey32, info, 32));
}
BENCHMARK(BM_HkdfExpand32);

void BM_Aes128GcmSeal(benchmark::State& state) {
  // AES-128 takes a 16-byte key, so the shared 32-byte keys do not fit here.
  const Bytes key(16, 0x11);
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(aes128gcm_seal(key, kNonce, {}, plaintext));
}
BENCHMARK(BM_Aes128GcmSeal)->Arg(32)->Arg(1024);

void BM_ChaCha20Xor1KiB(benchmark::State& state) {
  // 1024 bytes are exactly 16 ChaCha20 blocks of 64 bytes, so no part of a keystream block goes
  // unused.
  const Bytes data(1024, 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(chacha20_xor(kKey32, 0, kNonce, data));
}
BENCHMARK(BM_ChaCha20Xor1KiB);

void BM_X25519PublicKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(x25519_public_key(kKey32));
}
BENCHMARK(BM_X25519PublicKey);

void BM_X25519(benchmark::State& state) {
  // The peer's public key is derived before the loop, which leaves a single key agreement in each
  // timed iteration.
  const X25519PublicKey peer = x25519_public_key(kOtherKey32).value();
  for (auto _ : state) benchmark::DoNotOptimize(x25519(kKey32, peer));
}
BENCHMARK(BM_X25519);

void BM_Ed25519PublicKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_public_key(kKey32));
}
BENCHMARK(BM_Ed25519PublicKey);

void BM_Ed25519Sign(benchmark::State& state) {
  const Bytes message(300, 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_sign(kKey32, message));
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  const Bytes message(300, 0x42);
  const Ed25519PublicKey public_key = ed25519_public_key(kKey32).value();
  // The signature is made with the private key that belongs to public_key and over the same
  // message, so the loop times verification of a matching signature and not an early rejection.
  const Ed25519Signature signature = ed25519_sign(kKey32, message).value();
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_verify(public_key, message, signature));
}
BENCHMARK(BM_Ed25519Verify);

void BM_Ed25519VerifyStrict(benchmark::State& state) {
  // Message, keys and signature are the same as in BM_Ed25519Verify, so the gap between the two
  // results is the price of the strict variant. Change the inputs in both or the comparison is
  // lost.
  const Bytes message(300, 0x42);
  const Ed25519PublicKey public_key = ed25519_public_key(kKey32).value();
  const Ed25519Signature signature = ed25519_sign(kKey32, message).value();
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_verify_strict(public_key, message, signature));
}
BENCHMARK(BM_Ed25519VerifyStrict);

void BM_Secp256k1EcdhX(benchmark::State& state) {
  const XOnlyPublicKey peer = secp256k1_xonly_public_key(kOtherKey32).value();
  for (auto _ : state) benchmark::DoNotOptimize(secp256k1_ecdh_x(kKey32, peer));
}
BENCHMARK(BM_Secp256k1EcdhX);

void BM_SchnorrSign(benchmark::State& state) {
  const Bytes digest(32, 0x42);
  // Key, digest and third argument stay the same, so the iterations sign identical input.
  for (auto _ : state) benchmark::DoNotOptimize(schnorr_sign(kKey32, digest, kOtherKey32));
}
BENCHMARK(BM_SchnorrSign);

void BM_SchnorrVerify(benchmark::State& state) {
  const Bytes digest(32, 0x42);
  const XOnlyPublicKey public_key = secp256k1_xonly_public_key(kKey32).value();
  // Signing happens once, ahead of the loop, with the key that public_key comes from, so
  // schnorr_verify gets a matching triple each time.
  const SchnorrSignature signature = schnorr_sign(kKey32, digest, kOtherKey32).value();
  for (auto _ : state) benchmark::DoNotOptimize(schnorr_verify(public_key, digest, signature));
}
BENCHMARK(BM_SchnorrVerify);

}  // namespace
}  // namespace velkor::platform::crypto
