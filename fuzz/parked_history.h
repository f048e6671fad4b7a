// A small history of one fixed peer in three commits (a text, a list and a
// map edited in each), shared by the snapshot import target, which parks
// the commits after the first in a document before the snapshot under test
// arrives, and by the seed writer, which writes snapshots of it in every
// snapshot mode. Not thread-safe.
#pragma once

#include <string>

#include "docengine/doc/list_handler.h"
#include "docengine/doc/map_handler.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/text_handler.h"
#include "fixed_random.h"

namespace velkor::fuzz {

struct ParkedHistory {
  docengine::SorvDoc doc;
  docengine::VersionVector first;  // after the first commit
  docengine::Frontiers second;     // after the second commit, an older version
};

inline const ParkedHistory& parked_history() {
  // The same peer on every run, so that the seeds match.
  static FixedRandom random(3);
  static const ParkedHistory history = [] {
    using namespace docengine;
    ParkedHistory h{SorvDoc(DocServices{&random, nullptr}), {}, {}};
    for (int step = 1; step <= 3; ++step) {
      const std::string tag = std::to_string(step);
      (void)h.doc.get_text("text")->insert(0, tag, IndexKind::Unicode);
      (void)h.doc.get_list("list").push(SorvValue::i64(step));
      (void)h.doc.get_map("map").insert("k", SorvValue::i64(step));
      (void)h.doc.get_map("map").insert("k" + tag, SorvValue::i64(step));
      h.doc.commit();
      if (step == 1) h.first = h.doc.oplog_vv();
      if (step == 2) h.second = h.doc.frontiers_under_lock();
    }
    return h;
  }();
  return history;
}

}  // namespace velkor::fuzz
