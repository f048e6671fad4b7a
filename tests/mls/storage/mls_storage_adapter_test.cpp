// The storage adapter: key derivation, the backend's default operations,
// the exact call sequences of storing, loading, merging and deleting a
// group, value shapes, and the failures of faulty backends.
#include "mls/storage/mls_storage_adapter.h"

#include <gtest/gtest.h>

#include <memory>

#include "mls/storage/mls_namespaces.h"
#include "platform/crypto/random.h"
#include "platform/mls/group.h"
#include "platform/mls/key_packages.h"
#include "platform/mls/staged_welcome.h"
#include "test_backend.h"

namespace velkor::mls {
namespace {

namespace lib = platform::mls;
using testing::TestBackend;
// Start of the lifetime given to the fixture's group, which ends 100 seconds later.
constexpr std::uint64_t kAdapterNow = 1'700'000'000;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Pins both stages of key derivation: the JSON text of the key object, then the 64-character key
// made from it. A change in field names, order or spacing would alter the derived key, and entries
// already stored would no longer be found.
TEST(MlsStorageKeys, DocumentedExamples) {
  EXPECT_EQ(key_object_json(lib::GroupKey{bytes("ab")}), R"({"value":{"vec":[97,98]}})");
  // The length confirms that there is no whitespace: 17 characters before the numbers, 5 for 97,98
  // and 3 closing brackets. The empty id below has 20, the same without the numbers.
  EXPECT_EQ(key_object_json(lib::GroupKey{bytes("ab")}).size(), 25u);
  EXPECT_EQ(storage_key(lib::GroupKey{bytes("ab")}),
            "45a0008d495ffba81690a86c81210f97213a061defa6f41ca8a512bafbdae16c");
  // The key type does not enter the derivation, so equal bytes give equal keys here. Only the
  // namespace keeps a group and a key package apart in the backend.
  EXPECT_EQ(storage_key(lib::KeyPackageRefKey{bytes("ab")}), storage_key(lib::GroupKey{bytes("ab")}));

  EXPECT_EQ(key_object_json(lib::GroupKey{}), R"({"value":{"vec":[]}})");
  EXPECT_EQ(key_object_json(lib::GroupKey{}).size(), 20u);
  EXPECT_EQ(storage_key(lib::GroupKey{}), "d21fa3edb99cfcbbed56bac8a826cf7b5ee4835f562e6a030878400c1f2a1ada");

  EXPECT_EQ(key_object_json(lib::EpochKeyPairsKey{bytes("ab"), 0, 0}),
            R"({"group_id":{"value":{"vec":[97,98]}},"epoch":0,"leaf_index":0})");
  // The largest 64-bit and 32-bit values must be printed digit for digit. Going through a signed
  // type or a double would change them.
  EXPECT_EQ(key_object_json(lib::EpochKeyPairsKey{{}, 18446744073709551615ull, 4294967295u}),
            R"({"group_id":{"value":{"vec":[]}},"epoch":18446744073709551615,"leaf_index":4294967295})");
  // Key objects do not share one wrapper: here the bytes sit under "key", for a group under
  // "value", and for an external PSK two levels down.
  EXPECT_EQ(key_object_json(lib::EncryptionKeyKey{Bytes{0, 255}}), R"({"key":{"vec":[0,255]}})");
  EXPECT_EQ(key_object_json(lib::ExternalPskKey{Bytes{7}}), R"({"External":{"psk_id":{"vec":[7]}}})");
  EXPECT_EQ(storage_key(lib::GroupKey{bytes("ab")}).size(), 64u);
}

// Exercises operations the backend builds from its basic ones: exists is answered by a load, and
// delete_namespace lists the keys and then deletes them one by one.
TEST(MlsStorageBackendDefaults, ExistsAndDeleteNamespace) {
  TestBackend backend;
  ASSERT_TRUE(backend.store("n", "k", {}).has_value());
  EXPECT_TRUE(*backend.exists("n", "k")) << "an empty value is a value";
  EXPECT_FALSE(*backend.exists("n", "other"));
  EXPECT_FALSE(*backend.exists("m", "k")) << "namespaces are separate";
  // The hook sees each call before it takes effect: returning an error makes that call fail, and
  // nullopt lets it proceed. A failing load must surface as an error from exists and not as
  // "absent".
  backend.failure = [](const TestBackend::Call& c) -> std::optional<MlsStorageError> {
    if (c.op == "load") return MlsStorageError{MlsStorageError::Kind::Unavailable, "offline"};
    return std::nullopt;
  };
  EXPECT_EQ(backend.exists("n", "k").error().display(), "Storage unavailable: offline");

  TestBackend ns;
  for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(ns.store("n", key, Bytes{1}).has_value());
  ASSERT_TRUE(ns.store("other", "b", Bytes{1}).has_value());
  // With keys a, b and c and a failure on b, a is already gone when the error returns, while b and
  // c remain. The deletion is not rolled back.
  ns.failure = [](const TestBackend::Call& c) -> std::optional<MlsStorageError> {
    if (c.op == "delete" && c.key == "b") return MlsStorageError{MlsStorageError::Kind::DeleteFailed, "b is stuck"};
    return std::nullopt;
  };
  EXPECT_EQ(ns.delete_namespace("n").error().display(), "Failed to delete data: b is stuck");
  EXPECT_FALSE(*ns.exists("n", "a"));
  EXPECT_TRUE(*ns.exists("n", "b"));
  EXPECT_TRUE(*ns.exists("n", "c")) << "keys after the failing one are not attempted";
  // The preceding exists calls were recorded as loads, which shows that the default goes through
  // load.
  EXPECT_EQ(ns.operations().back(), "load n");

  ns.failure = [](const TestBackend::Call& c) -> std::optional<MlsStorageError> {
    if (c.op == "list") return MlsStorageError{MlsStorageError::Kind::LoadFailed, "no listing"};
    return std::nullopt;
  };
  // Clears the record so that the next comparison sees only this attempt. When listing fails, no
  // delete may follow.
  ns.calls.clear();
  EXPECT_FALSE(ns.delete_namespace("n").has_value());
  EXPECT_EQ(ns.operations(), std::vector<std::string>{"list n"});
  // With the hook removed, a second attempt clears the leftover b and c. The key b in the other
  // namespace must survive.
  ns.failure = nullptr;
  ASSERT_TRUE(ns.delete_namespace("n").has_value());
  EXPECT_EQ(ns.count("n"), 0u);
  EXPECT_EQ(ns.count("other"), 1u);
}

// A one-member group whose storage is a recording backend.
struct Fixture {
  Fixture()
      : backend(std::make_shared<TestBackend>()),
        adapter(backend),
        signer(lib::generate_signature_key_pair(platform::crypto::system_random())) {}

