// The passive-client vectors: a member joins through a Welcome (with an
// outside tree or the tree extension, with and without external PSKs),
// then follows every epoch by queueing the proposals and merging the
// commit, reloading the group from storage before each epoch; its epoch
// authenticator must match at every step.
#include <gtest/gtest.h>

#include "memory_storage.h"
#include "platform/mls/group.h"
#include "platform/mls/hpke.h"
#include "platform/mls/key_packages.h"
#include "platform/mls/staged_welcome.h"
#include "platform/mls/state_codec.h"
#include "support/bytes_of.h"
#include "vector_file.h"

namespace velkor::platform::mls {
namespace {

using testing::hex_member;

using test_support::bytes_of;

// The configuration enters only through StagedWelcome::stage. Group::load takes none, so a
// reloaded group has to work from what storage holds.
JoinConfig vector_config() {
  JoinConfig config;
  config.wire_format_policy = WireFormatPolicy::Mixed;
  config.past_resumption_psks = 32;
  config.ratchet_tree_extension = true;
  return config;
}

// Order matters: the key package and the external PSKs must be in storage before the Welcome is
// staged. A failed ASSERT leaves only this function, so run_file still goes on to the next vector.
// reload_every must not be zero, since it is used as a divisor.
void run_passive_client(const json::Value& v, const std::string& name, std::size_t reload_every) {
  SCOPED_TRACE(name);
  testing::MemoryStorage storage;
  auto key_package_message = decode<MlsMessage>(hex_member(v, "key_package"));
  ASSERT_TRUE(key_package_message.has_value());
  // A reference into key_package_message, which must therefore stay alive and unchanged while it
  // is used.
  const KeyPackage& key_package = *key_package_message->message.get_if<KeyPackage>();
  Bytes init_priv = hex_member(v, "init_priv");
  Bytes encryption_priv = hex_member(v, "encryption_priv");
  Bytes signature_priv = hex_member(v, "signature_priv");
  // Confirms that the private keys belong to the key package, so a mismatch shows up here and not
  // as an obscure failure to join. The signature key is used for nothing else, because this client
  // never signs.
  EXPECT_EQ(*hpke_public_key(init_priv), key_package.init_key);
  EXPECT_EQ(*hpke_public_key(encryption_priv), key_package.leaf_node.encryption_key);
  EXPECT_EQ(signature_key_pair(signature_priv)->public_key, key_package.leaf_node.signature_key);

  KeyPackageBundle bundle{key_package, SecretBytes(init_priv), SecretBytes(encryption_priv)};
  // A Welcome names its recipients by key package reference, so the bundle is filed under that
  // reference for staging to find.
  ASSERT_TRUE(storage.write(StorageEntry::KeyPackage, KeyPackageRefKey{make_key_package_ref(key_package)},
                            JsonOut<KeyPackageBundle>(bundle)));
  for (const json::Value& psk : v.find("external_psks")->as_array()) {
    ASSERT_TRUE(store_external_psk(storage, hex_member(psk, "psk_id"), hex_member(psk, "psk")).has_value());
  }

  auto welcome = decode<MlsMessage>(hex_member(v, "welcome"));
  ASSERT_TRUE(welcome.has_value());
  std::optional<RatchetTreeNodes> outside_tree;
  // A null member means the vector supplies no tree of its own; staging then receives a null
  // pointer and has to take the tree from the Welcome's extension.
  if (!v.find("ratchet_tree")->is_null()) {
    auto nodes = decode<RatchetTreeNodes>(hex_member(v, "ratchet_tree"));
    ASSERT_TRUE(nodes.has_value());
    outside_tree = std::move(*nodes);
  }
  auto staged = StagedWelcome::stage(storage, vector_config(), *welcome->message.get_if<Welcome>(),
                                     outside_tree ? &*outside_tree : nullptr);
  ASSERT_TRUE(staged.has_value()) << staged.error().display();
  // Consumes the staged Welcome and writes the group to storage. The reload before epoch 1 and the
  // final load of a vector without epochs both depend on that write.
  auto joined = std::move(*staged).install(storage);
  ASSERT_TRUE(joined.has_value()) << joined.error().display();
  EXPECT_EQ(bytes_of(joined->epoch_authenticator()), hex_member(v, "initial_epoch_authenticator"));
  // Taken before `joined` is moved from below, as every later load needs it.
  Bytes group_id = joined->group_id();

  Group group = std::move(*joined);
  std::size_t epoch_number = 0;
  for (const json::Value& e : v.find("epochs")->as_array()) {
    SCOPED_TRACE("epoch " + std::to_string(++epoch_number));
    // Epochs count from 1: a value of 1 reloads before each epoch, including the first, while 10
    // reloads before epochs 10, 20 and so on.
    if (epoch_number % reload_every == 0) {
      auto loaded = Group::load(storage, group_id);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
      // The outer result reports a failed load, the inner optional a group that is not in storage.
      ASSERT_TRUE(loaded->has_value());
      group = std::move(**loaded);
    }
    // Proposals are queued before the commit is processed because a commit may refer to them by
    // hash instead of carrying them. std::get throws if a message turns out to be something else,
    // which fails the test.
    for (const json::Value& p : e.find("proposals")->as_array()) {
      auto message = decode<MlsMessage>(*codec::hex_decode(p.as_string()));
      ASSERT_TRUE(message.has_value());
      auto processed = group.process_message(storage, *message);
      ASSERT_TRUE(processed.has_value()) << processed.error().display();
      ASSERT_TRUE(group.queue_proposal(storage, std::get<QueuedProposal>(std::move(processed->content))).has_value());
    }
    auto commit = decode<MlsMessage>(hex_member(e, "commit"));
    ASSERT_TRUE(commit.has_value());
    // Processing only produces a StagedCommit; the group enters the new epoch when that is merged,
    // so the authenticator is compared afterwards.
    auto processed = group.process_message(storage, *commit);
    ASSERT_TRUE(processed.has_value()) << processed.error().display();
    auto merged = group.merge_staged_commit(storage, std::get<StagedCommit>(std::move(processed->content)));
    ASSERT_TRUE(merged.has_value()) << merged.error().display();
    EXPECT_EQ(bytes_of(group.epoch_authenticator()), hex_member(e, "epoch_authenticator"));
  }
  // Shows that the last merge reached storage, which no reload in the loop can do, since each
  // happens before its epoch's commit.
  auto final_state = Group::load(storage, group_id);
  ASSERT_TRUE(final_state.has_value() && final_state->has_value());
  // The zero case also keeps back() from being called on an empty array.
  EXPECT_EQ(bytes_of((*final_state)->epoch_authenticator()),
            epoch_number == 0 ? hex_member(v, "initial_epoch_authenticator")
                              : hex_member(v.find("epochs")->as_array().back(), "epoch_authenticator"));
}

// `reload_every`: the group is read back from storage before every n-th epoch.
void run_file(const std::string& file, std::size_t expected_count, std::size_t reload_every) {
  json::Value vectors = testing::load_vectors(file);
  // Guards against a shortened file, with which the loop would check less and still pass.
  ASSERT_EQ(vectors.as_array().size(), expected_count);
  std::size_t i = 0;
  for (const json::Value& v : vectors.as_array()) {
    run_passive_client(v, file + " #" + std::to_string(i++), reload_every);
  }
}

TEST(PassiveClientVector, Welcome) { run_file("mls/passive-client-welcome.cs1.json", 8, 1); }

TEST(PassiveClientVector, HandlingCommit) { run_file("mls/passive-client-handling-commit.cs1.json", 13, 1); }

// Two hundred epochs of a group that grows and shrinks; reloading at every
// tenth epoch keeps the suite fast under the sanitizers.
TEST(PassiveClientVector, Random) { run_file("mls/passive-client-random.cs1.json", 1, 10); }

}  // namespace
}  // namespace velkor::platform::mls
