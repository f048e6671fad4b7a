// The diff calculation: its mode and retain rules, the two text forms
// agreeing on seeded single-peer histories, style marks in both forms, and
// counter diffs in every direction.
#include "docengine/diff_calc/diff_calc.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "docengine/change_store/change_store.h"
#include "docengine/doc/counter_handler.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/text_handler.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

// The text `diff` makes of `base` (ASCII): retains copy, replaces skip
// their deletes and write their text, a style anchor as '<' or '>'.
std::string applied_to(const RawTextDeltaRope& rope, const std::string& base) {
  std::string out;
  std::size_t at = 0;
  BTreeIter it = rope.tree().iter();
  while (const RawTextDeltaItem* item = rope.tree().iter_next(it)) {
    if (const auto* keep = item->as_retain()) {
      // Lengths are used directly as byte offsets, which holds only because the base is ASCII.
      out += base.substr(at, keep->len);
      at += keep->len;
      continue;
    }
    const auto& r = *item->as_replace();
    at += r.delete_len;
    if (const TextChunk* text = r.value.text()) {
      out += text->bytes.as_text();
    } else {
      // An anchor writes one character because it takes up one position in the delta. A later diff
      // from this state must therefore be given a base that contains the "<" and ">".
      out += r.value.style()->anchor_type == AnchorType::Start ? "<" : ">";
    }
  }
  // Text after the last item is kept, as a delta need not end with a retain. An empty rope thus
  // returns the base unchanged.
  return at < base.size() ? out + base.substr(at) : out;
}

DiffCalcResult calc(const SorvDoc& doc, DiffCalculator& calculator, const VersionVector& from,
                    const VersionVector& to) {
  // The frontiers are worked out from the same version vectors inside the op log callback, so each
  // pair passed to calc_diff names one and the same version.
  return doc.with_oplog([&](const OpLog& oplog) {
    return calculator.calc_diff(oplog, from, oplog.dag().vv_to_frontiers(from), to, oplog.dag().vv_to_frontiers(to));
  });
}

const RawTextDeltaRope& text_diff(const DiffCalcResult& result) {
  // Returns the first text diff found, by reference into the result, so the result must outlive
  // its use. A temporary works only within the same full expression.
  for (const ContainerDiff& diff : result.diffs) {
    if (diff.diff && std::holds_alternative<RawTextDeltaRope>(*diff.diff)) return std::get<RawTextDeltaRope>(*diff.diff);
  }
  // Having no text diff is a normal outcome. The static empty rope gives the reference something
  // to point at, and applied_to then returns its base.
  static const RawTextDeltaRope kEmpty;
  return kEmpty;
}

TEST(DiffCalculatorTest, EqualVersionsGiveNothingAndOnceServesOneCalculation) {
  SorvDoc doc;
  ASSERT_TRUE(doc.get_text("t")->insert(0, "abc", IndexKind::Unicode).has_value());
  doc.commit();
  const VersionVector v = doc.oplog_vv();
  DiffCalculator once(RetainMode::Once);
  const DiffCalcResult same = calc(doc, once, v, v);
  EXPECT_TRUE(same.diffs.empty());
  EXPECT_EQ(same.mode, DiffMode::Linear);
  // Equal versions do not use the calculator up.
  const DiffCalcResult all = calc(doc, once, VersionVector(), v);
  EXPECT_EQ(all.mode, DiffMode::Linear);
  ASSERT_EQ(all.diffs.size(), 1U);
  EXPECT_EQ(all.diffs[0].mode, DiffMode::Linear);
  EXPECT_FALSE(all.diffs[0].brought_in);
  // The document's own calculator reports the DAG's mode but computes in
  // Checkout form, as often as asked.
  DiffCalculator persistent(RetainMode::Persistent);
  for (int i = 0; i < 2; ++i) {
    const DiffCalcResult r = calc(doc, persistent, VersionVector(), v);
    EXPECT_EQ(r.mode, DiffMode::Linear);
    ASSERT_EQ(r.diffs.size(), 1U);
    EXPECT_EQ(r.diffs[0].mode, DiffMode::Checkout);
    EXPECT_EQ(applied_to(text_diff(r), ""), "abc");
  }
  // Last: the fault poisons the op log's lock it was thrown under.
  try {
    (void)calc(doc, once, VersionVector(), v);
    FAIL() << "a second calculation on a Once calculator";
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "DiffCalculator with retain_mode Once can only be used once");
  }
}

