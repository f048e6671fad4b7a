/*
 * Exercises the change block decoder on damaged, contradictory and oversized input. Blocks are
 * either assembled from hand-written sections or encoded from real ops and then altered in one
 * section, so that a known rule is the one broken. The header has its own decode, which reports
 * detailed messages, while faults in the sections after it mostly surface as one common corruption
 * text. Full decodes go through a holder that owns the bytes and an arena passed beside it. Later
 * tests cover forged counts, random mutations and the limit on op rows.
 */
#include <gtest/gtest.h>

#include <random>

#include "block_fixture.h"
#include "docengine/columnar/bool_rle.h"
#include "docengine/columnar/delta_of_delta.h"
#include "docengine/columnar/delta_rle.h"
#include "docengine/columnar/rle.h"
#include "docengine/columnar/table.h"
#include "docengine/encoding/block_decode.h"
#include "docengine/encoding/block_arena.h"
#include "docengine/encoding/block_encode.h"
#include "docengine/encoding/corruption_text.h"
#include "platform/codec/hex.h"
#include "platform/codec/leb128.h"
#include "platform/log/log.h"

namespace velkor::docengine {
namespace {

using testing::BlockFixture;
using testing::kOther;
using testing::kPeer;
using testing::make_change;

namespace codec = platform::codec;

// The parts of a header section, written in order.
struct HeaderParts {
  // The defaults describe one change of one peer without dependencies, so a test sets only the
  // parts it wants to differ.
  std::vector<PeerID> peers = {kPeer};
  std::vector<std::uint64_t> lens;  // all but the last change
  // One flag per change: whether it depends on the op just before its first counter.
  std::vector<bool> self_deps = {false};
  // Explicit dependencies per change, not counting the one the flag stands for.
  std::vector<std::uint64_t> dep_counts = {0};
  // Indexes into `peers`, not peer ids. Together with `dep_counters` this forms one flat list over
  // all changes, which `dep_counts` divides up.
  std::vector<std::uint64_t> dep_peers;
  std::vector<std::int64_t> dep_counters;
  // Like `lens`, given for all but the last change: the three-change header below lists two.
  std::vector<std::int64_t> lamports;

  // The columns are joined without lengths or separators, so a reader finds each one's end only by
  // knowing how many values to expect. Changing the order here would change the format. Nothing
  // checks that the parts agree, which lets tests write contradictory headers.
  Bytes bytes() const {
    Bytes out;
    codec::write_uleb128(out, peers.size());
    for (PeerID p : peers) {
      // Peer ids are fixed at eight bytes, lowest byte first, unlike the varints around them.
      for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(p >> (8 * b)));
    }
    for (std::uint64_t l : lens) codec::write_uleb128(out, l);
    const auto append = [&out](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
    append(encode_bool_rle(self_deps));
    append(encode_rle(dep_counts));
    append(encode_rle(dep_peers));
    append(encode_delta_of_delta(dep_counters));
    append(encode_delta_of_delta(lamports));
    return out;
  }
};

struct Crafted {
  EncodedBlock block;
  Bytes header, meta, cids, keys, positions, ops, deletes, values;

