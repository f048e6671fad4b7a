// Creating, deleting, removing and wiping documents and spaces; listings
// and the raw export; the order of a removal's writes and what a failing
// storage leaves behind.
#include <gtest/gtest.h>

#include "data_fixture.h"
#include "datastore/data_names.h"
#include "datastore/engine_versions.h"
#include "datastore/record_keys.h"
#include "platform/codec/base64.h"

namespace velkor::datastore {
namespace {

using protocol::ProtocolEvent;
using protocol::StateStoreError;
using protocol::testing::StorageOp;
using testing::DataFixture;
using testing::failure;

// Drives the document store against an in-memory storage and a fake engine port, then checks the
// traces an operation leaves: the stored records, the log of storage calls, and the events and
// offers the port collected. The helper here turns the port's removal events into space/doc
// strings, in the order they were raised, so that a test can compare them as a list. A second
// fixture over the same records stands for a restart, while two separate fixtures stand for two
// devices. Call logs are cleared and failures armed right before the operation they concern,
// because set-up work makes storage calls too.
std::vector<std::string> removed_events(const testing::FakeEnginePort& port) {
  std::vector<std::string> out;
  for (const ProtocolEvent& event : port.events) {
    if (const auto* removed = event.get_if<ProtocolEvent::DataDocRemoved>()) {
      out.push_back(removed->space_id + "/" + removed->doc_id);
    }
  }
  return out;
}

TEST(Lifecycle, RemoveRecordsTheFloorDeletesAndAnnounces) {
  DataFixture f;
  // Removing a name that was never created succeeds without writing a removal record or offering
  // anything to peers.
  EXPECT_TRUE(f.store.remove_doc("s", "never").has_value());
  EXPECT_TRUE(f.memory->records()->empty());
  EXPECT_TRUE(f.port.offers.empty());

  ASSERT_TRUE(f.store.create_doc("s", "d").has_value());
  ASSERT_TRUE(f.store.text_insert("s", "d", "t", 0, "unflushed").has_value());
  // Taken before the removal, while the document is still cached. The edit has not been flushed,
  // so the floor compared with this version further down must cover changes held in memory as
  // well.
  const Bytes version = f.store.cached_document("s", "d")->handle.encoded_current_version();
  f.memory->calls.clear();
  ASSERT_TRUE(f.store.remove_doc("s", "d").has_value());
  // The removal record comes before any deletion, the index after them.
  std::vector<std::string> order;
  // Loads and listings are dropped from the log, since the order under test is that of the calls
  // that change records.
  for (const auto& call : f.memory->calls) {
    if (call.op == StorageOp::Store || call.op == StorageOp::Delete) order.push_back(call.text());
  }
  // Four is the least this removal can make: the pending edit stored as delta 0, the removal
  // record, one deletion and the space index.
  ASSERT_GE(order.size(), 4U);
  EXPECT_EQ(order[0], "store data_delta_log/s/d/0000000000000000");
  EXPECT_EQ(order[1], "store data_doc_meta/s/d");
  EXPECT_EQ(order.back(), "store data_spaces/s");
  // The delta stored at the start of the removal is itself deleted again, so the late flush leaves
  // no content behind.
  EXPECT_EQ(f.memory->find(kDeltaLogCategory, delta_key("s", "d", 0)), nullptr);
  EXPECT_EQ(removed_events(f.port), (std::vector<std::string>{"s/d"}));
  EXPECT_EQ(f.port.offers, (std::vector<std::string>{"s document_removed"}));
  const DocMeta meta = f.store.removal_records().at(DocKey("s", "d"));
  EXPECT_FALSE(meta.alive);
  // The record keeps the floor as base64 text around an encoded version. Both sides are decoded so
  // that versions are compared, not their bytes.
  EXPECT_EQ(*decode_version(*platform::codec::base64_decode(meta.gone)), *decode_version(version));
  EXPECT_EQ(f.store.list_docs("s").value(), std::vector<std::string>{});
  // A removed document refuses the export, whereas a name that was never created exports without
  // an error.
  EXPECT_EQ(failure(f.store.export_raw("s", "d")), "document s/d was removed; create it again to reuse the name");

  // Already removed: nothing changes.
  f.memory->calls.clear();
  EXPECT_TRUE(f.store.remove_doc("s", "d").has_value());
  // The log is empty even of loads and listings, so the repeated removal is settled from what the
  // store holds in memory.
  EXPECT_TRUE(f.memory->calls.empty());

  // Created again: alive with the same floor, empty, listed.
  ASSERT_TRUE(f.store.create_doc("s", "d").has_value());
  EXPECT_EQ(f.store.removal_records().at(DocKey("s", "d")), (DocMeta{meta.gone, true}));
  EXPECT_EQ(f.store.text_value("s", "d", "t"), "");
  EXPECT_EQ(f.store.list_docs("s").value(), std::vector<std::string>{"d"});

  // Removed again: the floor is the per-peer maximum of both.
  ASSERT_TRUE(f.store.counter_increment("s", "d", "c", 1).has_value());
  // The recreated document has a version of its own. The increment gives it at least one change,
  // so the second removal has something to add to the floor.
  const Bytes second = f.store.cached_document("s", "d")->handle.encoded_current_version();
  ASSERT_TRUE(f.store.remove_doc("s", "d").has_value());
  auto floor = decode_version(*platform::codec::base64_decode(f.store.removal_records().at(DocKey("s", "d")).gone));
  auto expected = decode_version(version);
  // The expected floor joins both versions. A floor of p:9 joined with a version of p:2 and q:1
  // would give p:9 and q:1, so neither removal weakens the other.
  expected->merge(*decode_version(second));
  EXPECT_EQ(*floor, *expected);
}

// Unlike a removal, a deletion raises no event and keeps no removal record, so the name afterwards
// reads as an empty document and is not refused.
TEST(Lifecycle, DeleteIsLocalHousekeeping) {
  DataFixture f;
  ASSERT_TRUE(f.store.text_insert("s", "d", "t", 0, "x").has_value());
  ASSERT_TRUE(f.store.flush_document("s", "d").has_value());
  // The count is taken after the edit and the flush, so events raised by the set-up do not matter.
  const std::size_t events = f.port.events.size();
  ASSERT_TRUE(f.store.delete_doc("s", "d").has_value());
  EXPECT_EQ(f.memory->find(kDeltaLogCategory, delta_key("s", "d", 0)), nullptr);
  EXPECT_EQ(f.port.events.size(), events);
  EXPECT_TRUE(f.store.removal_records().empty());
  EXPECT_EQ(f.store.list_docs("s").value(), std::vector<std::string>{});
  EXPECT_EQ(f.store.text_value("s", "d", "t"), "");

  // The document is already gone, yet the armed failure is still met: deleting again goes to the
  // storage and does not stop early.
  f.fail_nth(StorageOp::Delete, 1, StateStoreError::delete_failed("locked"));
  EXPECT_EQ(failure(f.store.delete_doc("s", "d")),
            "failed to delete every record of document s/d: Failed to delete protocol state: locked");
}

TEST(Lifecycle, RemoveSpaceGoesOnPastAFailingDocument) {
  DataFixture f;
  // Both documents are flushed first, so no pending delta is written during the removal and the
  // first store to fail is the removal record of "a".
  for (const char* doc : {"a", "b"}) {
    ASSERT_TRUE(f.store.text_insert("s", doc, "t", 0, doc).has_value());
    ASSERT_TRUE(f.store.flush_document("s", doc).has_value());
  }
  ASSERT_TRUE(f.store.persist_space_index(f.storage(), "s").has_value());
  f.fail_nth(StorageOp::Store, 1, StateStoreError::store_failed("full"));
  EXPECT_EQ(failure(f.store.remove_space("s")),
            "failed to record the removal of s/a: Failed to store protocol state: full");
  // Without its record "a" does not count as removed and stays listed, while "b" is removed in the
  // same call. The error of "a" is still what the caller gets.
  EXPECT_FALSE(f.store.is_removed("s", "a"));
  EXPECT_TRUE(f.store.is_removed("s", "b"));
  EXPECT_EQ(removed_events(f.port), (std::vector<std::string>{"s/b"}));
  // The whole space makes a single offer, even though one of its documents could not be removed;
  // there is no separate offer for "b".
  EXPECT_EQ(f.port.offers, (std::vector<std::string>{"s space_removed"}));
  EXPECT_EQ(f.store.list_docs("s").value(), std::vector<std::string>{"a"});
  EXPECT_EQ(f.store.list_spaces().value(), std::vector<std::string>{"s"});

  DataFixture empty;
  EXPECT_TRUE(empty.store.remove_space("s").has_value());
  EXPECT_TRUE(empty.port.offers.empty());
}

TEST(Lifecycle, WipeClearsMemoryCustodyAndEveryCategory) {
  DataFixture none;
  // With no storage at all a wipe succeeds and leaves custody alone, as the zero erasures show.
  none.port.storage = nullptr;
  EXPECT_TRUE(none.store.wipe_all().has_value());
  EXPECT_EQ(none.port.custody_erasures, 0);

  // This fixture has the data layer switched off, and the wipe must still clear records that are
  // already stored.
  DataFixture f(false);
  f.put(kDocsCategory, "s/d", Bytes{1});
  f.put(kSyncCategory, "s", Bytes{1});
  f.put(kDocMetaCategory, "t/x", Bytes{1});
  f.memory->put("outbox", "keep", Bytes{1});
  EXPECT_TRUE(f.store.wipe_all().has_value());
  EXPECT_EQ(f.port.custody_erasures, 1);
  // The three data records are gone. The survivor is the one in "outbox", a category outside the
  // data layer's own.
  ASSERT_EQ(f.memory->records()->size(), 1U);

  DataFixture g;
  ASSERT_TRUE(g.store.text_insert("s", "d", "t", 0, "x").has_value());
  ASSERT_TRUE(g.store.flush_document("s", "d").has_value());
  // A custody failure is reported but does not hold back the rest: the records, the cached
  // document and the list of spaces are all empty afterwards.
  g.port.custody_error = "failed to delete every custody record: disk";
  EXPECT_EQ(failure(g.store.wipe_all()), "failed to delete every data record: failed to delete every custody record: disk");
  EXPECT_TRUE(g.memory->records()->empty());
  EXPECT_EQ(g.store.cached_document("s", "d"), nullptr);
  EXPECT_EQ(g.store.list_spaces().value(), std::vector<std::string>{});
}

// A document exists once it is created, edited or synced: reads of names
// never created and refused edits leave the listings and the stored index
// as they were, before and after a restart.
TEST(Lifecycle, ReadsAndRefusedEditsListNothing) {
  // Held outside the inner block so that the records outlive the first fixture and the second one
  // can start from them.
  auto records = std::make_shared<protocol::testing::MemoryStateStorage>();
  const std::vector<std::string> docs{"edited", "real", "second"};
  {
    DataFixture f(records);
    ASSERT_TRUE(f.store.create_doc("s", "real").has_value());
    ASSERT_TRUE(f.store.counter_increment("s", "edited", "c", 1).has_value());
    // Runs the same calls in a space that exists and in one that does not, since a stray entry
    // could show up as a document in the first or as a whole space in the second.
    for (const char* space : {"s", "never"}) {
      EXPECT_EQ(f.store.text_value(space, "read", "t"), "");
      EXPECT_EQ(f.store.map_get(space, "read", "m", "k").value(), std::nullopt);
      EXPECT_EQ(f.store.list_len(space, "read", "l"), 0U);
      EXPECT_TRUE(f.store.doc_json(space, "read").has_value());
      EXPECT_TRUE(f.store.doc_size(space, "read").has_value());
      EXPECT_EQ(f.store.counter_value(space, "read", "c"), 0.0);
      EXPECT_TRUE(f.store.export_raw(space, "read").has_value());
      EXPECT_TRUE(f.store.flush_document(space, "read").has_value());
      // The refusals differ in cause: a position past the end of an empty text, invalid UTF-8,
      // deletions from empty containers, an empty map key, and a value one byte over kMaxValueLen.
      EXPECT_FALSE(f.store.text_insert(space, "refused", "t", 1, "x").has_value());
      EXPECT_FALSE(f.store.text_insert(space, "refused", "t", 0, "\xff").has_value());
      EXPECT_FALSE(f.store.text_delete(space, "refused", "t", 0, 1).has_value());
      EXPECT_FALSE(f.store.list_delete(space, "refused", "l", 0, 1).has_value());
      EXPECT_FALSE(f.store.map_set(space, "refused", "m", "", DataValue::null()).has_value());
      EXPECT_FALSE(f.store.list_push(space, "refused", "l", DataValue::bytes(Bytes(kMaxValueLen + 1, 0))).has_value());
    }
    EXPECT_EQ(f.store.list_docs("never").value(), std::vector<std::string>{});
    EXPECT_EQ(f.store.list_spaces().value(), std::vector<std::string>{"s"});
    EXPECT_EQ(f.store.list_docs("s").value(), (std::vector<std::string>{"edited", "real"}));
    // One more creation after the reads and refusals gives a leaked name the chance to be stored
    // along with it; the reopened fixture would then list it.
    ASSERT_TRUE(f.store.create_doc("s", "second").has_value());
    EXPECT_EQ(f.store.list_docs("s").value(), docs);
  }
  DataFixture reopened(records);
  EXPECT_EQ(reopened.store.list_spaces().value(), std::vector<std::string>{"s"});
  EXPECT_EQ(reopened.store.list_docs("s").value(), docs);
}

// A peer's removal of a document this device only read: recorded, and the
// read left nothing open that an edit could still reach.
TEST(Lifecycle, PeerRemovalOfADocumentOnlyRead) {
  // This fixture plays the other device. Its encoded version serves as the floor that arrives with
  // the removal.
  DataFixture peer;
  ASSERT_TRUE(peer.store.text_insert("s", "d", "t", 0, "x").has_value());
  const Bytes floor = peer.store.cached_document("s", "d")->handle.encoded_current_version();
  DataFixture f;
  EXPECT_EQ(f.store.text_value("s", "d", "t"), "");
  EXPECT_EQ(f.store.apply_peer_removal("s", "d", floor), RemovalOutcome::Recorded);
  EXPECT_EQ(failure(f.store.text_insert("s", "d", "t", 0, "y")),
            "document s/d was removed; create it again to reuse the name");
  EXPECT_EQ(f.store.list_docs("s").value(), std::vector<std::string>{});
}

TEST(Lifecycle, ListingsAndExport) {
  DataFixture f;
  // The space is the part of a key before the first slash. Documents, deltas and removal records
  // each contribute a space, but the sync record "delta" does not appear in the result.
  f.put(kDocsCategory, "alpha/x", Bytes{1});
  f.put(kDeltaLogCategory, "beta/y/0000000000000000", Bytes{1});
  f.put(kDocMetaCategory, "gamma/z", Bytes{1});
  f.put(kSyncCategory, "delta", Bytes{1});
  ASSERT_TRUE(f.store.create_doc("omega", "w").has_value());
  EXPECT_EQ(f.store.list_spaces().value(), (std::vector<std::string>{"alpha", "beta", "gamma", "omega"}));
  // A listing the storage fails gives its error, not a shorter list.
  for (std::size_t nth = 1; nth <= 4; ++nth) {
    f.fail_nth(StorageOp::List, nth, StateStoreError::load_failed("unlistable"));
    EXPECT_EQ(failure(f.store.list_spaces()),
              "failed to list the data spaces: Failed to load protocol state: unlistable");
  }
  // Points the port back at the plain memory storage, so that the calls below run without the
  // failing one.
  f.port.storage = f.memory;
  ASSERT_TRUE(f.store.text_insert("omega", "w", "t", 0, "exported").has_value());
  auto raw = f.store.export_raw("omega", "w");
  ASSERT_TRUE(raw.has_value());
  // Importing the bytes into a fresh document shows that the export carries the edit that is still
  // only in memory.
  OpenDocument copy;
  ASSERT_TRUE(copy.import_blob(*raw).has_value());
  EXPECT_EQ(copy.text_value("t"), "exported");
  EXPECT_EQ(f.store.cached_document("omega", "w")->next_delta_seq, 0U);  // nothing flushed
  EXPECT_EQ(failure(f.store.list_docs("bad space")),
            "invalid name \"bad space\": may only contain A-Z a-z 0-9 . _ - :");
  DataFixture off(false);
  EXPECT_EQ(off.store.list_spaces().error().kind(), protocol::ProtocolError::Kind::DataLayerDisabled);
}

}  // namespace
}  // namespace velkor::datastore
