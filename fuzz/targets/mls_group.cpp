// A two-member group (alice and bob, built once with fixed randomness, so
// every input replays) processing what a peer sends. The first byte picks:
//   0  the rest is an MlsMessage for bob to process;
//   1  alice sends the rest as an application message, one byte of which
//      is changed (u16 position, xor mask) before bob processes it;
//   2  alice commits a self-update, changed the same way.
// An unchanged message must read back or merge; a changed one must either
// be refused or process cleanly.
#include <memory>

#include "fixed_random.h"
#include "fuzz_support.h"
#include "platform/mls/group.h"
#include "platform/mls/key_packages.h"
#include "platform/mls/staged_welcome.h"
#include "platform/mls/tls_codec.h"
#include "platform/mls/memory_storage.h"  // tests/: the MLS tests' in-memory storage

using namespace velkor;
using namespace velkor::platform::mls;

namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

struct Member {
  std::string name;
  SignatureKeyPair signer;
  testing::MemoryStorage storage;
  Credential credential() const { return BasicCredential{Bytes(name.begin(), name.end())}; }
};

struct World {
  Member alice;
  Member bob;
  Bytes group_id;
};

const World& world() {
  static const std::unique_ptr<World> built = [] {
    fuzz::FixedRandom random(1);
    auto w = std::make_unique<World>(World{{"alice", generate_signature_key_pair(random), {}},
                                           {"bob", generate_signature_key_pair(random), {}},
                                           Bytes{'g', 'r', 'o', 'u', 'p'}});
    const Lifetime lifetime{kNow - 3600, kNow + 7257600};
    auto group = Group::create(w->alice.storage, random, JoinConfig{}, w->group_id, w->alice.credential(),
                               w->alice.signer, lifetime).value();
    auto bob_package = create_key_package(w->bob.storage, random, w->bob.credential(), w->bob.signer, lifetime, false);
    auto bundle = group.commit(w->alice.storage, random, w->alice.signer,
                               CommitRequest{{bob_package.value().key_package}, {}, kNow}).value();
    fuzz::require(group.merge_pending_commit(w->alice.storage).has_value(), "alice merges the add");
    auto staged = StagedWelcome::stage(w->bob.storage, JoinConfig{}, *bundle.welcome->message.get_if<Welcome>());
    fuzz::require(staged.has_value() && std::move(*staged).install(w->bob.storage).has_value(), "bob joins");
    return w;
  }();
  return *built;
}

Group load(testing::MemoryStorage& storage, const Bytes& group_id) {
  auto loaded = Group::load(storage, group_id);
  fuzz::require(loaded.has_value() && loaded->has_value(), "a member loads the group");
  return std::move(**loaded);
}

// Bob processes `bytes`; a commit is merged. Whether it processed.
bool bob_processes(ByteView bytes, std::optional<ProcessedMessage>* out = nullptr) {
  const auto message = decode<MlsMessage>(bytes);
  if (!message) return false;
  testing::MemoryStorage storage = world().bob.storage;
  Group bob = load(storage, world().group_id);
  auto processed = bob.process_message(storage, *message);
  if (!processed) return false;
  if (auto* staged = std::get_if<StagedCommit>(&processed->content)) {
    fuzz::require(bob.merge_staged_commit(storage, std::move(*staged)).has_value(), "a staged commit merges");
  }
  if (out != nullptr) *out = std::move(*processed);
  return true;
}

void changed_and_processed(Bytes bytes, ByteView change, bool is_application, ByteView payload) {
  const std::size_t position = change[0] | change[1] << 8;
  const std::uint8_t mask = change[2];
  if (mask != 0) {
    bytes[position % bytes.size()] ^= mask;
    (void)bob_processes(bytes);
    return;
  }
  std::optional<ProcessedMessage> processed;
  fuzz::require(bob_processes(bytes, &processed), "an unchanged message processes");
  if (is_application) {
    const auto* app = std::get_if<ApplicationMessage>(&processed->content);
    fuzz::require(app != nullptr && std::ranges::equal(app->data, payload), "bob reads what alice sent");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView rest = fuzz::input_bytes(data + 1, size - 1);
  const int mode = data[0] % 3;
  if (mode == 0) {
    (void)bob_processes(rest);
    return 0;
  }
  if (rest.size() < 3) return 0;
  fuzz::FixedRandom random(2);
  testing::MemoryStorage storage = world().alice.storage;
  Group alice = load(storage, world().group_id);
  const ByteView payload = rest.subspan(3);
  if (mode == 1) {
    auto message = alice.create_application_message(storage, random, world().alice.signer, payload);
    if (!message) return 0;
    changed_and_processed(encode(*message), rest.first(3), true, payload);
  } else {
    auto bundle = alice.commit(storage, random, world().alice.signer, CommitRequest{{}, {}, kNow});
    fuzz::require(bundle.has_value(), "alice commits a self-update");
    changed_and_processed(encode(bundle->commit), rest.first(3), false, payload);
  }
  return 0;
}
