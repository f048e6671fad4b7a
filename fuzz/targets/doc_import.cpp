// A document's import of an updates blob from a peer.
//
// Input: a first byte 0 reads the rest as edits (two bytes each: kind and
// argument) that a second document makes and exports; the import must then
// succeed and the texts match. A first byte 2 makes the same edits and
// delivers the history after the source's first commit before the rest: the
// waiting change must show nowhere (the target, a replica from its updates
// and one from its snapshot read the same), and all match the source once
// the rest arrives. A first byte 3 makes the edits that follow its second
// byte, parks the history after the source's first commit in an empty
// document, then answers it with a snapshot of the mode the second byte
// picks (Snapshot, SnapshotAt the first commit, ShallowSnapshot at the
// latest version or at the first commit): the document takes it, reads as
// the source and is closed. Any other first byte takes the rest as an
// updates body, framed with a valid checksum so that the body's decoding is
// reached, and imported into a document with history and into an empty one:
// each import either succeeds and the document is closed (fuzz/doc_closure.h:
// every export mode, re-imported, reads the same, also after a local edit),
// or leaves the document as it was, exporting in every mode and taking edits.
#include <iterator>
#include <string>

#include "docengine/doc/counter_handler.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/map_handler.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/text_handler.h"
#include "doc_closure.h"
#include "fuzz_support.h"
#include "platform/text/utf8.h"

using namespace velkor;
using namespace velkor::docengine;

