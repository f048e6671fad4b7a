// The stored bytes of the rich-text state: worked bytes, round trips, every decoder
// check in its order, and mutated inputs.
#include <gtest/gtest.h>

#include <random>

#include "docengine/columnar/delta_rle.h"
#include "docengine/columnar/primitives.h"
#include "docengine/container/richtext/richtext_state_codec.h"
#include "docengine/encoding/state_ids.h"
#include "richtext_test_util.h"

namespace velkor::docengine {
namespace {

using namespace richtext_test;

// One stored span. A positive len is a count of Unicode characters, 0 is a Start anchor and -1 an
// End anchor. lamport_sub is the Lamport time minus the counter, so Lamport 20 at counter 10 is
// stored as 10 and stays the same along a run of ids.
struct Row {
  std::uint64_t peer_idx;
  std::int32_t counter, lamport_sub, len;
  friend bool operator==(const Row&, const Row&) = default;
};

// A row has no index into the marks, so a mark can be tied to its Start row only through the order
// in which both are stored.
struct MarkRow {
  std::uint64_t key_idx;
  SorvValue value;
  std::uint8_t info;
};

// A state part written field by field.
Bytes state_part(const std::vector<PeerID>& peers, const std::vector<Row>& rows, const std::vector<std::string>& keys,
                 const std::vector<MarkRow>& marks) {
  Bytes out;
  write_peer_table(out, peers);
  // The 3 matches the parts that follow, spans, keys and marks, and the 4 the columns of a span.
  // Tests that write these bytes by hand have to repeat both numbers.
  write_u64(out, 3);
  write_u64(out, 4);
  std::vector<std::uint64_t> p;
  std::vector<std::int32_t> c, l, n;
  for (const Row& r : rows) {
    p.push_back(r.peer_idx);
    c.push_back(r.counter);
    l.push_back(r.lamport_sub);
    n.push_back(r.len);
  }
  // The columns go out one after another, each with its own length in front, so they may hold
  // different numbers of values. A reader must take them in this same order: peer, counter,
  // Lamport difference, length.
  write_byte_string(out, encode_delta_rle(p));
  write_byte_string(out, encode_delta_rle(c));
  write_byte_string(out, encode_delta_rle(l));
  write_byte_string(out, encode_delta_rle(n));
  write_u64(out, keys.size());
  for (const std::string& k : keys) write_byte_string(out, as_bytes(std::string_view(k)));
  write_u64(out, marks.size());
  for (const MarkRow& m : marks) {
    write_u64(out, 3);
    write_u64(out, m.key_idx);
    m.value.write_compact(out);
    write_u8(out, m.info);
  }
  return out;
}

// Splits encoded bytes into the text value and the state part.
std::pair<SorvValue, Bytes> split_parts(const Bytes& bytes) {
  // Reading the byte string moves the view past the text, so what is left in it is the state part.
  // Both results are copies and outlive the input. The read is dereferenced unchecked, so the
  // input has to come from the encoder.
  ByteView in(bytes);
  const ByteView text = *read_byte_string(in);
  return {SorvValue::string(std::string(as_text(text))), Bytes(in.begin(), in.end())};
}

// The states these tests write hold far fewer rows.
constexpr std::uint64_t kMaxRows = 1 << 20;

// Reads the four columns back in the order state_part writes them, after skipping the peer table
// and the two counts. Keys and marks stay unread. The peer column sets the number of rows, so the
// other columns must be at least as long.
std::vector<Row> rows_of(const Bytes& state) {
  ByteView in(state);
  (void)read_peer_table(in, "t");
  (void)read_u64(in);
  (void)read_u64(in);
  const auto p = *decode_delta_rle<std::uint64_t>(*read_byte_string(in), kMaxRows);
  const auto c = *decode_delta_rle<std::int32_t>(*read_byte_string(in), kMaxRows);
  const auto l = *decode_delta_rle<std::int32_t>(*read_byte_string(in), kMaxRows);
  const auto n = *decode_delta_rle<std::int32_t>(*read_byte_string(in), kMaxRows);
  std::vector<Row> out;
  for (std::size_t i = 0; i < p.size(); ++i) out.push_back(Row{p[i], c[i], l[i], n[i]});
  return out;
}

// Turns success into "ok", so that accepted and refused inputs fit one table column. The state is
// decoded but not loaded.
std::string decode_error(const std::string& text, const Bytes& state) {
  auto r = decode_richtext_state(ContainerIdx{}, style_config(), SorvValue::string(text), state);
  return r ? "ok" : r.error().text();
}

TEST(RichtextCodec, EmptyTextWorkedBytes) {
  RichtextState s(ContainerIdx{}, style_config());
  Bytes out;
  encode_richtext_state(s, out);
  // In order: the zero text length, the zero peer count, the counts 3 and 4, four empty columns,
  // no keys and no marks, ten bytes in all.
  EXPECT_EQ(out, (Bytes{0x00, 0x00, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // The decoder takes the text as a separate value, so the one-byte length of the empty text is
  // skipped.
  auto decoded = decode_richtext_state(ContainerIdx{}, style_config(), SorvValue::string(""), Bytes(out.begin() + 1, out.end()));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->is_loaded());
  EXPECT_EQ(decoded->len_entity(), 0u);
  EXPECT_EQ(decoded->update_count(), 1u);
}

TEST(RichtextCodec, MarkedTextRowsAndRoundTrip) {
  TextBuffer buf;
  RichtextState s = typed(buf, "abc", 77);
  // The style has Lamport 20, peer 77 and counter 10. Its End anchor takes the next id, counter 11
  // at Lamport 21, which is why both anchor rows below have the difference 10.
  s.mark(1, 2, style("bold", SorvValue::boolean(true), 4, 20, 77, 10));
  Bytes out;
  encode_richtext_state(s, out);
  auto [value, state] = split_parts(out);
  EXPECT_EQ(value, SorvValue::string("abc"));
  EXPECT_EQ(rows_of(state), (std::vector<Row>{{0, 0, 0, 1}, {0, 10, 10, 0}, {0, 1, 0, 1}, {0, 11, 10, -1}, {0, 2, 0, 1}}));
  auto decoded = decode_richtext_state(ContainerIdx{}, style_config(), value, state);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(layout(*decoded), "a|<|b|>|c");
  Bytes again;
  encode_richtext_state(*decoded, again);
  EXPECT_EQ(again, out);
  // Neither the layout nor the encoding above has loaded the state; the explicit load below does,
  // and the bytes must come out the same after it.
  EXPECT_FALSE(decoded->is_loaded());
  decoded->load();
  // Entity 2 is the b: a is 0 and the Start anchor 1.
  EXPECT_TRUE(decoded->style_ranges()->styles_at(2).find(InternalString("bold")) != nullptr);
  Bytes loaded_bytes;
  encode_richtext_state(*decoded, loaded_bytes);
  EXPECT_EQ(loaded_bytes, out);

  RichtextState emoji = typed(buf, "\xF0\x9F\x98\x80");
  Bytes e;
  encode_richtext_state(emoji, e);
  // Four UTF-8 bytes make a span of length 1, since lengths count Unicode characters.
  EXPECT_EQ(rows_of(split_parts(e).second), (std::vector<Row>{{0, 0, 0, 1}}));
}

// Several inputs break more than one rule, and the expected text shows which check comes first. In
// the missing mark row the lone Start also leaves the text uncovered and the style open, yet the
// absent mark is what gets reported.
TEST(RichtextCodec, DecoderChecksInOrder) {
  const std::string p = "Decode richtext state failed";
  const Bytes peer1 = [] {
    Bytes b;
    write_peer_table(b, {5});
    return b;
  }();
  const MarkRow bold{0, SorvValue::boolean(true), 0};
  struct Case {
    const char* name;
    std::string text;
    Bytes state;
    std::string error;
  };
  // In the overflow row, eight 0x80 bytes and 0x20 spell the count 0x20 << 56, or 2^61, which is
  // too large once multiplied by the bytes of a peer. In the unmatched end row the Start has
  // counter 0 and the End counter 3; an End needs the counter right after its Start, as 9 and 10
  // in the valid row. The span that is too long asks for 1 + 2 characters of a text of two.
  const Case cases[] = {
      {"peer count varint", "a", Bytes{0x80}, p + ": invalid peer table length"},
      {"peer count overflow", "a", Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20},
       p + ": peer table byte length overflow"},
      {"peer table short", "a", Bytes{0x01, 1, 2, 3}, p + ": truncated peer table"},
      {"field count", "a", [&] {
         // The peer table is valid and the bytes stop after a count of 2, where state_part writes
         // 3.
         Bytes b = peer1;
         write_u64(b, 2);
         return b;
       }(), p + ": invalid spans: compact serializer: Found an invalid length or value"},
      {"peer index", "a", state_part({5}, {{1, 0, 0, 1}}, {}, {}), p + ": peer index out of range"},
      {"negative counter", "a", state_part({5}, {{0, -1, 0, 1}}, {}, {}), p + ": negative counter"},
      // The difference to the counter wraps: Lamport 2^31 + 4 and 2^32 - 1.
      {"lamport past 2^31", "a", state_part({5}, {{0, 5, INT32_MAX, 1}}, {}, {}), "ok"},
      {"lamport below the counter", "a", state_part({5}, {{0, 5, -6, 1}}, {}, {}), "ok"},
      {"unmatched end", "a", state_part({5}, {{0, 0, 0, 0}, {0, 3, 0, -1}, {0, 1, 0, 1}}, {"bold"}, {bold}),
       p + ": unmatched style end"},
      {"missing mark", "a", state_part({5}, {{0, 0, 0, 0}}, {"bold"}, {}), p + ": missing style mark"},
      {"key index", "a", state_part({5}, {{0, 0, 0, 0}}, {"bold"}, {{1, SorvValue::null(), 0}}),
       p + ": style key index out of range"},
      {"span length", "a", state_part({5}, {{0, 0, 0, -2}}, {}, {}), p + ": invalid text span length"},
      {"span too long", "ab", state_part({5}, {{0, 0, 0, 1}, {0, 1, 0, 2}}, {}, {}),
       p + ": text span exceeds value length"},
      {"not covered", "abc", state_part({5}, {{0, 0, 0, 2}, {0, 9, 0, 0}}, {"bold"}, {bold}),
       p + ": text value not fully covered"},
      {"unused mark", "a", state_part({5}, {{0, 0, 0, 1}}, {"bold"}, {bold}), p + ": unused style mark"},
      {"unclosed", "a", state_part({5}, {{0, 9, 0, 0}, {0, 0, 0, 1}}, {"bold"}, {bold}), p + ": unclosed style mark"},
      {"valid", "a\xF0\x9F\x98\x80", state_part({5}, {{0, 9, 0, 0}, {0, 0, 0, 2}, {0, 10, 0, -1}}, {"bold"}, {bold}),
       "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.text, c.state), c.error) << c.name;

  // The peer table is read before the value is looked at.
  const auto bad_value = [&](const Bytes& state) {
    auto r = decode_richtext_state(ContainerIdx{}, style_config(), SorvValue::i64(3), state);
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(bad_value(Bytes{0x80}), p + ": invalid peer table length");
  // These bytes end right after the peer table, so the type of the value has to be checked before
  // the counts are read.
  EXPECT_EQ(bad_value(peer1), p + ": value is not a string");
  // Surplus values of a longer column are ignored.
  Bytes uneven = peer1;
  write_u64(uneven, 3);
  write_u64(uneven, 4);
  // The counter column has one value and the others two, so one row results. Its length 1 covers
  // "a" exactly; a second row would run past the text.
  write_byte_string(uneven, encode_delta_rle(std::vector<std::uint64_t>{0, 0}));
  write_byte_string(uneven, encode_delta_rle(std::vector<std::int32_t>{0}));
  write_byte_string(uneven, encode_delta_rle(std::vector<std::int32_t>{0, 7}));
  write_byte_string(uneven, encode_delta_rle(std::vector<std::int32_t>{1, 1}));
  write_u64(uneven, 0);
  write_u64(uneven, 0);
  EXPECT_EQ(decode_error("a", uneven), "ok");
}

TEST(RichtextCodec, MutatedInputsFailCleanly) {
  TextBuffer buf;
  RichtextState s = typed(buf, "h\xC3\xA9llo w\xF0\x9F\x98\x80rld", 3);
  // A second peer and an insert in the middle give the stored state two peers and several text
  // spans to damage.
  s.insert_text_at_entity_index(4, buf.add("XY"), IdFull{9, 40, 2});
  s.mark(2, 6, style("bold", SorvValue::boolean(true), 2, 50, 3, 20));
  s.mark(0, 3, style("link", SorvValue::string("https://x"), 4, 60, 9, 30));
  Bytes out;
  encode_richtext_state(s, out);
  const auto [value, state] = split_parts(out);
  // Damaged input may be refused or accepted. A refusal must have the decode kind and the common
  // prefix; an accepted state must encode, load, pass the tree checks and agree with itself on its
  // length in bytes.
  const auto check = [&](const SorvValue& v, const Bytes& bytes) {
    auto r = decode_richtext_state(ContainerIdx{}, style_config(), v, bytes);
    if (!r) {
      EXPECT_EQ(r.error().kind(), SorvError::Kind::DecodeError);
      EXPECT_EQ(r.error().text().rfind("Decode richtext state failed", 0), 0u);
      return;
    }
    Bytes again;
    encode_richtext_state(*r, again);
    r->load();
    r->tree().check_invariants();
    EXPECT_EQ(r->to_string().size(), r->len_utf8());
  };
  // Tries each proper prefix, from no bytes up to one byte short of the whole state.
  for (std::size_t n = 0; n < state.size(); ++n) check(value, Bytes(state.begin(), state.begin() + n));
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 rng(47);
  for (int round = 0; round < 3000; ++round) {
    Bytes m = state;
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < flips; ++f) m[rng() % m.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    // Every fifth round also adds a random byte, so data behind the last mark is covered.
    if (round % 5 == 0) m.push_back(static_cast<std::uint8_t>(rng()));
    check(value, m);
  }
  // The rows describe thirteen characters, while this value has five.
  check(SorvValue::string("hello"), state);
}

}  // namespace
}  // namespace velkor::docengine
