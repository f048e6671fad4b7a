// The edges of applying remote blobs, removals learnt from peers, catch-up
// by snapshot, and the settle offer of local commits.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "docengine/doc/map_handler.h"
#include "docengine/doc/snapshot_blob_parts.h"
#include "engine/support/logged_count.h"
#include "platform/log/log.h"
#include "replica_net.h"

namespace velkor::data_sync {
namespace {

using engine::testing::logged_count;
using datastore::DataValue;
using testing::json_of;
using testing::ReplicaNet;

// Gives the value from the first record that has both the message and the field, passing over
// records with the message alone. An empty result can mean an absent record, an absent field or an
// empty value.
std::string field_of(const platform::log::CaptureSink& sink, std::string_view message, std::string_view name) {
  for (const auto& record : sink.records()) {
    if (record.message != message) continue;
    for (const auto& field : record.fields) {
      if (field.name == name) return field.value;
    }
  }
  return "";
}

// The same size and seed give the same bytes on every platform, because the standard fixes the
// output of mt19937. A blob can therefore be made again and keep its fingerprint.
Bytes noise(std::size_t n, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

TEST(RemoteApply, FrameBlobLimitsComeBeforeDecodingAndApplying) {
  ReplicaNet net;
  testing::Replica& ann = net.add("ann");
  net.add("ben");
  struct Case {
    std::string blob;
    std::string line;
  };
  // The text limit lies between 43694 and 43695 characters. 43694 passes it but is no multiple of
  // four, so decoding fails, as it does for "AA=". 32768 and 32769 bytes both encode to 43692
  // characters, so the byte limit can only be told after decoding. The 32768 bytes of noise pass
  // both limits and are refused when applied.
  const std::vector<Case> cases = {
      {std::string(43695, 'A'), "Sync frame carries an oversized blob"},
      {std::string(43694, 'A'), "Undecodable blob in a sync frame"},
      {platform::codec::base64_standard(noise(32769)), "Sync blob over the frame budget"},
      {platform::codec::base64_standard(noise(32768)), "Remote change refused"},
      {"AA=", "Undecodable blob in a sync frame"},
  };
  for (const Case& c : cases) {
    // A new capture for each case starts the counts at zero; two of the cases expect the same
    // line.
    platform::log::ScopedCapture capture;
    ann.sync().handle_sync_frame("ben", SyncRoute::peer(), "ben",
                                 R"({"v":1,"k":"delta","doc":"d","blob":")" + c.blob + R"("})");
    EXPECT_EQ(logged_count(capture.sink(), c.line), 1u) << c.line;
  }
  platform::log::ScopedCapture capture;
  ann.sync().handle_sync_frame("ben", SyncRoute::peer(), "ben",
                               "{\"v\":1,\"k\":\"delta\",\"doc\":\"d\",\"blob\":\"" +
                                   platform::codec::base64_standard(noise(32769)) + "\"}");
  // The logged size is that of the decoded bytes, not the 43692 characters of text.
  EXPECT_EQ(field_of(capture.sink(), "Sync blob over the frame budget", "bytes"), "32769");
}

TEST(RemoteApply, StandingMarkerQuarantinesItsBlobAndTheListKeepsThirtyTwo) {
  ReplicaNet net;
  testing::Replica& ann = net.add("ann");
  const Bytes blob = noise(100, 5);
  // The record as a run leaves it when it ends in the middle of an import: the marker still names
  // the blob. The quarantine list is filled to its 32 places, so one more entry has to push one
  // out.
  SyncRecord standing{.in_flight = blob_fingerprint(blob), .quarantined = {}};
  for (int i = 0; i < 32; ++i) standing.quarantined.push_back("old" + std::to_string(i));
  // Has to be stored before the first apply, which is when the marker is found.
  ann.sync().write_sync_record("ben", standing);

  platform::log::ScopedCapture capture;
  ann.sync().apply_remote_blob("ben", SyncRoute::peer(), "d", blob, false);
  ann.sync().apply_remote_blob("ben", SyncRoute::peer(), "d", blob, false);
  // The first apply moves the fingerprint from the marker to the list, and the second finds it
  // only in the list. Hence one quarantining but two refusals.
  EXPECT_EQ(logged_count(capture.sink(), "A previous run did not survive applying a remote change; quarantining it"), 1u);
  EXPECT_EQ(logged_count(capture.sink(), "Refusing a quarantined blob"), 2u);
  EXPECT_EQ(blob_fingerprint(blob).size(), 32u);

  // A later blob sets and clears the marker around its import.
  ann.sync().apply_remote_blob("ben", SyncRoute::peer(), "d", noise(100, 6), false);
  // Reads the stored record itself, since that is what a later run would start from.
  auto stored = ann.store().resolve_storage()->read("data_sync", "ben");
  ASSERT_TRUE(stored && stored->value());
  const SyncRecord record =
      decode_sync_record(std::string(stored->value()->begin(), stored->value()->end()));
  // The blob just applied is noise too, yet its marker is gone and it is not in the list: being
  // refused does not quarantine a blob, an import cut short does.
  EXPECT_EQ(record.in_flight, std::nullopt);
  ASSERT_EQ(record.quarantined.size(), 32u);
  // The oldest entry, "old0", made room for the new one at the back, and the length stays at 32.
  EXPECT_EQ(record.quarantined.front(), "old1");
  EXPECT_EQ(record.quarantined.back(), blob_fingerprint(blob));
}

// Snapshots no state table can hold, in one frame or carried: refused as
// unreadable with the space's in-flight marker cleared; the receiver edits
// and flushes the same documents and keeps its others, also after a restart.
TEST(RemoteApply, SnapshotsNoTableCanHoldAreRefusedAndTheReceiverGoesOn) {
  const Bytes long_root = docengine::testing::snapshot_naming_root(65532);
  docengine::SorvDoc source;
  (void)source.get_map("m").insert("k", docengine::SorvValue::i64(1));
  source.commit();
  // Its last history record: a megabyte of zeros in a few compressed kilobytes.
  const Bytes junk_last = docengine::testing::snapshot_with_history(
      source.export_blob(docengine::ExportMode{docengine::ExportMode::Snapshot{}}).value(),
      [](const docengine::KvWrapper& history) {
        // Thirteen 0xFF bytes sort behind any other key of up to that length, which makes this the
        // last record. The zeros compress so well that the snapshot still fits a frame.
        history.set(Bytes(13, 0xFF), docengine::BytesSlice::copy_from(Bytes(1 << 20, 0)));
      });
  // Above this size the case sent in a frame would be turned away by the frame budget and never
  // reach the snapshot reader.
  ASSERT_LT(junk_last.size(), 32'768u);

  ReplicaNet net;
  testing::Replica& ann = net.add("ann");
  net.add("ben");
  // A document that has nothing to do with the bad snapshots; it must come through them and the
  // restart unchanged.
  ASSERT_TRUE(ann.store().counter_increment("ben", "kept", "c", 1).has_value());
  ASSERT_TRUE(ann.store().flush_document("ben", "kept").has_value());
  struct Case {
    std::string doc;
    Bytes blob;
    bool carried;
  };
  // Each of the two snapshots comes both ways, and each case has its own document, so no case
  // builds on what another left behind.
  const std::vector<Case> cases = {
      {"long-root-frame", long_root, false},
      {"long-root-carried", long_root, true},
      {"junk-key-frame", junk_last, false},
      {"junk-key-carried", junk_last, true},
  };
  std::map<std::string, std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    platform::log::ScopedCapture capture;
    if (c.carried) {
      // The last argument marks the blob as carried; such a blob comes in here directly, without
      // the frame and its size limits.
      ann.sync().apply_remote_blob("ben", SyncRoute::peer(), c.doc, c.blob, true);
    } else {
      ann.sync().handle_sync_frame("ben", SyncRoute::peer(), "ben",
                                   R"({"v":1,"k":"snap","doc":")" + c.doc + R"(","blob":")" +
                                       platform::codec::base64_standard(c.blob) + R"("})");
    }
    EXPECT_EQ(logged_count(capture.sink(), "A snapshot from the peer was unreadable"), 1u);
    auto stored = ann.store().resolve_storage()->read("data_sync", "ben");
    ASSERT_TRUE(stored && stored->value());
    // A marker left standing would be taken for an import that a run did not survive, and the blob
    // would be quarantined, as in the test above.
    EXPECT_EQ(decode_sync_record(std::string(stored->value()->begin(), stored->value()->end())).in_flight,
              std::nullopt);
    ASSERT_TRUE(ann.store().counter_increment("ben", c.doc, "c", 2).has_value());
    ASSERT_TRUE(ann.store().flush_document("ben", c.doc).has_value());
    expected[c.doc] = json_of(ann, "ben", c.doc);
    // Nothing but the local increment shows, so no part of the refused snapshot got into the
    // document.
    EXPECT_EQ(expected[c.doc], R"({"c":2.0})");
  }
  expected["kept"] = json_of(ann, "ben", "kept");
  // The replica now has to rebuild its documents from storage, where a remnant of a refused
  // snapshot would come to light.
  ann.restart();
  for (const auto& [doc, json] : expected) EXPECT_EQ(json_of(ann, "ben", doc), json) << doc;
  ASSERT_TRUE(ann.store().counter_increment("ben", "kept", "c", 1).has_value());
  EXPECT_TRUE(ann.store().flush_document("ben", "kept").has_value());
}

TEST(RemoteApply, ParkedDeltaIsCompletedByTheGapReply) {
  ReplicaNet net;
  testing::Replica& ann = net.add("ann");
  testing::Replica& ben = net.add("ben");
  ASSERT_TRUE(ann.store().text_insert("ben", "d", "t", 0, "one ").has_value());
  ASSERT_TRUE(ann.store().flush_document("ben", "d").has_value());
  net.queue.clear();  // the first delta is lost
  // Position 4 is the end of "one ", so this edit builds on the delta that was lost and cannot be
  // applied without it.
  ASSERT_TRUE(ann.store().text_insert("ben", "d", "t", 4, "two").has_value());
  ASSERT_TRUE(ann.store().flush_document("ben", "d").has_value());
  platform::log::ScopedCapture capture;
  // Runs the whole exchange: ben gets the second delta, parks it and asks for the gap, and ann's
  // reply supplies the first.
  net.pump();
  EXPECT_EQ(logged_count(capture.sink(), "Remote change parked; asking for the gap"), 1u);
  EXPECT_EQ(json_of(ben, "ann", "d"), json_of(ann, "ben", "d"));
  // Two empty documents would be equal as well, so the text itself is checked too.
  EXPECT_NE(json_of(ben, "ann", "d").find("one two"), std::string::npos);
}

// A carried snapshot answering a parked delta, and one whose state section
// is left out: the receiver shows the snapshot's history, after a restart too.
TEST(RemoteApply, CarriedSnapshotsShowTheirHistory) {
  ReplicaNet net;
  testing::Replica& ann = net.add("ann");
  testing::Replica& ben = net.add("ben");
  ASSERT_TRUE(ann.store().text_insert("ben", "d", "t", 0, "one").has_value());
  ASSERT_TRUE(ann.store().flush_document("ben", "d").has_value());
  net.queue.clear();  // the first delta is lost
  ASSERT_TRUE(ann.store().text_insert("ben", "d", "t", 3, " two").has_value());
  ASSERT_TRUE(ann.store().flush_document("ben", "d").has_value());
  // A flush queues one frame, so what waits here is the second delta alone.
  ASSERT_EQ(net.queue.size(), 1u);
  // deliver() leaves the frame in the queue and ben's request for the gap joins it; the clear
  // below removes both, so that no reply can fill the gap.
  net.deliver(net.queue.front());
  net.queue.clear();  // the gap request goes unanswered
  EXPECT_EQ(json_of(ben, "ann", "d"), "{}");
  const Bytes snapshot = ann.store().export_raw("ben", "d").value();
  // The snapshot holds both edits, including the one ben has parked. The text must come out as
  // "one two", with the parked part neither missing nor doubled.
  ben.sync().apply_remote_blob("ann", SyncRoute::peer(), "d", snapshot, true);
  const std::string whole = R"({"t":"one two"})";
  EXPECT_EQ(json_of(ben, "ann", "d"), whole);

  docengine::FastSnapshotParts parts = docengine::testing::parts_of(snapshot);
  // Without the state section the value has to be worked out from the history. The blob goes to
  // document "e", which ben does not have yet, so nothing already there can hide a gap.
  parts.state_section.reset();
  ben.sync().apply_remote_blob("ann", SyncRoute::peer(), "e", docengine::testing::blob_of(parts), true);
  EXPECT_EQ(json_of(ben, "ann", "e"), whole);
  // Reads both documents back from storage, which shows that the values were kept and not just
  // displayed.
  ben.restart();
  EXPECT_EQ(json_of(ben, "ann", "d"), whole);
  EXPECT_EQ(json_of(ben, "ann", "e"), whole);
}

// Out of order: what waits for an earlier delta shows nowhere, neither in
// the waiting replica's value nor in a replica made from its snapshot.
TEST(RemoteApply, DeltasDeliveredNewestFirstShowOnlyWhatApplied) {
  ReplicaNet net;
  testing::Replica& ann = net.add("ann");
  testing::Replica& ben = net.add("ben");
  testing::Replica& cat = net.add("cat");
  ASSERT_TRUE(ann.store().map_set("ben", "d", "m", "k", DataValue::text("v")).has_value());
  ASSERT_TRUE(ann.store().flush_document("ben", "d").has_value());
  ASSERT_TRUE(ann.store().counter_increment("ben", "d", "c", 2).has_value());
  ASSERT_TRUE(ann.store().text_insert("ben", "d", "t", 0, "x").has_value());
  ASSERT_TRUE(ann.store().flush_document("ben", "d").has_value());
  ASSERT_EQ(net.queue.size(), 2u);
  // Puts the later delta, with the counter and the text, ahead of the one with the map entry.
  std::reverse(net.queue.begin(), net.queue.end());
  // Copies ben's current state of "d" into a document of cat's through a snapshot. Every call
  // needs a new name, since an earlier import would mix with the next. A failed export is recorded
  // and an empty blob imported, so the test goes on.
  const auto snapshot_replica = [&](const std::string& doc) {
    auto snapshot = ben.store().export_raw("ann", "d");
    EXPECT_TRUE(snapshot.has_value());
    EXPECT_TRUE(cat.store().import_remote_change("ben", doc, snapshot.value_or(Bytes{})).has_value());
    return json_of(cat, "ben", doc);
  };

  net.deliver(net.queue.front());
  net.queue.pop_front();
  // The counter and the text do not touch the map, but ann made them after the map entry, so the
  // delta waits as a whole.
  EXPECT_EQ(json_of(ben, "ann", "d"), "{}");
  // The snapshot of a waiting replica must not pass on the parked changes as if they had been
  // applied.
  EXPECT_EQ(snapshot_replica("waiting"), "{}");

  // Delivers the older delta, which releases the parked one.
  net.pump();
  const std::string whole = json_of(ann, "ben", "d");
  EXPECT_EQ(whole, R"({"c":2.0,"m":{"k":"v"},"t":"x"})");
  EXPECT_EQ(json_of(ben, "ann", "d"), whole);
  EXPECT_EQ(snapshot_replica("applied"), whole);
}

TEST(RemoteApply, RemovalsFromAPeerDeleteKeepOrChangeNothing) {
  ReplicaNet net;
  testing::Replica& ann = net.add("ann");
  testing::Replica& ben = net.add("ben");
  for (const std::string doc : {"gone", "edited"}) {
    ASSERT_TRUE(ann.store().counter_increment("ben", doc, "c", 1).has_value());
    ASSERT_TRUE(ann.store().flush_document("ben", doc).has_value());
  }
  net.pump();
  ASSERT_EQ(json_of(ben, "ann", "edited"), json_of(ann, "ben", "edited"));
  // Ben edits one of them after Ann's version; the edit stays local.
  ASSERT_TRUE(ben.store().counter_increment("ann", "edited", "c", 5).has_value());
  // The flush queues ben's +5 for ann, and the clear below loses it. Ann therefore removes
  // "edited" without knowing of that change.
  ASSERT_TRUE(ben.store().flush_document("ann", "edited").has_value());
  net.queue.clear();

  platform::log::ScopedCapture capture;
  ASSERT_TRUE(ann.store().remove_doc("ben", "gone").has_value());
  ASSERT_TRUE(ann.store().remove_doc("ben", "edited").has_value());
  net.pump();
  std::vector<std::string> outcomes;
  for (const auto& record : capture.sink().records()) {
    // Reads the fields by position: the second is the document and the third the outcome. Changing
    // the order of fields in that log line breaks this test.
    if (record.message == "Applied a removal from a peer") outcomes.push_back(record.fields[1].value + "=" + record.fields[2].value);
  }
  EXPECT_NE(std::ranges::find(outcomes, "gone=Deleted"), outcomes.end());
  // Ben's copy holds a change that the removal does not cover, so it stays, while "gone" has
  // nothing beyond ann's version and is deleted.
  EXPECT_NE(std::ranges::find(outcomes, "edited=Kept"), outcomes.end());
  bool by_peer = false;
  for (const auto& event : ben.events) {
    if (const auto* r = event.get_if<protocol::ProtocolEvent::DataDocRemoved>()) {
      // The host has to learn that the removal came from a peer and not from its own call.
      by_peer = by_peer || (r->doc_id == "gone" && r->by == protocol::DocRemovalOrigin::Peer);
    }
  }
  EXPECT_TRUE(by_peer);
  auto docs = ben.store().list_docs("ann");
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(*docs, std::vector<std::string>{"edited"});

  // The same removal again changes nothing.
  capture.sink().clear();
  // A new offer tells ben of the removals once more. The log was cleared first, so the records
  // read below belong to this round.
  ann.sync().offer_versions_to_peer("ben", "start");
  net.pump();
  for (const auto& record : capture.sink().records()) {
    if (record.message == "Applied a removal from a peer" && record.fields[1].value == "gone") {
      EXPECT_EQ(record.fields[2].value, "Unchanged");
    }
  }
}

TEST(RemoteApply, SnapshotsGoInlineCarriedOrRefused) {
  ReplicaNet net;
  testing::Replica& ann = net.add("ann");
  net.add("ben");
  net.group("team:1", {"ann", "ben"});
  std::mt19937 rng(3);
  std::string text;
  // Random letters leave little to compress, so the snapshot of 40,000 of them stays over the
  // 32768 bytes of a frame and has to be carried.
  for (int i = 0; i < 40'000; ++i) text.push_back(static_cast<char>('a' + rng() % 26));
  for (const std::string space : {"ben", "team:1"}) {
    ASSERT_TRUE(ann.store().text_insert(space, "big", "t", 0, text).has_value());
    ASSERT_TRUE(ann.store().flush_document(space, "big").has_value());
  }
  // The pushed deltas are lost, so ben has neither document.
  net.queue.clear();
  platform::log::ScopedCapture capture;

  // A second catch-up while the first carriage is under way starts nothing.
  ann.sync().send_catch_up("ben", SyncRoute::peer(), "big", std::nullopt);
  // The first transfer has not been delivered yet, and the same document to the same peer must not
  // cross twice at once.
  ann.sync().send_catch_up("ben", SyncRoute::peer(), "big", std::nullopt);
  EXPECT_EQ(logged_count(capture.sink(), "Carrying a snapshot over the media path"), 1u);
  EXPECT_EQ(logged_count(capture.sink(), "This document is already crossing to the peer; not starting a second copy"), 1u);
  EXPECT_EQ(net.carried_in_flight("ann", "ben", "big"), 1u);

  // In a group space there is no media path, so a snapshot of this size is reported as unsyncable
  // instead of being carried.
  ann.sync().send_catch_up("team:1", SyncRoute::to_member("ben"), "big", std::nullopt);
  // Ann now sees peers without level 3, and the one-to-one catch-up that was carried before is
  // refused for that reason.
  ann.levels_of_peers.erase(3);
  net.queue.clear();
  ann.sync().send_catch_up("ben", SyncRoute::peer(), "big", std::nullopt);
  std::vector<std::string> reasons;
  for (const auto& event : ann.events) {
    if (const auto* u = event.get_if<protocol::ProtocolEvent::DataDocUnsyncable>()) reasons.push_back(u->reason);
  }
  // The reasons come in the order of the two calls, one event for each; the carriage started
  // earlier raised none.
  EXPECT_EQ(reasons, (std::vector<std::string>{"group_space_has_no_media_path", "peer_cannot_carry_snapshots"}));
  EXPECT_EQ(logged_count(capture.sink(), "Document cannot be replicated"), 2u);

  // A snapshot request is served only for a listed document.
  capture.sink().clear();
  // Ben is a member and the frame is well formed; what fails is that ann has no document of that
  // name.
  ann.sync().handle_sync_frame("team:1", SyncRoute::to_member("ben"), "ben", R"({"v":1,"k":"need_snap","doc":"nope"})");
  EXPECT_EQ(logged_count(capture.sink(), "Snapshot request for a document we do not hold"), 1u);
}

TEST(LocalChanges, BurstOfCommitsSettlesOnceThreeSecondsAfterTheLast) {
  ReplicaNet net;
  testing::Replica& ann = net.add("ann");
  net.add("ben");
  platform::log::ScopedCapture capture;
  ASSERT_TRUE(ann.store().counter_increment("ben", "d", "c", 1).has_value());
  ASSERT_TRUE(ann.store().flush_document("ben", "d").has_value());
  net.advance_secs(2);
  ASSERT_TRUE(ann.store().counter_increment("ben", "d", "c", 1).has_value());
  ASSERT_TRUE(ann.store().flush_document("ben", "d").has_value());
  // Counted from the second commit, made at 2 s, so it falls at 5 s. Counted from the first it
  // would be 3 s, and the burst would be offered too early.
  const platform::time::Instant deadline{net.now.nanos + 3'000'000'000};
  // One nanosecond before the deadline nothing is offered yet; at the deadline itself it is.
  ann.sync().settle_quiet_spaces(platform::time::Instant{deadline.nanos - 1});
  EXPECT_EQ(logged_count(capture.sink(), "Local commits went quiet; offering their versions"), 0u);
  ann.sync().settle_quiet_spaces(deadline);
  // The first call used up the entry, so a second at the same instant offers nothing more.
  ann.sync().settle_quiet_spaces(deadline);
  EXPECT_EQ(logged_count(capture.sink(), "Local commits went quiet; offering their versions"), 1u);
  EXPECT_TRUE(ann.sync().settle_entries().empty());

  // A change from a peer arms nothing; a space without a route neither.
  net.pump();
  // Ben has just applied ann's changes. If those armed his timer too, every change would set off
  // further offers between the two.
  EXPECT_TRUE(net.at("ben").sync().settle_entries().empty());
  // "nobody" was never added to the net. The edit and its flush succeed locally, but with no route
  // there is nobody to offer versions to.
  ASSERT_TRUE(ann.store().counter_increment("nobody", "d", "c", 1).has_value());
  ASSERT_TRUE(ann.store().flush_document("nobody", "d").has_value());
  EXPECT_TRUE(ann.sync().settle_entries().empty());
}

}  // namespace
}  // namespace velkor::data_sync