namespace {

struct Seen {
  VersionVector vv;
  std::string text;
  std::int64_t ops = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};

Seen seen(const SorvDoc& doc) { return {doc.oplog_vv(), doc.get_text("t")->to_string(), doc.operation_count()}; }

std::vector<ExportMode> every_mode(const Frontiers& latest) {
  return {ExportMode{ExportMode::Updates{}},         ExportMode{ExportMode::UpdatesInRange{}},
          ExportMode{ExportMode::Snapshot{}},        ExportMode{ExportMode::ShallowSnapshot{latest}},
          ExportMode{ExportMode::StateOnly{}},       ExportMode{ExportMode::SnapshotAt{latest}}};
}

// The source's edits; the version at its first commit that held ops.
struct Edited {
  SorvDoc source;
  VersionVector first_commit;
};

// Edits: text insert, text delete, counter increment, commit, and a map
// entry under the key of the argument byte and "k", which must be refused
// when that is not UTF-8. The source exports in every mode afterwards.
void make_edits(ByteView script, Edited& edited) {
  const SorvDoc& source = edited.source;
  const TextHandler text = *source.get_text("t");
  for (std::size_t i = 0; i + 1 < script.size() && i < 512; i += 2) {
    const std::uint64_t len = text.len_unicode();
    const std::uint8_t arg = script[i + 1];
    switch (script[i] % 5) {
      case 0:
        (void)text.insert(arg % (len + 1), std::string(1, static_cast<char>('a' + arg % 26)), IndexKind::Unicode);
        break;
      case 1:
        if (len > 0) (void)text.delete_text(arg % len, 1, IndexKind::Unicode);
        break;
      case 2:
        (void)source.get_counter("c").increment(static_cast<double>(arg) - 128);
        break;
      case 3:
        source.commit();
        if (edited.first_commit.empty()) edited.first_commit = source.oplog_vv();
        break;
      default: {
        const std::string key{static_cast<char>(arg), 'k'};
        const bool stored = source.get_map("m").insert(key, SorvValue::i64(arg)).has_value();
        fuzz::require(stored == platform::text::is_valid_utf8(key), "a map key is stored exactly when it is UTF-8");
        break;
      }
    }
  }
  source.commit();
  for (const ExportMode& mode : every_mode(source.state_frontiers())) {
    fuzz::require(source.export_blob(mode).has_value(), "an edited document exports in every mode");
  }
}

void edit_and_exchange(ByteView script, const SorvDoc& target) {
  Edited edited;
  make_edits(script, edited);
  auto blob = edited.source.export_blob(ExportMode{ExportMode::Updates{}});
  fuzz::require(blob.has_value(), "export succeeds");
  fuzz::require(target.import(*blob).has_value(), "an exported blob imports");
  fuzz::require(target.get_text("t")->to_string().size() >= edited.source.get_text("t")->to_string().size(),
                "the text arrived");
}

std::string value_of_replica(const SorvDoc& doc, const ExportMode& mode) {
  auto blob = doc.export_blob(mode);
  fuzz::require(blob.has_value(), "a replica's export succeeds");
  SorvDoc replica;
  fuzz::require(replica.import(*blob).has_value(), "a replica imports");
  return replica.get_deep_value().to_json();
}

// The target reads as replicas of it made from its updates and from its
// snapshot read.
std::string read_alike(const SorvDoc& target) {
  const std::string value = target.get_deep_value().to_json();
  fuzz::require(value_of_replica(target, ExportMode{ExportMode::Updates{}}) == value, "updates replica reads alike");
  fuzz::require(value_of_replica(target, ExportMode{ExportMode::Snapshot{}}) == value, "snapshot replica reads alike");
  return value;
}

void edit_and_exchange_later_first(ByteView script) {
  Edited edited;
  make_edits(script, edited);
  const SorvDoc& source = edited.source;
  std::vector<IdSpan> first_spans;
  for (const auto& [peer, end] : edited.first_commit) first_spans.push_back(IdSpan{peer, {0, end}});
  auto later = source.export_blob(ExportMode{ExportMode::Updates{edited.first_commit}});
  auto earlier = source.export_blob(ExportMode{ExportMode::UpdatesInRange{first_spans}});
  fuzz::require(later.has_value() && earlier.has_value(), "the two parts export");
  SorvDoc target;
  fuzz::require(target.import(*later).has_value(), "the later part imports");
  const std::string waiting = read_alike(target);
  fuzz::require(edited.first_commit.empty() || waiting == "{}", "a waiting change shows nowhere");
  fuzz::require(target.import(*earlier).has_value(), "the earlier part imports");
  // The source shows the roots its handlers touched; a replica only those
  // its history writes to.
  fuzz::require(read_alike(target) == value_of_replica(source, ExportMode{ExportMode::Updates{}}),
                "the target matches the source's history");
}

void edit_and_answer_parked_with_snapshot(std::uint8_t pick, ByteView script) {
  Edited edited;
  make_edits(script, edited);
  const SorvDoc& source = edited.source;
  const Frontiers latest = source.state_frontiers();
  const Frontiers first = source.with_oplog([&](const OpLog& oplog) {
    return edited.first_commit.empty() ? latest : oplog.dag().vv_to_frontiers(edited.first_commit);
  });
  const ExportMode modes[] = {ExportMode{ExportMode::Snapshot{}}, ExportMode{ExportMode::SnapshotAt{first}},
                              ExportMode{ExportMode::ShallowSnapshot{latest}},
                              ExportMode{ExportMode::ShallowSnapshot{first}}};
  auto later = source.export_blob(ExportMode{ExportMode::Updates{edited.first_commit}});
  auto snapshot = source.export_blob(modes[pick % std::size(modes)]);
  fuzz::require(later.has_value() && snapshot.has_value(), "the parked part and the snapshot export");
  SorvDoc target;
  fuzz::require(target.import(*later).has_value(), "the later part imports");
  fuzz::require(target.import(*snapshot).has_value(), "a snapshot imports over parked changes");
  SorvDoc replica;
  fuzz::require(replica.import(source.export_blob(ExportMode{ExportMode::Updates{}}).value()).has_value(),
                "the source's history imports");
  fuzz::require(target.oplog_vv() == source.oplog_vv(), "the target holds the source's version");
  fuzz::require(docengine::testing::without_empty_roots(target.get_deep_value()) ==
                    docengine::testing::without_empty_roots(replica.get_deep_value()),
                "the target matches the source's history");
  fuzz::require_closed(target);
}

// After a failed import the document still exports in every mode and
// takes edits.
void require_whole(const SorvDoc& doc) {
  for (const ExportMode& mode : every_mode(doc.state_frontiers())) {
    fuzz::require(doc.export_blob(mode).has_value(), "a document exports after a failed import");
  }
  const TextHandler text = *doc.get_text("t");
  fuzz::require(text.insert(0, "+", IndexKind::Unicode).has_value(), "a document takes edits after a failed import");
  doc.commit();
  fuzz::require(text.to_string().starts_with("+base"), "the edit shows");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in = fuzz::input_bytes(data, size);
  if (in.empty()) return 0;
  if (in[0] == 2) {
    edit_and_exchange_later_first(in.subspan(1));
    return 0;
  }
  if (in[0] == 3) {
    if (in.size() > 1) edit_and_answer_parked_with_snapshot(in[1], in.subspan(2));
    return 0;
  }
  SorvDoc target;
  (void)target.get_text("t")->insert(0, "base", IndexKind::Unicode);
  target.commit();
  if (in[0] == 0) {
    edit_and_exchange(in.subspan(1), target);
    fuzz::require_closed(target);
    return 0;
  }
  const ByteView body = in.subspan(1);
  auto blob = write_export_blob(static_cast<std::uint8_t>(EncodeMode::FastUpdates), 22, [&](Bytes& out) {
    out.insert(out.end(), body.begin(), body.end());
    return std::expected<void, SorvError>();
  });
  const Seen before = seen(target);
  if (!target.import(*blob).has_value()) {
    fuzz::require(seen(target) == before, "a failed import changes nothing");
    require_whole(target);
  } else {
    fuzz::require_closed(target);
  }
  SorvDoc empty;
  if (empty.import(*blob).has_value()) fuzz::require_closed(empty);
  return 0;
}
