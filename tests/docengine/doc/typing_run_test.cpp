// Runs of typing: a document edited at Unicode positions, whose typing runs
// grow the open op, its stored text and its hint in place, stores, exports and
// reports exactly what one edited at UTF-16 positions does (there every edit
// is recorded on its own; the texts hold no character outside the BMP, so
// the positions are the same).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "docengine/container/richtext/richtext_state.h"
#include "docengine/delta_rope/rope_test_util.h"
#include "docengine/doc/doc_fixture.h"
#include "docengine/state/doc_state.h"

namespace velkor::docengine {
namespace {

using delta_rope_test::items_of;
using testing::DocFixture;
using testing::stored_changes;

struct Edit {
  std::string text_name;
  std::uint64_t pos = 0;
  std::uint64_t del = 0;    // deleted before the insert
  std::string insert;       // UTF-8
  bool commit_after = false;
};

// One line per text event item: "a:=5", "a:xy", "a:-3".
std::vector<std::string> event_lines(const DiffEvent& event) {
  std::vector<std::string> out;
  for (const ContainerChange* change : event.events) {
    const auto* text = change->diff.get<TextDeltaRope>();
    if (text == nullptr) continue;
    for (const TextDeltaItem& item : items_of(*text)) {
      std::string line = change->id.to_string() + ":";
      if (const auto* retain = item.as_retain()) {
        line += "=" + std::to_string(retain->len);
      } else {
        const auto& replace = *item.as_replace();
        line += std::string(replace.value.as_str()) + "-" + std::to_string(replace.delete_len);
      }
      out.push_back(line);
    }
  }
  return out;
}

// Typing sessions over two texts: runs of keystrokes at a moving cursor,
// Delete-key and Backspace runs, jumps, pastes and commits, as characters
// of one or two bytes.
std::vector<Edit> typing_session(std::uint64_t seed, int steps) {
  std::mt19937_64 rng(seed);
  const auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  const std::vector<std::string> keys = {"a", "b", "c", " ", "\xC3\xA9", "\xC3\xBC"};
  std::uint64_t len[2] = {0, 0};
  std::uint64_t cursor[2] = {0, 0};
  std::size_t current = 0;
  std::vector<Edit> edits;
  for (int step = 0; step < steps; ++step) {
    const std::uint64_t roll = pick(100);
    if (roll < 3) {
      current = 1 - current;
      continue;
    }
    if (roll < 8) {
      cursor[current] = pick(len[current] + 1);
      continue;
    }
    Edit edit;
    edit.text_name = current == 0 ? "a" : "b";
    std::uint64_t& n = len[current];
    std::uint64_t& at = cursor[current];
    if (roll < 20 && at > 0) {
      edit.pos = at - 1;  // Backspace
      edit.del = 1;
    } else if (roll < 30 && at < n) {
      edit.pos = at;  // Delete key, now and then two at once
      edit.del = std::min<std::uint64_t>(n - at, 1 + pick(2));
    } else if (roll < 33) {
      edit.pos = at;  // paste
      for (std::uint64_t i = 0, m = 2 + pick(40); i < m; ++i) edit.insert += keys[pick(keys.size())];
    } else {
      edit.pos = at;
      edit.insert = keys[pick(keys.size())];
    }
    n -= edit.del;
    std::uint64_t typed = 0;
    for (unsigned char c : edit.insert) typed += (c & 0xC0) != 0x80 ? 1 : 0;
    n += typed;
    at = edit.pos + typed;
    edit.commit_after = pick(60) == 0;
    edits.push_back(std::move(edit));
  }
  return edits;
}

// Every stored op with the id of its change.
std::vector<std::pair<ID, Op>> stored_ops(const SorvDoc& doc) {
  std::vector<std::pair<ID, Op>> out;
  for (const Change& change : stored_changes(doc)) {
    for (const Op& op : change.ops) out.emplace_back(change.id, op);
  }
  return out;
}

// A text's tree is sound (every cached sum recomputed from its chunks) and
// its byte, Unicode and UTF-16 lengths are those of its content.
void expect_sound_text(const SorvDoc& doc, const TextHandler& text) {
  const std::string content = text.to_string();
  std::uint64_t chars = 0;
  std::uint64_t utf16 = 0;
  for (const unsigned char c : content) {
    if ((c & 0xC0) == 0x80) continue;
    chars += 1;
    utf16 += c >= 0xF0 ? 2 : 1;
  }
  EXPECT_EQ(text.len_utf8(), content.size());
  EXPECT_EQ(text.len_unicode(), chars);
  EXPECT_EQ(text.len_utf16(), utf16);
  const ContainerIdx idx = text.attached().idx;
  doc.with_state([&](DocState& state) {
    const RichtextState& rich = *state.store().get_or_create_state_mut(idx).richtext();
    if (rich.is_loaded()) {
      EXPECT_NO_THROW(rich.tree().check_invariants());
    }
  });
}

struct Typist {
  explicit Typist(IndexKind kind) : kind(kind) {
    subscription = fixture.doc.subscribe_root([this](const DiffEvent& event) {
      for (std::string& line : event_lines(event)) heard.push_back(std::move(line));
    });
  }

  void type(const Edit& edit) {
    const TextHandler text = fixture.text(edit.text_name);
    if (edit.del > 0) {
      ASSERT_TRUE(text.delete_text(edit.pos, edit.del, kind).has_value());
    }
    if (!edit.insert.empty()) {
      ASSERT_TRUE(text.insert(edit.pos, edit.insert, kind).has_value());
    }
    if (edit.commit_after) fixture.doc.commit();
  }

