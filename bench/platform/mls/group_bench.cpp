// Group operations for groups of 2, 16 and 128 members: self-update commit
// creation and its processing by another member, and 1 KiB application
// messages; key package creation. Each group operation is measured twice:
// starting from the state in storage (an in-memory provider holding the
// JSON text), as a caller that loads the group for every use runs it, and
// on a group that stays open between operations ("OpenGroup").
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/random.h"
#include "platform/json/reader.h"
#include "platform/mls/group.h"
#include "platform/mls/key_packages.h"
#include "platform/mls/staged_welcome.h"

namespace velkor::platform::mls {
namespace {

// A fixed clock for the whole file. Lifetimes run from 60 seconds before it to 86400 after it, so
// the time given to the adding commit falls inside them on whatever day the benchmark runs.
constexpr std::uint64_t kNow = 1'700'000'000;

// Values are kept as JSON text and not as objects, so each write pays for serialising and each
// read for parsing. That cost is part of what the storage-backed benchmarks measure.
class TextStorage final : public StorageProvider {
 public:
  std::expected<void, MlsLibError> write(StorageEntry entry, const StorageKey& key,
                                         const JsonWritable& value) override {
    json::Writer out;
    value.write_json(out);
    entries[slot(entry, key)] = out.take();
    return {};
  }
  // Has three outcomes: true with the value filled in, false when nothing is stored under the key,
  // and an error when the text does not parse or the value refuses it.
  std::expected<bool, MlsLibError> read(StorageEntry entry, const StorageKey& key, JsonReadable& value) override {
    auto it = entries.find(slot(entry, key));
    if (it == entries.end()) return false;
    auto parsed = json::parse(it->second);
    if (!parsed || !value.read_json(*parsed)) return std::unexpected(malformed("stored value"));
    return true;
  }
  std::expected<void, MlsLibError> remove(StorageEntry entry, const StorageKey& key) override {
    // Erasing a key that is not there still counts as success.
    entries.erase(slot(entry, key));
    return {};
  }

  // Public so that a benchmark can copy the whole state and put it back between iterations.
  std::map<std::string, std::string> entries;

