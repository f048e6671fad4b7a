// The fast snapshot body: its framing and the texts of every framing fault,
// and the import's refusals and resets.
#include "docengine/doc/fast_snapshot.h"

#include <gtest/gtest.h>

#include "docengine/doc/counter_handler.h"
#include "docengine/doc/map_handler.h"
#include "docengine/doc/sorv_doc.h"

namespace velkor::docengine {
namespace {

std::string parse_error(const Bytes& body, EncodeMode mode = EncodeMode::FastSnapshot) {
  auto parts = parse_fast_snapshot_body(mode, body);
  return parts ? "ok" : parts.error().display();
}

TEST(FastSnapshotBodyTest, FramingCases) {
  const std::string p = "Decode error: (decode_snapshot: ";
  Bytes twelve_zeros(12, 0);
  Bytes trailing = twelve_zeros;
  trailing.push_back(0);
  struct Case {
    const char* name;
    Bytes body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"twelve zero bytes", twelve_zeros, "ok"},
      {"one byte after the last section", trailing, p + "trailing bytes after snapshot)"},
      {"cut inside a length", Bytes{0, 0, 0, 0, 1, 0}, p + "unexpected end of snapshot bytes)"},
      {"cut inside the oplog", Bytes{5, 0, 0, 0, 1, 2}, p + "invalid oplog bytes length)"},
      {"cut inside the state", Bytes{0, 0, 0, 0, 3, 0, 0, 0, 1}, p + "invalid state bytes length)"},
      {"cut inside the shallow root", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1}, p + "invalid shallow root bytes length)"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.body), c.expected) << c.name;
  EXPECT_EQ(parse_error(twelve_zeros, EncodeMode::FastUpdates),
            "Decode error: (Invalid snapshot encoding mode: FastUpdates)");
  EXPECT_EQ(parse_error(twelve_zeros, EncodeMode::OutdatedSnapshot), "Import failed: Deprecated encoding mode");

  // "E" alone means no state; "EE" is handed on as kv bytes.
  const Bytes no_state{0, 0, 0, 0, 1, 0, 0, 0, 'E', 0, 0, 0, 0};
  EXPECT_FALSE(parse_fast_snapshot_body(EncodeMode::FastSnapshot, no_state)->state_section.has_value());
  const Bytes two{0, 0, 0, 0, 2, 0, 0, 0, 'E', 'E', 0, 0, 0, 0};
  EXPECT_EQ(parse_fast_snapshot_body(EncodeMode::FastSnapshot, two)->state_section->len(), 2U);

  // The writer writes what the parser reads.
  FastSnapshotParts parts{BytesSlice::copy_from(Bytes{1, 2}), BytesSlice(), std::nullopt};
  Bytes out;
  write_fast_snapshot_body(parts, out);
  EXPECT_EQ(out, (Bytes{2, 0, 0, 0, 1, 2, 1, 0, 0, 0, 'E', 0, 0, 0, 0}));
}

TEST(FastSnapshotImportTest, RecordedImportIsOneBatchAndFailuresReset) {
  SorvDoc source;
  ASSERT_TRUE(source.get_map("m").insert("a", SorvValue::i64(1)));
  ASSERT_TRUE(source.get_counter("c").increment(2));
  source.commit();
  const Bytes good = source.export_blob(ExportMode{ExportMode::Snapshot{}}).value();

  SorvDoc recorded;
  int batches = 0;
  std::size_t containers = 0;
  auto sub = recorded.subscribe_root([&](const DiffEvent& event) {
    ++batches;
    containers += event.events.size();
    EXPECT_EQ(event.trigger, TriggerKind::Import);
  });
  ASSERT_TRUE(recorded.import(good));
  EXPECT_EQ(batches, 1);
  EXPECT_EQ(containers, 2U);
  EXPECT_EQ(recorded.get_deep_value().to_json(), source.get_deep_value().to_json());

  // A snapshot whose state section does not load leaves the document empty.
  const auto header = parse_export_header(good, true).value();
  FastSnapshotParts parts = parse_fast_snapshot_body(header.mode, header.body).value();
  parts.state_section = BytesSlice::copy_from(Bytes{1, 2, 3});
  const Bytes broken = write_export_blob(3, 0, [&](Bytes& out) {
                         write_fast_snapshot_body(parts, out);
                         return std::expected<void, SorvError>();
                       }).value();
  SorvDoc doc;
  ASSERT_FALSE(doc.import(broken));
  EXPECT_TRUE(doc.oplog_vv().empty());
  ASSERT_TRUE(doc.import(good));
  EXPECT_EQ(doc.get_deep_value().to_json(), source.get_deep_value().to_json());
}

}  // namespace
}  // namespace velkor::docengine
