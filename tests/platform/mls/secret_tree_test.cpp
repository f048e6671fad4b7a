/*
 * Checks that SecretTree derives the expected keys for each leaf, ratchet and generation, and that
 * it limits which generations a receiver may still ask for. A receiver calls key_for and then
 * consume_key, which marks the generation as spent under the message's reuse guard; a sender calls
 * next_key, which picks the generation itself. These calls change the tree, so an answer depends
 * on what was asked of the same object before, and tests build another tree from the same root
 * when they need an independent one. The last test carries a tree through its stored JSON form
 * inside MessageSecrets.
 */
#include "platform/mls/secret_tree.h"

#include <gtest/gtest.h>

#include "platform/base/internal_fault.h"
#include "platform/json/reader.h"
#include "platform/mls/group_state.h"
#include "platform/mls/state_codec.h"
#include "support/bytes_of.h"
#include "vector_file.h"

namespace velkor::platform::mls {
namespace {

using testing::hex_member;
using Kind = MlsLibError::Kind;

using test_support::bytes_of;

TEST(SecretTree, Vectors) {
  json::Value vectors = testing::load_vectors("mls/secret-tree.cs1.json");
  ASSERT_TRUE(vectors.is_array());
  ASSERT_EQ(vectors.as_array().size(), 3u);
  for (const json::Value& v : vectors.as_array()) {
    const json::Value& sender_data = *v.find("sender_data");
    SenderDataKeys keys =
        sender_data_keys(hex_member(sender_data, "sender_data_secret"), hex_member(sender_data, "ciphertext"));
    EXPECT_EQ(bytes_of(keys.key), hex_member(sender_data, "key"));
    EXPECT_EQ(bytes_of(keys.nonce), hex_member(sender_data, "nonce"));

    const json::Array& leaves = v.find("leaves")->as_array();
    // One tree answers for the whole vector, so later generations are derived from the state
    // earlier requests left behind. The default configuration applies, and gaps between listed
    // generations have to fit its forward distance.
    SecretTree tree(hex_member(v, "encryption_secret"), static_cast<std::uint32_t>(leaves.size()));
    for (std::uint32_t leaf = 0; leaf < leaves.size(); ++leaf) {
      for (const json::Value& g : leaves[leaf].as_array()) {
        auto generation = static_cast<std::uint32_t>(testing::u64_member(g, "generation"));
        SCOPED_TRACE("leaf " + std::to_string(leaf) + " generation " + std::to_string(generation));
        auto handshake = tree.key_for(LeafIndex{leaf}, RatchetType::Handshake, generation);
        ASSERT_TRUE(handshake.has_value()) << handshake.error().display();
        EXPECT_EQ(bytes_of(handshake->key), hex_member(g, "handshake_key"));
        EXPECT_EQ(bytes_of(handshake->nonce), hex_member(g, "handshake_nonce"));
        // Asked right after the handshake key of the same generation: the two ratchets of a leaf
        // advance separately, so neither request may disturb the other.
        auto application = tree.key_for(LeafIndex{leaf}, RatchetType::Application, generation);
        ASSERT_TRUE(application.has_value()) << application.error().display();
        EXPECT_EQ(bytes_of(application->key), hex_member(g, "application_key"));
        EXPECT_EQ(bytes_of(application->nonce), hex_member(g, "application_nonce"));
      }
    }
  }
}

// Only the first 32 bytes of the ciphertext enter the derivation, so 80 bytes and their 32-byte
// prefix give the same key. A ciphertext shorter than that, here 5 bytes, is used whole and still
// gives a full 12-byte nonce.
TEST(SecretTree, SenderDataSampleIsAtMostOneHashLong) {
  Bytes secret(32, 7);
  Bytes long_ciphertext(80, 1);
  Bytes first_32(long_ciphertext.begin(), long_ciphertext.begin() + 32);
  EXPECT_EQ(bytes_of(sender_data_keys(secret, long_ciphertext).key), bytes_of(sender_data_keys(secret, first_32).key));
  Bytes short_ciphertext(5, 1);
  EXPECT_EQ(sender_data_keys(secret, short_ciphertext).nonce.size(), 12u);
}

TEST(SecretTree, LeavesDeriveTheSameKeysInAnyOrder) {
  Bytes root(32, 0x42);
  // In a tree of eight, leaves 0 and 3 share the root and its left child, so whichever is asked
  // first has to expand those nodes without losing what the other needs. Trees `a` and `b` ask in
  // opposite order.
  SecretTree a(root, 8);
  SecretTree b(root, 8);
  auto a3 = a.key_for(LeafIndex{3}, RatchetType::Application, 0);
  auto a0 = a.key_for(LeafIndex{0}, RatchetType::Application, 0);
  auto b0 = b.key_for(LeafIndex{0}, RatchetType::Application, 0);
  auto b3 = b.key_for(LeafIndex{3}, RatchetType::Application, 0);
  EXPECT_EQ(a3->key, b3->key);
  EXPECT_EQ(a0->key, b0->key);
  EXPECT_FALSE(a0->key == a3->key);
  // The sender's own ratchet yields what receivers derive.
  SecretTree c(root, 8);
  auto sent = c.next_key(LeafIndex{3}, RatchetType::Application);
  EXPECT_EQ(sent->generation, 0u);
  EXPECT_EQ(sent->key, a3->key);
  // Each next_key call moves its ratchet on by one, and the handshake ratchet of the same leaf
  // still starts at 0.
  EXPECT_EQ(c.next_key(LeafIndex{3}, RatchetType::Application)->generation, 1u);
  EXPECT_EQ(c.next_key(LeafIndex{3}, RatchetType::Handshake)->generation, 0u);

  // Eight leaves have indices 0 to 7. An index outside is returned as an error, whereas building a
  // tree with no leaves throws.
  auto outside = a.key_for(LeafIndex{8}, RatchetType::Application, 0);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind, Kind::InvalidInput);
  EXPECT_THROW(SecretTree(root, 0), InternalFault);
}

TEST(SecretTree, OutOfOrderWindowAndForwardDistance) {
  // An empty `error` means the key must be handed out. `consume` matters only in that case,
  // because a step that expects an error ends before consuming.
  struct Step {
    std::uint32_t generation;
    bool consume;
    std::optional<Kind> error;
    // The first byte of the asking message's reuse guard; none asks without one.
    std::optional<std::uint8_t> guard = 1;
  };
  // The two numbers of `config` are how many generations behind the newest one stay available,
  // then how far ahead a request may jump.
  struct Case {
    const char* name;
    SenderRatchetConfiguration config;
    std::vector<Step> steps;
  };
  // With tolerance 5, opening generation 10 leaves 10 - 5 = 5 as the oldest available, so 4 is too
  // old. Forward distance counts from the next unused generation: after 1000 that is 1001, so 2001
  // is exactly 1000 ahead and allowed, while 3003 is 1001 ahead of 2002 and refused. A refused
  // jump must not move the ratchet, hence generation 0 still works after it. For a spent
  // generation, the same guard or none gives GenerationUsed and a different guard
  // GenerationReused, until it leaves the window and becomes GenerationTooOld.
  const Case cases[] = {
      {"in order", {5, 1000}, {{0, true, {}}, {1, true, {}}, {2, true, {}}}},
      {"late within the window", {5, 1000}, {{10, true, {}}, {5, true, {}}, {7, true, {}}, {9, true, {}}}},
      {"late beyond the window", {5, 1000}, {{10, true, {}}, {4, true, Kind::GenerationTooOld}}},
      {"window moves on", {5, 1000}, {{3, true, {}}, {9, true, {}}, {2, true, Kind::GenerationTooOld}}},
      {"replay of a used key", {5, 1000}, {{3, true, {}}, {3, true, Kind::GenerationUsed}}},
      {"replay of a used skipped key", {5, 1000}, {{3, true, {}}, {1, true, {}}, {1, true, Kind::GenerationUsed}}},
      {"unconsumed key stays", {5, 1000}, {{3, false, {}}, {3, true, {}}, {3, true, Kind::GenerationUsed}}},
      {"another message under a used key", {5, 1000}, {{3, true, {}}, {3, true, Kind::GenerationReused, 2}}},
      {"another message under a used skipped key",
       {5, 1000},
       {{3, true, {}}, {1, true, {}, 7}, {1, true, Kind::GenerationReused}, {1, true, Kind::GenerationUsed, 7}}},
      {"another message at the window's edge",
       {5, 1000},
       {{3, true, {}}, {8, true, {}}, {3, true, Kind::GenerationReused, 2}}},
      {"another message past the window's edge",
       {5, 1000},
       {{3, true, {}}, {9, true, {}}, {3, true, Kind::GenerationTooOld, 2}}},
      {"asked without a guard", {5, 1000}, {{3, true, {}}, {3, true, Kind::GenerationUsed, std::nullopt}}},
      {"zero tolerance", {0, 1000}, {{4, true, {}}, {3, true, Kind::GenerationTooOld}}},
      {"forward distance edge", {5, 1000}, {{1000, true, {}}, {2001, true, {}}, {3003, true, Kind::GenerationTooFar}}},
      {"too far from the start", {5, 1000}, {{1001, true, Kind::GenerationTooFar}, {0, true, {}}}},
      {"engine settings", {32, 1000}, {{40, true, {}}, {8, true, {}}, {7, true, Kind::GenerationTooOld}}},
  };
  Bytes root(32, 0x17);
  for (const Case& c : cases) {
    // Each case starts from a fresh tree, while its steps share it and build on one another.
    SecretTree tree(root, 2, c.config);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(std::string(c.name) + " at generation " + std::to_string(step.generation));
      const std::optional<ReuseGuard> guard =
          step.guard ? std::optional(ReuseGuard{*step.guard, 0, 0, 0}) : std::nullopt;
      auto key = tree.key_for(LeafIndex{1}, RatchetType::Application, step.generation, guard);
      if (step.error) {
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().kind, *step.error) << key.error().display();
        continue;
      }
      ASSERT_TRUE(key.has_value()) << key.error().display();
      EXPECT_EQ(key->generation, step.generation);
      // The reference key comes from a new tree that has seen no other request, proving that
      // window and history do not alter keys. Its forward distance of 4000 lets it reach
      // generation 2001 in one jump, which 1000 would refuse.
      EXPECT_EQ(key->key,
                SecretTree(root, 2, {0, 4000}).key_for(LeafIndex{1}, RatchetType::Application, step.generation)->key);
      // Dereferencing the guard requires one to be set; the only step without a guard expects an
      // error and never gets here.
      if (step.consume) tree.consume_key(LeafIndex{1}, RatchetType::Application, step.generation, *guard);
    }
  }
}

