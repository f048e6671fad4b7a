// Real editing traces through export and import: sequential traces round
// trip into a fresh document; concurrent traces replayed by one document per
// agent, exchanging through a hub, converge to the trace's end content.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "docengine/dag/op_log.h"
#include "docengine/doc/scripted_random.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/text_handler.h"
#include "support/traces/editing_trace.h"

namespace velkor::docengine {
namespace {

// The path is joined to the macro by literal concatenation, so VELKOR_VECTORS_DIR must expand to a
// string literal.
std::string trace_path(const std::string& name) { return VELKOR_VECTORS_DIR "/traces/" + name; }

// The delete goes first, so the insert's position refers to the text that is left after it. Either
// half may be absent. A failed ASSERT returns only from this helper, so callers test
// HasFatalFailure after each patch.
void apply_trace_patch(const TextHandler& text, const test_support::TracePatch& patch) {
  if (patch.del > 0) {
    ASSERT_TRUE(text.delete_text(patch.pos, patch.del, IndexKind::Unicode).has_value());
  }
  if (!patch.text.empty()) {
    ASSERT_TRUE(text.insert(patch.pos, patch.text, IndexKind::Unicode).has_value());
  }
}

class SequentialTraceTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SequentialTraceTest, RoundTripsThroughAnUpdatesBlob) {
  const test_support::EditingTrace trace = test_support::read_editing_trace(trace_path(GetParam()));
  SorvDoc source;
  const TextHandler text = *source.get_text("text");
  for (const test_support::TracePatch& patch : trace.patches) {
    apply_trace_patch(text, patch);
    if (HasFatalFailure()) return;
  }
  // The test makes no commit of its own, so the export has to include the edits just typed for the
  // comparisons below to hold.
  const Bytes blob = source.export_blob(ExportMode{ExportMode::Updates{}}).value();
  SorvDoc fresh;
  auto outcome = fresh.import(blob);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  // Checking the source as well tells a fault in editing apart from one in the exchange.
  EXPECT_EQ(text.to_string(), trace.end_content);
  EXPECT_EQ(fresh.get_text("text")->to_string(), trace.end_content);
  EXPECT_EQ(fresh.oplog_vv(), source.oplog_vv());
}

INSTANTIATE_TEST_SUITE_P(Traces, SequentialTraceTest,
                         ::testing::Values("automerge-paper.json.gz", "json-crdt-patch.json.gz"));

// `random` is declared before `doc` because the document is given its address, and members are
// built in that order and destroyed in reverse. That address is also why an Agent must stay where
// it was built.
struct Agent {
  explicit Agent(PeerID peer) : random({peer}), doc(DocServices{&random, nullptr}) {}
  testing::ScriptedRandom random;
  SorvDoc doc;
};

class ConcurrentTraceTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ConcurrentTraceTest, AgentsAndHubConvergeToTheEndContent) {
  const test_support::ConcurrentTrace trace = test_support::read_concurrent_trace(trace_path(GetParam()));
  // Held by pointer so that the agents keep their addresses when the vector grows.
  std::vector<std::unique_ptr<Agent>> agents;
  for (std::uint32_t i = 0; i < trace.num_agents; ++i) agents.push_back(std::make_unique<Agent>(0x1000 + i));
  Agent hub(0x9999);
  // Entry i holds the frontiers after transaction i. Parents are looked up here by index, so a
  // transaction may only name earlier ones.
  std::vector<Frontiers> recorded;
  recorded.reserve(trace.txns.size());
  for (const test_support::TraceTxn& txn : trace.txns) {
    SCOPED_TRACE("txn " + std::to_string(recorded.size()));
    Agent& agent = *agents.at(txn.agent);
    Frontiers parents;
    for (std::uint32_t p : txn.parents) {
      for (const ID& id : recorded.at(p).ids()) parents.push(id);
    }
    // The hub has imported every earlier transaction, so it can turn the merged parents into a
    // full version, whichever agents they came from.
    const VersionVector past = hub.doc.with_oplog([&](const OpLog& oplog) { return oplog.dag().frontiers_to_vv(parents); }).value();
    // The spans of that version which the agent does not hold yet. A parent may leave out work the
    // hub already has, so the agent must not simply receive everything.
    const std::vector<IdSpan> missing = past.iter_ahead(agent.doc.oplog_vv());
    if (!missing.empty()) {
      const Bytes blob = hub.doc.export_blob(ExportMode{ExportMode::UpdatesInRange{missing}}).value();
      auto imported = agent.doc.import(blob);
      ASSERT_TRUE(imported.has_value()) << imported.error().display();
    }
    // Equality also rules out ops beyond the parents. The patch positions refer to the text at
    // exactly this version and would hit other characters in a newer one.
    ASSERT_EQ(agent.doc.oplog_vv(), past);
    const TextHandler text = *agent.doc.get_text("text");
    for (const test_support::TracePatch& patch : txn.patches) {
      apply_trace_patch(text, patch);
      if (HasFatalFailure()) return;
    }
    // Committing before the frontiers are read makes them name this transaction's last op, which
    // later transactions use as a parent.
    agent.doc.commit();
    recorded.push_back(agent.doc.frontiers_under_lock());
    auto into_hub = hub.doc.import(agent.doc.export_blob(ExportMode{ExportMode::Updates{hub.doc.oplog_vv()}}).value());
    ASSERT_TRUE(into_hub.has_value()) << into_hub.error().display();
  }
  // The whole history goes to each agent, including ops it already holds, so the final import must
  // cope with duplicates.
  const Bytes everything = hub.doc.export_blob(ExportMode{ExportMode::Updates{}}).value();
  EXPECT_EQ(hub.doc.get_text("text")->to_string(), trace.end_content);
  for (auto& agent : agents) {
    ASSERT_TRUE(agent->doc.import(everything).has_value());
    EXPECT_EQ(agent->doc.get_text("text")->to_string(), trace.end_content);
    EXPECT_EQ(agent->doc.oplog_vv(), hub.doc.oplog_vv());
  }
}

INSTANTIATE_TEST_SUITE_P(Traces, ConcurrentTraceTest,
                         ::testing::Values("clownschool.json.gz", "friendsforever.json.gz"));

}  // namespace
}  // namespace velkor::docengine