  // Returns the live group, so a test can go on using it while changing the stored bytes
  // underneath. Its creation calls stay in the record until a test clears them.
  lib::Group create() {
    auto group = lib::Group::create(adapter, platform::crypto::system_random(), lib::JoinConfig{}, gid,
                                    lib::BasicCredential{bytes("alice")}, signer, lib::Lifetime{kAdapterNow, kAdapterNow + 100});
    EXPECT_TRUE(group.has_value());
    return std::move(*group);
  }
  std::expected<std::optional<lib::Group>, lib::MlsLibError> load() { return lib::Group::load(adapter, gid); }

  Bytes gid = bytes("group:storage");
  // Must precede adapter, which is constructed from it. Tests keep using this pointer to read the
  // record and to switch faults on.
  std::shared_ptr<TestBackend> backend;
  MlsStorageAdapter adapter;
  lib::SignatureKeyPair signer;
};

// Adapter failures travel inside a library error, and adapter_error takes the original MlsError
// out again. If there is none, the check fails and a default error is returned so that the test
// can carry on.
MlsError carried(const lib::MlsLibError& error) {
  std::optional<MlsError> inner = adapter_error(error);
  EXPECT_TRUE(inner.has_value()) << error.display();
  return inner.value_or(MlsError{});
}

// Follows one group through its life and compares the exact backend calls. The order matters as
// well as the set, because a failure partway leaves behind whatever was written or deleted before
// it.
TEST(MlsStorageAdapter, CallSequencesOfStoreLoadMergeAndDelete) {
  Fixture f;
  lib::Group group = f.create();
  EXPECT_EQ(
      f.backend->operations(),
      (std::vector<std::string>{"store tree", "store confirmation_tag", "store group_context",
                                "store interim_transcript_hash", "store group_epoch_secrets", "store own_leaf_index",
                                "store message_secrets", "store resumption_psk_store", "store mls_join_config",
                                "store mlslib_group_state", "store encryption_epoch_key_pairs"}));
  std::string group_key = storage_key(lib::GroupKey{f.gid});
  // Entries that exist once per group share one key and differ by namespace. Epoch key pairs are
  // exempt because their key also contains the epoch and the leaf index.
  for (const TestBackend::Call& c : f.backend->calls) {
    if (c.name_space != kNsEpochKeyPairs) {
      EXPECT_EQ(c.key, group_key) << c.name_space;
    }
  }
  EXPECT_EQ(f.backend->calls.back().key, storage_key(lib::EpochKeyPairsKey{f.gid, 0, 0}));
  EXPECT_EQ(f.backend->only_value(kNsLibGroupState), "\"Operational\"");
  EXPECT_EQ(f.backend->only_value(kNsOwnLeafIndex), "0");

  f.backend->calls.clear();
  auto loaded = f.load();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  // The group state is read first. The last two namespaces were never written for this group, so
  // the load must accept missing values there. The epoch key pairs are not read here; the merge
  // below loads them.
  EXPECT_EQ(f.backend->operations(),
            (std::vector<std::string>{
                "load mlslib_group_state", "load tree", "load group_context", "load interim_transcript_hash",
                "load confirmation_tag", "load group_epoch_secrets", "load own_leaf_index", "load message_secrets",
                "load resumption_psk_store", "load mls_join_config", "load own_leaf_nodes", "load queued_proposals"}));

  ASSERT_TRUE(group.commit(f.adapter, platform::crypto::system_random(), f.signer, {}).has_value());
  // The commit is recorded in the stored group state until it is merged, which then returns the
  // state to "Operational".
  EXPECT_TRUE(f.backend->only_value(kNsLibGroupState).starts_with(R"({"PendingCommit":{"Member":{)"));
  f.backend->calls.clear();
  ASSERT_TRUE(group.merge_pending_commit(f.adapter).has_value());
  // The group state is written at the start and again at the end. In between, the new epoch's key
  // pairs are stored before the old ones are deleted. The own leaf index and the join config are
  // not rewritten.
  EXPECT_EQ(f.backend->operations(),
            (std::vector<std::string>{
                "store mlslib_group_state", "load encryption_epoch_key_pairs", "store tree", "store confirmation_tag",
                "store group_context", "store interim_transcript_hash", "store group_epoch_secrets",
                "store message_secrets", "store encryption_epoch_key_pairs", "delete encryption_epoch_key_pairs",
                "delete encryption_key_pair", "delete queued_proposals", "store resumption_psk_store",
                "delete own_leaf_nodes", "store mlslib_group_state"}));
  // Calls 8 and 9 are that pair: the store uses epoch 1, the delete epoch 0. With the two keys
  // mixed up, the group would lose its current private keys.
  EXPECT_EQ(f.backend->calls[8].key, storage_key(lib::EpochKeyPairsKey{f.gid, 1, 0}));
  EXPECT_EQ(f.backend->calls[9].key, storage_key(lib::EpochKeyPairsKey{f.gid, 0, 0}));
  EXPECT_EQ(f.backend->only_value(kNsLibGroupState), "\"Operational\"");
  EXPECT_EQ(f.backend->count(kNsEpochKeyPairs), 1u);

  f.backend->calls.clear();
  ASSERT_TRUE(group.delete_state(f.adapter).has_value());
  // Some of these deletes, such as own_leaf_nodes, hit keys that were never stored, so deleting an
  // absent key has to succeed.
  EXPECT_EQ(f.backend->operations(),
            (std::vector<std::string>{
                "delete tree", "delete confirmation_tag", "delete group_context", "delete interim_transcript_hash",
                "delete own_leaf_index", "delete group_epoch_secrets", "delete message_secrets",
                "delete resumption_psk_store", "delete mls_join_config", "delete own_leaf_nodes",
                "delete mlslib_group_state", "delete queued_proposals", "delete encryption_epoch_key_pairs"}));
  EXPECT_EQ(f.backend->calls.back().key, storage_key(lib::EpochKeyPairsKey{f.gid, 1, 0}));
  EXPECT_TRUE(f.backend->entries.empty());
  auto after = f.load();
  // A deleted group is not an error: the load succeeds and holds no group.
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

TEST(MlsStorageAdapter, StoredValuesAreReadStrictly) {
  Fixture f;
  f.create();
  // A reference to the stored entry, so assigning to it changes what the next load reads.
  auto& tree = f.backend->entries.at({std::string(kNsTree), storage_key(lib::GroupKey{f.gid})});
  const Bytes original = tree;

  // JSON allows whitespace around a value, so the padded text must still load.
  std::string padded = " \t\r\n" + std::string(as_text(original)) + "\n ";
  tree = bytes(padded);
  auto loaded = f.load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_TRUE(loaded->has_value());

  struct Case {
    const char* name;
    Bytes value;
  };
  Bytes trailing = original;
  trailing.push_back('x');
  Bytes truncated(original.begin(), original.end() - 1);
  // Each case breaks the value in its own way: no bytes, an extra byte after the value, a missing
  // last byte, valid JSON that is not a tree, and a byte that cannot occur in UTF-8. They must end
  // in the same error kind.
  for (const Case& c : {Case{"empty", {}}, Case{"trailing", trailing}, Case{"truncated", truncated},
                        Case{"wrong shape", bytes("[1,2]")}, Case{"not UTF-8", Bytes{'"', 0xFF, '"'}}}) {
    tree = c.value;
    auto failed = f.load();
    ASSERT_FALSE(failed.has_value()) << c.name;
    EXPECT_EQ(carried(failed.error()).kind, MlsError::Kind::Deserialization) << c.name;
    EXPECT_TRUE(carried(failed.error()).display().starts_with("Deserialization failed: ")) << c.name;
  }
  // The last case's bytes are still there, so the failed load neither repaired nor removed the
  // entry.
  EXPECT_EQ(tree, (Bytes{'"', 0xFF, '"'})) << "a failed read changes nothing";
}

TEST(MlsStorageAdapter, BackendFailuresReachTheCallerUnchanged) {
  Fixture f;
  lib::Group group = f.create();

  // Makes the backend report a missing key as an error. Loading then passes the entries that exist
  // and stops at own_leaf_nodes, the first one this group never stored. The storage kind survives,
  // and the text gains a hint about the expected behaviour.
  f.backend->missing_as_error = true;
  auto load = f.load();
  ASSERT_FALSE(load.has_value());
  MlsError error = carried(load.error());
  EXPECT_EQ(error.kind, MlsError::Kind::Storage);
  EXPECT_EQ(error.storage.kind, MlsStorageError::Kind::KeyNotFound);
  EXPECT_EQ(error.display(), "Storage error: Key not found: " + storage_key(lib::GroupKey{f.gid}) +
                                 " (the MLS storage must answer a missing key with no value, not with an error)");
  EXPECT_EQ(f.backend->operations().back(), "load own_leaf_nodes") << "the load ends at the first failure";
  f.backend->missing_as_error = false;

  // Here the backend rejects deleting an absent key. Merging performs several deletes without
  // first checking that the entries exist, so it fails with the backend's own message.
  f.backend->deleting_absent_fails = true;
  ASSERT_TRUE(group.commit(f.adapter, platform::crypto::system_random(), f.signer, {}).has_value());
  auto merge = group.merge_pending_commit(f.adapter);
  ASSERT_FALSE(merge.has_value());
  EXPECT_EQ(carried(merge.error()).display(), "Storage error: Failed to delete data: no such key");
  f.backend->deleting_absent_fails = false;

  // Sending has to save the message secrets. If that store fails, the caller gets the error and no
  // message, so nothing goes out whose key use was not recorded.
  f.backend->failure = [](const TestBackend::Call& c) -> std::optional<MlsStorageError> {
    if (c.op == "store" && c.name_space == kNsMessageSecrets) {
      return MlsStorageError{MlsStorageError::Kind::StoreFailed, "disk full"};
    }
    return std::nullopt;
  };
  auto sent =
      group.create_application_message(f.adapter, platform::crypto::system_random(), f.signer, as_bytes("hello"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, lib::MlsLibError::Kind::Storage);
  // The library error displays the backend's text directly, without unpacking through carried.
  EXPECT_EQ(sent.error().display(), "Storage error: Failed to store data: disk full");
}

// Uses the deletion order pinned above: entries before message_secrets are gone, while that one
// and the ones after it stay.
TEST(MlsStorageAdapter, DeletingAGroupStopsAtTheFirstFailure) {
  Fixture f;
  lib::Group group = f.create();
  f.backend->failure = [](const TestBackend::Call& c) -> std::optional<MlsStorageError> {
    if (c.op == "delete" && c.name_space == kNsMessageSecrets) {
      return MlsStorageError{MlsStorageError::Kind::DeleteFailed, "locked"};
    }
    return std::nullopt;
  };
  auto deleted = group.delete_state(f.adapter);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(carried(deleted.error()).storage.kind, MlsStorageError::Kind::DeleteFailed);
  for (std::string_view gone : {kNsTree, kNsConfirmationTag, kNsGroupContext, kNsInterimTranscriptHash, kNsOwnLeafIndex,
                                kNsGroupEpochSecrets}) {
    EXPECT_EQ(f.backend->count(gone), 0u) << gone;
  }
  // The group state is among the entries kept. own_leaf_nodes and queued_proposals are left out
  // because this group never stored them, so their count would be zero either way.
  for (std::string_view kept :
       {kNsMessageSecrets, kNsResumptionPskStore, kNsJoinConfig, kNsLibGroupState, kNsEpochKeyPairs}) {
    EXPECT_EQ(f.backend->count(kept), 1u) << kept;
  }
}

}  // namespace
}  // namespace velkor::mls
