// Lists under load: two replicas exchanging 10,000 concurrent moves on a
// movable list of 100,000 elements, and ListHandler inserts and deletes at
// random positions.
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <stdexcept>

#include "../../../tests/docengine/doc/movable_list_ops.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/list_handler.h"
#include "docengine/doc/sorv_doc.h"

namespace velkor::docengine {
namespace {

// Two workloads are timed here. For the movable list, prepare fills one replica, copies it to the
// other and gives each its own moves; the timed part then exports what each side lacks and imports
// it crosswise. The plain list workload edits a single document through its handler and commits
// once at the end. A failed operation throws, while a wrong final state is reported through
// SkipWithError outside the timed region.
constexpr std::int64_t kElements = 100'000;
constexpr int kMovesPerReplica = 5'000;

// `from` bounds the export: an empty vector asks for the whole history, another replica's vector
// for just the changes that replica lacks.
Bytes updates_since(const SorvDoc& doc, const VersionVector& from) {
  auto blob = doc.export_blob(ExportMode{ExportMode::Updates{from}});
  if (!blob) throw std::runtime_error("export failed: " + blob.error().display());
  return std::move(*blob);
}

void import_or_throw(const SorvDoc& doc, const Bytes& blob) {
  if (auto r = doc.import(blob); !r) throw std::runtime_error("import failed: " + r.error().display());
}

// Both replicas hold the same 100,000 elements; each then moves 5,000.
void prepare(SorvDoc& a, SorvDoc& b, std::mt19937_64& rng) {
  const BasicHandler list = a.get_movable_list("moves");
  std::vector<SorvValue> values;
  values.reserve(kElements);
  for (std::int64_t i = 0; i < kElements; ++i) values.push_back(SorvValue::i64(i));
  // All elements go in as one raw list op instead of 100,000 handler calls. The hint has to
  // describe the same position and length as the op.
  const auto inserted = a.with_txn([&](Transaction& txn) {
    return txn.apply_local_op(list.idx, RawListOp(RawListInsert{std::move(values), 0}),
                              EventHint(EventHint::InsertList{0, static_cast<std::uint32_t>(kElements)}), list.doc);
  });
  if (!inserted) throw std::runtime_error("insert failed");
  a.commit();
  // This copy is made before either side moves anything, so both replicas start from the same
  // elements and their moves are concurrent.
  import_or_throw(b, updates_since(a, VersionVector()));
  for (SorvDoc* doc : {&a, &b}) {
    const testing::MovableListOps ops(doc->get_movable_list("moves"));
    for (int i = 0; i < kMovesPerReplica; ++i) {
      // A move leaves the length unchanged, so indices from 0 to 99,999 stay valid through the
      // whole loop.
      if (!ops.move(rng() % kElements, rng() % kElements)) throw std::runtime_error("move failed");
    }
    doc->commit();
  }
}

void BM_MovableListConcurrentMoves(benchmark::State& bench) {
  // The generator lives outside the loop: each iteration gets different moves, yet the fixed seed
  // repeats the same sequence on the next run.
  std::mt19937_64 rng(52);
  for (auto _ : bench) {
    bench.PauseTiming();
    std::optional<SorvDoc> a(std::in_place);
    std::optional<SorvDoc> b(std::in_place);
    prepare(*a, *b, rng);
    const VersionVector a_vv = a->oplog_vv();
    const VersionVector b_vv = b->oplog_vv();
    bench.ResumeTiming();
    // Both blobs are exported before either import. Exporting from b after it had imported from_a
    // would measure a document that already holds both sides' moves.
    const Bytes from_a = updates_since(*a, b_vv);
    const Bytes from_b = updates_since(*b, a_vv);
    import_or_throw(*b, from_a);
    import_or_throw(*a, from_b);
    bench.PauseTiming();
    {
      const testing::MovableListOps left(a->get_movable_list("moves"));
      const testing::MovableListOps right(b->get_movable_list("moves"));
      if (left.values() != right.values()) bench.SkipWithError("the replicas differ after the exchange");
    }
    // Freeing the replicas is not timed.
    a.reset();
    b.reset();
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_MovableListConcurrentMoves)->Unit(benchmark::kMillisecond)->Iterations(3);

// 100,000 inserts at random positions, then 100,000 deletes at random positions.
void BM_ListHandlerRandomInsertsAndDeletes(benchmark::State& bench) {
  std::mt19937_64 rng(7);
  for (auto _ : bench) {
    bench.PauseTiming();
    SorvDoc doc;
    const ListHandler list = doc.get_list("list");
    bench.ResumeTiming();
    for (std::int64_t i = 0; i < kElements; ++i) {
      // With i elements present there are i + 1 insert positions. At i = 0 the result can only be
      // 0; at i = 4 it is 0 to 4, where 4 appends.
      const std::uint64_t pos = rng() % (static_cast<std::uint64_t>(i) + 1);
      const auto ok = doc.with_txn([&](Transaction& txn) { return list.insert_with_txn(txn, pos, SorvValue::i64(i)); });
      if (!ok) throw std::runtime_error("insert failed");
    }
    // `left` mirrors the current length, so the index is at most left - 1 and the modulus is never
    // zero; the last pass deletes index 0.
    for (std::int64_t left = kElements; left > 0; --left) {
      if (!list.delete_range(rng() % static_cast<std::uint64_t>(left), 1)) throw std::runtime_error("delete failed");
    }
    doc.commit();
    bench.PauseTiming();
    if (list.len() != 0) bench.SkipWithError("the list is not empty");
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_ListHandlerRandomInsertsAndDeletes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace velkor::docengine
