// Documents exchanging updates blobs: export, import in any order, parked
// changes, convergence of concurrent text and counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "docengine/doc/counter_handler.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/scripted_random.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/text_handler.h"

namespace velkor::docengine {
namespace {

using testing::ScriptedRandom;

// One document with a known peer ID, scripted through its random source so that tests can name the
// peer in spans. The document is handed the address of random, so random is declared first: it is
// built before doc and destroyed after it.
struct Replica {
  explicit Replica(PeerID peer) : random({peer}), doc(DocServices{&random, nullptr}) {}
  ScriptedRandom random;
  SorvDoc doc;

  TextHandler text() const { return *doc.get_text("text"); }
  double counter() const { return counter_value(doc.get_counter("count")); }
  // Uses EXPECT because ASSERT needs a function returning void; a failed export is recorded and
  // yields empty bytes.
  Bytes updates_since(const VersionVector& from) const {
    auto blob = doc.export_blob(ExportMode{ExportMode::Updates{from}});
    EXPECT_TRUE(blob.has_value());
    return blob.value_or(Bytes{});
  }
  // An empty version vector knows no ops, so the blob carries the whole history.
  Bytes all_updates() const { return updates_since(VersionVector()); }
};

// A failed ASSERT leaves this helper but not the test that called it, so the caller runs on with
// the import missing.
void expect_import(const Replica& into, const Bytes& blob) {
  auto outcome = into.doc.import(blob);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
}

// From a shared "hello", a appends to get "hello world" while b makes "¡hello" and then removes
// "he", giving "¡llo". Merged, both must read "¡llo world".
TEST(ExchangeTest, TextTravelsBothWaysAndConcurrentEditsConverge) {
  Replica a(0x10);
  Replica b(0x20);
  ASSERT_TRUE(a.text().insert(0, "hello", IndexKind::Unicode).has_value());
  expect_import(b, a.all_updates());
  EXPECT_EQ(b.text().to_string(), "hello");
  EXPECT_EQ(b.doc.oplog_vv(), a.doc.oplog_vv());

  ASSERT_TRUE(a.text().insert(5, " world", IndexKind::Unicode).has_value());
  ASSERT_TRUE(b.text().insert(0, "¡", IndexKind::Unicode).has_value());
  ASSERT_TRUE(b.text().delete_text(1, 2, IndexKind::Unicode).has_value());
  // Both blobs are taken before either is imported, which keeps the edits concurrent. The test
  // never commits by hand, so the exports have to include edits still in the open transaction.
  const Bytes from_a = a.updates_since(b.doc.oplog_vv());
  const Bytes from_b = b.updates_since(a.doc.oplog_vv());
  expect_import(a, from_b);
  expect_import(b, from_a);
  EXPECT_EQ(a.text().to_string(), b.text().to_string());
  EXPECT_EQ(a.text().to_string(), "¡llo world");
  EXPECT_EQ(a.doc.state_frontiers(), a.doc.frontiers_under_lock());

  // A second import of the same blob applies nothing.
  const std::int64_t ops = b.doc.operation_count();
  auto again = b.doc.import(from_a);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->applied.empty());
  EXPECT_EQ(b.doc.operation_count(), ops);
  EXPECT_EQ(b.text().to_string(), "¡llo world");
}

// Delivers the second change before the one it depends on. The early import succeeds but reports
// the peer as pending, and neither text nor version moves until the missing part comes in.
TEST(ExchangeTest, EarlyBlobIsParkedUntilItsHistoryArrives) {
  Replica a(0x10);
  Replica b(0x20);
  ASSERT_TRUE(a.text().insert(0, "ab", IndexKind::Unicode).has_value());
  a.doc.commit();
  const VersionVector first = a.doc.oplog_vv();
  ASSERT_TRUE(a.text().insert(2, "cd", IndexKind::Unicode).has_value());
  a.doc.commit();
  // Exported from the version after "ab", so this blob holds just "cd".
  const Bytes later = a.updates_since(first);
  // "ab" took counters 0 and 1 of peer 0x10; the span's end, 2, is exclusive.
  const Bytes earlier = a.doc.export_blob(ExportMode{ExportMode::UpdatesInRange{{IdSpan{0x10, CounterSpan{0, 2}}}}}).value();

  auto parked = b.doc.import(later);
  ASSERT_TRUE(parked.has_value());
  ASSERT_TRUE(parked->pending.has_value());
  EXPECT_TRUE(parked->pending->contains(0x10));
  EXPECT_EQ(b.text().to_string(), "");
  EXPECT_EQ(b.doc.oplog_vv(), VersionVector());

  // The later blob is not imported again: filling the gap is enough to apply the parked change as
  // well.
  auto released = b.doc.import(earlier);
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(b.text().to_string(), "abcd");
  EXPECT_EQ(b.doc.oplog_vv(), a.doc.oplog_vv());
}

// Characters of one to four UTF-8 bytes.
const std::vector<std::string> kAlphabet{"a", "b", "é", "ж", "中", "語", "😀", "𝄞"};

// State of one random run. Edits, routing and shuffling draw from the same generator, so adding or
// moving a draw changes the rest of the run for that seed. Replicas sit behind unique_ptr, so
// their addresses stay put while the vector grows.
struct Slice {
  explicit Slice(std::uint32_t seed, std::size_t docs) : rng(seed) {
    for (std::size_t i = 0; i < docs; ++i) replicas.push_back(std::make_unique<Replica>(0x100 + i));
  }

