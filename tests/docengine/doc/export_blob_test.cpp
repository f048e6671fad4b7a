// The export blob header and the updates body reader, as tables of bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docengine/dag/op_log.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/text_handler.h"
#include "docengine/doc/updates_decode.h"
#include "platform/codec/leb128.h"
#include "platform/crypto/hash.h"

namespace velkor::docengine {
namespace {

// Puts a valid header and checksum around any bytes, so a test can then spoil one chosen part or
// use a body that no export would produce.
Bytes blob_of(std::uint8_t mode, const Bytes& body) {
  return write_export_blob(mode, 22, [&](Bytes& out) {
           out.insert(out.end(), body.begin(), body.end());
           return std::expected<void, SorvError>();
         }).value();
}

// Success and failure both become a string, so a table needs a single column for the expected
// result.
std::string header_result(const Bytes& blob) {
  auto parsed = parse_export_header(blob, true);
  return parsed ? "ok" : parsed.error().display();
}

// The cases follow the layout: magic first, bytes 4 to 15 unused by these modes, the checksum at
// 16 to 19, the mode at 20 and 21 with the high byte first, and the body from 22.
TEST(ExportBlobTest, HeaderCases) {
  const Bytes empty_updates = blob_of(4, {});
  const Bytes with_body = blob_of(3, {1, 2, 3});
  // The blob is taken by value, so each case spoils its own copy and calls can be nested to change
  // two bytes.
  auto changed = [](Bytes b, std::size_t at, std::uint8_t value) {
    b[at] = value;
    return b;
  };
  const std::string future = "Decode error: Encoding version \"{}\" is incompatible. Sorv's encoding is backward "
                             "compatible but not forward compatible. Please upgrade the version of Sorv to support "
                             "this version of the exported data.";
  auto future_text = [&](int mode) { return std::string(future).replace(future.find("{}"), 2, std::to_string(mode)); };
  const std::string checksum = "Decode error: Checksum mismatch. The data is corrupted.";
  struct Case {
    std::string name;
    Bytes blob;
    std::string expected;
  };
  // The mode bytes fall under the checksum, yet 0, 259 and 255 report a mode error, so the mode is
  // judged before the checksum. Changing 3 to 4 gives another known mode and therefore gets as far
  // as the mismatch. Mode 259 is 1 * 256 + 3.
  const std::vector<Case> cases{
      {"22 bytes, empty body", empty_updates, "ok"},
      {"21 bytes with the magic", Bytes(empty_updates.begin(), empty_updates.end() - 1),
       "Decode error: (Invalid import data)"},
      {"wrong magic", changed(empty_updates, 0, 'S'), "Decode error: (Invalid magic bytes)"},
      {"mode 0", changed(changed(empty_updates, 20, 0), 21, 0), future_text(0)},
      {"mode 259", changed(changed(empty_updates, 20, 1), 21, 3), future_text(259)},
      {"mode 255", changed(empty_updates, 21, 255), "Decode error: (Invalid import mode `Auto` in encoded blob)"},
      {"bytes 4..16 are not examined", changed(changed(with_body, 4, 0xAA), 15, 0x55), "ok"},
      {"a body byte changed", changed(with_body, 23, 9), checksum},
      {"mode 3 changed to 4", changed(with_body, 21, 4), checksum},
      {"checksum byte changed", changed(with_body, 17, with_body[17] ^ 1), checksum},
  };
  for (const Case& c : cases) EXPECT_EQ(header_result(c.blob), c.expected) << c.name;

  for (const Bytes& blob : {empty_updates, with_body}) {
    EXPECT_EQ(Bytes(blob.begin() + 4, blob.begin() + 16), Bytes(12, 0));
    EXPECT_EQ(blob[20], 0);
  }
  const ParsedBlobHeader parsed = parse_export_header(with_body, true).value();
  EXPECT_EQ(parsed.mode, EncodeMode::FastSnapshot);
  EXPECT_EQ(Bytes(parsed.body.begin(), parsed.body.end()), (Bytes{1, 2, 3}));
  // The checksum covers the two mode bytes and the three body bytes, 2 + 3 = 5.
  EXPECT_EQ(parsed.checksum_body.size(), 5U);
}

// Mode 1 keeps a 16-byte MD5 digest in bytes 4 to 19, taken over everything from byte 20. The test
// writes it over what blob_of stored there; the header then parses, and the refusal comes from
// decode_oplog.
TEST(ExportBlobTest, OlderModesPassTheHeaderButNoReader) {
  Bytes blob = blob_of(1, {7});
  const auto digest = platform::crypto::md5(ByteView(blob).subspan(20));
  std::copy(digest.begin(), digest.end(), blob.begin() + 4);
  const ParsedBlobHeader header = parse_export_header(blob, true).value();
  OpLog oplog;
  EXPECT_EQ(decode_oplog(oplog, header).error().display(), "Import failed: Deprecated encoding mode");
  // Flips a bit in the single body byte without renewing the digest, so this time the header check
  // itself fails.
  blob[22] ^= 1;
  EXPECT_EQ(header_result(blob), "Decode error: Checksum mismatch. The data is corrupted.");
}

// An updates body of the two blocks peer 1 wrote, "abc" then "de".
struct TwoBlocks {
  // Both exports start from an empty version, so whole repeats the content of first. "abc" takes
  // counters 0 to 2 and "de" takes 3 and 4.
  TwoBlocks() {
    (void)doc.get_text("t")->insert(0, "abc", IndexKind::Unicode);
    doc.commit();
    first = doc.export_blob(ExportMode{ExportMode::Updates{}}).value();
    (void)doc.get_text("t")->insert(3, "de", IndexKind::Unicode);
    doc.commit();
    whole = doc.export_blob(ExportMode{ExportMode::Updates{}}).value();
  }
  SorvDoc doc;
  Bytes first;
  Bytes whole;
};

// Writes each decoded change as start counter, plus sign and length, so two ops from counter 3
// read "3+2 ". An empty string means the body decoded but brought no changes.
std::string body_result(const OpLog& oplog, const Bytes& body) {
  auto changes = decode_updates(oplog, body);
  if (!changes) return changes.error().display();
  std::string out;
  for (const Change& c : *changes) out += std::to_string(c.id.counter) + "+" + std::to_string(c.atom_len()) + " ";
  return out;
}

TEST(ExportBlobTest, UpdatesBodyCases) {
  TwoBlocks blocks;
  // Drops the 22 header bytes, since decode_updates takes the bare body.
  const Bytes body(blocks.whole.begin() + 22, blocks.whole.end());
  OpLog empty;
  const std::string whole = body_result(empty, body);
  ASSERT_NE(whole.find("0+"), std::string::npos) << whole;
  // A 64-bit varint has at most ten bytes: nine carry 63 bits and the tenth just one more. Ten
  // continuation bytes are therefore too many, and a tenth byte of 0x02 overflows.
  Bytes overlong(10, 0xFF);
  overlong.push_back(0x01);
  Bytes tenth_too_big(9, 0x80);
  tenth_too_big.push_back(0x02);
  Bytes truncated;
  // Claims a block of 100 bytes but is followed by one.
  platform::codec::write_uleb128(truncated, 100);
  truncated.push_back(0);
  struct Case {
    std::string name;
    Bytes body;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"empty body", {}, ""},
      {"ends inside the varint", {0x80}, "Decode error: (decode_updates: invalid block length)"},
      {"tenth varint byte above 0x01", tenth_too_big, "Decode error: (decode_updates: invalid block length)"},
      {"eleven varint bytes", overlong, "Decode error: (decode_updates: invalid block length)"},
      {"length past the end", truncated, "Decode error: (decode_updates: truncated block payload)"},
  };
  for (const Case& c : cases) EXPECT_EQ(body_result(empty, c.body), c.expected) << c.name;

  // A document that has the first change gets only the rest, cut at its end.
  SorvDoc partial;
  ASSERT_TRUE(partial.import(blocks.first).has_value());
  // Decoding takes a const OpLog and adds nothing to it, so both checks see a document that holds
  // counters 0 to 2.
  partial.with_oplog([&](const OpLog& oplog) {
    EXPECT_EQ(body_result(oplog, body), "3+2 ");
    EXPECT_EQ(body_result(oplog, Bytes(blocks.first.begin() + 22, blocks.first.end())), "");
  });
}

}  // namespace
}  // namespace velkor::docengine
