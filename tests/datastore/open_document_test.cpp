// The engine bridge: delta export with its rollback point, measurement and
// compaction triggers, imports (applied, parked, known, corrupt), catch-up
// classes, and an engine fault inside an import poisoning one record only.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "data_fixture.h"
#include "datastore/open_document.h"
#include "docengine/doc/change_modifier.h"
#include "docengine/doc/sorv_doc.h"
#include "platform/base/internal_fault.h"

namespace velkor::datastore {
namespace {

using testing::delta_of;

// A failed read becomes the text "<error>", so it shows up as an ordinary mismatch in the
// comparisons below.
std::string doc_text(OpenDocument& doc) { return doc.text_value("t").value_or("<error>"); }


TEST(OpenDocumentBridge, DeltaExportsMoveTheStoredVersion) {
  OpenDocument doc;
  // The result is nested: the outer value says the export worked, the inner optional says whether
  // there was anything to export. An untouched document gives success with an empty inside.
  EXPECT_FALSE(doc.commit_and_export_delta()->has_value());
  ASSERT_TRUE(doc.map_set("m", "k", DataValue::integer(1)).has_value());
  auto first = doc.commit_and_export_delta();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->version, doc.encoded_current_version());
  EXPECT_EQ(doc.deltas_since_snapshot(), 1U);
  // Only one delta has left since the last measurement, so the running byte count equals that
  // delta's size.
  EXPECT_EQ(doc.bytes_since_measure(), (*first)->delta.size());
  // The first export moved the stored version up to the current one, so a repeat finds no changes
  // between the two.
  EXPECT_FALSE(doc.commit_and_export_delta()->has_value());
  // The value the key already holds records nothing.
  ASSERT_TRUE(doc.map_set("m", "k", DataValue::integer(1)).has_value());
  EXPECT_FALSE(doc.commit_and_export_delta()->has_value());
}

TEST(OpenDocumentBridge, RollbackExportsTheSameChangesAgain) {
  OpenDocument doc;
  ASSERT_TRUE(doc.text_insert("t", 0, "ab").has_value());
  const Bytes first = delta_of(doc);
  // Takes back the move of the stored version made by the export above, as after a failed write,
  // and its count with it: 1 goes back to 0.
  doc.rollback_persisted_version();
  EXPECT_EQ(doc.deltas_since_snapshot(), 0U);
  doc.rollback_persisted_version();  // no rollback point left: nothing changes
  EXPECT_EQ(doc.deltas_since_snapshot(), 0U);
  ASSERT_TRUE(doc.text_insert("t", 2, "c").has_value());
  // This export starts from the version before "ab", so it holds both edits. The replica never
  // sees the first blob and still reads "abc"; without the rollback it would lack the changes that
  // "c" builds on.
  const Bytes again = delta_of(doc);
  OpenDocument replica;
  ASSERT_EQ(replica.import_blob(again), false);
  EXPECT_EQ(doc_text(replica), "abc");

  OpenDocument full;
  // The arguments are the measured size, the bytes since that measurement and the deltas since the
  // snapshot. With the last at its highest value, the next export has to leave it there; wrapping
  // to 0 would put off compaction.
  full.set_counters(0, 0, std::numeric_limits<std::uint32_t>::max());
  ASSERT_TRUE(full.counter_increment("c", 1).has_value());
  (void)delta_of(full);
  EXPECT_EQ(full.deltas_since_snapshot(), std::numeric_limits<std::uint32_t>::max());
}

TEST(OpenDocumentBridge, MeasuresOnlyFromTheWarningEstimate) {
  OpenDocument doc;
  // The estimate is measured size plus bytes since: 786431 + 0 stays one below 786432, so no
  // measuring takes place, no length is returned and the old figure stands.
  doc.set_counters(786431, 0, 0);
  auto below = doc.measure_if_due();
  ASSERT_TRUE(below.has_value());
  EXPECT_EQ(below->size_class, SizeClass::Fits);
  EXPECT_FALSE(below->length.has_value());
  EXPECT_EQ(doc.measured_size(), 786431U);
  // Now 786431 + 1 reaches 786432 and the document is really measured. Being empty it is small, so
  // the class is still Fits, and the true length replaces the estimate and clears the byte count.
  doc.set_counters(786431, 1, 0);
  auto measured = doc.measure_if_due();
  ASSERT_TRUE(measured.has_value() && measured->length.has_value());
  EXPECT_EQ(measured->size_class, SizeClass::Fits);
  EXPECT_EQ(doc.measured_size(), *measured->length);
  EXPECT_EQ(doc.bytes_since_measure(), 0U);
}

TEST(OpenDocumentBridge, CompactionTriggers) {
  struct Case {
    std::uint64_t bytes;
    std::uint64_t snapshot;
    std::uint32_t deltas;
    bool compact;
  };
  // Compaction is due at 1024 deltas, or once the log bytes exceed the larger of 65536 and four
  // times the snapshot. With a snapshot of 20000 the bound is 80000, so 80000 stays and 80001
  // compacts. In the last row the product must saturate: wrapped, it would be 2^64 - 4, which 2^64
  // - 1 exceeds, and the answer would turn to true.
  const Case cases[] = {{0, 0, 1024, true},      {0, 0, 1023, false},     {65536, 0, 0, false},
                        {65537, 0, 0, true},     {80000, 20000, 0, false}, {80001, 20000, 0, true},
                        {UINT64_MAX, UINT64_MAX, 0, false}};
  for (const Case& c : cases) EXPECT_EQ(should_compact(c.bytes, c.snapshot, c.deltas), c.compact) << c.bytes;
}

TEST(OpenDocumentBridge, RemoteImportClasses) {
  OpenDocument source;
  ASSERT_TRUE(source.text_insert("t", 0, "one").has_value());
  const Bytes first = delta_of(source);
  ASSERT_TRUE(source.text_insert("t", 3, " two").has_value());
  const Bytes second = delta_of(source);

  OpenDocument replica;
  // The second blob builds on the first, which the replica lacks, so it is held back and the text
  // stays empty.
  EXPECT_EQ(replica.import_remote_blob(second), ImportOutcome::Parked);
  EXPECT_EQ(doc_text(replica), "");
  // Supplying the missing changes also releases the parked blob, so this one import yields both
  // words.
  EXPECT_EQ(replica.import_remote_blob(first), ImportOutcome::Applied);
  EXPECT_EQ(doc_text(replica), "one two");
  EXPECT_EQ(replica.import_remote_blob(first), ImportOutcome::AlreadyKnown);
  // The blob was the source's latest export, so the version read from its bytes alone equals the
  // source's current one.
  EXPECT_EQ(*blob_end_version(second), source.encoded_current_version());

  // A flipped body byte fails the checksum; the pending edit stays.
  ASSERT_TRUE(replica.text_insert("t", 0, "!").has_value());
  Bytes flipped = second;
  flipped.back() ^= 0x01;
  auto refused = replica.import_blob(flipped);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().display().starts_with("document data is corrupt: ")) << refused.error().display();
  EXPECT_EQ(doc_text(replica), "!one two");
  // Refusing corrupt bytes leaves the document usable; poisoning is kept for a fault inside the
  // engine, as the last test shows.
  EXPECT_FALSE(replica.poisoned());
  EXPECT_FALSE(blob_end_version(flipped).has_value());
}

