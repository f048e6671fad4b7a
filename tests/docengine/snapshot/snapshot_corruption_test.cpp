// SnapshotCorruptionFuzz: snapshots from a peer that pass the blob checksum
// but carry damaged sections or damaged stored containers. Every import
// either fails and leaves an empty document that takes a good snapshot, or
// gives a document that reads, edits and exports.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "docengine/arena/shared_arena.h"
#include "docengine/columnar/rle.h"
#include "docengine/columnar/table.h"
#include "docengine/container/list_state/movable_state_bytes.h"
#include "docengine/container/tree/raw_tree_state.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/fast_snapshot.h"
#include "counting_allocator.h"
#include "docengine/doc/scripted_random.h"
#include "docengine/doc/snapshot_blob_parts.h"
#include "docengine/doc/six_kind_edits.h"
#include "docengine/state/container_store.h"
#include "docengine/state/stored_state_check.h"

namespace velkor::docengine {
namespace {

using testing::blob_of;
using testing::parts_of;

// A blob around a raw body, checksum recomputed.
Bytes blob_of_body(const Bytes& body) {
  return write_export_blob(static_cast<std::uint8_t>(EncodeMode::FastSnapshot), 0, [&](Bytes& out) {
           out.insert(out.end(), body.begin(), body.end());
           return std::expected<void, SorvError>();
         }).value();
}

// A snapshot of a seeded document; `shallow_at_latest`: one rooted at its
// latest version, whose shallow-root section holds the whole state.
Bytes source_snapshot(unsigned seed, bool shallow_at_latest = false) {
  testing::ScriptedRandom random({0x100, 0x101, 0x102});
  SorvDoc doc(DocServices{&random, nullptr});
  const ContainerIdx tree = testing::attach_tree_root(doc);
  std::mt19937 rng(seed);
  for (int step = 0; step < 40; ++step) {
    testing::random_six_kind_edit(doc, tree, rng, step);
    if (step % 7 == 0) doc.commit();
  }
  doc.commit();
  if (shallow_at_latest) return doc.export_blob(ExportMode{ExportMode::ShallowSnapshot{doc.frontiers_under_lock()}}).value();
  return doc.export_blob(ExportMode{ExportMode::Snapshot{}}).value();
}

void mutate(Bytes& bytes, std::mt19937& rng) {
  switch (rng() % 4) {
    case 0:
      if (!bytes.empty()) bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      break;
    case 1:
      if (!bytes.empty()) bytes.resize(rng() % bytes.size());
      break;
    case 2:
      for (unsigned n = 1 + rng() % 8; n > 0; --n) bytes.push_back(static_cast<std::uint8_t>(rng()));
      break;
    default:
      if (!bytes.empty()) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
  }
}

// What one import may allocate: a fixed multiple of its blob, plus a
// document's fixed overhead (about 120 KB measured) and what may grow
// without bytes behind it within the per-import limits (invisible list
// items at about 160 bytes each, measured; the import's tree positions).
constexpr std::size_t kBytesPerBlobByte = 64;
constexpr std::size_t kDocumentOverhead = std::size_t{1} << 20;
constexpr std::size_t kPerImportAllowance =
    kDocumentOverhead + kMaxInvisibleItemsPerImport * 160 + kMaxPositionBytesPerImport;

// The outcome every case must have.
void expect_sound_outcome(const Bytes& blob, const Bytes& good) {
  SorvDoc doc;
  testing::reset_allocation_peak();
  auto imported = doc.import(blob);
  EXPECT_LE(testing::allocation_peak_growth(), kBytesPerBlobByte * blob.size() + kPerImportAllowance);
  if (!imported) {
    EXPECT_TRUE(doc.oplog_vv().empty());
    EXPECT_TRUE(doc.state_frontiers().is_empty());
    ASSERT_TRUE(doc.import(good)) << "after: " << imported.error().display();
    return;
  }
  (void)doc.get_deep_value();
  ASSERT_TRUE(doc.get_map("after").insert("k", SorvValue::i64(1)));
  doc.commit();
  EXPECT_TRUE(doc.export_blob(ExportMode{ExportMode::Snapshot{}}));
}

TEST(SnapshotCorruptionFuzz, MutatedSectionsFailCleanly) {
  const Bytes good = source_snapshot(3);
  const FastSnapshotParts parts = parts_of(good);
  const ByteView sections[3] = {parts.oplog_section.bytes(), parts.state_section->bytes(),
                                parts.shallow_root_section.bytes()};
  std::mt19937 rng(2024);
  for (int c = 0; c < 480; ++c) {
    Bytes section(sections[c % 3].begin(), sections[c % 3].end());
    mutate(section, rng);
    FastSnapshotParts damaged = parts;
    const BytesSlice slice = BytesSlice::copy_from(section);
    if (c % 3 == 0) damaged.oplog_section = slice;
    if (c % 3 == 1) damaged.state_section = slice;
    if (c % 3 == 2) damaged.shallow_root_section = slice;
    expect_sound_outcome(blob_of(damaged), good);
    if (::testing::Test::HasFatalFailure()) FAIL() << "case " << c;
  }
  // Raw body bytes, the framing included.
  const auto header = parse_export_header(good, true).value();
  for (int c = 0; c < 240; ++c) {
    Bytes body(header.body.begin(), header.body.end());
    mutate(body, rng);
    expect_sound_outcome(blob_of_body(body), good);
    if (::testing::Test::HasFatalFailure()) FAIL() << "raw case " << c;
  }
}

TEST(SnapshotCorruptionFuzz, MutatedStoredContainersFailCleanly) {
  const Bytes good = source_snapshot(5);
  const FastSnapshotParts parts = parts_of(good);
  KvWrapper state;
  ASSERT_TRUE(state.import_all(*parts.state_section));
  const auto entries = state.scan_all();
  ASSERT_GE(entries.size(), 5U);
  std::mt19937 rng(77);
  for (int c = 0; c < 600; ++c) {
    KvWrapper copy = state.clone_store();
    const auto& [key, value] = entries[rng() % entries.size()];
    Bytes bytes(value.bytes().begin(), value.bytes().end());
    if (rng() % 5 == 0) {
      // Rows spliced in from another container.
      const ByteView other = entries[rng() % entries.size()].second.bytes();
      const std::size_t cut = bytes.empty() ? 0 : rng() % bytes.size();
      bytes.resize(cut);
      bytes.insert(bytes.end(), other.begin() + static_cast<std::ptrdiff_t>(other.empty() ? 0 : rng() % other.size()),
                   other.end());
    } else {
      mutate(bytes, rng);
    }
    if (bytes.empty()) bytes.push_back(0);
    copy.set(key.bytes(), BytesSlice::copy_from(bytes));
    FastSnapshotParts damaged = parts;
    damaged.state_section = copy.export_all();
    expect_sound_outcome(blob_of(damaged), good);
    if (::testing::Test::HasFatalFailure()) FAIL() << "case " << c;
  }
}

TEST(SnapshotCorruptionFuzz, ContainersNamingEachOtherAsParentAreRefused) {
  SorvDoc source;
  ASSERT_TRUE(source.get_map("m").insert("x", SorvValue::i64(1)));
  source.commit();
  const Bytes good = source.export_blob(ExportMode{ExportMode::Snapshot{}}).value();
  FastSnapshotParts parts = parts_of(good);
  KvWrapper state;
  ASSERT_TRUE(state.import_all(*parts.state_section));
  const ContainerID a = ContainerID::normal(ID{5, 0}, ContainerType::kMap);
  const ContainerID b = ContainerID::normal(ID{5, 1}, ContainerType::kMap);
  auto arena = std::make_shared<SharedArena>();
  const ContainerIdx any = arena->register_container(a).value();
  const Bytes plain = ContainerWrapper(ContainerState(MapState(any)), *arena).encode();
  const auto with_parent = [&](const ContainerID& parent) {
    Bytes bytes{0x00, 0x02, 0x01};
    parent.write_compact(bytes);
    bytes.insert(bytes.end(), plain.begin() + 3, plain.end());  // value and state parts
    return bytes;
  };
  state.set(a.to_bytes(), BytesSlice::copy_from(with_parent(b)));
  state.set(b.to_bytes(), BytesSlice::copy_from(with_parent(a)));
  parts.state_section = state.export_all();
  SorvDoc doc;
  auto imported = doc.import(blob_of(parts));
  ASSERT_FALSE(imported);
  EXPECT_NE(imported.error().display().find("cycle"), std::string::npos) << imported.error().display();
  EXPECT_TRUE(doc.import(good));
}

// A good snapshot whose stored root containers hold the given bodies after
// the header of the stored root `like` (same kind, no parent); the state
// section is re-exported.
Bytes with_stored_bodies(const Bytes& good, const ContainerID& like,
                         const std::vector<std::pair<ContainerID, Bytes>>& bodies) {
  FastSnapshotParts parts = parts_of(good);
  KvWrapper state;
  EXPECT_TRUE(state.import_all(*parts.state_section));
  const std::optional<BytesSlice> stored = state.get(like.to_bytes());
  EXPECT_TRUE(stored.has_value()) << like.to_string();
  if (!stored) return good;
  const Bytes header(stored->bytes().begin(), stored->bytes().begin() + 3);  // kind, depth 1, no parent
  for (const auto& [root, body] : bodies) {
    Bytes bytes = header;
    bytes.insert(bytes.end(), body.begin(), body.end());
    state.set(root.to_bytes(), BytesSlice::copy_from(bytes));
  }
  parts.state_section = state.export_all();
  return blob_of(parts);
}

// A movable list whose only row declares `hidden` invisible items, with `ids`
// item ids behind them (one run: a few bytes however many).
Bytes movable_list_body(std::uint64_t hidden, std::uint64_t ids) {
  Bytes body;
  write_u64(body, 0);  // no values
  std::vector<StoredIdRow> rows;
  rows.reserve(ids);
  for (std::uint64_t i = 0; i < ids; ++i) rows.push_back({0, static_cast<std::int32_t>(i), 0});
  const Bytes state = list_test::movable_state_part({5}, {{hidden, true, true}}, rows, {}, {});
  body.insert(body.end(), state.begin(), state.end());
  return body;
}

// A tree of `nodes` root children whose positions each repeat the one before
// and add a byte: tiny rows that expand quadratically.
Bytes self_extending_tree_body(std::size_t nodes) {
  RleEncoder<std::uint64_t> prefixes;
  std::vector<Bytes> rests;
  for (std::size_t i = 0; i < nodes; ++i) {
    prefixes.push(i);
    rests.emplace_back(1, static_cast<std::uint8_t>(0x41));
  }
  const std::vector<ByteView> views(rests.begin(), rests.end());
  tree_test::RawTree raw;
  for (std::size_t i = 0; i < nodes; ++i) raw.node(static_cast<std::int32_t>(i), 0, i);
  raw.arena = encode_table({std::move(prefixes).finish(), encode_byte_string_column(views)});
  return raw.bytes();
}

// Growth that has no bytes behind it: refused at the per-import limits, within
// the allocation bound, and the document stays empty.
TEST(SnapshotCorruptionFuzz, GrowthWithoutBytesBehindItIsRefused) {
  const Bytes good = source_snapshot(5);
  const ContainerID moves = ContainerID::root("moves", ContainerType::kMovableList);
  const ContainerID tree = ContainerID::root("tree", ContainerType::kTree);
  const auto root = [](const char* name, int n, ContainerType type) {
    return ContainerID::root(name + std::to_string(n), type);
  };
  const ContainerType movable = ContainerType::kMovableList;
  const Bytes arena_of_7_mib = self_extending_tree_body(3'800);
  struct Case {
    const char* name;
    Bytes blob;
    std::string error;
  };
  const Case cases[] = {
      {"2^40 invisible items", with_stored_bodies(good, moves, {{moves, movable_list_body(1ULL << 40, 1)}}),
       "more than 1048576 invisible list items"},
      // The second list alone is within the limit; after the first it is over.
      {"invisible items over the import's limit in two lists",
       with_stored_bodies(good, moves,
                          {{root("moves", 0, movable), movable_list_body(1, 1)},
                           {root("moves", 1, movable), movable_list_body(kMaxInvisibleItemsPerImport,
                                                                         kMaxInvisibleItemsPerImport)}}),
       "root-moves1:MovableList is invalid: Decode error: (Decode movable list state failed: more than 1048576 "
       "invisible list items"},
      {"a self-extending position arena", with_stored_bodies(good, tree, {{tree, self_extending_tree_body(6'000)}}),
       "root-tree:Tree is invalid: Decode error: The data is either corrupted"},
      {"position arenas over the import's limit in three trees",
       with_stored_bodies(good, tree,
                          {{root("tree", 0, ContainerType::kTree), arena_of_7_mib},
                           {root("tree", 1, ContainerType::kTree), arena_of_7_mib},
                           {root("tree", 2, ContainerType::kTree), arena_of_7_mib}}),
       "root-tree2:Tree is invalid: Decode error: The data is either corrupted"},
  };
  for (const Case& c : cases) {
    SorvDoc doc;
    testing::reset_allocation_peak();
    const auto imported = doc.import(c.blob);
    EXPECT_LE(testing::allocation_peak_growth(), kBytesPerBlobByte * c.blob.size() + kPerImportAllowance) << c.name;
    ASSERT_FALSE(imported) << c.name;
    EXPECT_NE(imported.error().display().find(c.error), std::string::npos) << c.name << ": " << imported.error().display();
    EXPECT_TRUE(doc.oplog_vv().empty()) << c.name;
    EXPECT_TRUE(doc.state_frontiers().is_empty()) << c.name;
    EXPECT_TRUE(doc.import(good)) << c.name;
  }
}

// A stored tree-node map at the shallow root that names another parent than
// the tree it hangs in imports (its bytes decode) but cannot be exported as
// reachable state.
TEST(SnapshotCorruptionFuzz, StoredParentOtherThanTheReachingContainerIsReported) {
  const Bytes good = source_snapshot(5, true);
  FastSnapshotParts parts = parts_of(good);
  KvWrapper state;
  ASSERT_TRUE(state.import_all(parts.shallow_root_section));
  std::optional<std::pair<ContainerID, Bytes>> meta;
  for (const auto& [key, value] : state.scan_all()) {
    auto id = container_id_from_bytes(key.bytes());
    auto wrapper = ContainerWrapper::from_bytes(value);
    if (id && wrapper && id->is_normal() && wrapper->parent() &&
        wrapper->parent()->container_type() == ContainerType::kTree) {
      meta.emplace(*id, Bytes(value.bytes().begin(), value.bytes().end()));
      break;
    }
  }
  ASSERT_TRUE(meta.has_value());
  // Same depth and flag; the parent becomes the root map "map".
  const ContainerWrapper original = ContainerWrapper::from_bytes(BytesSlice::copy_from(meta->second)).value();
  Bytes tree_parent;
  original.parent()->write_compact(tree_parent);
  const std::size_t parent_at = 3;
  ASSERT_EQ((Bytes(meta->second.begin() + parent_at, meta->second.begin() + parent_at + tree_parent.size())),
            tree_parent);
  Bytes changed(meta->second.begin(), meta->second.begin() + parent_at);
  ContainerID::root("map", ContainerType::kMap).write_compact(changed);
  changed.insert(changed.end(), meta->second.begin() + parent_at + tree_parent.size(), meta->second.end());
  state.set(meta->first.to_bytes(), BytesSlice::copy_from(changed));
  parts.shallow_root_section = state.export_all();

  SorvDoc doc;
  ASSERT_TRUE(doc.import(blob_of(parts)));
  const auto exported = doc.export_blob(ExportMode{ExportMode::StateOnly{}});
  ASSERT_FALSE(exported);
  EXPECT_NE(exported.error().display().find("but its snapshot state encodes parent Some(Root(\"map\" Map))"),
            std::string::npos)
      << exported.error().display();
}

}  // namespace
}  // namespace velkor::docengine