 private:
  static std::string slot(StorageEntry entry, const StorageKey& key) {
    // The first character is the entry kind, which keeps two kinds stored under the same id apart.
    std::string out(1, static_cast<char>(entry));
    std::visit(
        [&out](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, EpochKeyPairsKey>) {
            // For group "bench", epoch 3 and leaf 1 the slot is the kind character followed by
            // "bench/3/1". The slashes keep epoch 1, leaf 11 apart from epoch 11, leaf 1.
            out +=
                std::string(as_text(k.group_id)) + "/" + std::to_string(k.epoch) + "/" + std::to_string(k.leaf_index);
          } else if constexpr (std::is_same_v<K, GroupKey>) {
            out += as_text(k.group_id);
          } else if constexpr (std::is_same_v<K, KeyPackageRefKey>) {
            out += as_text(k.reference);
          } else if constexpr (std::is_same_v<K, EncryptionKeyKey>) {
            out += as_text(k.public_key);
          } else {
            // Takes whatever key type the branches above leave over. A new alternative without a
            // psk_id fails to compile here and needs a branch of its own.
            out += as_text(k.psk_id);
          }
        },
        key);
    return out;
  }
};

// Signing key and storage belong together: a member's later commits are signed with this key and
// work on the group state in this storage.
struct Member {
  SignatureKeyPair signer = generate_signature_key_pair(crypto::system_random());
  TextStorage storage;
};

// A group of `size` members: the creator (leaf 0) adds everybody in one
// commit; the member at leaf 1 joins through the Welcome. With `populated`,
// the members at leaves 64, 32, ..., 2 also join and then commit a
// self-update each, so every node on the creator's copath holds a key and
// an update path of the creator's needs one HPKE encryption per level.
struct BenchGroup {
  // The size must be at least 2. With no member to add, the commit yields no Welcome, and the code
  // below takes one for granted.
  explicit BenchGroup(std::size_t size, bool populated = false) {
    Bytes identity = {'m'};
    group_id = Bytes{'b', 'e', 'n', 'c', 'h'};
    Group created = Group::create(creator.storage, crypto::system_random(), JoinConfig{}, group_id,
                                  BasicCredential{identity}, creator.signer, Lifetime{kNow - 60, kNow + 86400})
                        .value();
    std::vector<std::size_t> committers;
    // Seen from leaf 0, the copath is leaf 1 and then the subtrees of leaves 2-3, 4-7, 8-15 and so
    // on, and these are their first leaves. Size 16 picks 8, 4 and 2; size 2 picks none, so the
    // flag changes nothing there.
    for (std::size_t leaf = 64; populated && leaf >= 2; leaf /= 2) {
      if (leaf < size) committers.push_back(leaf);
    }
    // Sized once, before any address is taken. Pointers into helpers are used below, and a later
    // resize could leave them dangling.
    helpers.resize(committers.size());
    CommitRequest request;
    request.now_seconds = kNow;
    // The index is also the leaf the member ends up at, because added members fill the free leaves
    // from left to right after the creator.
    for (std::size_t i = 1; i < size; ++i) {
      // Every member signs with a key of its own; only the joining members' are kept.
      Member* member = i == 1 ? &joiner : nullptr;
      for (std::size_t h = 0; h < committers.size(); ++h) {
        if (committers[h] == i) member = &helpers[h];
      }
      // The private key is cloned and not moved out, since the helpers sign with their own copy
      // again further down.
      SignatureKeyPair signer = member != nullptr
                                    ? SignatureKeyPair{member->signer.private_key.clone(), member->signer.public_key}
                                    : generate_signature_key_pair(crypto::system_random());
      // The private half of a key package goes to this storage, and joining through the Welcome
      // looks for it there. Members that never join share one storage.
      TextStorage& storage = member != nullptr ? member->storage : others;
      request.add.push_back(create_key_package(storage, crypto::system_random(), BasicCredential{identity}, signer,
                                               Lifetime{kNow - 60, kNow + 86400}, false)
                                .value()
                                .key_package);
    }
    CommitBundle bundle = created.commit(creator.storage, crypto::system_random(), creator.signer, request).value();
    // A commit stays pending until it is merged. The merge has to reach storage before load is
    // called for the creator, or the creator would still be in the epoch without the others.
    created.merge_pending_commit(creator.storage).value();
    // One Welcome serves all the joining members. This is a reference into bundle, which therefore
    // has to outlive the loop below.
    const Welcome& welcome = *bundle.welcome->message.get_if<Welcome>();
    std::vector<Member*> members = {&creator, &joiner};
    for (Member& helper : helpers) members.push_back(&helper);
    // Starts at 1 because the creator already holds the group.
    for (std::size_t m = 1; m < members.size(); ++m) {
      StagedWelcome staged = StagedWelcome::stage(members[m]->storage, JoinConfig{}, welcome).value();
      std::move(staged).install(members[m]->storage).value();
    }
    // Helpers take turns, and each commit is applied by all the joined members before the next is
    // made, because a commit is valid only in the epoch it was created in. With size 16 there are
    // three helpers and five joined members, so each commit is processed four times.
    for (std::size_t h = 0; h < helpers.size(); ++h) {
      Group committer = load(helpers[h]);
      MlsMessage commit = committer.commit(helpers[h].storage, crypto::system_random(), helpers[h].signer, {})
                              .value()
                              .commit;
      committer.merge_pending_commit(helpers[h].storage).value();
      for (Member* member : members) {
        // The committer has already moved on by merging its pending commit and must not process
        // its own message.
        if (member == &helpers[h]) continue;
        Group g = load(*member);
        ProcessedMessage processed = g.process_message(member->storage, commit).value();
        g.merge_staged_commit(member->storage, std::get<StagedCommit>(std::move(processed.content))).value();
      }
    }
  }

  // Builds a new Group from what the member's storage holds now. The member must have created or
  // joined the group before, since the loaded value is dereferenced without a check.
  Group load(Member& member) { return std::move(*Group::load(member.storage, group_id).value()); }

