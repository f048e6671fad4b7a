// Writes seeds for the targets whose inputs the project's own encoders
// make: messages (wire v1 and JSON), envelopes, BLE frame sequences, sorted
// tables, records, change blocks and oplog tables, version vectors,
// rich-text states and rich message bodies. Built on demand (`ninja velkor_fuzz_seeds`), run as
// `velkor_fuzz_seeds <fuzz/corpus>`; each seed is named by its content.
#include <filesystem>
#include <fstream>
#include <string>

#include "core/message.h"
#include "core/message_json.h"
#include "core/wire_v1.h"
#include "docengine/change_store/store_fixture.h"  // tests/, the change store tests' fixture
#include "docengine/container/richtext/richtext_state_codec.h"
#include "docengine/container/richtext/richtext_test_util.h"  // tests/, the rich-text tests' fixture
#include "docengine/doc/counter_handler.h"
#include "docengine/doc/list_handler.h"
#include "docengine/doc/movable_list_ops.h"  // tests/, the movable-list edits of the document tests
#include "docengine/doc/transaction.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/map_handler.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/text_handler.h"
#include "docengine/encoding/block_encode.h"
#include "docengine/encoding/block_fixture.h"  // tests/, the encoding tests' fixture
#include "docengine/kv_store/key_bound.h"
#include "docengine/kv_store/mem_store.h"
#include "docengine/version/version_vector.h"
#include "file_transfer/file_chunk.h"
#include "fixed_random.h"
#include "parked_history.h"
#include "platform/codec/hex.h"
#include "platform/codec/leb128.h"
#include "platform/crypto/hash.h"
#include "platform/time/clock.h"
#include "protocol/decryption_queue/pending_decrypt_record.h"
#include "protocol/rich_payload.h"
#include "reliability/custody/custody_receipt.h"
#include "reliability/custody/custody_record.h"
#include "sealed/envelope.h"
#include "transport/ble/ble_transport.h"
#include "transport/nostr/nostr_event.h"
#include "transport/nostr/nostr_keys.h"

using namespace velkor;