  void random_edit(Replica& r) {
    const TextHandler text = r.text();
    const std::uint64_t len = text.len_unicode();
    // Picks 0 to 5 insert, 6 to 8 delete and 9 changes the counter. Empty text always gets an
    // insert, which also keeps the modulo by len below from dividing by zero.
    const int pick = static_cast<int>(rng() % 10);
    if (pick < 6 || len == 0) {
      std::string s;
      for (std::uint32_t k = 0, n = 1 + rng() % 3; k < n; ++k) s += kAlphabet[rng() % kAlphabet.size()];
      // The modulus is len + 1 so that the end of the text can be chosen too.
      ASSERT_TRUE(text.insert(rng() % (len + 1), s, IndexKind::Unicode).has_value());
    } else if (pick < 9) {
      const std::uint64_t pos = rng() % len;
      // The length is capped by what follows pos: with len 5 and pos 4 the minimum is 1, so one
      // character goes. As pos is below len, the modulus is at least 1.
      ASSERT_TRUE(text.delete_text(pos, 1 + rng() % std::min<std::uint64_t>(3, len - pos), IndexKind::Unicode).has_value());
    } else {
      // Gives whole steps from -3 to 3. The cast to int comes before the subtraction, since an
      // unsigned draw below 3 would wrap around.
      const double delta = static_cast<double>(static_cast<int>(rng() % 7) - 3);
      ASSERT_TRUE(r.doc.get_counter("count").increment(delta).has_value());
      // Increments add up whichever replica made them, so one shared sum is the value expected of
      // every document at the end.
      counter_total += delta;
    }
    // About two edits in three stay uncommitted for now, so exports also meet open transactions.
    if (rng() % 3 == 0) r.doc.commit();
  }

  std::mt19937 rng;
  std::vector<std::unique_ptr<Replica>> replicas;
  double counter_total = 0;
};

TEST(ExchangeTest, SeededReplicasConvergeInAnyImportOrder) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    // Gives 2 to 5 documents: seed 1 runs with 3, seed 4 with 2.
    const std::size_t docs = 2 + seed % 4;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(docs) + " documents");
    Slice slice(seed, docs);
    for (int round = 0; round < 8; ++round) {
      // Everyone edits, then a few random one-way deliveries of blobs taken
      // at different times, a later one sometimes before an earlier one.
      std::vector<std::pair<std::size_t, Bytes>> mail;
      for (int step = 0; step < 6; ++step) {
        for (auto& r : slice.replicas) {
          slice.random_edit(*r);
          if (::testing::Test::HasFatalFailure()) return;
        }
        const std::size_t from = slice.rng() % docs;
        // The receiver is the sender's neighbour in a ring, and it imports nothing until the mail
        // is shuffled. Blobs from one sender within a round therefore overlap, and imports have to
        // cope with ops they already hold.
        const VersionVector base = slice.replicas[(from + 1) % docs]->doc.oplog_vv();
        mail.emplace_back(from, slice.replicas[from]->updates_since(base));
      }
      std::shuffle(mail.begin(), mail.end(), slice.rng);
      for (auto& [from, blob] : mail) expect_import(*slice.replicas[(from + 1) % docs], blob);
    }
    // The ring alone need not bring everyone level, so each document's full history now goes to
    // all of them, itself included.
    for (auto& from : slice.replicas) {
      const Bytes blob = from->all_updates();
      for (auto& to : slice.replicas) expect_import(*to, blob);
    }
    const std::string expected = slice.replicas[0]->text().to_string();
    for (auto& r : slice.replicas) {
      EXPECT_EQ(r->text().to_string(), expected);
      EXPECT_EQ(r->doc.oplog_vv(), slice.replicas[0]->doc.oplog_vv());
      EXPECT_DOUBLE_EQ(r->counter(), slice.counter_total);
      // Once the whole history is everywhere, nothing may still be waiting for a dependency.
      auto parked = r->doc.with_oplog([](const OpLog& oplog) { return oplog.pending_changes().empty(); });
      EXPECT_TRUE(parked);
    }
  }
}

}  // namespace
}  // namespace velkor::docengine

namespace velkor::docengine {
namespace {

// Each local commit that adds ops reaches the local-update subscribers as an
// updates blob of exactly those ops; a subscriber returning false hears no
// more.
TEST(LocalUpdateTest, EachCommitArrivesAsAnUpdatesBlob) {
  // The mirror is fed from the subscriber's blobs alone, so its matching text and version show
  // that the blobs together miss nothing.
  SorvDoc doc;
  SorvDoc mirror;
  std::vector<Bytes> blobs;
  int once_calls = 0;
  const auto keep = doc.subscribe_local_update([&](const Bytes& blob) {
    blobs.push_back(blob);
    return true;
  });
  // Returning false on the first call ends this subscription, so once_calls stays at 1 although
  // two blobs are sent.
  const auto once = doc.subscribe_local_update([&](const Bytes&) {
    ++once_calls;
    return false;
  });
  const TextHandler text = *doc.get_text("t");
  ASSERT_TRUE(text.insert(0, "hello", IndexKind::Unicode).has_value());
  doc.commit();
  doc.commit();  // nothing new: nothing sent
  // This insert and the delete after it share one commit and so arrive in one blob, making two
  // blobs for three edits.
  ASSERT_TRUE(text.insert(5, " world", IndexKind::Unicode).has_value());
  ASSERT_TRUE(text.delete_text(0, 1, IndexKind::Unicode).has_value());
  doc.commit();
  ASSERT_EQ(blobs.size(), 2U);
  EXPECT_EQ(once_calls, 1);
  for (const Bytes& blob : blobs) {
    auto outcome = mirror.import(blob);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    // The blobs are imported in commit order, so each finds its predecessor in place and nothing
    // is parked.
    EXPECT_FALSE(outcome->pending.has_value());
  }
  EXPECT_EQ(mirror.get_text("t")->to_string(), "ello world");
  EXPECT_EQ(mirror.oplog_vv(), doc.oplog_vv());
}

}  // namespace
}  // namespace velkor::docengine
