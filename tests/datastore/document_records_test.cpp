// Opening documents from their stored records, the space index and its
// removal records, and the switch to a storage of the data layer's own.
#include <gtest/gtest.h>

#include "data_fixture.h"
#include "datastore/record_keys.h"
#include "docengine/doc/change_modifier.h"
#include "docengine/doc/sorv_doc.h"
#include "platform/base/internal_fault.h"
#include "platform/codec/base64.h"

namespace velkor::datastore {
namespace {

using protocol::StateStoreError;
using protocol::testing::FaultInjectingStorage;
using protocol::testing::StorageOp;
using testing::DataFixture;
using testing::delta_of;
using testing::failure;



// A snapshot holding "a", compacted (as stored before compactions kept the
// history) and whole, then deltas appending "b", "c", "d".
struct StoredHistory {
  Bytes snapshot;
  Bytes whole_snapshot;
  std::vector<Bytes> deltas;
  // The order matters. The first delta_of commits "a" and drops its delta, so both snapshots stand
  // at "a" and each later delta holds just the piece inserted since the one before.
  StoredHistory() {
    OpenDocument source;
    EXPECT_TRUE(source.text_insert("t", 0, "a").has_value());
    (void)delta_of(source);
    snapshot = *source.export_compacted_snapshot();
    whole_snapshot = *source.export_full_snapshot();
    for (const char* piece : {"b", "c", "d"}) {
      // Appends at the current length, 1, 2 and then 3. The byte size serves as the position
      // because the text is plain ASCII.
      EXPECT_TRUE(source.text_insert("t", *source.text_value("t") == "" ? 0 : source.text_value("t")->size(), piece)
                      .has_value());
      deltas.push_back(delta_of(source));
    }
  }
};

TEST(DocumentOpening, SnapshotThenDeltasInSequenceOrder) {
  const StoredHistory history;
  // Either form of the stored snapshot counts the compacted size.
  ASSERT_NE(history.whole_snapshot.size(), history.snapshot.size());
  for (const Bytes& stored : {history.snapshot, history.whole_snapshot}) {
    SCOPED_TRACE(stored.size());
    DataFixture f;
    f.put(kDocsCategory, "s/d", stored);
    // The records are put out of order and with a gap: sequences 0, 1 and 5 hold "b", "c" and "d".
    // The number in the key decides the order, not the time of storing.
    f.put(kDeltaLogCategory, delta_key("s", "d", 5), history.deltas[2]);
    f.put(kDeltaLogCategory, delta_key("s", "d", 0), history.deltas[0]);
    f.put(kDeltaLogCategory, delta_key("s", "d", 1), history.deltas[1]);
    // Drops the calls made by the puts above, so the loop further down sees only what opening did.
    f.memory->calls.clear();
    EXPECT_EQ(testing::text_of(f.store.text_value("s", "d", "t")), "abcd");
    const CachedDocument* entry = f.store.cached_document("s", "d");
    ASSERT_NE(entry, nullptr);
    // One past the highest stored sequence, 5 + 1, and not the number of deltas. Counting would
    // give 3, and later deltas would then run into the stored 5.
    EXPECT_EQ(entry->next_delta_seq, 6U);
    EXPECT_EQ(entry->snapshot_size, history.snapshot.size());
    EXPECT_EQ(entry->handle.measured_size(), history.snapshot.size());
    EXPECT_EQ(entry->delta_log_bytes,
              history.deltas[0].size() + history.deltas[1].size() + history.deltas[2].size());
    EXPECT_EQ(entry->handle.deltas_since_snapshot(), 3U);
    // The gap from 2 to 4 does not make the log incomplete; a record that cannot be used does, as
    // the next test shows.
    EXPECT_TRUE(entry->log_complete);
    for (const auto& call : f.memory->calls) EXPECT_NE(call.op, StorageOp::Store) << call.text();
    // Opened once: later operations read nothing.
    f.memory->calls.clear();
    EXPECT_EQ(testing::text_of(f.store.text_value("s", "d", "t")), "abcd");
    EXPECT_TRUE(f.memory->calls.empty());
  }
}

TEST(DocumentOpening, DamagedRecordsAreSkippedAndMarkTheLogIncomplete) {
  const StoredHistory history;
  {
    DataFixture f;  // an undecodable delta stays stored
    f.put(kDocsCategory, "s/d", history.snapshot);
    f.put(kDeltaLogCategory, delta_key("s", "d", 0), history.deltas[0]);
    // put() seals these bytes properly, so the record opens and it is the delta inside that fails
    // to decode.
    f.put(kDeltaLogCategory, delta_key("s", "d", 1), Bytes{1, 2, 3});
    EXPECT_EQ(testing::text_of(f.store.text_value("s", "d", "t")), "ab");
    EXPECT_FALSE(f.store.cached_document("s", "d")->log_complete);
    EXPECT_NE(f.memory->find(kDeltaLogCategory, delta_key("s", "d", 1)), nullptr);
  }
  {
    DataFixture f;  // a snapshot that fails to open is dropped
    // This goes straight to the memory storage without a seal, so the record itself cannot be
    // opened, unlike the damaged delta above.
    f.memory->put(kDocsCategory, "s/d", Bytes{9, 9, 9});
    f.put(kDeltaLogCategory, delta_key("s", "d", 0), history.deltas[0]);
    // Only success is checked, not the text: the delta builds on the "a" that was lost with the
    // snapshot.
    EXPECT_TRUE(f.store.text_value("s", "d", "t").has_value());
    EXPECT_FALSE(f.store.cached_document("s", "d")->log_complete);
    EXPECT_EQ(f.memory->find(kDocsCategory, "s/d"), nullptr);
  }
  {
    DataFixture f;  // a hostile snapshot fails every open cleanly
    // Sealed correctly but with a meaningless body. Such a snapshot makes the open fail, where one
    // that cannot be unsealed is dropped and the open goes on.
    f.put(kDocsCategory, "s/d", Bytes(64, 0xAB));
    EXPECT_EQ(f.store.doc_json("s", "d").error().kind(), protocol::ProtocolError::Kind::DocumentCorrupt);
    Bytes truncated = history.snapshot;
    truncated.resize(truncated.size() / 2);
    // Replaces the record under the same key. The failed open left nothing cached, so the next
    // call reads this one.
    f.put(kDocsCategory, "s/d", truncated);
    EXPECT_EQ(f.store.doc_json("s", "d").error().kind(), protocol::ProtocolError::Kind::DocumentCorrupt);
    EXPECT_EQ(f.store.cached_document("s", "d"), nullptr);
  }
}

TEST(DocumentOpening, OpenFailures) {
  const StoredHistory history;
  {
    DataFixture f;
    f.put(kDocsCategory, "s/d", history.snapshot);
    // The removal record decides: the document is refused although its snapshot is still stored.
    f.put(kDocMetaCategory, "s/d", as_bytes(DocMeta{"AA==", false}.to_json()));
    EXPECT_EQ(failure(f.store.text_value("s", "d", "t")), "document s/d was removed; create it again to reuse the name");
  }
  {
    DataFixture f;
    f.put(kDocsCategory, "s/d", history.snapshot);
    // Cleared after the put, which needs the key to seal. A missing key says nothing about the
    // record, so the open fails for this session and the snapshot is kept instead of being dropped
    // as damaged.
    f.port.record_key.clear();
    EXPECT_EQ(failure(f.store.text_value("s", "d", "t")), "document s/d could not be read this session");
    EXPECT_NE(f.memory->find(kDocsCategory, "s/d"), nullptr);
  }
  {
    DataFixture f;
    // Without a snapshot the delta is the record that cannot be read, and the error names its
    // sequence.
    f.put(kDeltaLogCategory, delta_key("s", "d", 7), history.deltas[0]);
    f.port.record_key.clear();
    EXPECT_EQ(failure(f.store.text_value("s", "d", "t")), "delta 7 of document s/d could not be read this session");
  }
  {
    DataFixture f;
    f.put(kDeltaLogCategory, delta_key("s", "d", 2), history.deltas[0]);
    // The first two loads succeed and the third, that of the delta, fails. A read error stops the
    // open instead of skipping the delta, since skipping would lose an edit that may still be
    // intact.
    auto faulty = f.fail_nth(StorageOp::Load, 3, StateStoreError::load_failed("disk"));
    EXPECT_EQ(failure(f.store.text_value("s", "d", "t")),
              "failed to read delta 2 of document s/d: Failed to load protocol state: disk");
    // The failed open cached nothing, so the call loads again, and now its very first load fails.
    faulty->rearm(StorageOp::Load, 1, StateStoreError::load_failed("disk"));
    EXPECT_EQ(failure(f.store.text_value("s", "d", "t")),
              "failed to read document: Failed to load protocol state: disk");
  }
}

TEST(SpaceIndex, RebuiltFromRecordKeysAndRepaired) {
  DataFixture f;
  // One-byte contents are enough because names are taken from the record keys. A delta alone is
  // enough to list "y", "s/" has no document name, and "s2/z" belongs to another space although
  // its key also starts with "s".
  f.put(kDocsCategory, "s/x", Bytes{1});
  f.put(kDeltaLogCategory, "s/y/0000000000000003", Bytes{1});
  f.put(kDocsCategory, "s/", Bytes{1});
  f.put(kDocsCategory, "s2/z", Bytes{1});
  f.put(kDocsCategory, "s/gone", Bytes{1});
  f.put(kDeltaLogCategory, "s/gone/0000000000000000", Bytes{1});
  // Without "alive" the document counts as removed. Its snapshot and delta are still stored, as if
  // a removal had stopped halfway.
  f.put(kDocMetaCategory, "s/gone", as_bytes(R"({"gone":"AA=="})"));
  f.put(kDocMetaCategory, "s/back", as_bytes(R"({"gone":"AQEK","alive":true})"));
  // The floor is not valid base64, so none is reported, but the document still counts as removed.
  f.put(kDocMetaCategory, "s/bad", as_bytes(R"({"gone":"***","alive":false})"));
  f.put(kDocMetaCategory, "s/a/b", as_bytes("not json"));
  // Unknown members are ignored. "w" has no record of its own and is listed only because it stands
  // here.
  f.put(kSpacesCategory, "s", as_bytes(R"({"other":1,"docs":["back","w"]})"));
  f.store.load_space_index(f.storage(), "s");
  // "back" and "w" come from the index record, "x" from a snapshot and "y" from a delta; "gone" is
  // held back by its removal record.
  EXPECT_EQ(f.store.space_index().at("s").docs, (std::set<std::string>{"back", "w", "x", "y"}));
  // The interrupted removal was finished; its floor stays.
  EXPECT_EQ(f.memory->find(kDocsCategory, "s/gone"), nullptr);
  EXPECT_EQ(f.memory->find(kDeltaLogCategory, "s/gone/0000000000000000"), nullptr);
  EXPECT_TRUE(f.store.is_removed("s", "gone"));
  EXPECT_FALSE(f.store.is_removed("s", "back"));
  EXPECT_EQ(f.store.doc_removal_floor("s", "back"), (Bytes{0x01, 0x01, 0x0A}));
  EXPECT_EQ(f.store.doc_removal_floor("s", "bad"), std::nullopt);
  EXPECT_TRUE(f.store.is_removed("s", "bad"));
  EXPECT_FALSE(f.store.removal_records().contains(DocKey("s", "a/b")));

  // Unreadable index records rebuild from the keys.
  for (const char* stored : {R"({"docs":["q"]} x)", R"({"docs":["q"],"docs":[]})"}) {
    DataFixture g;
    g.put(kSpacesCategory, "s", as_bytes(stored));
    g.put(kDocsCategory, "s/x", Bytes{1});
    g.store.load_space_index(g.storage(), "s");
    // "q" must not appear: a record with trailing text or a repeated member is discarded whole,
    // not used in part.
    EXPECT_EQ(g.store.space_index().at("s").docs, (std::set<std::string>{"x"})) << stored;
  }
}

TEST(SpaceIndex, RecordsAndTheirWrites) {
  DataFixture f;
  // The space was never entered, so there is no index to write and the storage stays empty.
  ASSERT_TRUE(f.store.persist_space_index(f.storage(), "never").has_value());
  EXPECT_TRUE(f.memory->records()->empty());
  ASSERT_TRUE(f.store.counter_increment("s", "b", "c", 1).has_value());
  ASSERT_TRUE(f.store.counter_increment("s", "a", "c", 1).has_value());
  ASSERT_TRUE(f.store.persist_space_index(f.storage(), "s").has_value());
  auto stored = f.storage().read(kSpacesCategory, "s");
  ASSERT_TRUE(stored && stored->value());
  // The names come out sorted, although "b" was made first.
  EXPECT_EQ(std::string(stored->value()->begin(), stored->value()->end()), R"({"docs":["a","b"]})");

  ASSERT_TRUE(f.store.record_removal(f.storage(), "s", "a", DocMeta{"AA==", false}).has_value());
  EXPECT_TRUE(f.store.is_removed("s", "a"));
  // Reviving keeps the removal's floor and only marks the document alive, so the record is
  // rewritten and not deleted.
  ASSERT_TRUE(f.store.revive_document(f.storage(), "s", "a").has_value());
  EXPECT_EQ(f.store.removal_records().at(DocKey("s", "a")), (DocMeta{"AA==", true}));
  auto meta = f.storage().read(kDocMetaCategory, "s/a");
  EXPECT_EQ(std::string(meta->value()->begin(), meta->value()->end()), R"({"gone":"AA==","alive":true})");

  auto failing = std::make_shared<FaultInjectingStorage>(f.memory, StorageOp::Store, 1,
                                                         StateStoreError::store_failed("full"));
  const DataStorage broken(failing, f.port.record_key);
  EXPECT_EQ(failure(f.store.record_removal(broken, "s", "b", DocMeta{"AA==", false})),
            "failed to record the removal of s/b: Failed to store protocol state: full");
  // A removal that could not be stored must not count in memory either, or the document would be
  // refused now and be back after a restart.
  EXPECT_FALSE(f.store.is_removed("s", "b"));
  // Rearming starts the count again, so the next store is the one that fails.
  failing->rearm(StorageOp::Store, 1, StateStoreError::store_failed("full"));
  EXPECT_EQ(failure(f.store.persist_space_index(broken, "s")),
            "failed to persist data space index: Failed to store protocol state: full");

  DataFixture off(false);
  EXPECT_EQ(off.store.doc_removal_floor("s", "a"), std::nullopt);
  // When the layer is off, even asking for a floor leaves the storage untouched.
  EXPECT_TRUE(off.memory->calls.empty());
}

TEST(StorageSwitch, MovesOpenDocumentsAsSnapshots) {
  DataFixture f;
  auto target = std::make_shared<protocol::testing::MemoryStateStorage>();
  // With nothing open there is nothing to move, so the switch succeeds without writing.
  ASSERT_TRUE(f.store.switch_backend(target).has_value());
  EXPECT_TRUE(target->records()->empty());
  EXPECT_EQ(f.store.data_storage(), target);

  DataFixture g;
  ASSERT_TRUE(g.store.text_insert("home", "notes", "t", 0, "unflushed").has_value());
  ASSERT_TRUE(g.store.record_removal(g.storage(), "home", "old", DocMeta{"AA==", false}).has_value());
  // Set by hand so that the return to 0 checked below can be seen.
  g.store.cached_document("home", "notes")->next_delta_seq = 9;
  auto fresh = std::make_shared<protocol::testing::MemoryStateStorage>();
  const DataStorage fresh_storage(fresh, g.port.record_key);
  // A leftover delta under the same name in the new storage. If it stayed, it would be replayed
  // over the moved snapshot at the next open, so the switch has to delete it.
  ASSERT_TRUE(fresh_storage.store(kDeltaLogCategory, delta_key("home", "notes", 3), Bytes{1}).has_value());
  ASSERT_TRUE(g.store.switch_backend(fresh).has_value());
  EXPECT_EQ(fresh->find(kDeltaLogCategory, delta_key("home", "notes", 3)), nullptr);
  // The space index and the removal records move as well, so a removed name stays refused in the
  // new storage.
  EXPECT_NE(fresh->find(kSpacesCategory, "home"), nullptr);
  EXPECT_NE(fresh->find(kDocMetaCategory, "home/old"), nullptr);
  const CachedDocument* entry = g.store.cached_document("home", "notes");
  // The moved snapshot takes in every edit and the new log is empty, so numbering starts over.
  EXPECT_EQ(entry->next_delta_seq, 0U);
  auto snapshot = fresh_storage.read(kDocsCategory, "home/notes");
  ASSERT_TRUE(snapshot && snapshot->value());
  // The moved record holds the whole history; the counters the compacted size.
  const std::uint64_t counted = entry->snapshot_size;
  EXPECT_EQ(g.store.doc_size("home", "notes"), counted);
  OpenDocument reopened;
  ASSERT_TRUE(reopened.import_blob(*snapshot->value()).has_value());
  EXPECT_EQ(reopened.text_value("t"), "unflushed");
  // An empty shallow root means that no history was trimmed from the snapshot.
  EXPECT_TRUE(reopened.engine_document().shallow_root_version().empty());
  // The old storage was left as it was.
  EXPECT_EQ(g.memory->find(kDocsCategory, "home/notes"), nullptr);
}

TEST(StorageSwitch, AFailureKeepsTheOldStorageAndRollsBack) {
  DataFixture f;
  ASSERT_TRUE(f.store.text_insert("home", "notes", "t", 0, "edit").has_value());
  auto failing = std::make_shared<FaultInjectingStorage>(std::make_shared<protocol::testing::MemoryStateStorage>(),
                                                         StorageOp::Store, 1, StateStoreError::store_failed("full"));
  // The first store to the new storage is the document's snapshot, so the error names that
  // document.
  EXPECT_EQ(failure(f.store.switch_backend(failing)),
            "failed to move document home/notes into the new backend: Failed to store protocol state: full");
  // No storage of its own was adopted, so the data layer goes on using the port's.
  EXPECT_EQ(f.store.data_storage(), nullptr);
  // The committed edit goes out again as a delta.
  auto delta = f.store.cached_document("home", "notes")->handle.commit_and_export_delta();
  ASSERT_TRUE(delta.has_value());
  EXPECT_TRUE(delta->has_value());

  DataFixture g;
  ASSERT_TRUE(g.store.text_insert("home", "notes", "t", 0, "x").has_value());
  OpenDocument& handle = g.store.cached_document("home", "notes")->handle;
  OpenDocument source;
  ASSERT_TRUE(source.text_insert("t", 0, "y").has_value());
  // The callback throws inside the import's commit. That makes import_blob fail and leaves the
  // handle poisoned, the state the switch has to refuse.
  auto registration = handle.engine_document().subscribe_pre_commit(
      [](const docengine::PreCommitPayload&) -> bool { throw InternalFault("injected"); });
  ASSERT_FALSE(handle.import_blob(delta_of(source)).has_value());
  auto refused = g.store.switch_backend(std::make_shared<protocol::testing::MemoryStateStorage>());
  ASSERT_FALSE(refused.has_value());
  // A poisoned handle cannot be exported, so the switch reports the document as corrupt and adopts
  // nothing, instead of leaving the document behind.
  EXPECT_EQ(refused.error().kind(), protocol::ProtocolError::Kind::DocumentCorrupt);
  EXPECT_EQ(refused.error().text(), "document handle poisoned by an earlier decode failure");
  EXPECT_EQ(g.store.data_storage(), nullptr);
}

}  // namespace
}  // namespace velkor::datastore