  // Sets all eight sections from the buffers on each call, so edits belong in the buffers: a
  // section set directly on `block` would be overwritten. Counts and lengths such as `counter_len`
  // are kept, and tests do set those on `block`.
  Bytes bytes() {
    block.header = header;
    block.change_meta = meta;
    block.cids = cids;
    block.keys = keys;
    block.positions = positions;
    block.ops = ops;
    block.delete_id_starts = deletes;
    block.values = values;
    return write_encoded_block(block);
  }
};

// One change of `len` atoms at counter 0, Lamport 0, no ops.
Crafted empty_block(std::uint32_t n_changes = 1, std::uint32_t len = 0) {
  Crafted c;
  c.block.counter_len = len;
  c.block.lamport_len = len;
  c.block.n_changes = n_changes;
  // The header describes one change whatever `n_changes` says, so passing a larger number yields a
  // block that contradicts itself.
  c.header = HeaderParts().bytes();
  // The meta section holds one delta-of-delta value per change, then one message length per
  // change, then the message text. A length of 0 means no text follows.
  Bytes meta = encode_delta_of_delta({0});
  const Bytes lens = encode_rle(std::vector<std::uint32_t>{0});
  meta.insert(meta.end(), lens.begin(), lens.end());
  c.meta = meta;
  c.cids = {0x00};
  // Four op columns without rows, which is only consistent with a `len` of 0.
  c.ops = encode_table({{}, {}, {}, {}});
  return c;
}

// Turns success into "ok", so one string comparison covers both outcomes.
std::string header_error(const Bytes& bytes) {
  auto h = decode_header_checked(bytes);
  return h ? "ok" : h.error().display();
}

TEST(BlockHeader, DecodeErrors) {
  // Sets the block's own ranges apart from the header bytes, so the two can disagree, as in a
  // counter length of 5 against a Lamport length of 4.
  const auto with = [](std::uint32_t n, std::uint32_t counter_start, std::uint32_t counter_len,
                       std::uint32_t lamport_start, std::uint32_t lamport_len, const Bytes& header) {
    Crafted c = empty_block(n, counter_len);
    c.block.counter_start = counter_start;
    c.block.lamport_start = lamport_start;
    c.block.lamport_len = lamport_len;
    c.header = header;
    return c.bytes();
  };
  HeaderParts two;
  // The sum is 2,147,483,648, one more than a signed 32-bit number can hold, so the lengths have
  // to be added with an overflow check.
  two.lens = {0x7FFF'FFFF, 1};
  two.self_deps = {false, false, false};
  two.dep_counts = {0, 0, 0};
  two.lamports = {0, 0};
  HeaderParts negative;
  // The last change gets what the others leave of the block's counter length. Here the first alone
  // claims more than the 0x7FFF'FFFF available, so the remainder would be negative.
  negative.lens = {0xFFFF'FFFF};
  negative.self_deps = {false, false};
  negative.dep_counts = {0, 0};
  negative.lamports = {0};
  HeaderParts self;
  // The case that uses this starts at counter 0x8000'0000, which as a signed 32-bit number is the
  // smallest there is, so no op can come before it.
  self.self_deps = {true};
  HeaderParts bad_peer;
  bad_peer.dep_counts = {1};
  // Index 5 into a peer table with one entry.
  bad_peer.dep_peers = {5};
  bad_peer.dep_counters = {0};
  // An explicit dependency on the block's own peer at the change's first
  // counter or later (here through a second table entry of that peer).
  HeaderParts cycle;
  cycle.peers = {kPeer, kOther, kPeer};
  cycle.dep_counts = {1};
  // Index 2 is the second entry for kPeer. Comparing indexes with the block's own entry 0 would
  // miss it, so the peer ids themselves must be compared.
  cycle.dep_peers = {2};
  cycle.dep_counters = {10};
  Bytes forged_peers;
  // At eight bytes per peer, 2^61 peers need 2^64 bytes, which wraps to 0 in 64 bits. The product
  // must be checked before it is compared with the bytes left.
  codec::write_uleb128(forged_peers, std::uint64_t{1} << 61);
  Bytes no_columns = HeaderParts().bytes();
  // Nine bytes are the peer count and the one peer id. With two changes the missing length fails
  // first, with one change there are no lengths and the missing dependency columns fail, hence two
  // messages for the same bytes.
  no_columns.resize(9);
  Bytes many_deps = HeaderParts().bytes();
  many_deps.resize(10);  // flags kept, a dependency count of 10^9 in one run
  const Bytes run = encode_rle(std::vector<std::uint64_t>{1'000'000'000});
  many_deps.insert(many_deps.end(), run.begin(), run.end());

  // The arguments of `with` are the change count, counter start and length, Lamport start and
  // length, and the header. The last two rows skip it and fail in the block's own leading numbers:
  // 0x80 0x80 0x80 0x80 0x10 is 2^32, one more than 32 bits hold.
  const struct {
    Bytes bytes;
    const char* text;
  } cases[] = {
      {with(0, 0, 0, 0, 0, HeaderParts().bytes()), "Decode block error: empty change block"},
      {with(1, 0, 0, 0, 0, {}), "Decode block error failed to fill whole buffer"},
      {with(1, 0, 0, 0, 0, Bytes(10, 0xFF)), "Decode block error The number being read is larger than can be represented"},
      {with(1, 0, 0, 0, 0, forged_peers), "Decode block error: peer length overflow"},
      {with(1, 0, 0, 0, 0, {0x00}), "Decode block error: invalid peer table"},
      {with(1, 0, 0, 0, 0, {0x02, 1, 2, 3, 4, 5, 6, 7, 8}), "Decode block error: invalid peer table"},
      {with(3, 0, 0, 0, 0, two.bytes()), "Decode block error: counter length overflow"},
      {with(2, 0, 0x7FFF'FFFF, 0, 0, negative.bytes()), "Decode block error: invalid counter length"},
      {with(2, 0, 0, 0, 0, no_columns), "Decode block error failed to fill whole buffer"},
      {with(1, 0, 0, 0, 0, no_columns), "Decode block error: invalid deps"},
      {with(1, 0, 0, 0, 0, many_deps), "Decode block error: invalid deps"},
      {with(1, 0x8000'0000, 0, 0, 0, self.bytes()), "Decode block error: invalid self dependency"},
      {with(1, 0, 0, 0, 0, bad_peer.bytes()), "Decode block error: invalid peer index"},
      {with(1, 10, 2, 0, 2, cycle.bytes()), "Decode block error: invalid deps"},
      {with(1, 0, 2, 0, 2, cycle.bytes()), "Decode block error: invalid deps"},
      {with(1, 0x7FFF'FFFF, 1, 0, 1, HeaderParts().bytes()), "Decode block error: counter overflow"},
      {with(1, 0, 0, 0xFFFF'FFFF, 1, HeaderParts().bytes()), "Decode block error: invalid lamport"},
      {with(1, 0, 5, 0, 4, HeaderParts().bytes()), "Decode block error: invalid lamport"},
      {{0x00, 0x00}, "Decode block error Hit the end of buffer, expected more data"},
      {{0x80, 0x80, 0x80, 0x80, 0x10}, "Decode block error Found a varint with too many bytes or a value beyond its type"},
  };
  for (const auto& c : cases) EXPECT_EQ(header_error(c.bytes), std::string("Decode error: (") + c.text + ")");

  // The self dependency is the op before the change; further ones follow it.
  HeaderParts deps;
  deps.peers = {kPeer, kOther};
  deps.self_deps = {true};
  deps.dep_counts = {2};
  deps.dep_peers = {1, 0};
  deps.dep_counters = {4, 9};
  auto header = decode_header_checked(with(1, 10, 2, 50, 2, deps.bytes()));
  ASSERT_TRUE(header.has_value()) << header.error().display();
  // The flag gives counter 10 - 1 = 9 on kPeer, and the explicit list names the same id again, yet
  // the result equals a frontier holding it once. Counter 9 is allowed because it lies before the
  // change, where the cycle case above used 10.
  EXPECT_EQ((*header)->deps[0], Frontiers::from_ids({{kPeer, 9}, {kOther, 4}}));
  EXPECT_EQ((*header)->lamports, std::vector<Lamport>{50});
  // Bytes after the header's last part and after the block are ignored.
  Bytes padded = deps.bytes();
  padded.push_back(0xEE);
  Bytes tail = with(1, 10, 2, 50, 2, padded);
  tail.push_back(0xEE);
  EXPECT_EQ(header_error(tail), "ok");
}

TEST(BlockHeader, LamportLengthReadError) {
  // Each byte has its continuation bit set, so the number outgrows 64 bits before it ends.
  Bytes too_long(10, 0xFF);
  ByteView in = too_long;
  EXPECT_EQ(lamport_length_read_error(codec::read_uleb128_u64(in).error()).display(),
            "Decode error: (Failed to read lamport length: The number being read is larger than can be represented)");
  // The continuation bit promises another byte that is not there.
  const Bytes cut = {0x80};
  in = cut;
  EXPECT_EQ(lamport_length_read_error(codec::read_uleb128_u64(in).error()).display(),
            "Decode error: (Failed to read lamport length: failed to fill whole buffer)");
}

TEST(BlockDecode, Corruption) {
  BlockFixture f;
  // Uses a new holder and arena for each block, so a failed decode cannot affect the next one.
  const auto decode = [](Bytes bytes) {
    ChangeBlockBytes holder(std::move(bytes));
    SharedArena arena;
    auto changes = decode_change_block(holder, arena);
    return changes ? std::string("ok") : changes.error().display();
  };
  // Encodes one valid change and takes the block apart again, so whatever a test then replaces is
  // the only fault. `len` must be the number of counters the ops cover, unless a mismatch is the
  // point.
  const auto text_block = [&](const std::vector<Op>& ops, std::uint32_t len) {
    const Bytes bytes = encode_change_block(std::vector<Change>{make_change({kPeer, 0}, 0, Frontiers(), 0, ops)}, f.arena);
    Crafted c;
    c.block = *parse_encoded_block(bytes);
    // The sections are copied into owned buffers because `bytes` ends with this call.
    const auto copy = [](ByteView v) { return Bytes(v.begin(), v.end()); };
    c.header = copy(c.block.header);
    c.meta = copy(c.block.change_meta);
    c.cids = copy(c.block.cids);
    c.keys = copy(c.block.keys);
    c.positions = copy(c.block.positions);
    c.ops = copy(c.block.ops);
    c.deletes = copy(c.block.delete_id_starts);
    c.values = copy(c.block.values);
    c.block.counter_len = len;
    c.block.lamport_len = len;
    return c;
  };
  const Op del = BlockFixture::list_op(0, f.text, InnerListOp::Delete{{kOther, 1}, {0, 1}});
  Crafted no_rows = text_block({del}, 1);
  // The start ids of deletions are stored in a section of their own. The op row is still there,
  // but the id it needs is gone.
  no_rows.deletes.clear();
  EXPECT_EQ(decode(no_rows.bytes()), corruption_text());

  // Two StyleEnd rows where the counters cover one.
  Crafted extra = text_block({BlockFixture::list_op(0, f.text, InnerListOp::StyleEnd{})}, 1);
  extra.ops = encode_table({encode_delta_rle(std::vector<std::uint32_t>{0, 0}), encode_delta_rle(std::vector<std::int32_t>{0, 0}),
                            encode_rle(std::vector<std::uint8_t>{0, 0}), encode_rle(std::vector<std::uint32_t>{1, 1})});
  // The second row would begin at counter 1, outside the block's single counter.
  EXPECT_EQ(decode(extra.bytes()), corruption_text());
  // Fewer rows than the counters cover: the change stays short.
  Crafted fewer = text_block({BlockFixture::list_op(0, f.text, InnerListOp::StyleEnd{})}, 1);
  fewer.block.counter_len = 3;
  fewer.block.lamport_len = 3;
  // Too few rows are tolerated as long as the change keeps at least one. A change with no rows is
  // refused, as a later test shows.
  EXPECT_EQ(decode(fewer.bytes()), "ok");

  // A Text container with a Nested value; a row length that disagrees with its op.
  Crafted nested = text_block({BlockFixture::list_op(0, f.text, InnerListOp::StyleEnd{})}, 1);
  nested.ops = encode_table({encode_delta_rle(std::vector<std::uint32_t>{0}), encode_delta_rle(std::vector<std::int32_t>{0}),
                             encode_rle(std::vector<std::uint8_t>{11}), encode_rle(std::vector<std::uint32_t>{1})});
  nested.values = {0x00};
  EXPECT_EQ(decode(nested.bytes()), corruption_text());
  Crafted wrong_len = text_block({f.text_insert(0, "ab", 0)}, 2);
  wrong_len.ops = encode_table({encode_delta_rle(std::vector<std::uint32_t>{0}), encode_delta_rle(std::vector<std::int32_t>{0}),
                                encode_rle(std::vector<std::uint8_t>{5}), encode_rle(std::vector<std::uint32_t>{2})});
  // The string has three letters while the row and the block both say 2. Rows and counters agree,
  // so only comparing the decoded op's own length with its row reveals the fault.
  wrong_len.values = {0x03, 'a', 'b', 'c'};
  EXPECT_EQ(decode(wrong_len.bytes()), corruption_text());
  // A container index past the arena.
  Crafted far = text_block({BlockFixture::list_op(0, f.text, InnerListOp::StyleEnd{})}, 1);
  // Index 3 in a block whose one op touches a single container.
  far.ops = encode_table({encode_delta_rle(std::vector<std::uint32_t>{3}), encode_delta_rle(std::vector<std::int32_t>{0}),
                          encode_rle(std::vector<std::uint8_t>{0}), encode_rle(std::vector<std::uint32_t>{1})});
  EXPECT_EQ(decode(far.bytes()), corruption_text());

  // Messages: invalid UTF-8 is logged, then corruption; an empty meta section is corruption.
  Crafted message = text_block({BlockFixture::list_op(0, f.text, InnerListOp::StyleEnd{})}, 1);
  message.meta = encode_delta_of_delta({0});
  const Bytes two = encode_rle(std::vector<std::uint32_t>{2});
  message.meta.insert(message.meta.end(), two.begin(), two.end());
  // 0xC3 opens a two-byte UTF-8 sequence, and 0x28 cannot continue it. The message length of 2 is
  // right, so only the text is at fault.
  message.meta.push_back(0xC3);
  message.meta.push_back(0x28);
  // Installed just before the decode, so the single record expected below comes from that call.
  platform::log::ScopedCapture capture;
  EXPECT_EQ(decode(message.bytes()), corruption_text());
  ASSERT_EQ(capture.sink().records().size(), 1u);
  EXPECT_EQ(capture.sink().records()[0].message, "Invalid UTF8 String");
  EXPECT_EQ(capture.sink().records()[0].level, platform::log::Level::Error);
  Crafted past_end = message;
  // The length still says 2 but one byte is left, so this must fail on length.
  past_end.meta.pop_back();
  EXPECT_EQ(decode(past_end.bytes()), corruption_text());
  Crafted empty_meta = text_block({BlockFixture::list_op(0, f.text, InnerListOp::StyleEnd{})}, 1);
  empty_meta.meta.clear();
  EXPECT_EQ(decode(empty_meta.bytes()), corruption_text());

  // The header-only decode never reads ops.
  Crafted broken_ops = text_block({BlockFixture::list_op(0, f.text, InnerListOp::StyleEnd{})}, 1);
  broken_ops.ops = {0xFF};
  const Bytes broken = broken_ops.bytes();
  // Success of the header-only decode therefore says nothing about whether the ops can be read, as
  // the full decode on the next line shows.
  EXPECT_TRUE(decode_changes_block_header(broken).has_value());
  EXPECT_NE(decode(broken), "ok");
}

TEST(BlockDecode, ForgedCountsFailWithoutAllocating) {
  // 2^32 - 1 changes announced, one present.
  Crafted many = empty_block(0xFFFF'FFFF);
  // All changes but the last need a length in the header, so reading them runs off the end of a
  // header written for one change.
  EXPECT_EQ(header_error(many.bytes()), "Decode error: (Decode block error failed to fill whole buffer)");
  // A container arena announcing 2^60 entries.
  Crafted cids = empty_block();
  cids.cids.clear();
  // The announced count is the entire section. Reserving memory for it before reading entries
  // would ask for 2^60 of them.
  codec::write_uleb128(cids.cids, std::uint64_t{1} << 60);
  ChangeBlockBytes holder(cids.bytes());
  SharedArena arena;
  EXPECT_FALSE(decode_change_block(holder, arena).has_value());
  // A nested list announcing 2^28 elements, one present.
  BlockFixture f;
  Crafted list = empty_block(1, 1);
  // One root list, whose name index 0 refers to the single key "l" set on the next line.
  list.cids = encode_container_arena({{true, 1, 0, 0}});
  list.keys = {0x01, 'l'};
  list.ops = encode_table({encode_delta_rle(std::vector<std::uint32_t>{0}), encode_delta_rle(std::vector<std::int32_t>{0}),
                           encode_rle(std::vector<std::uint8_t>{11}), encode_rle(std::vector<std::uint32_t>{1})});
  // The five bytes 0x80 0x80 0x80 0x80 0x01 are the varint for 2^28, and the single 0x00 after
  // them is the one element.
  list.values = {0x07, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00};
  ChangeBlockBytes list_holder(list.bytes());
  auto decoded = decode_change_block(list_holder, f.arena);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().display(), corruption_text());
  // Op rows announced in runs of 10^9 end with the counters.
  Crafted runs = empty_block(1, 2);
  runs.cids = encode_container_arena({{true, 2, 0, 0}});
  runs.keys = {0x01, 't'};
  // The runs are written by hand, as a signed run length and then the value, because the encoders
  // would need vectors of 10^9 elements.
  Bytes len_run;
  write_i64(len_run, 1'000'000'000);
  len_run.push_back(0x01);
  Bytes type_run;
  write_i64(type_run, 1'000'000'000);
  type_run.push_back(0x00);
  // Delta columns: a run of one zero, then 999,999,999 more, makes 10^9 rows like the other two
  // columns. With the row counts equal, it is the block's two counters that must stop the reading.
  Bytes zero_run;
  write_i64(zero_run, 1);
  write_i128(zero_run, 0);
  write_i64(zero_run, 999'999'999);
  write_i128(zero_run, 0);
  runs.ops = encode_table({zero_run, zero_run, type_run, len_run});
  ChangeBlockBytes runs_holder(runs.bytes());
  SharedArena runs_arena;
  EXPECT_EQ(decode_change_block(runs_holder, runs_arena).error().display(), corruption_text());
  // A change of two counters with no op rows at all: it would hold ids
  // without ops. (A last change that keeps some of its rows stays short.)
  Crafted missing = empty_block(1, 2);
  missing.cids = encode_container_arena({{true, 2, 0, 0}});
  missing.keys = {0x01, 't'};
  ChangeBlockBytes missing_holder(missing.bytes());
  SharedArena missing_arena;
  EXPECT_EQ(decode_change_block(missing_holder, missing_arena).error().display(), corruption_text());
  // Two changes of one peer where the second, depending on the first
  // (Lamport 32, counters 0..6), says Lamport 6 (found by fuzzing).
  ChangeBlockBytes backwards(platform::codec::hex_decode(
      "000800080213013412000000000000060101040000000140000e01c80104d63003050066697229741504040102000204"
      "01e500040401050006040101000818016b0474747865036d617007636f756e746572046c5b7374001501040401002602"
      "0208000507050b040b0401050601001a0568756c6b6f0140040e00000000000701043ff0000000000000").value());
  // A change must have a higher Lamport than what it depends on, so a 6 that follows a 32 cannot
  // be right.
  SharedArena backwards_arena;
  EXPECT_EQ(decode_change_block(backwards, backwards_arena).error().display(), corruption_text());
}

TEST(BlockDecode, MutatedBlocksFailCleanly) {
  BlockFixture f;
  const FractionalIndex pos(Bytes{0x80});
  // The ops cover text, list, map, tree, counter and movable list, so mutations reach many value
  // decoders. Counters must stay gapless: the text has four characters, so the delete starts at 4,
  // and its length of 2 puts the map op at 6. The second change then starts at 7 and depends on 6.
  const std::vector<Change> changes = {
      make_change({kPeer, 0}, 0, Frontiers(ID{kOther, 2}), 100,
                  {f.text_insert(0, "abc\xC3\xA9", 0), BlockFixture::list_op(4, f.text, InnerListOp::Delete{{kOther, 1}, {2, -2}}),
                   f.map_set(6, "k", SorvValue::list({SorvValue::i64(1), SorvValue::string("x")}))},
                  "m"),
      make_change({kPeer, 7}, 9, Frontiers::from_ids({{kPeer, 6}, {kOther, 5}}), 200,
                  {f.list_insert(7, f.list, {SorvValue::i64(1), SorvValue::f64(2)}, 0),
                   f.tree_op(9, TreeOp{TreeOp::Create{{kPeer, 9}, std::nullopt, pos}}), f.counter_op(10, 1.5),
                   BlockFixture::list_op(11, f.movable, InnerListOp::Move{0, IdLp{kOther, 3}, 1})}),
  };
  const Bytes original = encode_change_block(changes, f.arena);
  // With a fixed seed the standard defines this generator's output, so a failing mutation can be
  // reproduced. The raw output is used because the library's distributions may differ between
  // platforms.
  std::mt19937 rng(1234);
  std::size_t decoded_ok = 0;
  // Either outcome is accepted, since some mutations leave a readable block. What counts is that
  // both decodes return. The bytes are moved into the holder, so the header decode has to read
  // them from there.
  const auto attempt = [&](Bytes bytes) {
    ChangeBlockBytes holder(std::move(bytes));
    SharedArena arena;
    auto result = decode_change_block(holder, arena);
    if (result) ++decoded_ok;
    (void)decode_changes_block_header(holder.bytes());
  };
  // Tries every proper prefix, from no bytes to all but the last one.
  for (std::size_t len = 0; len < original.size(); ++len) attempt(Bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(len)));
  for (int round = 0; round < 3000; ++round) {
    Bytes mutated = original;
    // One to four edits, each a single flipped bit or a whole new byte. Edits may hit the same
    // place or restore the old value, so a round can end with the original block.
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) {
      const std::size_t at = rng() % mutated.size();
      if (rng() % 2 == 0) {
        mutated[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      } else {
        mutated[at] = static_cast<std::uint8_t>(rng());
      }
    }
    attempt(std::move(mutated));
  }
  for (int round = 0; round < 50; ++round) {
    Bytes extended = original;
    // Appends 1 to 20 random bytes. The count is drawn once, in the loop's first part.
    for (std::size_t i = rng() % 20 + 1; i > 0; --i) extended.push_back(static_cast<std::uint8_t>(rng()));
    ChangeBlockBytes holder(extended);
    SharedArena arena;
    EXPECT_TRUE(decode_change_block(holder, arena).has_value()) << "bytes after the block are ignored";
  }
  // Without this the test would also pass if the decoder refused every block. The extended blocks
  // above are not counted here.
  EXPECT_GT(decoded_ok, 0u);
}

}  // namespace
}  // namespace velkor::docengine

namespace velkor::docengine {
namespace {

// One change of `n` counter increments: one op row each.
Bytes increments_block(BlockFixture& f, std::size_t n) {
  std::vector<Op> ops;
  for (std::size_t i = 0; i < n; ++i) {
    // Each increment takes one counter, so the loop index is also the op's counter and the change
    // has no gaps.
    ops.push_back(Op{static_cast<Counter>(i), f.counter, CounterIncrement{static_cast<double>(i % 3)}});
  }
  return encode_change_block(std::vector<Change>{make_change({0x42, 0}, 0, Frontiers(), 0, std::move(ops))}, f.arena);
}

TEST(BlockDecode, OpRowsAreBoundedPerBlock) {
  BlockFixture f;
  // The limit is inclusive: exactly this many rows still decode.
  ChangeBlockBytes at_limit(increments_block(f, kMaxOpRowsPerBlock));
  SharedArena arena;
  ASSERT_TRUE(decode_change_block(at_limit, arena).has_value());
  // The encoder does not stop at the limit, and rows and counters agree in this block, so only the
  // decoder's bound on rows is left to refuse it.
  ChangeBlockBytes past_limit(increments_block(f, kMaxOpRowsPerBlock + 1));
  EXPECT_EQ(decode_change_block(past_limit, arena).error().kind(), SorvError::Kind::DecodeDataCorruptionError);
}

}  // namespace
}  // namespace velkor::docengine