// Which message opened each used generation inside the window is part of
// the state a group is stored with, so a receiver restarted over it still
// tells a replay from another message under a spent key; a state stored
// before the guards were kept tells none.
TEST(SecretTree, TheGuardsOfOpenedMessagesOutliveTheStoredState) {
  const Bytes root(32, 0x17);
  const ReuseGuard opened_with{9, 9, 9, 9};
  SecretTree tree(root, 2, {5, 1000});
  ASSERT_TRUE(tree.key_for(LeafIndex{1}, RatchetType::Application, 3, opened_with).has_value());
  tree.consume_key(LeafIndex{1}, RatchetType::Application, 3, opened_with);

  // The tree is moved into the secrets, so only the stored text and the copies loaded from it are
  // used from here on.
  MessageSecrets secrets{SecretBytes(Bytes(32, 1)), SecretBytes(Bytes(32, 2)), SecretBytes(Bytes(32, 3)),
                         std::move(tree)};
  json::Writer out;
  to_json(out, secrets);
  const std::string stored = out.take();
  // Each entry pairs a generation with its guard in hex. This is fatal because the edits below
  // search for the same text, and a failed search would make erase or replace throw.
  ASSERT_NE(stored.find(R"("opened":[[3,"09090909"]])"), std::string::npos) << stored;
  // Includes the leading comma, so that removing it leaves valid JSON.
  constexpr std::string_view kGuards = R"(,"opened":[[3,"09090909"]])";
  std::string older = stored;
  older.erase(older.find(kGuards), kGuards.size());

  // `another_message` is the error expected when generation 3 is asked for with a different guard.
  // Without stored guards the generation is still known to be spent, but not by which message, so
  // the answer falls back to GenerationUsed.
  struct Row {
    const char* name;
    std::string json;
    Kind another_message;
  };
  for (const Row& row : {Row{"stored with the guards", stored, Kind::GenerationReused},
                         Row{"stored before the guards were kept", older, Kind::GenerationUsed}}) {
    SCOPED_TRACE(row.name);
    auto value = json::parse(row.json);
    ASSERT_TRUE(value.has_value());
    auto loaded = from_json<MessageSecrets>(*value);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    SecretTree& reloaded = loaded->secret_tree;
    EXPECT_EQ(reloaded.key_for(LeafIndex{1}, RatchetType::Application, 3, opened_with).error().kind,
              Kind::GenerationUsed);
    EXPECT_EQ(reloaded.key_for(LeafIndex{1}, RatchetType::Application, 3, ReuseGuard{1, 2, 3, 4}).error().kind,
              row.another_message);
  }

  // Two bytes in place of the four of a reuse guard: still valid JSON, so the refusal has to come
  // from from_json.
  auto bad_guard = json::parse(std::string(stored).replace(stored.find("09090909"), 8, "0909"));
  ASSERT_TRUE(bad_guard.has_value());
  EXPECT_FALSE(from_json<MessageSecrets>(*bad_guard).has_value());
  // A guard kept for a generation the ratchet has not reached yet.
  constexpr std::string_view kOpened = R"("opened":[[3,)";
  // Changes the entry from generation 3 to 9. The ratchet has only handed out keys up to 3, so no
  // message can have been opened at 9, and loading must refuse the state.
  auto opened_ahead =
      json::parse(std::string(stored).replace(stored.find(kOpened), kOpened.size(), R"("opened":[[9,)"));
  ASSERT_TRUE(opened_ahead.has_value());
  EXPECT_FALSE(from_json<MessageSecrets>(*opened_ahead).has_value());
}

}  // namespace
}  // namespace velkor::platform::mls
