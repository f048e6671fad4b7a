// Key-package creation through the manager (library record, bundle record
// and JSON included) and the push path's pick over a pool of 64, over an
// in-memory backend.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/peer_address.h"
#include "memory_backend.h"
#include "mls/manager/mls_manager.h"
#include "platform/mls/hpke.h"
#include "platform/mls/key_packages.h"
#include "platform/mls/labelled_crypto.h"
#include "platform/time/clock.h"

namespace velkor::mls {
namespace {

void BM_CreateKeyPackage(benchmark::State& state) {
  auto backend = std::make_shared<testing::MemoryBackend>();
  auto manager = testing::launch(backend);
  for (auto _ : state) {
    auto bundle = manager->generate_key_package();
    if (!bundle) state.SkipWithError(bundle.error().display().c_str());
    benchmark::DoNotOptimize(bundle);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateKeyPackage)->Unit(benchmark::kMicrosecond);

// The creation's steps below the manager, for its profile: one HPKE key
// pair (init and encryption key each need one), one Ed25519 signature
// (leaf and package each need one), the package made in memory, and the
// package made and stored by the library through the storage adapter.
void BM_StepHpkeKeyPair(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(platform::mls::hpke_generate_key_pair(platform::crypto::system_random()));
}
BENCHMARK(BM_StepHpkeKeyPair)->Unit(benchmark::kMicrosecond);

void BM_StepEd25519Sign(benchmark::State& state) {
  auto keys = SignatureKeys::generate(platform::crypto::system_random());
  const Bytes content(200, 0x5A);
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::mls::sign_with_label(keys.private_key.view(), "LeafNodeTBS", content));
  }
}
BENCHMARK(BM_StepEd25519Sign)->Unit(benchmark::kMicrosecond);

void BM_StepLibraryKeyPackage(benchmark::State& state) {
  auto backend = std::make_shared<testing::MemoryBackend>();
  auto manager = testing::launch(backend);
  const CredentialWithKey credential = manager->credential_with_key().value();
  const platform::mls::SignatureKeyPair signer = manager->signer()->library_pair();
  MlsStorageAdapter adapter(backend);
  const platform::mls::Lifetime lifetime{1'700'000'000, 1'702'592'000};
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(platform::mls::make_key_package(platform::crypto::system_random(),
                                                               credential.credential(), signer, lifetime, false));
    } else {
      benchmark::DoNotOptimize(platform::mls::create_key_package(adapter, platform::crypto::system_random(),
                                                                 credential.credential(), signer, lifetime, false));
    }
  }
}
BENCHMARK(BM_StepLibraryKeyPackage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 64 push-eligible packages, each assigned to another peer: a push to a
// known peer finds its own, a push to a new peer shares the newest.
void BM_KeyPackageForPushPool64(benchmark::State& state) {
  auto backend = std::make_shared<testing::MemoryBackend>();
  auto manager = testing::launch(backend);
  for (int i = 0; i < 64; ++i) manager->key_package_for_push("peer-" + std::to_string(i)).value();
  const std::string peer = state.range(0) == 0 ? "peer-17" : "a new peer";
  for (auto _ : state) {
    auto pushed = manager->key_package_for_push(peer);
    if (!pushed || pushed->shared_at_capacity != (state.range(0) != 0)) state.SkipWithError("unexpected pick");
    benchmark::DoNotOptimize(pushed);
  }
}
BENCHMARK(BM_KeyPackageForPushPool64)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkor::mls