  Bytes group_id;
  Member creator;
  Member joiner;
  std::vector<Member> helpers;  // the committers of a populated group
  TextStorage others;           // holds the key packages of the remaining members
};

void BM_CommitCreateSelfUpdate(benchmark::State& state) {
  BenchGroup group(static_cast<std::size_t>(state.range(0)));
  // Taken once the group is complete, so restoring it brings back the epoch right after setup.
  auto saved = group.creator.storage.entries;
  for (auto _ : state) {
    Group g = group.load(group.creator);
    auto bundle = g.commit(group.creator.storage, crypto::system_random(), group.creator.signer, {});
    benchmark::DoNotOptimize(bundle);
    state.PauseTiming();
    // The commit leaves its pending state in storage. Putting the saved entries back lets each
    // iteration load the same group, and the copying is kept off the clock.
    group.creator.storage.entries = saved;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CommitCreateSelfUpdate)->Arg(2)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);

void BM_CommitProcessSelfUpdate(benchmark::State& state) {
  BenchGroup group(static_cast<std::size_t>(state.range(0)));
  // The creator makes one commit and does not merge it; only the message is used, again and again,
  // by the joiner.
  Group committer = group.load(group.creator);
  MlsMessage commit =
      committer.commit(group.creator.storage, crypto::system_random(), group.creator.signer, {}).value().commit;
  auto saved = group.joiner.storage.entries;
  for (auto _ : state) {
    Group g = group.load(group.joiner);
    ProcessedMessage processed = g.process_message(group.joiner.storage, commit).value();
    auto merged = g.merge_staged_commit(group.joiner.storage, std::get<StagedCommit>(std::move(processed.content)));
    benchmark::DoNotOptimize(merged);
    state.PauseTiming();
    // Merging has moved the stored group to the next epoch. Without the restore, the next
    // iteration would load that epoch, the same commit would no longer apply, and value() would
    // throw.
    group.joiner.storage.entries = saved;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CommitProcessSelfUpdate)->Arg(2)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);

void BM_ApplicationEncrypt1KiB(benchmark::State& state) {
  BenchGroup group(static_cast<std::size_t>(state.range(0)));
  Bytes plaintext(1024, 0x42);
  for (auto _ : state) {
    // Storage is not restored here: sending uses up a ratchet key, so each load picks up where the
    // previous message left the group.
    Group g = group.load(group.creator);
    auto message =
        g.create_application_message(group.creator.storage, crypto::system_random(), group.creator.signer, plaintext);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_ApplicationEncrypt1KiB)->Arg(2)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

void BM_ApplicationDecrypt1KiB(benchmark::State& state) {
  BenchGroup group(static_cast<std::size_t>(state.range(0)));
  Bytes plaintext(1024, 0x42);
  std::vector<MlsMessage> messages;
  Group sender = group.load(group.creator);
  // Enough messages in order for the receiver's ratchet; refilled when used up.
  auto refill = [&] {
    messages.clear();
    // The receiver can open a message only once, so each iteration needs one of its own; a batch
    // lasts for 256 iterations.
    for (int i = 0; i < 256; ++i) {
      messages.push_back(sender
                             .create_application_message(group.creator.storage, crypto::system_random(),
                                                         group.creator.signer, plaintext)
                             .value());
    }
  };
  // The first batch is made before the loop, so the timer is first paused at iteration 257.
  refill();
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == messages.size()) {
      state.PauseTiming();
      refill();
      next = 0;
      state.ResumeTiming();
    }
    // Only the receiver is loaded again each time. It depends on the ratchet state that the
    // previous process_message call left in storage, so entries must not be reset between
    // messages.
    Group g = group.load(group.joiner);
    auto processed = g.process_message(group.joiner.storage, messages[next++]);
    benchmark::DoNotOptimize(processed);
  }
}
BENCHMARK(BM_ApplicationDecrypt1KiB)->Arg(2)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

