// Applying raw diffs to the rich-text state: the append fast path, the rebuild cost
// model, anchors arriving in diffs, the event delta and the raw item values.
#include <gtest/gtest.h>

#include "richtext_test_util.h"

namespace velkor::docengine {
namespace {

using namespace richtext_test;

// The Lamport time is set equal to the counter, which is enough where a test does not depend on
// the order of styles.
RichtextStateChunk text(TextBuffer& buf, std::string_view s, PeerID peer, Counter counter) {
  return TextChunk::make(buf.add(s), IdFull{peer, static_cast<Lamport>(counter), counter});
}

// Every item of an event delta as text: "r2", "r1{bold}", "i'ab'{bold}", "d3".
std::string items(const TextDeltaRope& d) {
  std::string out;
  BTreeIter it = d.tree().iter();
  while (const TextDeltaItem* item = d.tree().iter_next(it)) {
    if (!out.empty()) out += " ";
    std::string attrs;
    // Just the attribute keys are printed, so an attribute whose value is null looks the same as
    // one that is set.
    for (const auto& [k, v] : item->attr().map) attrs += k;
    if (const auto* r = item->as_retain()) {
      out += "r" + std::to_string(r->len);
    } else {
      // One item can insert and delete at once. It then prints as a single word such as "i'ab'd3",
      // the insert first.
      const auto& rep = *item->as_replace();
      if (rep.value.unicode_len() > 0) out += "i'" + std::string(rep.value.as_str()) + "'";
      if (rep.delete_len > 0) out += "d" + std::to_string(rep.delete_len);
    }
    if (!attrs.empty()) out += "{" + attrs + "}";
  }
  return out;
}

TEST(RichtextDiff, AppendOnlyDiffsKeepTheStoredForm) {
  TextBuffer buf;
  RichtextState s(ContainerIdx{}, style_config());
  RawTextDeltaRope d1;
  d1.push_insert(text(buf, "abc", 1, 0));
  s.apply_diff(d1);
  EXPECT_FALSE(s.is_loaded());
  EXPECT_EQ(s.to_string(), "abc");
  RawTextDeltaRope d2;
  // The retain spans the whole of "abc", so the insert lands at the end and the state need not be
  // loaded.
  d2.push_retain(3).push_insert(text(buf, "de", 2, 0));
  s.apply_diff(d2);
  EXPECT_FALSE(s.is_loaded());
  EXPECT_EQ(s.to_string(), "abcde");
  EXPECT_EQ(s.update_count(), 2u);

  // An insert before the end, a delete or a lone retain loads the state, and the
  // result is the one a loaded state reaches.
  const auto apply_both = [&](const RawTextDeltaRope& d) {
    RichtextState stored(ContainerIdx{}, style_config());
    stored.apply_diff(d1);
    RichtextState loaded(ContainerIdx{}, style_config());
    loaded.apply_diff(d1);
    // This copy is loaded before the diff, so the same edit runs once from the stored form and
    // once from the tree.
    loaded.load();
    stored.apply_diff(d);
    loaded.apply_diff(d);
    EXPECT_TRUE(stored.is_loaded());
    EXPECT_EQ(stored.to_string(), loaded.to_string());
    return stored.to_string();
  };
  RawTextDeltaRope mid;
  mid.push_retain(1).push_insert(text(buf, "X", 3, 0));
  EXPECT_EQ(apply_both(mid), "aXbc");
  RawTextDeltaRope del;
  del.push_retain(1).push_delete(1);
  EXPECT_EQ(apply_both(del), "ac");
  RawTextDeltaRope retain;
  retain.push_retain(2);
  EXPECT_EQ(apply_both(retain), "abc");
  RawTextDeltaRope past;
  past.push_retain(4).push_insert(text(buf, "X", 3, 0));
  RichtextState small(ContainerIdx{}, style_config());
  small.apply_diff(d1);
  // The text has three characters, so a retain of 4 goes past its end.
  EXPECT_THROW(small.apply_diff(past), InternalFault);
  RawTextDeltaRope too_much;
  too_much.push_retain(1).push_delete(5);
  try {
    // After the retain two characters are left, fewer than the 5 to delete.
    small.apply_diff(too_much);
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "Delta delete exceeds source length");
  }
}

TEST(RichtextDiff, RebuildCostModel) {
  // The first two calls differ by one in the second argument, which pins the limit at 256 for
  // these sizes. The third raises the last argument from 8192 to 8448 and turns the answer as
  // well.
  EXPECT_TRUE(rebuild_pays(32, 256, 8192));
  EXPECT_FALSE(rebuild_pays(32, 255, 8192));
  EXPECT_FALSE(rebuild_pays(32, 256, 8448));
  // With 2 as the first argument rebuilding must not pay even when the other two reach 2^40.
  for (const std::uint64_t v : {256ull, 1000ull, 1000000ull, 1ull << 40}) EXPECT_FALSE(rebuild_pays(2, v, v)) << v;
  EXPECT_FALSE(rebuild_pays(0, 256, 0));
}

TEST(RichtextDiff, RebuildAndItemPathsGiveTheSameText) {
  // 40 chunks and 255 (item path), 256 or 400 (rebuild when unstyled) inserts.
  for (const int inserts : {255, 256, 400}) {
    for (const bool styled : {false, true}) {
      TextBuffer buf;
      RichtextState s(ContainerIdx{}, style_config());
      std::string want;
      for (int i = 0; i < 40; ++i) {
        // Each piece comes from its own peer, so neighbouring chunks cannot join and the text
        // really has 40 of them.
        s.insert_text_at_entity_index(s.len_entity(), buf.add("ab"), IdFull{static_cast<PeerID>(i), 0, 0});
        want += "ab";
      }
      const auto bold = style("bold", SorvValue::boolean(true), 0, 1000);
      if (styled) s.mark(79, 80, bold);  // the last character, past everything the diff touches
      RawTextDeltaRope d;
      std::string expect;
      std::size_t at = 0;
      for (int i = 0; i < inserts; ++i) {
        // Retains fall on even rounds and stop at 60 characters, so the diff stays clear of the
        // mark near character 79.
        if (at < 60 && i % 2 == 0) {
          d.push_retain(1);
          expect += want[at++];
        }
        // A new peer for each insert keeps neighbouring "x" chunks from joining, so the number of
        // inserts is the number the cost model sees.
        d.push_insert(text(buf, "x", 500 + static_cast<PeerID>(i), 0));
        expect += "x";
      }
      // The diff says nothing about the rest of the text, which stays as it was.
      expect += want.substr(at);
      s.apply_diff(d);
      EXPECT_EQ(s.to_string(), expect) << inserts << styled;
      s.tree().check_invariants();
      if (styled) {
        // Counted from the end, the entities are the End anchor, the marked character, the Start
        // anchor and the character before it. So length - 2 is styled and length - 4 is not.
        EXPECT_TRUE(s.style_ranges()->styles_at(s.len_entity() - 2).contains(*bold));
        EXPECT_FALSE(s.style_ranges()->styles_at(s.len_entity() - 4).contains(*bold));
      }
    }
  }
}

TEST(RichtextDiff, EndAnchorInALaterDiffFindsItsStartByScanning) {
  TextBuffer buf;
  const auto bold = style("bold", SorvValue::boolean(true), 0, 30, 4, 0);
  RichtextState s(ContainerIdx{}, style_config());
  RawTextDeltaRope d1;
  // The Start anchor arrives without its End, which leaves the style open until the second diff.
  d1.push_insert(text(buf, "a", 1, 0)).push_insert(StyleAnchor{bold, AnchorType::Start});
  d1.push_insert(text(buf, "bc", 2, 0));
  s.apply_diff(d1);
  RawTextDeltaRope d2;
  // Diff positions count anchors: 3 skips a, the Start and b.
  d2.push_retain(3).push_insert(StyleAnchor{bold, AnchorType::End});
  s.apply_diff(d2);
  EXPECT_EQ(layout(s), "a|<|b|>|c");
  EXPECT_TRUE(s.style_ranges()->styles_at(2).contains(*bold));
  EXPECT_FALSE(s.style_ranges()->styles_at(4).contains(*bold));

  RichtextState e(ContainerIdx{}, style_config());
  e.apply_diff(d1);
  const TextDeltaRope ev = e.apply_diff_and_convert(d2);
  // Event lengths leave anchors out, so the diff's retain of 3 becomes one plain character and one
  // that turns bold. The unchanged c at the end is not listed.
  EXPECT_EQ(items(ev), "r1 r1{bold}");
  EXPECT_EQ(e.update_count(), 2u + 1u);
}

TEST(RichtextDiff, EventDeltaCarriesAttributes) {
  TextBuffer buf;
  const auto bold = style("bold", SorvValue::boolean(true), 0, 30, 4, 0);
  RichtextState s = typed(buf, "abc");
  s.mark(1, 2, bold);  // a < b > c
  RawTextDeltaRope ins;
  ins.push_retain(3).push_insert(text(buf, "X", 2, 0));
  // Entity 3 lies between b and the End anchor, so X is inside the mark although the style does
  // not expand. The raw retain of 3 is 2 in event lengths.
  EXPECT_EQ(items(s.apply_diff_and_convert(ins)), "r2 i'X'{bold}");
  EXPECT_EQ(s.to_string(), "abXc");
  RawTextDeltaRope del_end;
  del_end.push_retain(4).push_delete(1);  // the End anchor only
  const TextDeltaRope ev = s.apply_diff_and_convert(del_end);
  // An anchor has no event length, so removing it must not show up as a deletion. The key "bold"
  // contains the letter too, so this also rules out a bold attribute in the event.
  EXPECT_EQ(items(ev).find('d'), std::string::npos);
  // Without its End the style is gone from b, even though the Start anchor is still in the text.
  EXPECT_TRUE(s.style_ranges()->styles_at(2).empty());
  RawTextDeltaRope del_text;
  del_text.push_retain(1).push_delete(2);  // Start and b
  // Two entities are deleted but just the b counts as an event character.
  EXPECT_EQ(items(s.apply_diff_and_convert(del_text)), "r1 d1");
  EXPECT_EQ(s.to_string(), "aXc");
}

TEST(RichtextDiff, RawItemsSplitIntoAnEmptyTailChunk) {
  TextBuffer buf;
  RawTextDeltaItem item = RawTextDeltaItem::replace(text(buf, "ab", 1, 0), {}, 3);
  // The inserted value comes first in an item's length and the deletion after it. Cutting at 4
  // keeps the two characters and 2 of the 3 deletions, leaving 1 for the tail.
  const RawTextDeltaItem tail = item.split(4);
  EXPECT_EQ(item.as_replace()->delete_len, 2u);
  EXPECT_EQ(item.as_replace()->value.text()->bytes.as_text(), "ab");
  EXPECT_EQ(tail.as_replace()->delete_len, 1u);
  // An empty text has no id of its own, so the tail carries the highest peer as a filler.
  EXPECT_EQ(tail.as_replace()->value.text()->id.peer, kPeerIdMax);
  EXPECT_EQ(tail.as_replace()->value.len(), 0u);
  RawTextDeltaItem cut = RawTextDeltaItem::replace(text(buf, "abc", 1, 0), {}, 3);
  const RawTextDeltaItem rest = cut.split(1);
  EXPECT_EQ(cut.as_replace()->delete_len, 0u);
  // A cut inside the text leaves the whole deletion with the second half, whose id starts one
  // counter later.
  EXPECT_EQ(rest.as_replace()->delete_len, 3u);
  EXPECT_EQ(rest.as_replace()->value.text()->id.counter, 1);
}

TEST(RichtextDiff, FilterChunkByIdSpan) {
  TextBuffer buf;
  std::vector<RichtextStateChunk> out;
  const RichtextStateChunk chunk = TextChunk::make(buf.add("abcdef"), IdFull{1, 30, 10});
  // The chunk covers counters 10 to 15. The span 12..14 cuts out "cd" and moves the Lamport time
  // along, 30 + 2 = 32. The next two calls add nothing, for another peer and for a span that
  // begins right behind the chunk.
  filter_chunk_by_id_span(IdSpan{1, {12, 14}}, chunk, out);
  filter_chunk_by_id_span(IdSpan{2, {12, 14}}, chunk, out);
  filter_chunk_by_id_span(IdSpan{1, {16, 20}}, chunk, out);
  filter_chunk_by_id_span(IdSpan{1, {0, 11}}, chunk, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text()->bytes.as_text(), "cd");
  EXPECT_EQ(out[0].text()->id, (IdFull{1, 32, 12}));
  EXPECT_EQ(out[1].text()->bytes.as_text(), "a");
  const RichtextStateChunk anchor = StyleAnchor{style("bold", SorvValue::null(), 0, 3, 1, 5), AnchorType::Start};
  out.clear();
  // An anchor takes a single id, here counter 5, so the span 5..6 holds it and 6..9 does not.
  filter_chunk_by_id_span(IdSpan{1, {5, 6}}, anchor, out);
  filter_chunk_by_id_span(IdSpan{1, {6, 9}}, anchor, out);
  EXPECT_EQ(out.size(), 1u);
}

}  // namespace
}  // namespace velkor::docengine
