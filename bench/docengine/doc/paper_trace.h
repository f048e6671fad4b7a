// The automerge-paper editing trace, read once, and the document it types
// through the text handler (one patch per trace transaction).
#pragma once

#include <stdexcept>

#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/text_handler.h"
#include "support/traces/editing_trace.h"

namespace velkor::docengine::bench_support {

inline const test_support::EditingTrace& paper_trace() {
  static const test_support::EditingTrace trace =
      test_support::read_editing_trace(VELKOR_VECTORS_DIR "/traces/automerge-paper.json.gz");
  return trace;
}

inline void apply_paper_patch(const TextHandler& text, const test_support::TracePatch& patch) {
  if (patch.del > 0 && !text.delete_text(patch.pos, patch.del, IndexKind::Unicode).has_value()) {
    throw std::runtime_error("trace delete refused");
  }
  if (!patch.text.empty() && !text.insert(patch.pos, patch.text, IndexKind::Unicode).has_value()) {
    throw std::runtime_error("trace insert refused");
  }
}

// Types the whole trace into `doc` and commits once.
inline void type_paper_trace(const SorvDoc& doc) {
  const TextHandler text = *doc.get_text("text");
  for (const test_support::TracePatch& patch : paper_trace().patches) apply_paper_patch(text, patch);
  doc.commit();
}

// One typed document per process, checked against the trace's end content.
inline const SorvDoc& paper_doc() {
  static const SorvDoc doc = [] {
    SorvDoc d;
    type_paper_trace(d);
    if (d.get_text("text")->to_string() != paper_trace().end_content) {
      throw std::runtime_error("replay differs from endContent");
    }
    return d;
  }();
  return doc;
}

}  // namespace velkor::docengine::bench_support
