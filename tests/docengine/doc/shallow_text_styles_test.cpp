// Marked text in shallow documents: a shallow root taken between a mark's
// start and end leaves the end in the kept history and its start only in the
// root's text. The shallow copy still follows the writer, in value, in
// styles and in the text events it hears.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "docengine/delta_rope/rope_test_util.h"
#include "docengine/diff_calc/richtext_diff_calc.h"
#include "docengine/doc/doc_fixture.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/observer.h"
#include "docengine/doc/transaction.h"

namespace velkor::docengine {
namespace {

constexpr PeerID kWriter = 0x1000;

// Marks entity range [start, end] of "text" with `key`: a start and an end op.
void mark(const SorvDoc& doc, std::uint32_t start, std::uint32_t end, const char* key, std::int64_t value) {
  const ContainerIdx idx = doc.get_text("text")->attached().idx;
  testing::with_slot_txn(doc, [&](Transaction& txn) {
    ASSERT_TRUE(txn.apply_local_op(idx,
                                   RawListOp{InnerListOp::StyleStart{start, end, InternalString(key),
                                                                     SorvValue::i64(value), TextStyleInfo::from_byte(0)}},
                                   EventHint::Mark{InternalString(key), SorvValue::i64(value), start, end}, doc)
                    .has_value());
    ASSERT_TRUE(txn.apply_local_op(idx, RawListOp{InnerListOp::StyleEnd{}}, EventHint::MarkEnd{}, doc).has_value());
  });
}

// Types `text` into the writer's empty "text" and marks [start, end] "bold",
// each committed; the counter of the mark's start op.
Counter type_and_mark(const SorvDoc& writer, std::string_view text, std::uint32_t start, std::uint32_t end) {
  EXPECT_TRUE(writer.get_text("text")->insert(0, text, IndexKind::Unicode));
  writer.commit();
  const Counter start_op = writer.oplog_vv().get(kWriter);
  mark(writer, start, end, "bold", 1);
  writer.commit();
  return start_op;
}

// The text as runs of characters with the marks in force on them.
std::vector<std::string> styled_runs(const SorvDoc& doc) {
  const ContainerIdx idx = doc.get_text("text")->attached().idx;
  std::vector<std::string> runs;
  doc.with_state([&](DocState& state) {
    state.store().get_or_create_state_mut(idx).richtext()->iter_with_styles(
        [&](std::string_view text, const Styles& styles) {
          runs.push_back(std::string(text) + " " + styles.to_attributes().debug_string());
        });
  });
  return runs;
}

// A document that keeps the text events it hears, as item debug strings.
struct Listener {
  explicit Listener(PeerID peer) : random({peer}), doc(DocServices{&random, nullptr}) {
    subscription = doc.subscribe_root([this](const DiffEvent& event) {
      for (const ContainerChange* change : event.events) {
        if (const auto* text = change->diff.get<TextDeltaRope>()) heard.push_back(delta_rope_test::debug_items(*text));
      }
    });
  }
  ~Listener() {
    if (subscription) doc.unsubscribe(*subscription);
  }
  testing::ScriptedRandom random;
  SorvDoc doc;
  std::optional<Observer::Registration> subscription;
  std::vector<std::vector<std::string>> heard;

  auto receive(const SorvDoc& from) {
    return doc.import(from.export_blob(ExportMode{ExportMode::Updates{doc.oplog_vv()}}).value());
  }

  // Moves the state to `to` (latest when absent) and delivers the events.
  void checkout(const std::optional<Frontiers>& to) {
    const auto moved = testing::checkout_and_emit(doc, to);
    ASSERT_TRUE(moved) << moved.error().display();
  }
};

void random_text_edit(const SorvDoc& doc, std::mt19937& rng) {
  TextHandler text = *doc.get_text("text");
  const std::uint64_t len = text.len_unicode();
  switch (rng() % 3) {
    case 0:
      if (len > 1) {
        const std::uint64_t at = rng() % (len - 1);
        ASSERT_TRUE(text.delete_text(at, 1 + rng() % std::min<std::uint64_t>(2, len - at), IndexKind::Unicode));
        break;
      }
      [[fallthrough]];
    case 1:
      ASSERT_TRUE(text.insert(rng() % (len + 1), std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 26)),
                              IndexKind::Unicode));
      break;
    default: {
      if (len == 0) break;
      const std::uint64_t entities = text.len(IndexKind::Entity);
      const auto start = static_cast<std::uint32_t>(rng() % entities);
      const auto end = static_cast<std::uint32_t>(start + rng() % (entities - start));
      mark(doc, start, end, rng() % 2 == 0 ? "bold" : "link", static_cast<std::int64_t>(rng() % 3));
    }
  }
  doc.commit();
}