// One peer's seeded history: the linear form (built from the ops) and the
// tracker form take every earlier version to every later one alike, and the
// tracker form also goes back.
TEST(DiffCalculatorTest, LinearAndTrackerFormsAgreeOnSeededHistories) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The seed fixes the edits, so a failure can be repeated from the number in the trace.
    std::mt19937 rng(seed);
    SorvDoc doc;
    const TextHandler text = *doc.get_text("t");
    // versions[i] and texts[i] describe the same moment, with the empty document at index 0. Both
    // must grow together, once per commit.
    std::vector<VersionVector> versions{VersionVector()};
    std::vector<std::string> texts{""};
    for (int commit = 0; commit < 12; ++commit) {
      for (int edit = 0; edit < 6; ++edit) {
        const std::uint64_t len = text.len_unicode();
        // An empty text can only be inserted into, which also keeps the remainder by len from
        // dividing by zero.
        if (len > 0 && rng() % 3 == 0) {
          const std::uint64_t pos = rng() % len;
          // The length stays within the text: with len 10 and pos 8 the limit is min(2, 5) = 2, so
          // 1 or 2 characters go.
          ASSERT_TRUE(text.delete_text(pos, 1 + rng() % std::min<std::uint64_t>(len - pos, 5), IndexKind::Unicode));
        } else {
          // One to four copies of a lowercase letter. Staying in ASCII is what lets applied_to
          // treat lengths as bytes.
          const std::string s(1 + rng() % 4, static_cast<char>('a' + rng() % 26));
          ASSERT_TRUE(text.insert(rng() % (len + 1), s, IndexKind::Unicode).has_value());
        }
      }
      doc.commit();
      versions.push_back(doc.oplog_vv());
      texts.push_back(text.to_string());
    }
    // One persistent calculator serves the whole seed, going forward and back, so state left by
    // one calculation must not spoil the next. The Once calculator can serve a single pair and is
    // made anew inside the loop.
    DiffCalculator tracker(RetainMode::Persistent);
    // The steps of 3 and 2 sample the 13 versions: from 0 to 1, 3 up to 11, from 3 to 4, 6 up to
    // 12, and so on. That is 16 pairs for each seed.
    for (std::size_t from = 0; from < versions.size(); from += 3) {
      for (std::size_t to = from + 1; to < versions.size(); to += 2) {
        DiffCalculator once(RetainMode::Once);
        const DiffCalcResult linear = calc(doc, once, versions[from], versions[to]);
        ASSERT_EQ(linear.mode, DiffMode::Linear);
        EXPECT_EQ(applied_to(text_diff(linear), texts[from]), texts[to]) << from << " -> " << to;
        const DiffCalcResult tracked = calc(doc, tracker, versions[from], versions[to]);
        EXPECT_EQ(applied_to(text_diff(tracked), texts[from]), texts[to]) << from << " -> " << to;
        // Going back to an earlier version cannot be done in linear form, so the reported mode
        // must be Checkout.
        const DiffCalcResult back = calc(doc, tracker, versions[to], versions[from]);
        EXPECT_EQ(back.mode, DiffMode::Checkout);
        EXPECT_EQ(applied_to(text_diff(back), texts[to]), texts[from]) << to << " -> " << from;
      }
    }
  }
}

// A style mark written as ops: "hello world" with a mark on "hello".
struct MarkedText {
  static constexpr PeerID kPeer = 0x51;

  // The text takes counters 0 to 10, the style start 11 and the style end 12. The end is put in a
  // change of its own, so that a version can stop between the two anchors.
  MarkedText() {
    const auto arena = std::make_shared<SharedArena>();
    const ContainerIdx t = arena->register_container(ContainerID::root("t", ContainerType::kText)).value();
    const auto op = [&](Counter at, RawListOp raw) { return Op::from_local(RawOpContent(std::move(raw)), t, at, *arena); };
    Change first;
    first.id = ID{kPeer, 0};
    first.ops.push_back(op(0, RawTextInsert{"hello world", 11, 0}));
    // The mark covers positions 0 up to but not including 5, which is "hello".
    first.ops.push_back(op(11, InnerListOp::StyleStart{0, 5, InternalString("bold"), SorvValue::boolean(true),
                                                        TextStyleInfo::from_byte(2)}));
    // This change carries on straight after the first: its counter and lamport are both 12, and it
    // depends on operation 11, the last one of the first change.
    Change second;
    second.id = ID{kPeer, 12};
    second.lamport = 12;
    second.deps = Frontiers(ID{kPeer, 11});
    second.ops.push_back(op(12, InnerListOp::StyleEnd{}));
    ChangeStore store(arena, std::make_shared<std::atomic<std::int64_t>>(0));
    store.insert_change(std::move(first), true, false);
    store.insert_change(std::move(second), true, false);
    Bytes body;
    // The store is moved into the writer and must not be used afterwards. Only the encoded body
    // goes into the blob.
    write_updates_body(std::move(store), body);
    blob = write_export_blob(static_cast<std::uint8_t>(EncodeMode::FastUpdates), kBlobHeaderLen, [&](Bytes& out) {
             out.insert(out.end(), body.begin(), body.end());
             return std::expected<void, SorvError>();
           }).value();
  }

