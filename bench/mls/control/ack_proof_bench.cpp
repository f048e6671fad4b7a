// What a proof of receipt costs a delivery acknowledgement: the bytes it
// adds to the frame and the BLE fragments at 185-byte frames, in the JSON
// and the binary wire forms; the time to make and to check a tag (under a
// key already agreed) and a signature; the agreement of a new key; and a
// look-up in the table of agreed keys with few peers and at its bound.
// Names are addresses, as between keyed engines.
#include <benchmark/benchmark.h>

#include <string>

#include "core/message.h"
#include "core/message_json.h"
#include "core/wire_v1.h"
#include "mls/control/ack_key_cache.h"
#include "mls/control/ack_proof.h"
#include "mls/identity_keys.h"
#include "platform/codec/hex.h"

namespace {

namespace control = velkor::mls::control;
using velkor::Bytes;
using velkor::ByteView;
using velkor::core::Message;

const Bytes kAliceSeed = *velkor::platform::codec::hex_decode(
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const Bytes kBobSeed = *velkor::platform::codec::hex_decode(
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");

velkor::mls::IdentityKeyPair key_pair(const Bytes& seed) { return *velkor::mls::IdentityKeyPair::from_private_key(seed); }
std::string address_of(const Bytes& seed) { return *velkor::mls::derive_address(key_pair(seed).public_key()); }

// Bob's acknowledgement of a text of Alice's that came over BLE.
Message bobs_ack() {
  Message ack = Message::build(Message::builder(address_of(kBobSeed), address_of(kAliceSeed), "velkor.demo"));
  ack.priority = velkor::core::MessagePriority::Low;
  ack.ttl = 8;
  ack.metadata = {{"ack_for", "2f1e8c3a-5b6d-4e7f-8a9b-0c1d2e3f4a5b"}, {"ack_hop_count", "0"}, {"ack_transport", "ble"}};
  return ack;
}

velkor::platform::crypto::SecretBytes bobs_key() {
  return *control::pairwise_ack_key(kBobSeed, address_of(kBobSeed), key_pair(kAliceSeed).public_key(),
                                    address_of(kAliceSeed));
}

constexpr std::size_t kFragmentPayload = 185 - 10 - 36;
double fragments(std::size_t bytes) { return static_cast<double>((bytes + kFragmentPayload - 1) / kFragmentPayload); }

enum class Form { None, Tag, TagWithKey, Signature };

void prove(Message& ack, Form form) {
  switch (form) {
    case Form::None:
      break;
    case Form::Tag:
      control::put_ack_tag(ack, bobs_key().view(), std::nullopt);
      break;
    case Form::TagWithKey:
      control::put_ack_tag(ack, bobs_key().view(), ByteView(key_pair(kBobSeed).public_key()));
      break;
    case Form::Signature:
      (void)control::put_ack_signature(ack, key_pair(kBobSeed));
      break;
  }
}

// The frame's size, once: the figures are the counters.
void BM_AckFrameSize(benchmark::State& state) {
  const auto form = static_cast<Form>(state.range(0));
  Message ack = bobs_ack();
  prove(ack, form);
  std::size_t json = 0;
  std::size_t wire = 0;
  for (auto _ : state) {
    json = velkor::core::message_to_json(ack)->size();
    wire = velkor::core::encode_wire_v1(ack)->size();
  }
  Message bare = bobs_ack();
  state.counters["json_bytes"] = static_cast<double>(json);
  state.counters["json_added"] = static_cast<double>(json - velkor::core::message_to_json(bare)->size());
  state.counters["json_fragments"] = fragments(json);
  state.counters["wire_bytes"] = static_cast<double>(wire);
  state.counters["wire_added"] = static_cast<double>(wire - velkor::core::encode_wire_v1(bare)->size());
  state.counters["wire_fragments"] = fragments(wire);
}
BENCHMARK(BM_AckFrameSize)->ArgName("form")->DenseRange(0, 3);

void BM_MakeTag(benchmark::State& state) {
  const auto key = bobs_key();
  Message ack = bobs_ack();
  for (auto _ : state) {
    control::put_ack_tag(ack, key.view(), std::nullopt);
    benchmark::DoNotOptimize(ack.metadata);
  }
}
BENCHMARK(BM_MakeTag);

void BM_CheckTag(benchmark::State& state) {
  const auto key = bobs_key();
  Message ack = bobs_ack();
  control::put_ack_tag(ack, key.view(), std::nullopt);
  for (auto _ : state) {
    auto carried = control::read_ack_proof(ack);
    benchmark::DoNotOptimize(control::ack_tag_matches(ack, key.view(), (*carried)->proof));
  }
}
BENCHMARK(BM_CheckTag);

void BM_MakeSignature(benchmark::State& state) {
  const auto signer = key_pair(kBobSeed);
  Message ack = bobs_ack();
  for (auto _ : state) benchmark::DoNotOptimize(control::put_ack_signature(ack, signer));
}
BENCHMARK(BM_MakeSignature)->Unit(benchmark::kMicrosecond);

void BM_CheckSignature(benchmark::State& state) {
  Message ack = bobs_ack();
  (void)control::put_ack_signature(ack, key_pair(kBobSeed));
  for (auto _ : state) {
    auto carried = control::read_ack_proof(ack);
    benchmark::DoNotOptimize(control::check_ack_signature(ack, *(*carried)->signer_key, (*carried)->proof));
  }
}
BENCHMARK(BM_CheckSignature)->Unit(benchmark::kMicrosecond);

// The first acknowledgement to or from a peer since the start.
void BM_AgreeKey(benchmark::State& state) {
  const std::string alice = address_of(kAliceSeed);
  const auto alice_key = key_pair(kAliceSeed).public_key();
  const std::string bob = address_of(kBobSeed);
  for (auto _ : state) benchmark::DoNotOptimize(control::pairwise_ack_key(kBobSeed, bob, alice_key, alice));
}
BENCHMARK(BM_AgreeKey)->Unit(benchmark::kMicrosecond);

// A look-up of a kept key among `peers` (the bound is 1,024), and a keep
// into a full table, which forgets the one used longest ago.
void BM_AckKeyCache(benchmark::State& state) {
  const auto peers = static_cast<std::size_t>(state.range(0));
  control::AckKeyCache cache;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < peers; ++i) {
    names.push_back("vel1peer" + std::to_string(i) + std::string(30, 'q'));
    cache.keep(names.back(), velkor::platform::crypto::SecretBytes(32));
  }
  std::size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.find(names[at]));
    at = (at * 7 + 1) % peers;
  }
}
BENCHMARK(BM_AckKeyCache)->ArgName("peers")->Arg(16)->Arg(1024);

void BM_AckKeyCacheKeepWhenFull(benchmark::State& state) {
  control::AckKeyCache cache;
  for (std::size_t i = 0; i < control::kMaxAckKeys; ++i) {
    cache.keep("vel1peer" + std::to_string(i) + std::string(30, 'q'), velkor::platform::crypto::SecretBytes(32));
  }
  std::size_t next = control::kMaxAckKeys;
  for (auto _ : state) cache.keep("vel1peer" + std::to_string(next++) + std::string(30, 'q'), velkor::platform::crypto::SecretBytes(32));
  state.counters["kept"] = static_cast<double>(cache.size());
}
BENCHMARK(BM_AckKeyCacheKeepWhenFull);

}  // namespace
