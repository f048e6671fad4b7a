/*
 * Checks reading, position conversion, insertion and deletion of text through a handler, with
 * positions counted in several kinds of unit. An attached handler turns edits into operations and
 * event hints in a transaction, while a detached one edits a value of its own. The _with_txn
 * methods take the transaction from the caller; insert and delete_text on an attached handler use
 * the one in the document's slot. Refused edits must leave the text unchanged. Tests that inspect
 * recorded operations or hints commit the setup first, to keep it out of the transaction they
 * read.
 */
#include "docengine/doc/text_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "docengine/doc/doc_fixture.h"
#include "docengine/doc/transaction.h"
#include "platform/log/log.h"

namespace velkor::docengine {
namespace {

using testing::DocFixture;
using testing::kDocPeer;
using testing::with_slot_txn;

constexpr IndexKind kBytes = IndexKind::Bytes;
constexpr IndexKind kUnicode = IndexKind::Unicode;
constexpr IndexKind kUtf16 = IndexKind::Utf16;
// In these tests event positions count characters just as kUnicode does: the emoji is 1 in both,
// but 2 in UTF-16 and 4 in bytes.
constexpr IndexKind kEvent = IndexKind::Event;
// Entities count style anchors as well as characters, so "abcd" with one bold range has six.
constexpr IndexKind kEntity = IndexKind::Entity;

class RecordingLogSink final : public platform::log::Sink {
 public:
  void write(const platform::log::Record& record) override { records.push_back(record); }
  std::vector<platform::log::Record> records;
};

TEST(TextHandler, ConvertsPositionsBetweenKinds) {
  struct Case {
    const char* text;
    std::uint64_t index;
    IndexKind from;
    IndexKind to;
    std::optional<std::uint64_t> expected;
  };
  // The first text is split into two literals because b, c and d are hex digits and would be read
  // as part of the escape before them. It has 5 characters in 6 bytes: byte 3 is the start of
  // character 2, and byte 7 is past the end and gives no value. A position inside a character
  // rounds down to that character's start.
  const Case cases[] = {
      {"a\xC3\xA9" "bcd", 2, kBytes, kUnicode, 1},  // inside the two-byte character
      {"a\xC3\xA9" "bcd", 3, kBytes, kUnicode, 2},
      {"a\xC3\xA9" "bcd", 2, kUnicode, kBytes, 3},
      {"a\xC3\xA9" "bcd", 7, kBytes, kUnicode, std::nullopt},
      {"a\xC3\xA9" "bcd", 6, kBytes, kUtf16, 5},
      {"\xF0\x9F\x98\x80", 1, kUtf16, kUnicode, 0},  // between the surrogates
      {"\xF0\x9F\x98\x80", 2, kUtf16, kUnicode, 1},
      {"\xF0\x9F\x98\x80", 1, kUnicode, kUtf16, 2},
      {"\xF0\x9F\x98\x80", 1, kEvent, kBytes, 4},
      {"\xF0\x9F\x98\x80", 0, kEntity, kUnicode, std::nullopt},
      {"\xF0\x9F\x98\x80", 0, kUnicode, kEntity, std::nullopt},
      {"\xF0\x9F\x98\x80", 99, kUtf16, kUtf16, 99},  // equal kinds: no bound check
  };
  for (const Case& c : cases) {
    DocFixture f;
    const TextHandler text = f.text();
    ASSERT_TRUE(text.insert(0, c.text, kUnicode).has_value());
    EXPECT_EQ(text.convert_pos(c.index, c.from, c.to), c.expected) << c.text << " " << c.index;
  }
}

TEST(TextHandler, LengthsInEveryKind) {
  DocFixture f;
  const TextHandler text = f.text();
  ASSERT_TRUE(text.insert(0, "a\xC3\xA9\xF0\x9F\x98\x80", kUnicode).has_value());
  // The three characters take 1, 2 and 4 bytes, 7 in all. In UTF-16 the emoji needs a surrogate
  // pair, hence 4 units.
  EXPECT_EQ(text.len_unicode(), 3U);
  EXPECT_EQ(text.len(kEvent), 3U);
  EXPECT_EQ(text.len_utf8(), 7U);
  EXPECT_EQ(text.len_utf16(), 4U);
  EXPECT_EQ(text.to_string(), "a\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(TextHandler, InsertChecksBoundsAndCharacterBoundaries) {
  // A position may be at most the length in its own kind, and byte and UTF-16 positions must fall
  // between characters: byte 2 splits the second character, byte 3 follows it, byte 8 is past the
  // 7 bytes. An empty string still has its position checked, so 9 fails with nothing to insert.
  // The lone byte FF fails because it is not valid UTF-8.
  struct Case {
    std::uint64_t pos;
    const char* inserted;
    IndexKind kind;
    std::optional<SorvError::Kind> error;
    const char* result;
  };
  // The text is "aé😀" (bytes 0 1 3 7; UTF-16 0 1 2 4).
  const Case cases[] = {
      {2, "x", kBytes, SorvError::Kind::UTF8InUnicodeCodePoint, "a\xC3\xA9\xF0\x9F\x98\x80"},
      {3, "x", kBytes, std::nullopt, "a\xC3\xA9x\xF0\x9F\x98\x80"},
      {3, "x", kUtf16, SorvError::Kind::UTF16InUnicodeCodePoint, "a\xC3\xA9\xF0\x9F\x98\x80"},
      {4, "x", kUtf16, std::nullopt, "a\xC3\xA9\xF0\x9F\x98\x80x"},
      {8, "x", kBytes, SorvError::Kind::OutOfBound, "a\xC3\xA9\xF0\x9F\x98\x80"},
      {4, "x", kUnicode, SorvError::Kind::OutOfBound, "a\xC3\xA9\xF0\x9F\x98\x80"},
      {4, "x", kEvent, SorvError::Kind::OutOfBound, "a\xC3\xA9\xF0\x9F\x98\x80"},
      {2, "x", kEvent, std::nullopt, "a\xC3\xA9x\xF0\x9F\x98\x80"},
      {2, "", kUnicode, std::nullopt, "a\xC3\xA9\xF0\x9F\x98\x80"},
      {9, "", kUnicode, SorvError::Kind::OutOfBound, "a\xC3\xA9\xF0\x9F\x98\x80"},
      {2, "", kBytes, SorvError::Kind::UTF8InUnicodeCodePoint, "a\xC3\xA9\xF0\x9F\x98\x80"},
      {1, "\xFF", kUnicode, SorvError::Kind::ArgErr, "a\xC3\xA9\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    DocFixture f;
    const TextHandler text = f.text();
    ASSERT_TRUE(text.insert(0, "a\xC3\xA9\xF0\x9F\x98\x80", kUnicode).has_value());
    const std::int64_t ops_before = f.doc.operation_count();
    const auto inserted = text.insert(c.pos, c.inserted, c.kind);
    if (c.error.has_value()) {
      ASSERT_FALSE(inserted.has_value()) << c.pos;
      EXPECT_EQ(inserted.error().kind(), *c.error) << c.pos;
    } else {
      EXPECT_TRUE(inserted.has_value()) << c.pos << " " << inserted.error().display();
    }
    EXPECT_EQ(text.to_string(), c.result) << c.pos;
    // A refused insert and an accepted empty one must both leave the operation count alone.
    if (!inserted.has_value() || *c.inserted == '\0') {
      EXPECT_EQ(f.doc.operation_count(), ops_before) << c.pos;
    }
  }
}

TEST(TextHandler, OutOfBoundNamesThePositionAndTheCheck) {
  DocFixture f;
  const TextHandler text = f.text();
  ASSERT_TRUE(text.insert(0, "abc", kUnicode).has_value());
  const auto refused = text.insert(4, "x", kBytes);
  ASSERT_FALSE(refused.has_value());
  // The info text holds a source position that shifts when the code moves, so it is copied from
  // the error itself. This line therefore compares only the position 4 and the length 3; the two
  // checks below cover the text without tying it to a line number.
  EXPECT_EQ(refused.error(), SorvError::out_of_bound(4, 3, refused.error().text()));
  EXPECT_TRUE(refused.error().text().starts_with("Position: ")) << refused.error().text();
  EXPECT_NE(refused.error().text().find("docengine/doc/text_handler.cpp:"), std::string::npos);
}

TEST(TextHandler, EditsThroughAnotherDocumentsTransactionAreRefused) {
  DocFixture f;
  const TextHandler text = f.text();
  ASSERT_TRUE(text.insert(0, "abc", kUnicode).has_value());
  testing::ScriptedRandom random({testing::kOtherPeer});
  const SorvDoc other(DocServices{&random, nullptr});
  auto txn = Transaction::open(other, "");
  ASSERT_TRUE(txn.has_value());
  // The document of the transaction comes first, then that of the text.
  const auto expected = SorvError::unmatched_context(testing::kOtherPeer, kDocPeer);
  const auto inserted = text.insert_with_txn(*txn, 1, "x", kUnicode);
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error(), expected);
  const auto deleted = text.delete_text_with_txn(*txn, 1, 1, kUnicode);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error(), expected);
  EXPECT_EQ(text.to_string(), "abc");
  EXPECT_TRUE(txn->local_ops().empty());
}

TEST(TextHandler, DeletePastTheEndFailsAfterTheErrorRecord) {
  DocFixture f;
  const TextHandler text = f.text();
  ASSERT_TRUE(text.insert(0, "abcdef", kUnicode).has_value());
  auto sink = std::make_shared<RecordingLogSink>();
  const auto previous = platform::log::set_sink(sink);
  std::optional<std::expected<void, SorvError>> deleted;
  with_slot_txn(f.doc, [&](Transaction& txn) { deleted = text.delete_text_with_txn(txn, 3, 5, kUnicode); });
  // Put back before the first ASSERT, which leaves the test on failure and would otherwise keep
  // this sink installed for later tests.
  platform::log::set_sink(previous);
  ASSERT_FALSE(deleted->has_value());
  EXPECT_EQ(deleted->error().kind(), SorvError::Kind::OutOfBound);
  // The reported position is the end of the range, 3 + 5 = 8, against a length of 6. In the log
  // message below, the first len is the requested count and the second the text's length.
  EXPECT_EQ(deleted->error(), SorvError::out_of_bound(8, 6, deleted->error().text()));
  ASSERT_FALSE(sink->records.empty());
  EXPECT_EQ(sink->records.front().level, platform::log::Level::Error);
  EXPECT_EQ(sink->records.front().message, "pos=3 len=5 len=6");

  // The handler's own delete refuses the same way and records nothing.
  const auto refused = text.delete_text(3, 5, kUnicode);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), SorvError::Kind::OutOfBound);
  // Unlike an empty insert, which still has its position checked, a delete of length 0 is accepted
  // even at 9, past the 6 characters.
  EXPECT_TRUE(text.delete_text(9, 0, kUnicode).has_value());  // nothing to delete: no check
  EXPECT_EQ(text.to_string(), "abcdef");
}