  Bytes blob;
};

TEST(DiffCalculatorTest, StyleMarksInBothForms) {
  SorvDoc doc;
  ASSERT_TRUE(doc.import(MarkedText().blob).has_value());
  // The handler's text leaves the anchors out. They show up only in the raw deltas below.
  EXPECT_EQ(doc.get_text("t")->to_string(), "hello world");
  // A version vector holds the next counter, so 12 includes operations 0 to 11: the text and the
  // style start, but not the end.
  const VersionVector start_only{{MarkedText::kPeer, 12}};
  const VersionVector all = doc.oplog_vv();

  // Linear: the start anchor at the mark's start, the end anchor at its end + 1.
  DiffCalculator once(RetainMode::Once);
  const DiffCalcResult linear = calc(doc, once, VersionVector(), all);
  EXPECT_EQ(linear.mode, DiffMode::Linear);
  // The start anchor takes position 0 and shifts "hello" to 1 to 5, so the end anchor lands at 5 +
  // 1 = 6, just before the space.
  EXPECT_EQ(applied_to(text_diff(linear), ""), "<hello> world");

  DiffCalculator tracker(RetainMode::Persistent);
  EXPECT_EQ(applied_to(text_diff(calc(doc, tracker, VersionVector(), all)), ""), "<hello> world");
  // The base has to include both anchors: the way back deletes 13 positions, 11 characters and 2
  // anchors.
  EXPECT_EQ(applied_to(text_diff(calc(doc, tracker, all, VersionVector())), "<hello> world"), "");

  // A tracker started after the start op finds it in the stored history.
  DiffCalculator later(RetainMode::Persistent);
  // Only the end anchor is new in this range, and it must be placed from the range of a start that
  // lies before it. The single ">" goes in at position 6.
  EXPECT_EQ(applied_to(text_diff(calc(doc, later, start_only, all)), "<hello world"), "<hello> world");
}

TEST(DiffCalculatorTest, CounterDiffsInEveryDirection) {
  SorvDoc a;
  SorvDoc b;
  ASSERT_TRUE(a.get_counter("c").increment(1.5).has_value());
  a.commit();
  // Taken between the two increments, so this version holds only the 1.5.
  const VersionVector a1 = a.oplog_vv();
  ASSERT_TRUE(a.get_counter("c").increment(-4).has_value());
  a.commit();
  ASSERT_TRUE(b.get_counter("c").increment(10).has_value());
  b.commit();
  const VersionVector b1 = b.oplog_vv();
  // After the import the op log of a holds both histories, so it can also calculate from and to
  // b1, a version that a never was in.
  ASSERT_TRUE(a.import(b.export_blob(ExportMode{ExportMode::Updates{}}).value()).has_value());
  const VersionVector all = a.oplog_vv();
  const auto counter_diff = [&](const VersionVector& from, const VersionVector& to) {
    DiffCalculator calculator(RetainMode::Persistent);
    const DiffCalcResult r = calc(a, calculator, from, to);
    // Falls back to 0.0 when the result has no counter diff, which is what the equal versions
    // below rely on.
    for (const ContainerDiff& d : r.diffs) {
      if (d.diff && std::holds_alternative<CounterDiff>(*d.diff)) return std::get<CounterDiff>(*d.diff).delta.rounded();
    }
    return 0.0;
  };
  // 1.5 - 4 + 10 = 7.5, and the way back must be its exact negative.
  EXPECT_DOUBLE_EQ(counter_diff(VersionVector(), all), 7.5);
  EXPECT_DOUBLE_EQ(counter_diff(all, VersionVector()), -7.5);
  EXPECT_DOUBLE_EQ(counter_diff(a1, b1), 8.5);  // b's 10 in, a's 1.5 out
  EXPECT_DOUBLE_EQ(counter_diff(b1, a1), -8.5);
  EXPECT_DOUBLE_EQ(counter_diff(all, all), 0.0);
  // The document's own counter has to agree with the diff taken from the empty version.
  EXPECT_DOUBLE_EQ(counter_value(a.get_counter("c")), 7.5);
}

}  // namespace
}  // namespace velkor::docengine
