// Roots of one name made by different peers as different kinds: every
// replica of one history shows the same value, whatever the order in which
// the history arrived and whatever form (updates, snapshot, shallow
// snapshot) carried it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "docengine/doc/counter_handler.h"
#include "docengine/doc/list_handler.h"
#include "docengine/doc/map_handler.h"
#include "docengine/doc/scripted_random.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/text_handler.h"

namespace velkor::docengine {
namespace {

// One peer of these tests, with its peer id fixed by a single scripted word. The document holds a
// pointer to `random`, so `random` is declared first: it is built before `doc` and destroyed after
// it. A second draw would find the queue empty and fail the test.
struct RootsReplica {
  explicit RootsReplica(PeerID peer) : random({peer}), doc(DocServices{&random, nullptr}) {}
  testing::ScriptedRandom random;
  SorvDoc doc;
};

// A failed export throws from value() and so ends the test at once.
Bytes exported(const SorvDoc& doc, const ExportMode& mode) { return doc.export_blob(mode).value(); }

TEST(SameNameRootsTest, CounterAndTextOfOneNameShowTheSameOnEveryReplica) {
  RootsReplica a(1);
  RootsReplica b(2);
  ASSERT_TRUE(a.doc.get_counter("x").increment(7));
  a.doc.commit();
  ASSERT_TRUE(b.doc.get_text("x")->insert(0, "krv", IndexKind::Unicode));
  b.doc.commit();
  // Both exports are taken before either import, so each blob carries one peer's edit alone and
  // the two replicas meet the edits in opposite orders.
  const Bytes from_a = exported(a.doc, ExportMode{ExportMode::Updates{}});
  const Bytes from_b = exported(b.doc, ExportMode{ExportMode::Updates{}});
  ASSERT_TRUE(a.doc.import(from_b));
  ASSERT_TRUE(b.doc.import(from_a));
  const std::string expected = R"({"x":"krv"})";
  EXPECT_EQ(a.doc.get_deep_value().to_json(), expected);
  EXPECT_EQ(b.doc.get_deep_value().to_json(), expected);
  // The frontiers are read after the exchange, so they cover both edits and name a version that b
  // holds as well.
  const std::vector<ExportMode> forms{ExportMode{ExportMode::Updates{}}, ExportMode{ExportMode::Snapshot{}},
                                      ExportMode{ExportMode::ShallowSnapshot{a.doc.state_frontiers()}}};
  for (const SorvDoc* source : {&a.doc, &b.doc}) {
    for (const ExportMode& form : forms) {
      SorvDoc fresh;
      ASSERT_TRUE(fresh.import(exported(*source, form)));
      EXPECT_EQ(fresh.get_deep_value().to_json(), expected) << form.mode.index();
    }
  }
}

// Checks agreement only, not which kind wins a name. Each seed gives four peers, and each peer
// picks a kind for each of three names.
TEST(SameNameRootsTest, SeededPeersAgreeOnRootsOfRandomKinds) {
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::unique_ptr<RootsReplica>> peers;
    std::vector<Bytes> blobs;
    for (PeerID p = 1; p <= 4; ++p) {
      peers.push_back(std::make_unique<RootsReplica>(p * 0x100));
      const SorvDoc& doc = peers.back()->doc;
      for (const char* name : {"a", "b", "c"}) {
        // Some roots stay empty: an empty root must lose to a filled one.
        const bool fill = rng() % 3 != 0;
        // Text, map, list and counter are equally likely; the fifth outcome leaves the name
        // untouched on this peer. Written values are the peer number, so a mismatch in the output
        // shows whose root was displayed.
        switch (rng() % 5) {
          case 0:
            if (fill) {
              ASSERT_TRUE(doc.get_text(name)->insert(0, std::to_string(p), IndexKind::Unicode));
            }
            break;
          case 1:
            if (fill) {
              ASSERT_TRUE(doc.get_map(name).insert("k", SorvValue::i64(p)));
            }
            break;
          case 2:
            if (fill) {
              ASSERT_TRUE(doc.get_list(name).push(SorvValue::i64(p)));
            }
            break;
          case 3:
            // Unlike the other kinds, an unfilled counter is still incremented, by 0.0.
            ASSERT_TRUE(doc.get_counter(name).increment(fill ? static_cast<double>(p) : 0.0));
            break;
          default:
            break;
        }
      }
      doc.commit();
      blobs.push_back(exported(doc, ExportMode{ExportMode::Updates{}}));
    }
    std::string first;
    for (auto& peer : peers) {
      // Indexes into `blobs`, one for each of the four peers. A peer's own blob is among them, so
      // importing history it already has must succeed too.
      std::vector<std::size_t> order{0, 1, 2, 3};
      std::shuffle(order.begin(), order.end(), rng);
      for (std::size_t i : order) ASSERT_TRUE(peer->doc.import(blobs[i]));
      const std::string value = peer->doc.get_deep_value().to_json();
      // JSON text is never empty, so an empty `first` means no peer has been read yet.
      if (first.empty()) first = value;
      EXPECT_EQ(value, first) << "seed " << seed;
    }
  }
}

}  // namespace
}  // namespace velkor::docengine
