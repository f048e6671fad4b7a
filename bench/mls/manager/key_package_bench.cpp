// Key-package creation through the manager (library record, bundle record
// and JSON included) and the push path's pick over a pool of 64, over an
// in-memory backend.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "core/peer_address.h"
#include "mls/manager/mls_manager.h"
#include "platform/mls/hpke.h"
#include "platform/mls/key_packages.h"
#include "platform/mls/labelled_crypto.h"
#include "platform/time/clock.h"

namespace velkor::mls {
namespace {

// A map; no logging, no faults.
class MemoryBackend final : public MlsStorageBackend {
 public:
  std::expected<void, MlsStorageError> store(std::string_view ns, std::string_view key, ByteView value) override {
    entries_[{std::string(ns), std::string(key)}] = Bytes(value.begin(), value.end());
    return {};
  }
  std::expected<std::optional<Bytes>, MlsStorageError> load(std::string_view ns, std::string_view key) override {
    auto it = entries_.find({std::string(ns), std::string(key)});
    if (it == entries_.end()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second);
  }
  std::expected<void, MlsStorageError> delete_key(std::string_view ns, std::string_view key) override {
    entries_.erase({std::string(ns), std::string(key)});
    return {};
  }
  std::expected<std::vector<std::string>, MlsStorageError> list_keys(std::string_view ns) override {
    std::vector<std::string> keys;
    for (auto it = entries_.lower_bound({std::string(ns), ""}); it != entries_.end() && it->first.first == ns; ++it) {
      keys.push_back(it->first.second);
    }
    return keys;
  }

 private:
  std::map<std::pair<std::string, std::string>, Bytes> entries_;
};

std::unique_ptr<MlsManager> launch(const SharedMlsStorage& backend) {
  auto minted = MlsManager::mint_identity(backend).value();
  auto manager = std::make_unique<MlsManager>(backend, core::encode_address(minted.address),
                                              platform::time::system_clock());
  if (!manager->load_or_create_identity()) throw std::runtime_error("no identity");
  return manager;
}

void BM_CreateKeyPackage(benchmark::State& state) {
  auto backend = std::make_shared<MemoryBackend>();
  auto manager = launch(backend);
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
  for (auto _ : state) benchmark::DoNotOptimize(platform::mls::hpke_generate_key_pair(platform::crypto::system_random()));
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
  auto backend = std::make_shared<MemoryBackend>();
  auto manager = launch(backend);
  const CredentialWithKey credential = manager->credential_with_key().value();
  const platform::mls::SignatureKeyPair signer = manager->signer()->library_pair();
  MlsStorageAdapter adapter(backend);
  const platform::mls::Lifetime lifetime{1'700'000'000, 1'702'592'000};
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(platform::mls::make_key_package(platform::crypto::system_random(),
                                                               credential.credential(), signer, lifetime, false));
    } else {
      benchmark::DoNotOptimize(platform::mls::create_key_package(
          adapter, platform::crypto::system_random(), credential.credential(), signer, lifetime, false));
    }
  }
}
BENCHMARK(BM_StepLibraryKeyPackage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 64 push-eligible packages, each assigned to another peer: a push to a
// known peer finds its own, a push to a new peer shares the newest.
void BM_KeyPackageForPushPool64(benchmark::State& state) {
  auto backend = std::make_shared<MemoryBackend>();
  auto manager = launch(backend);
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
