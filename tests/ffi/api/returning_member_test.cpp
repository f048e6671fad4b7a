// A member of a group out of range while the others go on: what waited for
// it reaches it when it comes back, group messages in the order they were
// sent and a group-space document whole, although its receivers decrypt
// only 32 generations out of order; a copy that arrives too old all the
// same ends in "message_failed" at its sender, not in endless retries.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "host_mesh.h"

namespace velkor::ffi {
namespace {

using testing::HostMesh;
using testing::HostNode;
using testing::mentions;

constexpr std::uint64_t kHostTickMillis = 5'000;

// a, b, c and d over BLE alone, all in range of each other; a made the
// group and invited the others.
class ReturningMember : public ::testing::Test {
 protected:
  void make_group(testing::Documents documents = testing::Documents::Off) {
    for (std::string* member : {&a, &b, &c, &d}) {
      HostNode& added = mesh.add_mls_node({}, testing::Sealing::Off, documents);
      EXPECT_TRUE(added.api->wifi_direct_status_changed(false).has_value());
      EXPECT_TRUE(added.api->internet_status_changed(false).has_value());
      *member = added.user_id;
    }
    const std::vector<std::string> members = all();
    for (std::size_t i = 0; i < members.size(); ++i) {
      for (std::size_t j = i + 1; j < members.size(); ++j) mesh.link_ble(members[i], members[j]);
    }
    mesh.settle();
    group = mesh.form_group(a, {b, c, d});
    ASSERT_FALSE(group.empty());
    for (const std::string& member : all()) mesh.node(member).events->clear();
  }

  std::vector<std::string> all() const { return {a, b, c, d}; }
  VelkorApi& api(const std::string& member) { return *mesh.node(member).api; }
  DataStoreApi& data(const std::string& member) { return *mesh.node(member).data; }

  void leave(const std::string& member) {
    for (const std::string& other : all()) {
      if (other != member) mesh.part_air(member, other);
    }
  }
  void come_back(const std::string& member) {
    for (const std::string& other : all()) {
      if (other != member) mesh.heal_air(member, other);
    }
    mesh.settle();
  }
  // Every host ticks once, `millis` after the last tick.
  void tick(std::uint64_t millis = kHostTickMillis) {
    mesh.clock().advance_millis(millis);
    for (const std::string& member : all()) EXPECT_TRUE(api(member).process().has_value());
    mesh.settle();
  }

  // The copies of d's messages its neighbours took to carry go their way
  // before it comes back: one handed to d first would overtake the rest.
  void let_carried_copies_pass() {
    for (int i = 0; i < 6; ++i) tick();
  }

  // The texts of the group messages the member's host received, in order.
  std::vector<std::string> group_texts(const std::string& member) {
    constexpr std::string_view kContentKey = R"("content":")";
    std::vector<std::string> texts;
    for (const std::string& event : mesh.node(member).events_of("group_message_received")) {
      const std::size_t start = event.find(kContentKey) + kContentKey.size();
      texts.push_back(event.substr(start, event.find('"', start) - start));
    }
    return texts;
  }

  HostMesh mesh;
  std::string a, b, c, d;
  std::string group;
};

// Sent over five minutes, the copies for d wait with back-offs that grow
// with their age; the later ones must not overtake the earlier.
TEST_F(ReturningMember, GroupMessagesSentWhileAwayArriveInOrderSoonAfterTheReturn) {
  make_group();
  leave(d);
  std::vector<std::string> sent;
  for (int i = 0; i < 60; ++i) {
    sent.push_back("m" + std::to_string(i));
    ASSERT_TRUE(api(a).send_group_message(group, sent.back(), std::nullopt, std::nullopt).has_value());
    tick();
  }
  let_carried_copies_pass();
  come_back(d);
  for (int i = 0; i < 3; ++i) tick(1'000);
  EXPECT_EQ(group_texts(d), sent);
  EXPECT_EQ(group_texts(b), sent);
}

// d's device misses a's copy once; it comes again after more than 32
// later messages, too old to decrypt, and d never acknowledges it. a's
// retries still reach a verdict while d's host reports it in range again
// every 30 s, each report offering a's waiting messages anew.
TEST_F(ReturningMember, ACopyTooOldToDecryptEndsInMessageFailedAtItsSender) {
  make_group();
  bool dropping = true;
  mesh.set_drop([&](const testing::CarriedFrame& frame) { return dropping && frame.from == a && frame.to == d; });
  auto missed = api(a).send_group_message(group, "missed", std::nullopt, std::nullopt);
  ASSERT_TRUE(missed.has_value());
  mesh.settle();
  dropping = false;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(api(a).send_group_message(group, "m" + std::to_string(i), std::nullopt, std::nullopt).has_value());
    mesh.settle();
  }
  ASSERT_EQ(group_texts(d).size(), 40U);

  // The retry schedule, the last resend's longer wait included, ends within
  // about 21 minutes.
  for (int i = 0; i < 300 && mesh.node(a).events_of("message_failed").empty(); ++i) {
    tick();
    if (i % 6 == 5) mesh.link_ble(a, d);
  }
  const auto failed = mesh.node(a).events_of("message_failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_TRUE(mentions(failed, missed->back())) << failed[0];
  EXPECT_EQ(group_texts(d).size(), 40U);
  for (const std::string& member : {b, c}) EXPECT_EQ(group_texts(member).front(), "missed") << member;
}

// a writes a group-space document of 100 KB in 40 pushes while d is
// away; each push reaches the members in group messages.
TEST_F(ReturningMember, AGroupSpaceDocumentWrittenWhileAwayReachesItWhole) {
  make_group(testing::Documents::Synced);
  leave(d);
  std::mt19937 random(5);
  for (int i = 0; i < 40; ++i) {
    std::string text(2'500, 'a');
    for (char& letter : text) letter = static_cast<char>('a' + random() % 26);
    ASSERT_TRUE(data(a).text_insert(group, "doc", "t", 0, text).has_value());
    ASSERT_TRUE(data(a).flush(group, "doc").has_value());
    tick();
  }
  let_carried_copies_pass();
  const std::string whole = data(a).doc_json(group, "doc").value_or("");
  ASSERT_GT(whole.size(), 100'000U);
  // Compared as flags: a failure must not print 100 KB.
  ASSERT_TRUE(data(b).doc_json(group, "doc").value_or("") == whole);
  come_back(d);
  for (int i = 0; i < 3; ++i) tick(1'000);
  EXPECT_TRUE(data(d).doc_json(group, "doc").value_or("") == whole);
}

}  // namespace
}  // namespace velkor::ffi
