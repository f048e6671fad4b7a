// A member of a group out of range while the others go on: what waited for
// it reaches it when it comes back, group messages in the order they were
// sent and a group-space document whole, although its receivers decrypt
// only 32 generations out of order. A copy that later ones overtook by more
// than that (carried ahead by neighbours, or sent just before the return)
// is sealed anew for its member and arrives once; a copy no link gets to its
// member ends in "message_failed" at its sender by its last attempt.
#include <gtest/gtest.h>

#include <algorithm>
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
// What the acknowledgement of the last attempt is waited for, by default:
// the timeout and the back-off a further retry would have had.
constexpr std::int64_t kLastAckWaitMillis = 310'000;

// a, b, c and d over BLE alone, all in range of each other; a made the
// group and invited the others.
class ReturningMemberMesh : public ::testing::Test {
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
    // The air loses a's frames to d while `hold_a_to_d` is set.
    mesh.set_drop([this](const testing::CarriedFrame& frame) {
      if (frame.from != a || frame.to != d) return false;
      last_frame_a_to_d = mesh.clock().now_unix_millis();
      return hold_a_to_d;
    });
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

  void send(const std::string& text) {
    ASSERT_TRUE(api(a).send_group_message(group, text, std::nullopt, std::nullopt).has_value()) << text;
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
  bool received_all(const std::string& member, std::vector<std::string> sent) {
    std::vector<std::string> got = group_texts(member);
    std::ranges::sort(got);
    std::ranges::sort(sent);
    return got == sent;
  }

  HostMesh mesh;
  std::string a, b, c, d;
  std::string group;
  bool hold_a_to_d = false;
  std::int64_t last_frame_a_to_d = 0;
};

using ReturningMember = ReturningMemberMesh;

// Sent over five minutes, the copies for d wait with back-offs that grow
// with their age; the later ones must not overtake the earlier.
TEST_F(ReturningMember, GroupMessagesSentWhileAwayArriveInOrderSoonAfterTheReturn) {
  make_group();
  leave(d);
  std::vector<std::string> sent;
  for (int i = 0; i < 60; ++i) {
    sent.push_back("m" + std::to_string(i));
    send(sent.back());
    tick();
  }
  let_carried_copies_pass();
  come_back(d);
  for (int i = 0; i < 3; ++i) tick(1'000);
  EXPECT_EQ(group_texts(d), sent);
  EXPECT_EQ(group_texts(b), sent);
}

// d's device misses a's copy once; it comes again after 40 later messages,
// too old for d to decrypt. Its resend is sealed anew, and d gets it once;
// the others got it in its turn.
TEST_F(ReturningMember, ACopyTooOldToDecryptIsSealedAnewForItsMember) {
  make_group();
  hold_a_to_d = true;
  send("missed");
  mesh.settle();
  hold_a_to_d = false;
  std::vector<std::string> later;
  for (int i = 0; i < 40; ++i) {
    later.push_back("m" + std::to_string(i));
    send(later.back());
    mesh.settle();
  }
  ASSERT_EQ(group_texts(d), later);

  for (int i = 0; i < 60 && group_texts(d).size() == later.size(); ++i) tick(1'000);
  for (int i = 0; i < 3; ++i) tick(1'000);
  later.push_back("missed");
  EXPECT_EQ(group_texts(d), later);
  EXPECT_TRUE(mesh.node(a).events_of("message_failed").empty());
  for (const std::string& member : {b, c}) EXPECT_EQ(group_texts(member).front(), "missed") << member;
}

// d's host reports it in range every 30 s, but none of a's frames reach it:
// each attempt a link takes waits for its acknowledgement, the copy is
// sealed anew on the way, and the last attempt's wait ends in
// "message_failed", not later, and nothing is sent after it.
TEST_F(ReturningMember, ACopyNoLinkGetsToItsMemberEndsInMessageFailedByItsLastAttempt) {
  make_group();
  hold_a_to_d = true;
  auto lost = api(a).send_group_message(group, "lost", std::nullopt, std::nullopt);
  ASSERT_TRUE(lost.has_value());
  mesh.settle();
  std::int64_t failed_at = 0;
  for (int i = 0; i < 1'500 && failed_at == 0; ++i) {
    tick(1'000);
    if (i % 30 == 29) mesh.link_ble(a, d);
    if (!mesh.node(a).events_of("message_failed").empty()) failed_at = mesh.clock().now_unix_millis();
  }
  ASSERT_NE(failed_at, 0) << "no verdict in 25 minutes";
  const auto failed = mesh.node(a).events_of("message_failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_TRUE(mentions(failed, lost->back())) << failed[0];
  EXPECT_LE(failed_at - last_frame_a_to_d, kLastAckWaitMillis + 1'000);
  const std::int64_t before = last_frame_a_to_d;
  for (int i = 0; i < 120; ++i) tick(1'000);
  EXPECT_EQ(last_frame_a_to_d, before) << "an attempt after the verdict";
  EXPECT_TRUE(group_texts(d).empty());
}

// More copies than the 16 d keeps while it cannot decrypt them (it missed
// the commit of their epoch): those it drops are not acknowledged, so a
// sends them again, and every one reaches d once.
TEST_F(ReturningMember, CopiesBeyondWhatTheMemberKeepsWaitingAreSentAgain) {
  make_group();
  HostNode& e = mesh.add_mls_node({}, testing::Sealing::Off);
  EXPECT_TRUE(e.api->wifi_direct_status_changed(false).has_value());
  EXPECT_TRUE(e.api->internet_status_changed(false).has_value());
  for (const std::string& member : all()) mesh.link_ble(e.user_id, member);
  mesh.settle();
  hold_a_to_d = true;
  ASSERT_TRUE(api(a).invite_to_group(group, e.user_id).has_value());
  mesh.settle();
  hold_a_to_d = false;
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    sent.push_back("m" + std::to_string(i));
    send(sent.back());
    mesh.settle();
  }
  ASSERT_TRUE(group_texts(d).empty());
  for (int i = 0; i < 120 && group_texts(d).size() < sent.size(); ++i) tick(1'000);
  EXPECT_TRUE(received_all(d, sent));
  EXPECT_EQ(group_texts(b), sent);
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

// How d was away while a wrote, and how many of a's messages the one sent
// just before its return overtook.
struct OvertakingAbsence {
  // Out of range, b and c carrying a's copies for d (the last one reaches d
  // first from them); or in range by its host's word while the air loses
  // a's frames to it, nobody carrying, and the last one sent as the air
  // heals, before the resends of the others.
  bool carried = true;
  int overtaken = 32;
};

class OvertakenCopies : public ReturningMemberMesh, public ::testing::WithParamInterface<OvertakingAbsence> {};

TEST_P(OvertakenCopies, ReachTheMemberOnce) {
  const OvertakingAbsence away = GetParam();
  make_group();
  if (away.carried) {
    leave(d);
  } else {
    for (const std::string& member : {b, c}) {
      ASSERT_TRUE(api(member).update_relay_config({.relaying_enabled = false}).has_value());
    }
    hold_a_to_d = true;
  }
  std::vector<std::string> sent;
  for (int i = 0; i < away.overtaken; ++i) {
    sent.push_back("m" + std::to_string(i));
    send(sent.back());
    tick();
  }
  sent.push_back("last");
  if (away.carried) {
    send("last");
    mesh.settle();
    // What a offers d on its return is lost until b and c handed it theirs.
    hold_a_to_d = true;
    come_back(d);
    tick(1'000);
    hold_a_to_d = false;
  } else {
    hold_a_to_d = false;
    send("last");
    mesh.settle();
  }
  const std::vector<std::string> first = group_texts(d);
  ASSERT_TRUE(std::ranges::find(first, "last") != first.end()) << ::testing::PrintToString(first);
  ASSERT_TRUE(std::ranges::find(first, "m0") == first.end());
  for (int i = 0; i < 300 && group_texts(d).size() < sent.size(); ++i) tick(1'000);
  for (int i = 0; i < 3; ++i) tick(1'000);
  EXPECT_TRUE(received_all(d, sent)) << ::testing::PrintToString(group_texts(d));
  EXPECT_EQ(group_texts(b), sent);
  EXPECT_TRUE(mesh.node(a).events_of("message_failed").empty());
}

// 32 generations is the receivers' out-of-order window.
INSTANTIATE_TEST_SUITE_P(AroundTheWindow, OvertakenCopies,
                         ::testing::Values(OvertakingAbsence{.carried = true, .overtaken = 31},
                                           OvertakingAbsence{.carried = true, .overtaken = 32},
                                           OvertakingAbsence{.carried = true, .overtaken = 33},
                                           OvertakingAbsence{.carried = false, .overtaken = 31},
                                           OvertakingAbsence{.carried = false, .overtaken = 32},
                                           OvertakingAbsence{.carried = false, .overtaken = 33}),
                         [](const ::testing::TestParamInfo<OvertakingAbsence>& info) {
                           return std::string(info.param.carried ? "Carried" : "Silent") + "By" +
                                  std::to_string(info.param.overtaken);
                         });

// A document written in pushes while d is away, d back while its
// neighbours still carry the last pushes for it.
struct DocumentPushes {
  int pushes = 40;
  std::size_t bytes = 1'000;  // per push
  bool disordered = false;    // the air shuffles, holds back and repeats frames
};

class DocumentWrittenWhileAway : public ReturningMemberMesh, public ::testing::WithParamInterface<DocumentPushes> {};

TEST_P(DocumentWrittenWhileAway, ReachesTheMemberWholeBeforeTheCarriedCopiesExpired) {
  const DocumentPushes document = GetParam();
  make_group(testing::Documents::Synced);
  if (document.disordered) mesh.set_disorder({.shuffle = true, .hold_back = 0.15, .duplicate = 0.2}, 7);
  leave(d);
  std::mt19937 random(5);
  for (int i = 0; i < document.pushes; ++i) {
    std::string text(document.bytes, 'a');
    for (char& letter : text) letter = static_cast<char>('a' + random() % 26);
    ASSERT_TRUE(data(a).text_insert(group, "doc", "t", 0, text).has_value());
    ASSERT_TRUE(data(a).flush(group, "doc").has_value());
    tick();
  }
  const std::string whole = data(a).doc_json(group, "doc").value_or("");
  ASSERT_GT(whole.size(), static_cast<std::size_t>(document.pushes) * document.bytes);
  come_back(d);
  // Compared as flags: a failure must not print 100 KB.
  const auto whole_on = [&](const std::string& member) {
    return data(member).doc_json(group, "doc").value_or("") == whole;
  };
  for (int i = 0; i < 60 && !(whole_on(b) && whole_on(c) && whole_on(d)); ++i) tick(1'000);
  EXPECT_TRUE(whole_on(b));
  EXPECT_TRUE(whole_on(c));
  EXPECT_TRUE(whole_on(d)) << data(d).doc_json(group, "doc").value_or("").size() << " of " << whole.size();
}

INSTANTIATE_TEST_SUITE_P(Pushes, DocumentWrittenWhileAway,
                         ::testing::Values(DocumentPushes{.pushes = 40, .bytes = 2'500}, DocumentPushes{.pushes = 60},
                                           DocumentPushes{.pushes = 100},
                                           DocumentPushes{.pushes = 100, .disordered = true}),
                         [](const ::testing::TestParamInfo<DocumentPushes>& info) {
                           return std::to_string(info.param.pushes) + "Of" + std::to_string(info.param.bytes) +
                                  (info.param.disordered ? "OverDisorder" : "");
                         });

}  // namespace
}  // namespace velkor::ffi
