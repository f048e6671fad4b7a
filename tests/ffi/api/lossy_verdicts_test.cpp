// What a text's sender hears over a lossy BLE air matches what its
// recipient got: every copy of a frame adds up at the other end (the
// acknowledgements of resends, the resends of one sealed text), the side
// that joined a session from the peer's Welcome still learns the compact
// forms the peer takes, and over several seeded airs that lose a fifth of
// the frames no text its recipient got is told failed and none is lost.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "host_mesh.h"
#include "lossy_neighbourhood.h"
#include "sealed_pair.h"
#include "transport/ble/fragment_frame.h"
#include "transport/ble/send_marks.h"

namespace velkor::ffi {
namespace {

using testing::CarriedFrame;
using testing::count_mentioning;
using testing::HostMesh;
using testing::HostNode;
using testing::kBleOnly;
using testing::kWholeScheduleSecs;
using testing::SealedPair;
using testing::Sealing;
using transport::ble::parse_fragment;
using transport::ble::unmarked_id;


// How a sender heard of one text.
struct Verdict {
  bool delivered = false;
  bool failed = false;
};
Verdict verdict_of(const HostNode& sender, const std::string& id) {
  return {.delivered = count_mentioning(sender.events_of("message_delivered"), id) > 0,
          .failed = count_mentioning(sender.events_of("message_failed"), id) > 0};
}

// Bob gets Alice's text at once, but every acknowledgement of his reaches
// her with only every other of its fragments, the even ones of his first
// copy, the odd ones of the next. Two copies of one frame make it whole.
TEST(LossyVerdicts, TheAcknowledgementsOfResendsAddUpAtTheTextsSender) {
  HostMesh mesh;
  HostNode& alice = mesh.add_node("alice", kBleOnly);
  HostNode& bob = mesh.add_node("bob", kBleOnly);
  mesh.link_ble(alice.user_id, bob.user_id);
  auto copies = std::make_shared<int>(0);
  auto fragments = std::make_shared<std::uint16_t>(0);
  mesh.set_drop([&bob, copies, fragments](const CarriedFrame& frame) {
    const auto fragment = parse_fragment(frame.data);
    if (frame.from != bob.user_id || !fragment) return false;
    *fragments = fragment->count;
    if (fragment->index == 0) ++*copies;
    return fragment->index % 2 != (*copies - 1) % 2;
  });
  const std::string text = "acknowledged in halves";
  auto id = alice.api->send_message(bob.user_id, text, core::MessagePriority::Medium, std::nullopt);
  ASSERT_TRUE(id.has_value());
  mesh.run_hosts({&alice, &bob}, [&] { const Verdict v = verdict_of(alice, *id); return v.delivered || v.failed; },
            kWholeScheduleSecs);

  EXPECT_GE(*fragments, 2U);
  EXPECT_EQ(count_mentioning(bob.events_of("message_received"), text), 1U);
  EXPECT_TRUE(verdict_of(alice, *id).delivered) << "after " << *copies << " acknowledgements";
  EXPECT_FALSE(verdict_of(alice, *id).failed);
  EXPECT_EQ(*copies, 2);
}

// Each transmission of Alice's sealed text reaches Bob with a quarter of
// its fragments only, another quarter each time: the text arrives once
// four transmissions of the same seal added up, and she hears so.
TEST(LossyVerdicts, TheResendsOfOneSealedTextAddUpAtItsRecipient) {
  SealedPair pair;
  ASSERT_TRUE(pair.established());
  auto text_id = std::make_shared<std::string>();
  auto transmissions = std::make_shared<std::map<std::string, int>>();  // by id text
  auto sent = std::make_shared<int>(0);
  pair.mesh.set_drop([text_id, transmissions, sent](const CarriedFrame& frame) {
    const auto fragment = parse_fragment(frame.data);
    if (!fragment || text_id->empty() || unmarked_id(fragment->message_id) != *text_id) return false;
    if (fragment->index == 0) {
      ++*sent;
      ++(*transmissions)[std::string(fragment->message_id)];
    }
    return fragment->index % 4 != (*sent - 1) % 4;
  });
  const std::string text = "a sealed text delivered a quarter at a time" + std::string(400, '.');
  *text_id = pair.send_text(text);
  pair.run_until([&] { const Verdict v = verdict_of(pair.alice, *text_id); return v.delivered || v.failed; },
                 kWholeScheduleSecs);

  EXPECT_EQ(count_mentioning(pair.bob.events_of("message_received"), "a quarter at a time"), 1U);
  EXPECT_TRUE(verdict_of(pair.alice, *text_id).delivered) << "after " << *sent << " transmissions";
  EXPECT_FALSE(verdict_of(pair.alice, *text_id).failed);
  EXPECT_EQ(*sent, 4);
  EXPECT_EQ(transmissions->size(), 1U);
  EXPECT_TRUE(pair.bob.events_of("message_decryption_failed").empty());
}

// A sealed text that never gets an answer keeps its bytes for six of its
// eleven transmissions (half of the ten resends, and the first send); the
// seventh is sealed anew, in case Bob spent the key of the first seal
// without keeping what it carried, and the rest repeat that seal.
TEST(LossyVerdicts, AnUnansweredSealedTextIsSealedAnewOnceHalfItsResendsWent) {
  SealedPair pair;
  ASSERT_TRUE(pair.established());
  auto text_id = std::make_shared<std::string>();
  auto seals = std::make_shared<std::vector<std::pair<std::string, int>>>();  // id text, transmissions
  pair.mesh.set_drop([text_id, seals](const CarriedFrame& frame) {
    const auto fragment = parse_fragment(frame.data);
    if (!fragment || text_id->empty() || unmarked_id(fragment->message_id) != *text_id) return false;
    if (fragment->index == 0) {
      if (seals->empty() || seals->back().first != fragment->message_id) seals->emplace_back(fragment->message_id, 0);
      ++seals->back().second;
    }
    return true;
  });
  *text_id = pair.send_text("never answered");
  pair.run_until([&] { const Verdict v = verdict_of(pair.alice, *text_id); return v.delivered || v.failed; },
                 kWholeScheduleSecs);

  EXPECT_TRUE(verdict_of(pair.alice, *text_id).failed);
  ASSERT_EQ(seals->size(), 2U);
  EXPECT_EQ((*seals)[0].second, 6);
  EXPECT_EQ((*seals)[1].second, 5);
}

// The number of fragments the frames of each message carried, by message id.
struct FragmentCounts {
  std::map<std::string, std::uint16_t, std::less<>> by_id;
  void note(const transport::ble::FragmentView& fragment) {
    by_id[std::string(unmarked_id(fragment.message_id))] = fragment.count;
  }
};

// Whether `frame` carries a fragment of a key package: its payloads so far
// show the content's prefix. `seen` gathers the payloads by id text.
bool carries_key_package(const CarriedFrame& frame, std::map<std::string, std::string>& seen) {
  const auto fragment = parse_fragment(frame.data);
  if (!fragment) return false;
  std::string& payloads = seen[std::string(fragment->message_id)];
  payloads.append(fragment->payload.begin(), fragment->payload.end());
  return payloads.find("__MLS_KEY_PKG__") != std::string::npos;
}

// Two hosts with the compact forms on. Alice's key package never reaches
// Bob whole while their session forms, so Alice creates it from Bob's and
// Bob joins from her Welcome without her advert; the air then clears. Bob
// learns within a minute that Alice takes the compact forms: his texts
// become as short as hers.
TEST(LossyVerdicts, TheSideThatJoinedFromAWelcomeLearnsThePeersCompactForms) {
  HostMesh mesh;
  mesh.use_compact_forms(true);
  HostNode& alice = mesh.add_mls_node(kBleOnly, Sealing::Required);
  HostNode& bob = mesh.add_mls_node(kBleOnly, Sealing::Required);
  auto blocking = std::make_shared<bool>(true);
  auto payloads = std::make_shared<std::map<std::string, std::string>>();
  auto counts = std::make_shared<FragmentCounts>();
  mesh.set_drop([&alice, blocking, payloads, counts](const CarriedFrame& frame) {
    if (const auto fragment = parse_fragment(frame.data)) counts->note(*fragment);
    return *blocking && frame.from == alice.user_id && carries_key_package(frame, *payloads);
  });
  mesh.link_ble(alice.user_id, bob.user_id);
  const auto confirmed = [&] { return SealedPair::established(alice, bob) && SealedPair::established(bob, alice); };
  mesh.run_hosts({&alice, &bob}, confirmed, 60);
  ASSERT_TRUE(confirmed());
  *blocking = false;

  // Texts of one length, so that in one form they are cut alike.
  const std::string tail(100, '.');
  const std::string alices = SealedPair::send_text(alice, bob, "from alice " + tail);
  std::string last_of_bob;
  for (int i = 0; i < 12; ++i) {
    last_of_bob = SealedPair::send_text(bob, alice, "from bob #" + std::to_string(i % 10) + tail);
    mesh.run_hosts({&alice, &bob}, [] { return false; }, 5);
  }
  ASSERT_TRUE(counts->by_id.contains(alices));
  ASSERT_TRUE(counts->by_id.contains(last_of_bob));
  EXPECT_EQ(counts->by_id[last_of_bob], counts->by_id[alices]);
  EXPECT_EQ(count_mentioning(alice.events_of("message_received"), "from bob #"), 12U);
}

// Two devices with the compact forms, 20 texts each way at a fifth of the
// frames lost for the whole schedule, in order or disordered, each run
// until both senders heard every verdict: every text arrives once and its
// sender hears it delivered. The seed draws the air and the message ids.
TEST(LossyVerdicts, OverAnAirLosingAFifthEverySenderHearsEachTextDelivered) {
  for (const std::uint32_t seed : {1U, 2U, 3U, 4U}) {
    const bool disordered = seed % 2 == 0;
    SCOPED_TRACE(::testing::Message() << "seed " << seed << (disordered ? ", disordered air" : ", air in order"));
    const testing::NeighbourhoodOutcome outcome =
        testing::run_lossy_neighbourhood({.devices = 2,
                                          .texts_per_peer = 20,
                                          .loss = 0.20,
                                          .shuffle = disordered,
                                          .hold_back = disordered ? 0.10 : 0.0,
                                          .duplicate = disordered ? 0.10 : 0.0,
                                          .compact_forms = true,
                                          .sender_verdicts = true,
                                          .seed = seed,
                                          .limit_secs = kWholeScheduleSecs + 600});
    EXPECT_EQ(outcome.sent, 40U);
    EXPECT_EQ(outcome.received, 40U);
    EXPECT_EQ(outcome.duplicates, 0U);
    EXPECT_EQ(outcome.delivered, 40U) << outcome.failed_but_received << " told failed that arrived";
    EXPECT_EQ(outcome.failed, 0U);
  }
}

}  // namespace
}  // namespace velkor::ffi
