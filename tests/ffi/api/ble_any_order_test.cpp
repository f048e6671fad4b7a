// BLE frames as a host hands them in, always with the peer that delivered
// them: the frames of one send complete in any order, repeated, interleaved
// with other messages and from several peers; and two engines keep their
// texts flowing, plain or sealed, over an air that loses, shuffles, holds
// back and repeats frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host_mesh.h"
#include "transport/ble/fragment_frame.h"
#include "transport/ble/send_marks.h"

namespace velkor::ffi {
namespace {

using testing::confirmed;
using testing::count_mentioning;
using testing::HostMesh;
using testing::HostNode;
using testing::kBleOnly;
using testing::mentions;
using testing::pull_frames;
using testing::Sealing;
using transport::ble::parse_fragment;

std::string send_text(HostNode& from, const HostNode& to, std::string content) {
  auto id = from.api->send_message(to.user_id, std::move(content), core::MessagePriority::Medium, std::nullopt);
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().display());
  return id.value_or("");
}

// The host hands the frames of two texts (t: eight fragments, u: three) to
// bob in the order a case names ("t3" from alice, "t3@c" from carol): each
// text reaches bob's host once, the moment its last missing fragment is in,
// and draws one acknowledgement, whatever the air repeats after it.
TEST(BleAnyOrder, AnEightFragmentTextCompletesInAnyOrderTheMomentItsLastFragmentIsIn) {
  const struct {
    const char* name;
    const char* arrivals;
  } cases[] = {
      {"in order", "t0 t1 t2 t3 t4 t5 t6 t7"},
      {"first two swapped", "t1 t0 t2 t3 t4 t5 t6 t7"},
      {"middle two swapped", "t0 t1 t2 t4 t3 t5 t6 t7"},
      {"last first", "t7 t0 t1 t2 t3 t4 t5 t6"},
      {"reversed", "t7 t6 t5 t4 t3 t2 t1 t0"},
      {"shuffled", "t3 t6 t0 t5 t1 t7 t2 t4"},
      {"repeats", "t0 t1 t1 t3 t0 t2 t4 t5 t3 t6 t7 t7"},
      {"repeats going back", "t0 t1 t2 t3 t0 t1 t2 t3 t4 t5 t6 t7"},
      {"interleaved with another text", "t0 u2 t5 u0 t1 t2 u1 t3 t7 t4 t6"},
      {"half from each of two peers", "t0 t1 t2 t3 t4@c t5@c t6@c t7@c"},
      {"alternating peers, shuffled", "t6@c t1 t4@c t7 t0@c t3 t2@c t5"},
      {"both peers repeat", "t0 t1 t2 t3 t0@c t1@c t4@c t2 t5@c t6 t7@c"},
      {"in order, two repeated after each text", "t0 t1 t2 t3 t4 t5 t6 t7 t3 t0 u0 u1 u2 u1"},
      {"shuffled, six repeats after over two peers", "t3 u1 t6@c t0 u0 t5 t1@c u2 t7 t2 t4@c t6 u1@c t0 t3@c u2 t7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostMesh mesh;
    HostNode& alice = mesh.add_node("alice", kBleOnly);
    HostNode& bob = mesh.add_node("bob", kBleOnly);
    HostNode& carol = mesh.add_node("carol", kBleOnly);
    mesh.link_ble(alice.user_id, bob.user_id);
    mesh.link_ble(carol.user_id, bob.user_id);
    const std::map<char, std::string> texts = {{'t', std::string(800, 't')}, {'u', std::string(100, 'u')}};
    std::map<char, std::string> ids;
    for (const auto& [name, text] : texts) ids[name] = send_text(alice, bob, text);
    std::map<std::string, std::vector<Bytes>> frames = pull_frames(alice);
    ASSERT_EQ(frames[ids['t']].size(), 8U);
    ASSERT_EQ(frames[ids['u']].size(), 3U);

    std::map<char, std::set<char>> held;
    std::istringstream arrivals(c.arrivals);
    for (std::string step; arrivals >> step;) {
      const char text = step[0];
      const auto index = static_cast<std::size_t>(step[1] - '0');
      const std::string& peer = step.ends_with("@c") ? carol.user_id : alice.user_id;
      ASSERT_TRUE(bob.api->ble_fragment_received(peer, frames[ids[text]].at(index)).has_value());
      held[text].insert(step[1]);
      for (const auto& [name, content] : texts) {
        const std::size_t whole = name == 't' ? 8U : 3U;
        const std::size_t expected = held[name].size() == whole ? 1U : 0U;
        EXPECT_EQ(count_mentioning(bob.events_of("message_received"), content), expected) << step << " " << name;
      }
    }
    std::size_t whole_texts = 0;
    for (const auto& [name, content] : texts) whole_texts += held[name].size() == (name == 't' ? 8U : 3U) ? 1U : 0U;
    std::size_t acknowledgements = 0;
    for (const auto& [id, sent] : pull_frames(bob)) {
      const std::size_t count = parse_fragment(sent.front())->count;
      EXPECT_EQ(sent.size() % count, 0U) << id;
      acknowledgements += sent.size() / count;
    }
    EXPECT_EQ(acknowledgements, whole_texts);
  }
}

struct Outcome {
  std::size_t received = 0;  // texts whose recipient's host got them
  std::size_t repeated = 0;  // texts a host got more than once
  std::size_t failed = 0;    // texts whose sender's host got message_failed
  std::size_t failed_but_received = 0;
  std::size_t delivered = 0;  // texts whose sender's host got message_delivered
  std::size_t received_not_delivered = 0;
};

// Texts sent between two nodes, by content (which holds nothing a JSON text
// escapes), with their senders and recipients.
struct Traffic {
  struct Text {
    HostNode* from;
    HostNode* to;
    std::string id;
  };
  std::map<std::string, Text> texts;

  void send(HostNode& from, HostNode& to, const std::string& content) {
    texts.emplace(content, Text{&from, &to, send_text(from, to, content)});
  }
  Outcome outcome() const {
    Outcome o;
    for (const auto& [content, text] : texts) {
      const std::size_t copies = count_mentioning(text.to->events_of("message_received"), '"' + content + '"');
      const bool failed = count_mentioning(text.from->events_of("message_failed"), text.id) > 0;
      o.received += copies > 0 ? 1 : 0;
      o.repeated += copies > 1 ? 1 : 0;
      o.failed += failed ? 1 : 0;
      o.failed_but_received += failed && copies > 0 ? 1 : 0;
      const bool delivered = count_mentioning(text.from->events_of("message_delivered"), text.id) > 0;
      o.delivered += delivered ? 1 : 0;
      o.received_not_delivered += copies > 0 && !delivered ? 1 : 0;
    }
    return o;
  }
  bool settled() const {
    const Outcome o = outcome();
    return o.received + o.failed - o.failed_but_received == texts.size();
  }
  // Whether the sender of every text has its verdict, delivered or failed.
  bool judged() const {
    const Outcome o = outcome();
    return o.delivered + o.failed == texts.size();
  }
};

constexpr HostMesh::Disorder kDisorderedAir{.shuffle = true, .hold_back = 0.1, .duplicate = 0.1};

// Fifty texts of four fragments each way, a fifth of the frames lost and
// the rest shuffled, some held back, some repeated: every text reaches its
// recipient once, and its sender hears it delivered, over the whole retry
// schedule. The seed draws the air and the message ids.
TEST(BleAnyOrder, PlainTextsBothWaysOverALossyDisorderedAirAreAllReceivedOnce) {
  for (const std::uint32_t seed : {1U, 2U}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    HostMesh mesh;
    mesh.seed_message_ids(seed);
    HostNode& alice = mesh.add_node("alice", kBleOnly);
    HostNode& bob = mesh.add_node("bob", kBleOnly);
    mesh.link_ble(alice.user_id, bob.user_id);
    mesh.set_loss(0.2, seed);
    mesh.set_disorder(kDisorderedAir, seed);
    Traffic traffic;
    for (int i = 0; i < 50; ++i) {
      const std::string tail(400, static_cast<char>('a' + i % 26));
      traffic.send(alice, bob, "to bob #" + std::to_string(i) + " " + tail);
      traffic.send(bob, alice, "to alice #" + std::to_string(i) + " " + tail);
    }
    mesh.run_hosts({&alice, &bob}, [&] { return traffic.judged(); }, 1500);
    const Outcome o = traffic.outcome();
    EXPECT_EQ(o.received, 100U) << "failed " << o.failed;
    EXPECT_EQ(o.repeated, 0U);
    EXPECT_EQ(o.delivered, 100U) << "failed " << o.failed << ", of them received " << o.failed_but_received;
  }
}

// Alice seals texts for Bob while he is away; he comes back over an air
// that loses a fifth of the frames and disorders the rest. The resends of
// each text keep its bytes for half of its retry schedule, so what each
// delivers adds up at Bob, and a resend sealed anew is never joined with
// what an earlier send left: every text arrives, opens and is reported
// delivered, whether Bob withholds the acknowledgement of a text that does
// not open or acknowledges it as undecryptable. The seed draws the air and
// the message ids.
TEST(BleAnyOrder, SealedTextsQueuedDuringAnAbsenceArriveOverALossyDisorderedAir) {
  const struct {
    const char* name;
    Sealing sealing;  // Required withholds the acknowledgement of what does not open
  } cases[] = {{"withheld", Sealing::Required}, {"acknowledged", Sealing::Off}};
  for (const auto& c : cases) {
    for (const std::uint32_t seed : {1U, 2U, 3U}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", seed " << seed);
      HostMesh mesh;
      mesh.seed_message_ids(seed);
      HostNode& alice = mesh.add_mls_node(kBleOnly, c.sealing);
      HostNode& bob = mesh.add_mls_node(kBleOnly, c.sealing);
      mesh.link_ble(alice.user_id, bob.user_id);
      const auto sessions = [&] { return confirmed(alice, bob) && confirmed(bob, alice); };
      mesh.run_hosts({&alice, &bob}, sessions, 30);
      ASSERT_TRUE(sessions());

      // Every frame on the air from now on: sealed texts, never their plaintext.
      auto sealed = std::make_shared<std::size_t>(0);
      auto plain = std::make_shared<std::size_t>(0);
      mesh.set_drop([sealed, plain](const testing::CarriedFrame& frame) {
        const std::string_view data = as_text(frame.data);
        if (data.find("__MLS_ENC__") != std::string_view::npos) ++*sealed;
        if (data.find("while away #") != std::string_view::npos) ++*plain;
        return false;
      });
      mesh.part_air(alice.user_id, bob.user_id);
      Traffic traffic;
      for (int i = 0; i < 20; ++i) traffic.send(alice, bob, "while away #" + std::to_string(i) + std::string(300, '.'));
      mesh.run_hosts({&alice, &bob}, [] { return false; }, 60);
      mesh.set_loss(0.2, seed);
      mesh.set_disorder(kDisorderedAir, seed);
      mesh.heal_air(alice.user_id, bob.user_id);
      // Long enough for each text's whole retry schedule from its return.
      mesh.run_hosts({&alice, &bob}, [&] { return traffic.judged(); }, 1500);

      const Outcome o = traffic.outcome();
      EXPECT_TRUE(traffic.judged());
      EXPECT_EQ(o.received, 20U);
      EXPECT_EQ(o.delivered, 20U) << "failed " << o.failed << ", of them received " << o.failed_but_received;
      EXPECT_EQ(o.repeated, 0U);
      for (const std::string& event : bob.events_of("message_decryption_failed")) ADD_FAILURE() << event;
      EXPECT_GT(*sealed, 0U);
      EXPECT_EQ(*plain, 0U);
    }
  }
}

// Long texts, plain and sealed, over an air that loses a fifth of their
// frames and disorders the rest. Their recipient gets them all, but its
// acknowledgements are lost; then the sender is out of reach until shortly
// before its last resend, which arrives with a fifth of its frames lost
// again (the air back loses nothing by then). The recipient acknowledges
// that resend from any one of its frames, also where the sender sealed the
// text anew (after half of its retry schedule unanswered): the sender hears
// of every text its recipient received and reports none of them failed.
// The seed draws the air and the message ids.
TEST(BleAnyOrder, LongTextsTheirRecipientReceivedAreNeverReportedFailed) {
  const struct {
    bool sealed;
    std::uint32_t seed;
  } cases[] = {{false, 7}, {false, 8}, {true, 7}, {true, 8}};
  for (const auto& [sealed, seed] : cases) {
    SCOPED_TRACE(::testing::Message() << (sealed ? "sealed" : "plain") << ", seed " << seed);
    HostMesh mesh;
    mesh.seed_message_ids(seed);
    HostNode& alice = sealed ? mesh.add_mls_node(kBleOnly, Sealing::Required) : mesh.add_node("alice", kBleOnly);
    HostNode& bob = sealed ? mesh.add_mls_node(kBleOnly, Sealing::Required) : mesh.add_node("bob", kBleOnly);
    mesh.link_ble(alice.user_id, bob.user_id);
    if (sealed) {
      mesh.run_hosts({&alice, &bob}, [&] { return confirmed(alice, bob) && confirmed(bob, alice); }, 30);
      ASSERT_TRUE(confirmed(alice, bob) && confirmed(bob, alice));
    }
    // The last resend goes out some 911 s after the first send, the one
    // before it some 600 s after.
    const std::int64_t start_ms = mesh.clock().now_unix_millis();
    const std::int64_t away_ms = start_ms + 90'000;
    const std::int64_t back_ms = start_ms + 700'000;
    auto most = std::make_shared<std::uint16_t>(0);  // fragments of a text
    auto loss = std::make_shared<std::mt19937>(seed);
    mesh.set_drop([&mesh, &bob, away_ms, back_ms, most, loss](const testing::CarriedFrame& frame) {
      const std::int64_t now_ms = mesh.clock().now_unix_millis();
      if (frame.from == bob.user_id) return now_ms < back_ms;
      if (now_ms >= away_ms && now_ms < back_ms) return true;
      if (const auto view = parse_fragment(frame.data)) *most = std::max(*most, view->count);
      return std::bernoulli_distribution(0.2)(*loss);
    });
    mesh.set_disorder(kDisorderedAir, seed);
    Traffic traffic;
    for (int i = 0; i < 10; ++i) traffic.send(alice, bob, "long #" + std::to_string(i) + std::string(1500, '.'));
    mesh.run_hosts({&alice, &bob}, [&] { return traffic.judged(); }, 1500);

    // A sealed text cut into more frames may still miss its last resend
    // whole: then it fails, and its recipient never had it.
    const Outcome o = traffic.outcome();
    EXPECT_TRUE(traffic.judged());
    EXPECT_EQ(o.received_not_delivered, 0U);
    EXPECT_EQ(o.failed_but_received, 0U);
    EXPECT_EQ(o.received + o.failed, 10U);
    if (!sealed) {
      EXPECT_EQ(o.received, 10U);
    }
    EXPECT_EQ(o.repeated, 0U);
    EXPECT_GE(*most, 10U);
  }
}

// Two sealing devices meet over an air that shuffles every round's frames,
// holds some back and repeats some: their session forms within seconds and
// carries a text.
TEST(BleAnyOrder, ASealedSessionFormsOverAShufflingAir) {
  for (const std::uint32_t seed : {5U, 6U, 7U}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    HostMesh mesh;
    mesh.seed_message_ids(seed);
    HostNode& alice = mesh.add_mls_node(kBleOnly, Sealing::Required);
    HostNode& bob = mesh.add_mls_node(kBleOnly, Sealing::Required);
    mesh.set_disorder(kDisorderedAir, seed);
    mesh.link_ble(alice.user_id, bob.user_id);
    mesh.run_hosts({&alice, &bob}, [&] { return confirmed(alice, bob) && confirmed(bob, alice); }, 30);
    ASSERT_TRUE(confirmed(alice, bob) && confirmed(bob, alice));
    const std::string text = "over a shuffling air";
    send_text(alice, bob, text);
    mesh.run_hosts({&alice, &bob}, [&] { return mentions(bob.events_of("message_received"), text); }, 10);
    EXPECT_EQ(count_mentioning(bob.events_of("message_received"), text), 1U);
  }
}

// A middle device relays a text it is not the recipient of. The relayed
// copy differs from the origin's bytes (hop count, time to live), so its
// frames carry the id with the relay's mark: a recipient that also holds
// part of the origin's own send never joins the two.
TEST(BleAnyOrder, ARelayedCopyGoesOutUnderItsOwnIdText) {
  HostMesh mesh;
  HostNode& alice = mesh.add_node("alice", kBleOnly);
  HostNode& carol = mesh.add_node("carol", kBleOnly);
  HostNode& bob = mesh.add_node("bob", kBleOnly);
  mesh.link_ble(alice.user_id, carol.user_id);
  mesh.link_ble(carol.user_id, bob.user_id);
  auto id_texts = std::make_shared<std::map<std::pair<std::string, std::string>, std::set<std::string>>>();
  mesh.set_drop([id_texts](const testing::CarriedFrame& frame) {
    if (auto view = parse_fragment(frame.data)) {
      (*id_texts)[{std::string(frame.from), std::string(frame.to)}].emplace(view->message_id);
    }
    return false;
  });
  const std::string text(800, 'r');
  const std::string id = send_text(alice, bob, text);
  mesh.run_hosts({&alice, &carol, &bob}, [&] { return mentions(bob.events_of("message_received"), text); }, 30);
  EXPECT_EQ(count_mentioning(bob.events_of("message_received"), text), 1U);
  EXPECT_TRUE(mentions(carol.events_of("message_relayed"), id));

  const std::set<std::string>& from_alice = (*id_texts)[{alice.user_id, carol.user_id}];
  EXPECT_TRUE(from_alice.contains(id));
  std::size_t relayed = 0;
  for (const std::string& id_text : (*id_texts)[{carol.user_id, bob.user_id}]) {
    if (!id_text.starts_with(id)) continue;
    ++relayed;
    EXPECT_EQ(id_text.size(), id.size() + transport::ble::SEND_MARK_LEN) << id_text;
    EXPECT_EQ(id_text[id.size()], '~') << id_text;
  }
  EXPECT_EQ(relayed, 1U);
}

}  // namespace
}  // namespace velkor::ffi