  void expect_sound_texts() const {
    expect_sound_text(fixture.doc, fixture.text("a"));
    expect_sound_text(fixture.doc, fixture.text("b"));
  }

  IndexKind kind;
  // Outlives the document, whose last commit may still report.
  std::vector<std::string> heard;
  DocFixture fixture;
  Observer::Registration subscription;
};

TEST(TypingRun, StoresExportsAndReportsWhatEditsRecordedOneByOneDo) {
  for (const std::uint64_t seed : {1U, 2U, 3U, 4U}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Typist runs(IndexKind::Unicode);
    Typist one_by_one(IndexKind::Utf16);
    for (const Edit& edit : typing_session(seed, 3000)) {
      runs.type(edit);
      one_by_one.type(edit);
      if (::testing::Test::HasFatalFailure()) return;
      // The run road grows the texts' trees in place.
      if (edit.commit_after) runs.expect_sound_texts();
    }
    runs.fixture.doc.commit();
    one_by_one.fixture.doc.commit();
    runs.expect_sound_texts();
    EXPECT_EQ(runs.fixture.text("a").to_string(), one_by_one.fixture.text("a").to_string());
    EXPECT_EQ(runs.fixture.text("b").to_string(), one_by_one.fixture.text("b").to_string());
    EXPECT_EQ(stored_ops(runs.fixture.doc), stored_ops(one_by_one.fixture.doc));
    EXPECT_EQ(runs.heard, one_by_one.heard);
    const auto updates = runs.fixture.doc.export_blob(ExportMode{ExportMode::Updates{}}).value();
    EXPECT_EQ(updates, one_by_one.fixture.doc.export_blob(ExportMode{ExportMode::Updates{}}).value());
    // Both roads share the local text edits; a replica builds its texts
    // from the ops alone, so a chunk cut or grown wrong (its ids above all,
    // which later deletes name) shows as a different text there.
    SorvDoc replica;
    ASSERT_TRUE(replica.import(updates));
    EXPECT_EQ(replica.get_text("a")->to_string(), runs.fixture.text("a").to_string());
    EXPECT_EQ(replica.get_text("b")->to_string(), runs.fixture.text("b").to_string());
    EXPECT_EQ(runs.fixture.doc.export_blob(ExportMode{ExportMode::Snapshot{}}).value(),
              one_by_one.fixture.doc.export_blob(ExportMode{ExportMode::Snapshot{}}).value());
  }
}

// The run's op keeps growing only while the keystrokes continue it: a
// keystroke elsewhere, in another text or after a delete starts a new op.
TEST(TypingRun, AKeystrokeThatBreaksTheRunStartsANewOp) {
  DocFixture f;
  const TextHandler a = f.text("a");
  const TextHandler b = f.text("b");
  for (std::uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(a.insert(i, "x", IndexKind::Unicode).has_value());
  ASSERT_TRUE(a.insert(2, "y", IndexKind::Unicode).has_value());  // elsewhere
  ASSERT_TRUE(a.insert(3, "y", IndexKind::Unicode).has_value());
  ASSERT_TRUE(b.insert(0, "z", IndexKind::Unicode).has_value());  // another text
  ASSERT_TRUE(a.insert(4, "y", IndexKind::Unicode).has_value());
  // "xxyyyxxx": the Delete key held on the last three characters.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.delete_text(5, 1, IndexKind::Unicode).has_value());
  ASSERT_TRUE(a.insert(1, "w", IndexKind::Unicode).has_value());
  f.doc.commit();
  EXPECT_EQ(a.to_string(), "xwxyyy");
  const std::vector<Change> changes = stored_changes(f.doc);
  ASSERT_EQ(changes.size(), 1U);
  std::vector<std::string> ops;
  for (const Op& op : changes[0].ops) ops.push_back(op.content.list()->debug_string());
  EXPECT_EQ(ops.size(), 6U) << ::testing::PrintToString(ops);
  EXPECT_EQ(changes[0].atom_len(), 13U);
}

// A keystroke that is not UTF-8 is refused in the middle of a run, whatever
// its length, and leaves the run as it was: the next keystroke still grows
// the same op.
TEST(TypingRun, AKeystrokeThatIsNotUtf8IsRefusedAndTheRunGoesOn) {
  DocFixture f;
  const TextHandler a = f.text("a");
  ASSERT_TRUE(a.insert(0, "ab", IndexKind::Unicode).has_value());
  for (const std::string bad : {"\xC3", "\xFF", "x\x80"}) {
    const auto refused = a.insert(2, bad, IndexKind::Unicode);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "Invalid argument (Text to insert is not valid UTF-8)");
  }
  ASSERT_TRUE(a.insert(2, "c", IndexKind::Unicode).has_value());
  EXPECT_EQ(a.to_string(), "abc");
  EXPECT_EQ(a.len_utf8(), 3U);
  f.doc.commit();
  const std::vector<Change> changes = stored_changes(f.doc);
  ASSERT_EQ(changes.size(), 1U);
  ASSERT_EQ(changes[0].ops.size(), 1U);
  EXPECT_EQ(changes[0].atom_len(), 3U);
}

}  // namespace
}  // namespace velkor::docengine
