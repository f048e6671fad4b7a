// Seeded runs: documents edit root maps (values, deletes, child maps and
// texts), a counter and a text, and exchange updates blobs in random
// orders. Each keeps a shadow rebuilt only from its Root events, which must
// equal its deep value after every commit and import; at the end all agree.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "docengine/doc/event_shadow.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/map_fixture.h"
#include "docengine/doc/scripted_random.h"

namespace velkor::docengine {
namespace {

// Runs several peers through random edits and imports, then delivers a final blob from each one to
// all the others and requires equal deep values. Each peer feeds its root events into a shadow,
// and the shadow is compared with the document after commits and imports, so a wrong or lost event
// shows up near the step that caused it. The event callback captures the peer's address, so peers
// are held by pointer and unsubscribe before their members go. The random generator comes before
// the document, which keeps a pointer to it.
struct Peer {
  explicit Peer(PeerID id) : random({id}), doc(DocServices{&random, nullptr}) {
    subscription = doc.subscribe_root([this](const DiffEvent& event) { shadow.apply(event); });
  }
  ~Peer() { doc.unsubscribe(*subscription); }

  void expect_shadow_matches(const std::string& when) const {
    EXPECT_EQ(shadow.value(), testing::EventShadow::normalized(doc.get_deep_value()))
        << when << "\nshadow: " << shadow.value().to_json() << "\ndoc:    " << doc.get_deep_value().to_json();
  }

  testing::ScriptedRandom random;
  SorvDoc doc;
  testing::EventShadow shadow;
  std::optional<Observer::Registration> subscription;
  std::vector<ContainerID> children;  // every child this peer created or saw
};

// Uniform over 0 to n - 1. n must be at least 1, because n - 1 would wrap around for 0.
std::uint64_t pick(std::mt19937_64& rng, std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); }

void random_edit(Peer& peer, std::mt19937_64& rng) {
  static const std::vector<std::string> kKeys = {"a", "b", "c", "d", "e", "f"};
  const MapHandler root = peer.doc.get_map(pick(rng, 2) == 0 ? "m" : "n");
  const std::string key = kKeys[pick(rng, kKeys.size())];
  // Nine draws: 0 and 1 set a value, 2 deletes, 3 creates a child, 4 and 8 edit a child, 5 changes
  // the counter, and 6 and 7 fall to the default and edit the root text.
  switch (pick(rng, 9)) {
    case 0:
    case 1:
      ASSERT_TRUE(root.insert(key, SorvValue::i64(static_cast<std::int64_t>(pick(rng, 5)))).has_value());
      break;
    case 2:
      ASSERT_TRUE(root.delete_key(key).has_value());
      break;
    case 3: {
      const ContainerType type = pick(rng, 2) == 0 ? ContainerType::kMap : ContainerType::kText;
      // Only a child that was really created is remembered as a target for later edits.
      if (auto child = testing::create_child(peer.doc, root, key, type)) peer.children.push_back(*child);
      break;
    }
    case 4:
    case 8: {
      if (peer.children.empty()) break;
      const ContainerID child = peer.children[pick(rng, peer.children.size())];
      const std::shared_ptr<Handler> handler = testing::handler_of(peer.doc, child);
      // Edits of children deleted meanwhile are refused; nothing changes.
      if (const MapHandler* map = handler->as_map()) {
        (void)map->insert(key, SorvValue::string("v" + std::to_string(pick(rng, 3))));
      } else if (const TextHandler* text = handler->as_text()) {
        // Adding 1 to the length allows an insert at the end and keeps the range valid for an
        // empty text.
        const std::uint64_t len = text->len_unicode();
        (void)text->insert(pick(rng, len + 1), "xy", IndexKind::Unicode);
      }
      break;
    }
    case 5:
      // The amounts are -1.5, -0.5, 0.5 and 1.5. Doubles hold these and their small sums exactly,
      // so the order of arrival cannot cause rounding differences.
      ASSERT_TRUE(peer.doc.get_counter("count").increment(static_cast<double>(pick(rng, 4)) - 1.5).has_value());
      break;
    default: {
      const TextHandler text = *peer.doc.get_text("text");
      ASSERT_TRUE(text.insert(pick(rng, text.len_unicode() + 1), "ab", IndexKind::Unicode).has_value());
      break;
    }
  }
}

Bytes updates(const Peer& from) {
  // Starting from the empty version exports the whole history, so receivers regularly import
  // changes they already hold.
  auto blob = from.doc.export_blob(ExportMode{ExportMode::Updates{VersionVector()}});
  EXPECT_TRUE(blob.has_value());
  return blob.value_or(Bytes{});
}

TEST(MapConvergence, SeededPeersAgreeAndEventsRebuildTheirValues) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // Three to five peers.
    const std::size_t count = 3 + pick(rng, 3);
    std::vector<std::unique_ptr<Peer>> peers;
    for (std::size_t i = 0; i < count; ++i) peers.push_back(std::make_unique<Peer>(0x100 + i));
    for (int step = 0; step < 60; ++step) {
      Peer& peer = *peers[pick(rng, count)];
      // About a quarter of the steps try an import; one that draws the peer itself as source is
      // skipped.
      if (pick(rng, 4) == 0) {
        Peer& source = *peers[pick(rng, count)];
        if (&source == &peer) continue;
        const Bytes blob = updates(source);
        ASSERT_TRUE(peer.doc.import(blob).has_value());
        peer.expect_shadow_matches("after an import at step " + std::to_string(step));
        continue;
      }
      // One to three edits share a commit, and the shadow is compared only after it.
      const int edits = 1 + static_cast<int>(pick(rng, 3));
      for (int e = 0; e < edits; ++e) random_edit(peer, rng);
      peer.doc.commit();
      peer.expect_shadow_matches("after a commit at step " + std::to_string(step));
      // A failed ASSERT inside random_edit returns from that helper only, so the test has to look
      // for failures itself to stop.
      if (::testing::Test::HasFailure()) return;
    }
    // Everyone hears from everyone, in a shuffled order.
    std::vector<std::pair<std::size_t, std::size_t>> deliveries;
    for (std::size_t to = 0; to < count; ++to) {
      for (std::size_t from = 0; from < count; ++from) {
        if (from != to) deliveries.emplace_back(from, to);
      }
    }
    std::shuffle(deliveries.begin(), deliveries.end(), rng);
    std::vector<Bytes> finals;
    // The blobs are all taken before the first delivery, so none includes what its peer learns in
    // this exchange. With three peers there are six deliveries, and each peer reaches the full set
    // by combining its own history with the others' blobs.
    for (const auto& peer : peers) finals.push_back(updates(*peer));
    for (const auto& [from, to] : deliveries) {
      ASSERT_TRUE(peers[to]->doc.import(finals[from]).has_value());
      peers[to]->expect_shadow_matches("after the final exchange");
    }
    const SorvValue expected = peers[0]->doc.get_deep_value();
    std::cerr << "map convergence seed " << seed << ": " << count << " peers\n";
    for (const auto& peer : peers) EXPECT_EQ(peer->doc.get_deep_value(), expected) << expected.to_json();
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace velkor::docengine