TEST(OpenDocumentBridge, CatchUpClasses) {
  OpenDocument doc;
  ASSERT_TRUE(doc.text_insert("t", 0, "abc").has_value());
  (void)delta_of(doc);
  EXPECT_EQ(doc.catch_up_export(doc.encoded_current_version())->kind, CatchUp::Kind::UpToDate);

  OpenDocument other;
  ASSERT_TRUE(other.counter_increment("c", 1).has_value());
  (void)delta_of(other);
  // After this import the document knows all that the other one has, while the other still lacks
  // "abc".
  ASSERT_TRUE(doc.import_blob(*other.export_full_snapshot()).has_value());
  // This edit is not exported by a delta call first, yet the catch-up below must contain it: the
  // other side ends with "xabc".
  ASSERT_TRUE(doc.text_insert("t", 0, "x").has_value());
  auto concurrent = doc.catch_up_export(other.encoded_current_version());
  ASSERT_TRUE(concurrent.has_value());
  EXPECT_EQ(concurrent->kind, CatchUp::Kind::Changes);
  ASSERT_TRUE(other.import_blob(concurrent->changes).has_value());
  EXPECT_EQ(doc_text(other), "xabc");

  // A document opened from a compacted snapshot cannot serve history.
  OpenDocument shallow;
  ASSERT_TRUE(shallow.import_blob(*doc.export_compacted_snapshot()).has_value());
  // The single byte 0x00 encodes an empty version, that is, a peer that has nothing. Serving it
  // would take the history that the compacted snapshot left out.
  EXPECT_EQ(shallow.catch_up_export(Bytes{0x00})->kind, CatchUp::Kind::NeedsSnapshot);
  // These bytes announce two entries and end after the first peer number, so the version is
  // refused before any class is chosen.
  EXPECT_EQ(shallow.catch_up_export(Bytes{0x02, 0x01}).error().display(),
            "document data is corrupt: Decode error: Version vector error. Please provide correct version.");
}

TEST(OpenDocumentBridge, AFaultInsideAnImportPoisonsOnlyThatRecord) {
  OpenDocument source;
  ASSERT_TRUE(source.text_insert("t", 0, "remote").has_value());
  const Bytes blob = delta_of(source);

  OpenDocument victim;
  OpenDocument bystander;
  // Leaves a pending edit, so the commit that precedes the import has something to commit.
  ASSERT_TRUE(victim.text_insert("t", 0, "local").has_value());
  ASSERT_TRUE(bystander.text_insert("t", 0, "fine").has_value());
  // The commit before the import runs the pre-commit subscribers.
  auto registration = victim.engine_document().subscribe_pre_commit(
      [](const docengine::PreCommitPayload&) -> bool { throw InternalFault("injected engine fault"); });
  // The exception thrown in the subscriber must come back as an error result and not escape to the
  // caller.
  auto imported = victim.import_blob(blob);
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error().display(), "document data is corrupt: engine panicked while importing");
  EXPECT_TRUE(victim.poisoned());

  const std::string poisoned = "document handle is poisoned by an earlier decode failure";
  // Empty names and a value of two million characters still give the poison error, so that check
  // comes before anything the arguments themselves could trigger.
  EXPECT_EQ(victim.map_set("", "", DataValue::text(std::string(2000000, 'x'))).error().display(), poisoned);
  EXPECT_EQ(victim.commit_and_export_delta().error().display(), poisoned);
  EXPECT_EQ(victim.import_blob(blob).error().display(), poisoned);
  EXPECT_EQ(victim.doc_json().error().display(), poisoned);
  EXPECT_EQ(victim.measure_compacted_size().error().display(), poisoned);
  // The version can still be read from a poisoned document, although reads of its content fail.
  EXPECT_FALSE(victim.encoded_current_version().empty());

  EXPECT_EQ(bystander.import_blob(blob), false);
  // Both texts were inserted at position 0 without knowing of each other, so their order depends
  // on the merge. Only the length, 4 + 6 = 10, is fixed.
  EXPECT_EQ(doc_text(bystander).size(), std::string("fineremote").size());
}

}  // namespace
}  // namespace velkor::datastore
