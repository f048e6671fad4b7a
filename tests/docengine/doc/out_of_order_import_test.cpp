// The same single-commit update blobs delivered in order, newest first and
// shuffled: every replica ends equal, exports the same updates, and holds
// each change once with nothing left parked.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "docengine/doc/doc_fixture.h"
#include "docengine/doc/scripted_random.h"
#include "six_kind_edits.h"

namespace velkor::docengine {
namespace {

struct Writer {
  explicit Writer(PeerID peer) : random({peer}), doc(DocServices{&random, nullptr}), tree(testing::attach_tree_root(doc)) {}
  testing::ScriptedRandom random;
  SorvDoc doc;
  ContainerIdx tree;
};

// Three peers edit all six kinds and now and then hear each other; every
// commit's blob is kept, in the order the commits happened.
std::vector<Bytes> commit_blobs(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::unique_ptr<Writer>> writers;
  std::vector<Bytes> blobs;
  std::vector<DocSubscribers<Bytes>::Registration> subscriptions;
  for (PeerID p = 1; p <= 3; ++p) {
    writers.push_back(std::make_unique<Writer>(p * 0x10));
    subscriptions.push_back(writers.back()->doc.subscribe_local_update([&blobs](const Bytes& blob) {
      blobs.push_back(blob);
      return true;
    }));
  }
  for (int step = 0; step < 90; ++step) {
    Writer& w = *writers[rng() % writers.size()];
    testing::random_six_kind_edit(w.doc, w.tree, rng, step);
    w.doc.commit();
    if (rng() % 4 == 0) {
      const Writer& from = *writers[rng() % writers.size()];
      EXPECT_TRUE(w.doc.import(from.doc.export_blob(ExportMode{ExportMode::Updates{w.doc.oplog_vv()}}).value()));
    }
  }
  return blobs;
}

// Each change once, as the log stores it; and the op count agrees.
std::string stored_listing(const SorvDoc& doc) {
  std::string listing;
  std::set<ID> ids;
  std::int64_t atoms = 0;
  for (const Change& change : testing::stored_changes(doc)) {
    EXPECT_TRUE(ids.insert(change.id).second) << change.id.to_string();
    atoms += static_cast<std::int64_t>(change.atom_len());
    listing += change.id.to_string() + " lamport " + std::to_string(change.lamport) + " atoms " +
               std::to_string(change.atom_len()) + " deps " + std::to_string(change.deps.ids().size()) + "\n";
  }
  std::int64_t known = 0;
  for (const auto& [peer, counter] : doc.oplog_vv()) known += counter;
  EXPECT_EQ(atoms, known);
  EXPECT_EQ(doc.operation_count(), known);
  return listing;
}

TEST(OutOfOrderImportTest, EveryDeliveryOrderGivesTheSameDocument) {
  for (const std::uint32_t seed : {3U, 8U}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<Bytes> blobs = commit_blobs(seed);
    std::vector<std::size_t> in_order(blobs.size());
    for (std::size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
    std::vector<std::size_t> reversed(in_order.rbegin(), in_order.rend());
    std::vector<std::size_t> shuffled = in_order;
    std::mt19937 rng(seed);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::vector<std::string> seen;  // per order: value, stored changes, what its updates export carries
    for (const auto* order : {&in_order, &reversed, &shuffled}) {
      SorvDoc doc;
      for (std::size_t i : *order) ASSERT_TRUE(doc.import(blobs[i]));
      EXPECT_TRUE(doc.with_oplog([](const OpLog& oplog) { return oplog.pending_changes().empty(); }));
      SorvDoc copy;
      ASSERT_TRUE(copy.import(doc.export_blob(ExportMode{ExportMode::Updates{}}).value()));
      seen.push_back(doc.get_deep_value().to_json() + "\n" + stored_listing(doc) + stored_listing(copy) +
                     copy.get_deep_value().to_json());
    }
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], seen[0]);
  }
}

}  // namespace
}  // namespace velkor::docengine
