// Commits adding and removing one member in groups of 2, 16 and 128
// members, created at the committer and processed at another member (the
// group loaded from an in-memory backend, enforcement on), and a 1 KiB
// session round trip between two managers.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "memory_backend.h"
#include "mls/identity_keys.h"
#include "mls/storage/mls_storage_adapter.h"
#include "platform/mls/key_packages.h"
#include "platform/mls/tls_codec.h"

namespace velkor::mls {
namespace {

namespace lib = platform::mls;
using testing::MemoryBackend;

// Unwraps a result or throws with the error's text, so a failed step ends the setup or the timed
// loop at once. For a void result the return is compiled out, as there is no value to move.
template <typename T>
T must(std::expected<T, MlsError> result) {
  if (!result) throw std::runtime_error(result.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

struct Member {
  // The backend is declared before the manager because members are initialised in declaration
  // order and launch needs the finished backend.
  Member() : backend(std::make_shared<MemoryBackend>()), manager(testing::launch(backend)) {}
  std::shared_ptr<MemoryBackend> backend;
  std::unique_ptr<MlsManager> manager;
};

// A key package of a member that never joins; its identity is its address.
lib::KeyPackage absent_member_package(std::uint64_t now_secs) {
  // Each call makes a new key pair, so the derived addresses differ and one commit can add many of
  // these. Only the public package is returned; the private keys are dropped. The lifetime runs
  // from a minute ago to a day ahead.
  auto keys = lib::generate_signature_key_pair(platform::crypto::system_random());
  const std::string id = derive_address(keys.public_key).value();
  return lib::make_key_package(platform::crypto::system_random(), lib::BasicCredential{Bytes(id.begin(), id.end())},
                               keys, lib::Lifetime{now_secs - 60, now_secs + 86'400}, false)
      ->key_package;
}

// alice's group of `size` members: bob joined, the rest present only in
// the tree (added in one commit through the library); bob records alice as
// the admin, so his enforcement checks every membership commit.
struct GroupOf {
  explicit GroupOf(int size) {
    group = must(alice.manager->create_group("bench")).group_id;
    const std::uint64_t now_secs = platform::time::system_clock()->now_unix_secs();
    MlsStorageAdapter adapter(alice.backend);
    // The library group is loaded from the backend that alice's manager wrote to, and the merge
    // below writes back there, so the manager carries on from the enlarged group.
    lib::Group lib_group = lib::Group::load(adapter, as_bytes(group)).value().value();
    lib::CommitRequest request;
    request.now_seconds = now_secs;
    request.add.push_back(
        must(alice.manager->validate_key_package(must(bob.manager->generate_key_package()).key_package_data)));
    // Starts at 2 because alice and bob already count: a size of 16 adds 14 absent members, a size
    // of 2 adds none.
    for (int i = 2; i < size; ++i) request.add.push_back(absent_member_package(now_secs));
    auto commit = lib_group.commit(adapter, platform::crypto::system_random(),
                                   must(alice.manager->signer()).library_pair(), request);
    // The merge is tried only if the commit succeeded. It moves alice to the epoch that bob enters
    // through the welcome.
    if (!commit || !lib_group.merge_pending_commit(adapter)) throw std::runtime_error("cannot build the group");
    const std::string alice_id = alice.manager->user_id();
    must(bob.manager->process_welcome(WelcomeMessage{group, lib::encode(*commit->welcome), alice_id, std::nullopt, 0}));
    must(bob.manager->set_member_role(group, alice_id, GroupRole::Admin));
    newcomer_package = must(newcomer.manager->generate_key_package()).key_package_data;
    // The last absent member; in a group of two, bob.
    const auto& last = request.add.back().leaf_node.credential.get_if<lib::BasicCredential>()->identity;
    removed = std::string(as_text(last));
    // Saved last, so both snapshots hold the joined group and bob's record of the admin. The
    // newcomer needs no snapshot, since only its package is used.
    alice_state = alice.backend->save();
    bob_state = bob.backend->save();
  }

  Member alice;
  Member bob;
  Member newcomer;
  std::string group;
  Bytes newcomer_package;
  std::string removed;
  MemoryBackend::Entries alice_state;
  MemoryBackend::Entries bob_state;
};

void BM_AddMemberCommit(benchmark::State& state) {
  GroupOf g(static_cast<int>(state.range(0)));
  const bool process = state.range(1) != 0;
  // Making this commit already advances alice's stored state; the restore in the first iteration
  // takes her back to before it.
  const sealed::EncryptedMessage commit =
      must(g.alice.manager->add_member(g.group, g.newcomer.manager->user_id(), g.newcomer_package)).commit;
  for (auto _ : state) {
    // Each iteration must start from the same epoch, or the newcomer would be added twice or bob
    // would be given a commit he had already applied. Copying the maps back is not timed.
    state.PauseTiming();
    g.alice.backend->restore(g.alice_state);
    g.bob.backend->restore(g.bob_state);
    state.ResumeTiming();
    if (process) {
      benchmark::DoNotOptimize(must(g.bob.manager->decrypt_group_message(commit, g.alice.manager->user_id())));
    } else {
      benchmark::DoNotOptimize(
          must(g.alice.manager->add_member(g.group, g.newcomer.manager->user_id(), g.newcomer_package)));
    }
  }
}
BENCHMARK(BM_AddMemberCommit)
    ->ArgNames({"members", "process"})
    ->ArgsProduct({{2, 16, 128}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_RemoveMemberCommit(benchmark::State& state) {
  GroupOf g(static_cast<int>(state.range(0)));
  const bool process = state.range(1) != 0;
  // In a group of two the removed member is bob, so the processing run there times him handling
  // his own removal.
  const sealed::EncryptedMessage commit = must(g.alice.manager->remove_member(g.group, g.removed));
  for (auto _ : state) {
    state.PauseTiming();
    g.alice.backend->restore(g.alice_state);
    g.bob.backend->restore(g.bob_state);
    state.ResumeTiming();
    if (process) {
      benchmark::DoNotOptimize(must(g.bob.manager->decrypt_group_message(commit, g.alice.manager->user_id())));
    } else {
      benchmark::DoNotOptimize(must(g.alice.manager->remove_member(g.group, g.removed)));
    }
  }
}
BENCHMARK(BM_RemoveMemberCommit)
    ->ArgNames({"members", "process"})
    ->ArgsProduct({{2, 16, 128}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_SessionRoundTrip1KiB(benchmark::State& state) {
  Member alice;
  Member bob;
  const std::string alice_id = alice.manager->user_id();
  const std::string bob_id = bob.manager->user_id();
  must(alice.manager->import_key_package(bob_id, must(bob.manager->generate_key_package()).key_package_data));
  // This first message opens the session on alice's side and leaves the welcome that the next line
  // fetches, so the order matters. Its envelope is dropped.
  must(alice.manager->encrypt_for_user(bob_id, Bytes{1}));
  must(bob.manager->process_session_welcome(must(alice.manager->pending_welcome(bob_id)).value()));
  const Bytes plaintext(1024, 0x42);
  // Nothing is restored here: the session moves on with each message, and bob decrypts each
  // envelope before alice makes the next.
  for (auto _ : state) {
    auto envelope = must(alice.manager->encrypt_for_user(bob_id, plaintext));
    benchmark::DoNotOptimize(must(bob.manager->decrypt_from_user(envelope, alice_id)));
  }
}
BENCHMARK(BM_SessionRoundTrip1KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkor::mls
