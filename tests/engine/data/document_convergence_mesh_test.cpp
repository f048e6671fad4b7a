// Documents converge between engines on the test mesh: concurrent edits of
// every container kind in a one-to-one space and in a group space, and a
// late peer whose catch-up needs a snapshot carried over the media path.
#include <gtest/gtest.h>

#include <random>

#include "datastore/data_value.h"
#include "engine/media/media_state.h"
#include "sync_mesh_fixture.h"

namespace velkor::engine::testing {
namespace {

using datastore::DataValue;

class DocumentConvergenceMesh : public SyncMeshTest {
 protected:
  // Touches one container of each kind under fixed names, so edits by different users meet in the
  // same places. The text goes in at position 0 for everyone, which makes the inserts compete. A
  // failed ASSERT here leaves only this helper, not the calling test.
  void edit_every_kind(const std::string& user, std::string_view space, std::string_view doc, const std::string& tag) {
    ASSERT_TRUE(data(user).map_set(space, doc, "m", tag, DataValue::text(tag)).has_value());
    ASSERT_TRUE(data(user).list_push(space, doc, "l", DataValue::text(tag)).has_value());
    ASSERT_TRUE(data(user).text_insert(space, doc, "t", 0, tag).has_value());
    ASSERT_TRUE(data(user).counter_increment(space, doc, "c", 2).has_value());
    ASSERT_TRUE(data(user).flush_document(space, doc).has_value());
  }
  // A failed read comes back as its error text, so a mismatch prints the reason.
  std::string json_of(const std::string& user, std::string_view space, std::string_view doc) {
    auto json = data(user).doc_json(space, doc);
    return json ? *json : "error: " + json.error().display();
  }
};

TEST_F(DocumentConvergenceMesh, OneToOneSpaceConvergesAfterConcurrentEdits) {
  alice = add_device();
  bob = add_device();
  meet_and_confirm(alice, bob);
  // Both sides edit before the mesh runs, so neither has seen the other's change. Each names the
  // shared space by the other's id.
  edit_every_kind(alice, bob, "notes", "a");
  edit_every_kind(bob, alice, "notes", "b");
  run_until_quiet();
  const std::string at_alice = json_of(alice, bob, "notes");
  EXPECT_EQ(at_alice, json_of(bob, alice, "notes"));
  // Increments add up instead of overwriting each other: 2 from each side gives 4.0.
  EXPECT_NE(at_alice.find(R"("c":4.0)"), std::string::npos) << at_alice;
  EXPECT_NE(at_alice.find(R"("m":{"a":"a","b":"b"})"), std::string::npos) << at_alice;
  EXPECT_EQ(logged("Remote change refused") + logged("Malformed sync frame"), 0u);
}

TEST_F(DocumentConvergenceMesh, GroupSpaceConvergesOnThreeDevices) {
  three_members();
  edit_every_kind(alice, group, "plan", "a");
  edit_every_kind(bob, group, "plan", "b");
  edit_every_kind(carol, group, "plan", "c");
  run_until_quiet();
  const std::string at_alice = json_of(alice, group, "plan");
  EXPECT_EQ(at_alice, json_of(bob, group, "plan"));
  EXPECT_EQ(at_alice, json_of(carol, group, "plan"));
  // Three members with 2 each make 6.0, and their separate map keys all survive.
  EXPECT_NE(at_alice.find(R"("c":6.0)"), std::string::npos) << at_alice;
  EXPECT_NE(at_alice.find(R"("m":{"a":"a","b":"b","c":"c"})"), std::string::npos) << at_alice;
}

TEST_F(DocumentConvergenceMesh, LatePeerReceivesALargeDocumentOverTheMediaPath) {
  alice = add_device();
  bob = add_device();
  // The fixed seed gives the same text on every run, and random letters leave little for
  // compression to shrink.
  std::mt19937 rng(5);
  std::string text;
  for (int i = 0; i < 50'000; ++i) text.push_back(static_cast<char>('a' + rng() % 26));
  // Written before the two have met, so Bob must catch up on the whole text afterwards.
  ASSERT_TRUE(data(alice).text_insert(bob, "big", "t", 0, text).has_value());
  ASSERT_TRUE(data(alice).flush_document(bob, "big").has_value());

  meet_and_confirm(alice, bob);
  run_until_quiet();
  EXPECT_GE(logged("Carrying a snapshot over the media path"), 1u);
  EXPECT_EQ(json_of(bob, alice, "big"), json_of(alice, bob, "big"));
  // The finished transfer must leave nothing on Alice's side, nor appear to Bob's host as a
  // received file.
  EXPECT_TRUE(engine(alice).media_state().outbound.empty());
  EXPECT_EQ(mesh.node(bob).count("protocol.file.received"), 0u);
}

}  // namespace
}  // namespace velkor::engine::testing