namespace {

// Set once by main from its only argument, before any seed is written. Each seed overload ends in
// the ByteView one, which puts its file under this path, so a call made before main sets it would
// create the target directories in the current directory.
std::filesystem::path corpus;

// The name depends only on the bytes: the first 20 of the 32 digest bytes as 40 hex characters.
// Two equal seeds for one target therefore share one file, and a second run rewrites it with the
// same content. Files from earlier runs are not removed, so a changed encoder adds seeds beside
// the old ones.
void seed(const std::string& target, ByteView bytes) {
  const auto dir = corpus / target;
  std::filesystem::create_directories(dir);
  const auto digest = platform::crypto::sha256(bytes);
  std::ofstream(dir / platform::codec::hex_encode(ByteView(digest).first(20)), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void seed(const std::string& target, std::string_view text) { seed(target, as_bytes(text)); }
// Puts one raw selector byte before the text, so selector 2 and "{}" give the three bytes 02 7B
// 7D. The selector is a number and not a digit character, which is why it goes through a
// one-character string.
void seed(const std::string& target, std::uint8_t selector, std::string_view text) {
  seed(target, std::string(1, static_cast<char>(selector)) + std::string(text));
}

// Snapshot bodies (the blob without its header): a whole history and a
// shallow one, of a document with a text, a map and a counter.
void snapshot_seeds() {
  docengine::SorvDoc doc;
  const docengine::TextHandler text = *doc.get_text("t");
  (void)text.insert(0, "hello", docengine::IndexKind::Unicode);
  (void)doc.get_map("m").insert("k", docengine::SorvValue::i64(1));
  (void)doc.get_counter("c").increment(3);
  doc.commit();
  // Taken between the two commits, so that the shallow snapshot has its root after "hello" and
  // still carries the " world" edit as history. Read after the second commit, it would leave no
  // later change to carry.
  const docengine::Frontiers root = doc.frontiers_under_lock();
  (void)text.insert(5, " world", docengine::IndexKind::Unicode);
  doc.commit();
  using docengine::ExportMode;
  for (const ExportMode& mode : {ExportMode{ExportMode::Snapshot{}}, ExportMode{ExportMode::ShallowSnapshot{root}}}) {
    const Bytes blob = doc.export_blob(mode).value();
    seed("snapshot_import", ByteView(blob).subspan(docengine::kBlobHeaderLen));
  }
}

// Documents of every container kind from two peers (fixed peer ids, no
// timestamps): updates bodies for the import target, one of them holding a
// change that waits for history the target lacks, and snapshot bodies of
// every snapshot mode, for the closure property of both targets.
void write_all_kinds(const docengine::SorvDoc& doc, double amount) {
  using namespace docengine;
  (void)doc.get_text("text")->insert(0, "hey", IndexKind::Unicode);
  // The mark below is applied as raw ops inside a transaction, which address the container by its
  // index and not through the handler.
  const ContainerIdx text = doc.get_text("text")->attached().idx;
  (void)doc.with_txn([&](Transaction& txn) -> std::expected<void, SorvError> {
    const InternalString bold("bold");
    auto started = txn.apply_local_op(
        text, RawListOp{InnerListOp::StyleStart{0, 2, bold, SorvValue::boolean(true), TextStyleInfo::from_byte(4)}},
        EventHint::Mark{bold, SorvValue::boolean(true), 0, 2}, doc);
    // The end op goes in only once the start op has been accepted, within the same transaction, so
    // a failed start never leaves a style end without its start.
    if (!started) return started;
    return txn.apply_local_op(text, RawListOp{InnerListOp::StyleEnd{}}, EventHint::MarkEnd{}, doc);
  });
  const MapHandler map = doc.get_map("map");
  (void)map.insert("k", SorvValue::i64(1));
  (void)doc.with_txn([&](Transaction& txn) {
    // The child's id is the peer and counter of the op that creates it. It has to be read just
    // before the map set is applied: another op in between would take that counter, and the id
    // would no longer name its creating op.
    const ContainerID child = ContainerID::normal(txn.peer(), txn.next_counter(), ContainerType::kList);
    const InternalString key("child");
    return txn.apply_local_op(map.attached().idx, MapSet{key, SorvValue(child)}, EventHint::MapSet{key, SorvValue(child)},
                              doc);
  });
  (void)doc.get_list("list").push(SorvValue::string("x"));
  const docengine::testing::MovableListOps moves(doc.get_movable_list("moves"));
  (void)moves.insert(0, SorvValue::i64(1));
  (void)moves.insert(1, SorvValue::i64(2));
  (void)moves.move(0, 1);
  (void)moves.set(0, SorvValue::i64(3));
  // The tree is edited without a handler, so its root container is registered in the arena
  // directly to get the index the raw op needs.
  const ContainerIdx tree_idx = doc.block()->arena->register_container(ContainerID::root("tree", ContainerType::kTree)).value();
  const TreeID node{doc.peer_id(), doc.oplog_vv().get(doc.peer_id())};
  (void)doc.with_txn([&](Transaction& txn) {
    return txn.apply_local_op(tree_idx, OpContent::Tree(std::make_shared<const TreeOp>(TreeOp{TreeOp::Create{
                                            node, std::nullopt, FractionalIndex(Bytes{0x80})}})),
                              EventHint::Tree{{}}, doc);
  });
  (void)doc.get_counter("counter").increment(amount);
  // Commits here so that callers can export the edits or read the new version as soon as this
  // returns.
  doc.commit();
}

// The history branches once. Peer a writes, b imports that and writes on top, a adds a counter
// change without having seen b's, then a imports b and makes one more text edit over the merge.
// The exports below depend on versions captured at exact points along this path, so moving a step
// changes what the seeds contain.
void doc_closure_seeds() {
  using namespace docengine;
  using docengine::ExportMode;
  // Each document keeps a pointer to its random source, so the sources are declared first and
  // destroyed last. The seeds differ to give the two documents different peer ids; 3 is used by
  // the parked history, 4 and 5 by the concurrent start.
  fuzz::FixedRandom random_a(1), random_b(2);
  SorvDoc a(DocServices{&random_a, nullptr});
  SorvDoc b(DocServices{&random_b, nullptr});
  write_all_kinds(a, 0.1);
  const Bytes a_first = a.export_blob(ExportMode{ExportMode::Updates{}}).value();
  (void)b.import(a_first);
  write_all_kinds(b, 0.2);
  // The version of a while it holds only its own first changes. Exporting b's updates from here
  // yields b's changes alone; read after the import further down, it would already include them
  // and leave nothing to export.
  const VersionVector before_b = a.oplog_vv();
  (void)a.get_counter("counter").increment(0.3);
  a.commit();
  (void)a.import(b.export_blob(ExportMode{ExportMode::Updates{}}).value());
  // Two heads: a's 0.3 increment and b's last op, neither of which has seen the other. The edit
  // after this one depends on both, which makes this an older version with later history on top.
  const Frontiers merged = a.state_frontiers();
  (void)a.get_text("text")->insert(0, ">", IndexKind::Unicode);
  a.commit();
  // Returns a view into the blob, not a copy, so the blob must outlive its use. In the snapshot
  // loop the temporary blob lives until the end of the full seed call, which is long enough.
  const auto body = [](const Bytes& blob) { return ByteView(blob).subspan(docengine::kBlobHeaderLen); };
  const auto updates_seed = [&](const Bytes& blob) {
    Bytes input{1};
    input.insert(input.end(), body(blob).begin(), body(blob).end());
    seed("doc_import", input);
  };
  updates_seed(a.export_blob(ExportMode{ExportMode::Updates{}}).value());
  // b's changes alone wait for a's first ones, which the target lacks.
  updates_seed(b.export_blob(ExportMode{ExportMode::Updates{before_b}}).value());
  // The two shallow modes differ in their root: at the merge the last text edit remains as history
  // above it, at the current frontiers nothing does. The last mode takes a full snapshot at the
  // merge, which leaves that edit out.
  for (const ExportMode& mode : {ExportMode{ExportMode::Snapshot{}}, ExportMode{ExportMode::ShallowSnapshot{merged}},
                                 ExportMode{ExportMode::ShallowSnapshot{a.state_frontiers()}},
                                 ExportMode{ExportMode::StateOnly{}}, ExportMode{ExportMode::SnapshotAt{merged}}}) {
    seed("snapshot_import", body(a.export_blob(mode).value()));
  }
}

// A shallow snapshot body rooted at the empty version: two peers' first
// changes, made apart and merged.
void concurrent_start_seed() {
  using namespace docengine;
  fuzz::FixedRandom random_a(4), random_b(5);
  SorvDoc a(DocServices{&random_a, nullptr});
  SorvDoc b(DocServices{&random_b, nullptr});
  (void)a.get_map("m").insert("a", SorvValue::i64(1));
  (void)b.get_text("t")->insert(0, "b", IndexKind::Unicode);
  // Both commit before either imports, so neither change depends on the other and both start from
  // nothing.
  a.commit();
  b.commit();
  (void)a.import(b.export_blob(ExportMode{ExportMode::Updates{}}).value());
  // The requested root names both current heads. They share no earlier change, so the only version
  // that lies before both is the empty one.
  const Bytes blob = a.export_blob(ExportMode{ExportMode::ShallowSnapshot{a.state_frontiers()}}).value();
  seed("snapshot_import", ByteView(blob).subspan(docengine::kBlobHeaderLen));
}

// Snapshot bodies of the history whose later commits the snapshot import
// target parks first: each mode covers them or lets them apply.
void parked_history_seeds() {
  using docengine::ExportMode;
  // With commits 2 and 3 parked in the target, the full snapshot covers both, while the one at the
  // second commit covers commit 2 and leaves 3 to apply on top.
  const fuzz::ParkedHistory& history = fuzz::parked_history();
  for (const ExportMode& mode :
       {ExportMode{ExportMode::Snapshot{}}, ExportMode{ExportMode::SnapshotAt{history.second}},
        ExportMode{ExportMode::ShallowSnapshot{history.doc.state_frontiers()}},
        ExportMode{ExportMode::ShallowSnapshot{history.second}}}) {
    const Bytes blob = history.doc.export_blob(mode).value();
    seed("snapshot_import", ByteView(blob).subspan(docengine::kBlobHeaderLen));
  }
}

// Everything except the content is fixed, so the same content gives the same message on every run.
core::Message message(std::string content) {
  core::Message m;
  m.id = platform::codec::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  m.sender = "alice";
  m.recipient = "bob";
  m.app_id = "app";
  m.timestamp = 1'700'000'000'000;
  m.lamport_clock = 3;
  m.content = std::move(content);
  m.metadata["k"] = "v";
  return m;
}

// The change store target's entry form of oplog bytes: a non-zero first
// byte, then (length, key, length, value) per entry.
Bytes oplog_entries(const docengine::BytesSlice& oplog) {
  docengine::MemKvStore kv(4096, docengine::CompressionType::LZ4, false);
  // A table that cannot be read gives no bytes at all, not even the leading 1; the target returns
  // at once on an empty input.
  if (!kv.import_all(oplog)) return {};
  Bytes out{1};
  auto it = kv.scan(docengine::KeyBound::unbounded(), docengine::KeyBound::unbounded());
  while (auto entry = it->next()) {
    for (ByteView part : {entry->first.bytes(), entry->second.bytes()}) {
      // Key first, then value, the order in which the target takes them back. A length of 300 is
      // written as the two bytes AC 02.
      platform::codec::write_uleb128(out, part.size());
      out.insert(out.end(), part.begin(), part.end());
    }
  }
  return out;
}

void change_store_seeds() {
  using docengine::ID;
  using docengine::testing::kOther;
  using docengine::testing::kPeer;
  docengine::testing::StoreFixture f;
  f.store.insert_change(f.typing({kPeer, 0}, 0, "hello", 0, 100), false, true);
  f.store.insert_change(f.map_sets({kOther, 0}, 5, 3, 150), false, true);
  // The first counter after "hello", which took 0 to 4. The other peer's three ops hold Lamport
  // times 5 to 7, so this peer goes on at 8, hence counter + 3 from here on. The ten changes of 12
  // ops bring the counter to 125, the three inserts of 600 to 1925.
  docengine::Counter counter = 5;
  for (int i = 0; i < 10; ++i, counter += 12) {
    f.store.insert_change(f.map_sets({kPeer, counter}, static_cast<docengine::Lamport>(counter + 3), 12, 200 + i), false,
                          true);
  }
  // List inserts large enough to fill the peer's blocks one after another.
  for (int i = 0; i < 3; ++i, counter += 600) {
    const docengine::Op insert = f.list_insert(counter, f.list, std::vector(600, docengine::SorvValue::i64(i)), 0);
    f.store.insert_change(docengine::testing::make_change({kPeer, counter}, static_cast<docengine::Lamport>(counter + 3),
                                                          docengine::Frontiers(ID{kPeer, counter - 1}), 300 + i, {insert}),
                          false, true);
  }
  // A version vector holds the next free counter, frontiers the last op itself: 1925 against 1924
  // for one peer, 3 against 2 for the other. The two must describe the same version.
  const docengine::VersionVector vv{{kPeer, counter}, {kOther, 3}};
  const docengine::Frontiers frontiers = docengine::Frontiers::from_ids({{kPeer, counter - 1}, {kOther, 2}});
  // The export below reads the external store directly, so the blocks and this version have to be
  // flushed into it first.
  f.store.flush_all(vv, frontiers);
  const docengine::BytesSlice oplog = [&] {
    auto kv = f.store.external_kv()->lock();
    return (*kv)->export_all();
  }();
  Bytes raw{0};
  raw.insert(raw.end(), oplog.bytes().begin(), oplog.bytes().end());
  seed("change_store", raw);
  seed("change_store", oplog_entries(oplog));
  // A store starting after a shallow root, with "sv" and "sf".
  const docengine::VersionVector start{{kPeer, 100}};
  // The start follows the same rule, next counter 100 and last op 99. It falls inside the change
  // with counters 89 to 100, not on a change boundary.
  seed("change_store", oplog_entries(f.store.export_from(start, docengine::Frontiers(ID{kPeer, 99}), vv, frontiers)));

  // Version vector pairs: the first byte is where the second one starts.
  for (const auto& [a, b] : {std::pair{docengine::VersionVector{{kPeer, 3}, {kOther, 5}}, docengine::VersionVector{{kPeer, 4}}},
                             std::pair{docengine::VersionVector{{kPeer, -1}, {1, 0}}, docengine::VersionVector{}}}) {
    const Bytes first = a.encode();
    // One byte holds the split point, so the first encoding must stay below 256 bytes; two entries
    // are far under that.
    Bytes input{static_cast<std::uint8_t>(first.size())};
    input.insert(input.end(), first.begin(), first.end());
    const Bytes second = b.encode();
    input.insert(input.end(), second.begin(), second.end());
    seed("version_vector", input);
  }
}

void richtext_seeds() {
  using namespace docengine::richtext_test;
  using docengine::SorvValue;
  TextBuffer buf;
  // The last letter stands in its own literal because a hex escape takes every hex digit that
  // follows, and "f" would join \xA9. The text has 8 code points, 9 UTF-16 units and 12 UTF-8
  // bytes, so a mix-up of these lengths shows.
  docengine::RichtextState marked = typed(buf, "abc\xF0\x9F\x98\x80 d\xC3\xA9" "f", 77);
  marked.mark(1, 3, style("bold", SorvValue::boolean(true), 4, 20, 77, 10));
  marked.mark(0, 2, style("link", SorvValue::string("https://example.org"), 7, 21, 78, 11));
  marked.insert_text_at_entity_index(2, buf.add("XY"), docengine::IdFull{78, 30, 12});
  for (const docengine::RichtextState* state : {&marked}) {
    Bytes out;
    docengine::encode_richtext_state(*state, out);
    seed("richtext_state", out);
  }
  Bytes empty;
  docengine::encode_richtext_state(docengine::RichtextState(docengine::ContainerIdx{}, style_config()), empty);
  seed("richtext_state", empty);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  corpus = argv[1];
  const core::Message short_message = message("hello");
  const core::Message long_message = message(std::string(700, 'x') + "QUJDRA==");
  for (const auto* m : {&short_message, &long_message}) {
    seed("wire_message", *core::encode_wire_v1(*m));
    seed("wire_message", *core::message_to_json(*m));
  }

  const sealed::EncryptedMessage envelope{sealed::GroupId::create("group-1").value(), sealed::MlsMessageType::Commit,
                                          4, Bytes{1, 2, 3, 4, 5}, "alice", 1'700'000'000'000};
  seed("sealed_envelope", envelope.encode_binary());
  seed("sealed_envelope", envelope.to_json());
  // The content without its prefix. The cut is by length alone, so it relies on the content
  // starting with that prefix.
  seed("sealed_envelope", sealed::envelope_content(envelope, sealed::EnvelopeForm::Binary).substr(sealed::kMlsEncPrefix.size()));

  // Frame records for the reassembly target: peer, clock step, length, frame.
  auto clock = std::make_shared<platform::time::ManualClock>();
  transport::ble::BleTransport sender(clock);
  Bytes frames;
  std::uint8_t peer = 1;
  const std::vector<Bytes> long_frames = sender.fragment_message("p1", long_message).value();
  for (const Bytes& frame : long_frames) {
    // The length goes low byte first: a frame of 300 bytes has 2C 01. Only 16 bits are kept, so a
    // frame must be shorter than 65536 bytes.
    frames.insert(frames.end(), {peer, 0, static_cast<std::uint8_t>(frame.size()), static_cast<std::uint8_t>(frame.size() >> 8)});
    frames.insert(frames.end(), frame.begin(), frame.end());
    // Cycles 1, 2, 3, 1, so the fragments of one message arrive under three peer names. It never
    // reaches 0, the unknown peer, nor sets the top bit, which would refuse the message.
    peer = static_cast<std::uint8_t>(peer % 3 + 1);
  }
  seed("ble_reassembly", frames);

  docengine::MemKvStore store(4096, docengine::CompressionType::LZ4, false);
  for (int i = 0; i < 300; ++i) {
    const std::string key = "key" + std::to_string(i);
    // Value lengths run from 0 to 39, so every fortieth value is empty. Keys are set in number
    // order, which is not byte order: "key10" sorts before "key2".
    store.set(as_bytes(key), docengine::BytesSlice::copy_from(as_bytes(std::string(i % 40, 'v'))));
  }
  const docengine::BytesSlice table = store.export_all();
  seed("sstable_import", table.bytes());
  docengine::MemKvStore small(4096, docengine::CompressionType::None, false);
  small.set(as_bytes("a"), docengine::BytesSlice::copy_from(as_bytes("1")));
  seed("sstable_import", small.export_all().bytes());

  file_transfer::FileChunk chunk{"file-1", "notes.txt", 10, 2, 1, Bytes{'h', 'e', 'l', 'l', 'o'}, std::string(64, 'a')};
  Bytes binary_chunk{0};
  const Bytes written = file_transfer::write_binary_file_chunk(chunk);
  binary_chunk.insert(binary_chunk.end(), written.begin(), written.end());
  seed("records", binary_chunk);
  reliability::custody::CustodyRecord custody{1, "alice", short_message, 1'700'000'000'000, "data"};
  seed("records", 1, custody.to_json());
  seed("records", 2, reliability::custody::CustodyReceipt{1, "67e55044-10b1-426f-9247-bb680e5fe0c8", 60000}.to_json());
  protocol::PendingDecryptRecord pending{1, "alice", short_message, 1'700'000'000'000, std::nullopt};
  seed("records", 3, pending.to_json());

  // Two changes of one peer, one op of each common kind.
  docengine::testing::BlockFixture f;
  using docengine::ID;
  // Counters must run on without a gap: the text takes 0 to 4 and the map set 5, so the second
  // change starts at 6 and depends on op 5.
  const std::vector<docengine::Change> changes = {
      docengine::testing::make_change(ID{docengine::testing::kPeer, 0}, 0, {}, 100,
                                      {f.text_insert(0, "hello", 0), f.map_set(5, "k", docengine::SorvValue::boolean(true))},
                                      "first"),
      docengine::testing::make_change(ID{docengine::testing::kPeer, 6}, 6, docengine::Frontiers(ID{docengine::testing::kPeer, 5}),
                                      200, {f.counter_op(6, 2.5), f.list_insert(7, f.list, {docengine::SorvValue::f64(1.0)}, 0)}),
  };
  seed("change_block", docengine::encode_change_block(changes, f.arena));

  const auto keys = transport::nostr::NostrKeys::from_secret_key(Bytes(32, 0x44)).value();
  // Nostr events count time in seconds, unlike the millisecond timestamps of the messages above.
  const auto event = transport::nostr::sign_event(keys, 1059, {{"p", "abc"}}, "content", 1'700'000'000).value();
  seed("nostr_event", event.to_relay_message());

  protocol::RichPayloadV1 rich{"hello", core::ReplyContext{"bob", "earlier", 1'700'000'000'000, "photo", "image"},
                               core::MediaMetadata{}, std::nullopt, core::ContentType::Image};
  // Writable only because the payload was built with an empty MediaMetadata; with nullopt there,
  // these assignments would have no object to write to.
  rich.media_metadata->mime_type = "image/png";
  rich.media_metadata->file_name = "a.png";
  rich.media_metadata->file_size = 1234;
  rich.media_metadata->width = 640;
  seed("rich_payload", rich.to_content());
  seed("rich_payload", protocol::RichPayloadV1{"plain", std::nullopt, std::nullopt,
                                               core::ForwardInfo{"carol", short_message.id, 1'700'000'000'000, 2},
                                               std::nullopt}
                           .to_content());
  seed("rich_payload", std::string(protocol::kRichPayloadPrefix) + R"(["positional",null,null,null,"file_chunk"])");

  // Each group builds its own documents or stores, so their order does not matter.
  change_store_seeds();
  richtext_seeds();
  snapshot_seeds();
  doc_closure_seeds();
  parked_history_seeds();
  concurrent_start_seed();
  return 0;
}