TEST(TextHandler, DeletesInEveryKind) {
  struct Case {
    // Both ends of the range must lie between characters. Bytes 1 to 7 take out the second and
    // third characters, while 1 to 2 ends inside the second; UTF-16 3 to 4 begins between the
    // surrogates. In the last case pos + len overflows: a wrapped sum would be 1 and look in
    // range, yet the result must be OutOfBound.
    std::uint64_t pos;
    std::uint64_t len;
    IndexKind kind;
    std::optional<SorvError::Kind> error;
    const char* result;
  };
  // "aé😀b": bytes 0 1 3 7 8; UTF-16 0 1 2 4 5.
  const Case cases[] = {
      {1, 6, kBytes, std::nullopt, "ab"},
      {1, 1, kBytes, SorvError::Kind::UTF8InUnicodeCodePoint, "a\xC3\xA9\xF0\x9F\x98\x80" "b"},
      {3, 1, kUtf16, SorvError::Kind::UTF16InUnicodeCodePoint, "a\xC3\xA9\xF0\x9F\x98\x80" "b"},
      {2, 2, kUtf16, std::nullopt, "a\xC3\xA9" "b"},
      {1, 2, kUnicode, std::nullopt, "ab"},
      {0, 4, kEvent, std::nullopt, ""},
      {std::numeric_limits<std::uint64_t>::max(), 2, kUnicode, SorvError::Kind::OutOfBound,
       "a\xC3\xA9\xF0\x9F\x98\x80" "b"},
  };
  for (const Case& c : cases) {
    DocFixture f;
    const TextHandler text = f.text();
    ASSERT_TRUE(text.insert(0, "a\xC3\xA9\xF0\x9F\x98\x80" "b", kUnicode).has_value());
    const auto deleted = text.delete_text(c.pos, c.len, c.kind);
    if (c.error.has_value()) {
      ASSERT_FALSE(deleted.has_value()) << c.pos;
      EXPECT_EQ(deleted.error().kind(), *c.error) << c.pos;
    } else {
      EXPECT_TRUE(deleted.has_value()) << c.pos;
    }
    EXPECT_EQ(text.to_string(), c.result) << c.pos;
  }
}