// The writer types and marks; the root is asked for at a mark's start op
// (which moves it to the end op) or at its end op. Text edits and new marks
// after the root reach the shallow copy as they reach a full one.
TEST(ShallowTextStylesTest, MarkedTextConvergesInShallowCopies) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    testing::ScriptedRandom random({kWriter});
    SorvDoc writer(DocServices{&random, nullptr});
    const Counter start_op = type_and_mark(writer, "hello brave world", 1, 4);
    // The second root has both marks' starts below it.
    ASSERT_TRUE(writer.get_text("text")->insert(17, "!", IndexKind::Unicode));
    mark(writer, 6, 10, "link", 2);
    writer.commit();
    const Counter second_start = writer.oplog_vv().get(kWriter) - 2;
    Frontiers root;
    root.push(ID{kWriter, (seed % 2 == 0 ? start_op : second_start) + static_cast<Counter>(seed / 2 % 2)});

    Listener full(0x2000);
    Listener shallow(0x3000);
    ASSERT_TRUE(full.receive(writer));
    // Few ops after the root leave the state out of the snapshot: the import
    // walks the history from the root to the latest version.
    const auto snapshot = writer.export_blob(ExportMode{ExportMode::ShallowSnapshot{root}});
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    const auto imported = shallow.doc.import(*snapshot);
    ASSERT_TRUE(imported) << "seed " << seed << ": " << imported.error().display();
    ASSERT_EQ(styled_runs(shallow.doc), styled_runs(writer)) << "seed " << seed;

    // Checking out the root and back.
    shallow.checkout(shallow.doc.with_oplog([](const OpLog& log) { return log.dag().shallow_root_frontiers(); }));
    shallow.checkout(std::nullopt);
    EXPECT_EQ(styled_runs(shallow.doc), styled_runs(writer)) << "seed " << seed;

    full.heard.clear();
    shallow.heard.clear();
    for (int round = 0; round < 6; ++round) {
      for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) random_text_edit(writer, rng);
      ASSERT_TRUE(full.receive(writer));
      const auto synced = shallow.receive(writer);
      ASSERT_TRUE(synced) << "seed " << seed << " round " << round << ": " << synced.error().display();
      EXPECT_EQ(shallow.doc.get_text("text")->to_string(), writer.get_text("text")->to_string()) << "seed " << seed;
      EXPECT_EQ(styled_runs(shallow.doc), styled_runs(writer)) << "seed " << seed << " round " << round;
    }
    EXPECT_EQ(shallow.heard, full.heard) << "seed " << seed;
  }
}


// A root asked for at a mark's start moves to its end: the start op is
// trimmed, the end op is the root's own. The start is then read from the
// root's text, the same as a full document reads it from its history.
TEST(ShallowTextStylesTest, StyleStartBelowTheRootIsReadFromTheRootText) {
  testing::ScriptedRandom random({kWriter});
  SorvDoc writer(DocServices{&random, nullptr});
  ASSERT_TRUE(writer.get_text("text")->insert(0, "hello brave world", IndexKind::Unicode));
  writer.commit();
  const Counter start_op = writer.oplog_vv().get(kWriter);
  mark(writer, 1, 4, "bold", 1);
  mark(writer, 0, 0, "link", 2);  // a mark at the text's first position
  writer.commit();
  const auto lookup = [](const SorvDoc& doc, Counter end_counter) {
    const ContainerIdx idx = doc.get_text("text")->attached().idx;
    return doc.with_oplog(
        [&](const OpLog& log) { return style_start_for_end(log, idx, ID{kWriter, end_counter}); });
  };
  for (const Counter start : {start_op, start_op + 2}) {
    Frontiers root;
    root.push(ID{kWriter, start});
    SorvDoc shallow;
    ASSERT_TRUE(shallow.import(writer.export_blob(ExportMode{ExportMode::ShallowSnapshot{root}}).value()));
    ASSERT_EQ(shallow.with_oplog([](const OpLog& log) { return log.dag().shallow_root_vv().to_vv(); }).get(kWriter),
              start + 1);
    const std::optional<TrackedStyle> stored = lookup(writer, start + 1);
    const std::optional<TrackedStyle> below_root = lookup(shallow, start + 1);
    ASSERT_TRUE(stored.has_value());
    ASSERT_TRUE(below_root.has_value()) << start;
    EXPECT_EQ(below_root->style->debug_string(), stored->style->debug_string()) << start;
    EXPECT_EQ(below_root->end, stored->end) << start;
    EXPECT_EQ(below_root->end, start == start_op ? 4U : 0U);
    // An id below the root that ends no mark.
    EXPECT_FALSE(lookup(shallow, 5).has_value());
  }
}

// A version naming a mark's start op exports with the mark's end taken in:
// the state between the two would hold a mark with no end, which no stored
// text state can carry.
TEST(ShallowTextStylesTest, SnapshotAtAMarksStartTakesInItsEnd) {
  testing::ScriptedRandom random({kWriter});
  SorvDoc writer(DocServices{&random, nullptr});
  const Counter start_op = type_and_mark(writer, "hello", 1, 3);
  const std::vector<std::string> marked = styled_runs(writer);
  ASSERT_TRUE(writer.get_text("text")->insert(5, "!", IndexKind::Unicode));
  writer.commit();
  Frontiers at_start;
  at_start.push(ID{kWriter, start_op});
  const auto blob = writer.export_blob(ExportMode{ExportMode::SnapshotAt{at_start}});
  ASSERT_TRUE(blob) << blob.error().display();
  SorvDoc copy;
  const auto imported = copy.import(*blob);
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_EQ(styled_runs(copy), marked);
  Frontiers at_end;
  at_end.push(ID{kWriter, start_op + 1});
  EXPECT_EQ(copy.frontiers_under_lock(), at_end);
}

}  // namespace
}  // namespace velkor::docengine
