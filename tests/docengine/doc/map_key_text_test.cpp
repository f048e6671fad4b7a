// Map keys are UTF-8 text: stored changes hold them as text, so a key of
// other bytes is refused before anything is recorded, and the document goes
// on exporting in every mode.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "docengine/doc/doc_fixture.h"
#include "docengine/doc/map_handler.h"
#include "docengine/doc/transaction.h"
#include "six_kind_twin.h"

namespace velkor::docengine {
namespace {

// Takes a version and a value before the bad calls, runs each write path with the bad key, then
// proves that nothing moved and that the document still exports, imports and accepts edits.
TEST(MapKeyTextTest, KeyThatIsNotUtf8IsRefusedEverywhereAndTheDocumentStaysWhole) {
  testing::DocFixture f;
  const MapHandler map = f.doc.get_map("m");
  // The third key is the two-byte UTF-8 form of é, so keys beyond ASCII are shown to be accepted.
  for (const char* key : {"a", "b", "\xc3\xa9"}) ASSERT_TRUE(map.insert(key, SorvValue::i64(1)).has_value());
  f.doc.commit();
  // The next commit puts "c" after this point, so the export modes built from it have history on
  // both sides.
  const Frontiers earlier = f.doc.state_frontiers();
  ASSERT_TRUE(map.insert("c", SorvValue::i64(2)).has_value());
  f.doc.commit();
  const VersionVector before = f.doc.oplog_vv();
  const std::string value = f.doc.get_deep_value().to_json();

  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  // The byte 0xff cannot occur in valid UTF-8.
  const std::string bad("a\xff" "b", 3);
  const MapHandler detached = MapHandler::new_detached();
  struct Case {
    const char* name;
    std::function<std::expected<void, SorvError>()> call;
  };
  // Covers insert and delete through each of three routes: the handler alone, a transaction opened
  // by the caller, and a detached map.
  const Case cases[] = {
      {"insert", [&] { return map.insert(bad, SorvValue::i64(3)); }},
      {"delete", [&] { return map.delete_key(bad); }},
      {"insert in a transaction",
       [&] { return f.doc.with_txn([&](Transaction& txn) { return map.insert_with_txn(txn, bad, SorvValue::i64(3)); }); }},
      {"delete in a transaction",
       [&] { return f.doc.with_txn([&](Transaction& txn) { return map.delete_with_txn(txn, bad); }); }},
      {"insert into a detached map", [&] { return detached.insert(bad, SorvValue::i64(3)); }},
      {"delete from a detached map", [&] { return detached.delete_key(bad); }},
  };
  for (const Case& c : cases) {
    const auto refused = c.call();
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().display(), "Invalid argument (Map key is not valid UTF-8)") << c.name;
  }
  // Reading with the bad key is not an error; it simply finds no entry.
  EXPECT_EQ(detached.get_value(bad), std::nullopt);
  // Had a refused call left an op waiting, this commit would record it and the version below would
  // differ.
  f.doc.commit();
  EXPECT_EQ(f.doc.oplog_vv(), before);
  EXPECT_EQ(f.doc.get_deep_value().to_json(), value);

  // Every mode exports, and what it carries imports into a new document.
  for (const ExportMode& mode : testing::every_export_mode(f.doc, earlier)) {
    const auto blob = f.doc.export_blob(mode);
    ASSERT_TRUE(blob.has_value()) << blob.error().display();
    SorvDoc replica;
    ASSERT_TRUE(replica.import(*blob).has_value());
  }
  SorvDoc restarted;
  ASSERT_TRUE(restarted.import(f.doc.export_blob(ExportMode{ExportMode::Snapshot{}}).value()).has_value());
  EXPECT_EQ(restarted.get_deep_value().to_json(), value);
  // The handler used for the refused calls still works. In the expected JSON é comes last, as its
  // first byte 0xc3 is above the ASCII letters.
  ASSERT_TRUE(map.insert("d", SorvValue::i64(4)).has_value());
  f.doc.commit();
  EXPECT_EQ(f.doc.get_deep_value().to_json(), R"({"m":{"a":1,"b":1,"c":2,"d":4,"é":1}})");
}

}  // namespace
}  // namespace velkor::docengine