// Marks "bc" of "abcd" bold: anchors at entities 1 and 4.
void mark_bold(const SorvDoc& doc, const TextHandler& text) {
  // The ASSERTs leave only this lambda, so after a failure the calling test still goes on.
  with_slot_txn(doc, [&](Transaction& txn) {
    const BasicHandler& handler = text.attached();
    // The range 1 to 3 is counted before the anchors exist. The start anchor then pushes "bc" one
    // place on, so the end anchor lands at 4: a, start, b, c, end, d. The end op follows directly
    // in the same transaction.
    ASSERT_TRUE(txn.apply_local_op(handler.idx,
                                   RawListOp{InnerListOp::StyleStart{1, 3, InternalString("bold"),
                                                                     SorvValue::boolean(true),
                                                                     TextStyleInfo::from_byte(0)}},
                                   EventHint::Mark{InternalString("bold"), SorvValue::boolean(true), 1, 3}, doc)
                    .has_value());
    ASSERT_TRUE(
        txn.apply_local_op(handler.idx, RawListOp{InnerListOp::StyleEnd{}}, EventHint::MarkEnd{}, doc).has_value());
  });
}

TEST(TextHandler, DeleteAcrossAnAnchorRecordsOneOpPerSideLaterFirst) {
  DocFixture f;
  const TextHandler text = f.text();
  ASSERT_TRUE(text.insert(0, "abcd", kUnicode).has_value());
  mark_bold(f.doc, text);
  f.doc.commit();
  // The range covers "a" at entity 0 and "b" at entity 2, with the start anchor at 1 between them.
  // The anchor belongs to neither span, so two ops are needed. Deleting the later one first keeps
  // the entity position of the earlier one valid.
  ASSERT_TRUE(text.delete_text(0, 2, kUnicode).has_value());
  EXPECT_EQ(text.to_string(), "cd");
  with_slot_txn(f.doc, [&](Transaction& txn) {
    ASSERT_EQ(txn.local_ops().size(), 2U);
    const auto* later = txn.local_ops()[0].content.list()->get<InnerListOp::Delete>();
    const auto* earlier = txn.local_ops()[1].content.list()->get<InnerListOp::Delete>();
    ASSERT_NE(later, nullptr);
    ASSERT_NE(earlier, nullptr);
    EXPECT_EQ(later->span, (DeleteSpan{2, 1}));  // "b", after the start anchor
    // id_start names the insertion that made the deleted character: "abcd" took counters 0 to 3,
    // so "b" is counter 1.
    EXPECT_EQ(later->id_start, (ID{kDocPeer, 1}));
    EXPECT_EQ(earlier->span, (DeleteSpan{0, 1}));  // "a"
    EXPECT_EQ(earlier->id_start, (ID{kDocPeer, 0}));
    const std::vector<EventHint>& hints = txn.event_hints().at(text.attached().idx);
    ASSERT_EQ(hints.size(), 1U);  // a backspace run of event positions 1 then 0
    const auto& hint = std::get<EventHint::DeleteText>(hints[0].variant());
    EXPECT_EQ(hint.unicode_len, 2U);
  });
}

