// One sealed round trip between two engines over a confirmed one-to-one
// session: Alice's strict seal of a 1 KiB message, then Bob's handling of
// the "__MLS_ENC__" payload (decryption and the decrypt-success step). MLS
// state and protocol-state records live in in-memory backends; every MLS
// call loads its group from storage, as in production.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "mls/manager/welcome_message.h"
#include "platform/crypto/buffered_random.h"
#include "engine/bench_session.h"
#include "protocol/engine_bench_config.h"

namespace velkor::engine {
namespace {

std::unique_ptr<Velkor> mls_engine(std::string name, bool binary_envelope) {
  EngineConfig config = engine_bench_config(std::move(name));
  config.protocol.enable_wifi_direct = true;
  config.protocol.encryption.sealed_envelope_enabled = binary_envelope;
  return mls_bench_engine(std::move(config), std::make_shared<platform::time::SystemClock>());
}

// state.range(0): 1 for the binary envelope form (a peer that advertised
// it), 0 for the JSON form.
void BM_SealedRoundTrip1KiB(benchmark::State& state) {
  const bool binary = state.range(0) == 1;
  auto alice = mls_engine("alice", binary);
  auto bob = mls_engine("bob", binary);
  if (const std::string failed = confirm_session(alice, bob); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  const std::string bob_id = bob->local_user_id();
  const std::string alice_id = alice->local_user_id();
  if (binary) alice->mls_state().capabilities.envelope_v1_peers.insert(bob_id);
  const std::string text(1024, 'm');
  const ByteView plaintext(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  core::Message frame;
  frame.sender = alice_id;
  frame.recipient = bob_id;
  // Frame ids drawn as a sending engine draws its message ids.
  platform::crypto::BufferedRandom message_ids;
  for (auto _ : state) {
    auto sealed = alice->seal_for_peer(bob_id, plaintext);
    if (!sealed) {
      state.SkipWithError(sealed.error().display().c_str());
      break;
    }
    frame.id = platform::codec::Uuid::v4(message_ids);
    frame.content = std::move(*sealed);
    const std::string_view payload = std::string_view(frame.content).substr(11);
    DispatchOutcome outcome = bob->handle_encrypted_payload(alice_id, payload, frame, protocol::TransportType::WifiDirect);
    if (outcome.kind != DispatchOutcome::Kind::Plaintext) {
      state.SkipWithError("the frame did not decrypt");
      break;
    }
    benchmark::DoNotOptimize(outcome.plaintext.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealedRoundTrip1KiB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkor::engine
