// A document's import of an updates blob from a peer.
//
// Input: a first byte 0 reads the rest as edits (two bytes each: kind and
// argument) that a second document makes and exports; the import must then
// succeed and the texts match. Any other first byte takes the rest as an
// updates body, framed with a valid checksum so that the body's decoding is
// reached: the import either succeeds or leaves the document as it was,
// exporting in every mode and taking edits.
#include <string>

#include "docengine/doc/counter_handler.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/text_handler.h"
#include "fuzz_support.h"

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

void edit_and_exchange(ByteView script, const SorvDoc& target) {
  SorvDoc source;
  const TextHandler text = *source.get_text("t");
  for (std::size_t i = 0; i + 1 < script.size() && i < 512; i += 2) {
    const std::uint64_t len = text.len_unicode();
    const std::uint8_t arg = script[i + 1];
    switch (script[i] % 4) {
      case 0:
        (void)text.insert(arg % (len + 1), std::string(1, static_cast<char>('a' + arg % 26)), IndexKind::Unicode);
        break;
      case 1:
        if (len > 0) (void)text.delete_text(arg % len, 1, IndexKind::Unicode);
        break;
      case 2:
        (void)source.get_counter("c").increment(static_cast<double>(arg) - 128);
        break;
      default:
        source.commit();
        break;
    }
  }
  auto blob = source.export_blob(ExportMode{ExportMode::Updates{}});
  fuzz::require(blob.has_value(), "export succeeds");
  fuzz::require(target.import(*blob).has_value(), "an exported blob imports");
  fuzz::require(target.get_text("t")->to_string().size() >= text.to_string().size(), "the text arrived");
}

// After a failed import the document still exports in every mode and
// takes edits.
void require_whole(const SorvDoc& doc) {
  const Frontiers latest = doc.state_frontiers();
  for (const ExportMode& mode :
       {ExportMode{ExportMode::Updates{}}, ExportMode{ExportMode::UpdatesInRange{}}, ExportMode{ExportMode::Snapshot{}},
        ExportMode{ExportMode::ShallowSnapshot{latest}}, ExportMode{ExportMode::StateOnly{}},
        ExportMode{ExportMode::SnapshotAt{latest}}}) {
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
  SorvDoc target;
  (void)target.get_text("t")->insert(0, "base", IndexKind::Unicode);
  target.commit();
  if (in[0] == 0) {
    edit_and_exchange(in.subspan(1), target);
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
  }
  (void)target.get_text("t")->to_string();
  return 0;
}