TEST(TextHandler, InsertIntoStyledTextTakesTheSpanningMarks) {
  struct Case {
    std::uint64_t pos;
    bool bold;
  };
  // The bold range is characters 1 to 3. Position 2 lies between "b" and "c" and takes the mark; 0
  // and 4 are outside it.
  const Case cases[] = {{0, false}, {2, true}, {4, false}};
  for (const Case& c : cases) {
    DocFixture f;
    const TextHandler text = f.text();
    ASSERT_TRUE(text.insert(0, "abcd", kUnicode).has_value());
    mark_bold(f.doc, text);
    f.doc.commit();
    ASSERT_TRUE(text.insert(c.pos, "x", kUnicode).has_value());
    with_slot_txn(f.doc, [&](Transaction& txn) {
      const auto& hint = std::get<EventHint::InsertText>(txn.event_hints().at(text.attached().idx)[0].variant());
      EXPECT_EQ(hint.pos, c.pos);
      EXPECT_EQ(hint.styles.contains(InternalString("bold")), c.bold) << c.pos;
    });
  }
}

TEST(TextHandler, EntityInsertPastTheEndIsOutOfBound) {
  DocFixture f;
  const TextHandler text = f.text();
  ASSERT_TRUE(text.insert(0, "abcd", kUnicode).has_value());
  mark_bold(f.doc, text);  // six entities
  with_slot_txn(f.doc, [&](Transaction& txn) {
    const auto refused = text.insert_with_txn(txn, 7, "x", kEntity);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), SorvError::Kind::OutOfBound);
    // Six is the end of the sequence, after "d", and still a legal place. The refusal just before
    // must leave the transaction usable.
    EXPECT_TRUE(text.insert_with_txn(txn, 6, "x", kEntity).has_value());
  });
  EXPECT_EQ(text.to_string(), "abcdx");
}