void BM_KeyPackageCreate(benchmark::State& state) {
  // One signing key is used throughout, so its generation is not measured. Storage is not cleared
  // either, so it keeps filling while the loop runs.
  Member member;
  const Bytes identity = {'m'};
  for (auto _ : state) {
    auto bundle = create_key_package(member.storage, crypto::system_random(), BasicCredential{identity},
                                     member.signer, Lifetime{kNow - 60, kNow + 86400}, false);
    benchmark::DoNotOptimize(bundle);
  }
}
BENCHMARK(BM_KeyPackageCreate)->Unit(benchmark::kMicrosecond);

void BM_CommitCreateSelfUpdateOpenGroup(benchmark::State& state) {
  BenchGroup group(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  auto saved = group.creator.storage.entries;
  for (auto _ : state) {
    state.PauseTiming();
    // Restore first, then load: in the other order the group would open with the pending commit of
    // the previous iteration. Both steps are untimed, which leaves only the commit itself on the
    // clock.
    group.creator.storage.entries = saved;
    Group g = group.load(group.creator);
    state.ResumeTiming();
    auto bundle = g.commit(group.creator.storage, crypto::system_random(), group.creator.signer, {});
    benchmark::DoNotOptimize(bundle);
  }
}
// Second argument: 1 for a populated tree (see BenchGroup).
BENCHMARK(BM_CommitCreateSelfUpdateOpenGroup)
    ->ArgsProduct({{2, 16, 128}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_CommitProcessSelfUpdateOpenGroup(benchmark::State& state) {
  // The second argument decides whether the tree is populated before the commit is made, since
  // that sets how many encryptions its update path carries.
  BenchGroup group(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  Group committer = group.load(group.creator);
  MlsMessage commit =
      committer.commit(group.creator.storage, crypto::system_random(), group.creator.signer, {}).value().commit;
  auto saved = group.joiner.storage.entries;
  for (auto _ : state) {
    state.PauseTiming();
    // The joiner has to be back in the epoch of the commit before the group is loaded, because the
    // same message is processed each time.
    group.joiner.storage.entries = saved;
    Group g = group.load(group.joiner);
    state.ResumeTiming();
    ProcessedMessage processed = g.process_message(group.joiner.storage, commit).value();
    auto merged = g.merge_staged_commit(group.joiner.storage, std::get<StagedCommit>(std::move(processed.content)));
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_CommitProcessSelfUpdateOpenGroup)
    ->ArgsProduct({{2, 16, 128}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_ApplicationEncrypt1KiBOpenGroup(benchmark::State& state) {
  BenchGroup group(static_cast<std::size_t>(state.range(0)));
  Bytes plaintext(1024, 0x42);
  // Opened once and kept, so consecutive messages advance the ratchet of this one object and no
  // iteration pays for loading.
  Group g = group.load(group.creator);
  for (auto _ : state) {
    auto message =
        g.create_application_message(group.creator.storage, crypto::system_random(), group.creator.signer, plaintext);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_ApplicationEncrypt1KiBOpenGroup)->Arg(2)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

void BM_ApplicationDecrypt1KiBOpenGroup(benchmark::State& state) {
  BenchGroup group(static_cast<std::size_t>(state.range(0)));
  Bytes plaintext(1024, 0x42);
  std::vector<MlsMessage> messages;
  Group sender = group.load(group.creator);
  // Sender and receiver both stay open for the whole run, and their ratchets move forward in step
  // as messages are made and opened in the same order.
  Group receiver = group.load(group.joiner);
  std::size_t next = 0;
  for (auto _ : state) {
    // Both sides are 0 at the start, so the first batch is also made here, with the timer paused.
    if (next == messages.size()) {
      state.PauseTiming();
      messages.clear();
      for (int i = 0; i < 256; ++i) {
        messages.push_back(sender
                               .create_application_message(group.creator.storage, crypto::system_random(),
                                                           group.creator.signer, plaintext)
                               .value());
      }
      next = 0;
      state.ResumeTiming();
    }
    auto processed = receiver.process_message(group.joiner.storage, messages[next++]);
    benchmark::DoNotOptimize(processed);
  }
}
BENCHMARK(BM_ApplicationDecrypt1KiBOpenGroup)->Arg(2)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkor::platform::mls