TEST(TextHandler, DetachedTextEditsItsOwnValueAndRefusesTransactions) {
  const TextHandler detached = TextHandler::new_detached();
  EXPECT_EQ(detached.debug_string(), "TextHandler(Unattached)");
  ASSERT_TRUE(detached.insert(0, "h\xC3\xA9llo", kUnicode).has_value());
  // The five characters take 6 bytes, so byte 6 is the end, while byte 2 in the next check is
  // inside the two-byte character. The delete then removes that character and one "l", which
  // leaves "hlo!".
  ASSERT_TRUE(detached.insert(6, "!", kBytes).has_value());
  EXPECT_EQ(detached.insert(2, "x", kBytes).error().kind(), SorvError::Kind::UTF8InUnicodeCodePoint);
  ASSERT_TRUE(detached.delete_text(1, 2, kUnicode).has_value());
  EXPECT_EQ(detached.to_string(), "hlo!");
  EXPECT_EQ(detached.len_utf16(), 4U);

  DocFixture f;
  with_slot_txn(f.doc, [&](Transaction& txn) {
    // A detached handler has no container in the document, so even a usable transaction does not
    // help it and the call must be refused.
    const auto inserted = detached.insert_with_txn(txn, 0, "x", kUnicode);
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error().display(),
              "The given method (inner_state) is not allowed when the container is detached. You should insert the "
              "container to the doc first.");
    EXPECT_EQ(detached.delete_text_with_txn(txn, 0, 1, kUnicode).error().kind(),
              SorvError::Kind::MisuseDetachedContainer);
    // An empty insert succeeds without any check.
    EXPECT_TRUE(detached.insert_with_txn(txn, 99, "", kUnicode).has_value());
  });
}

}  // namespace
}  // namespace velkor::docengine
