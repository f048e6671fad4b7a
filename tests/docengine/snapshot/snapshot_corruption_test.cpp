// SnapshotCorruptionFuzz: snapshots from a peer that pass the blob checksum
// but carry damaged sections or damaged stored containers. Every import
// either fails and leaves an empty document that takes a good snapshot, or
// gives a document that reads, edits and exports.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "docengine/arena/shared_arena.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/fast_snapshot.h"
#include "counting_allocator.h"
#include "docengine/doc/scripted_random.h"
#include "docengine/doc/six_kind_edits.h"
#include "docengine/container/tree/tree_state_codec.h"
#include "docengine/state/container_store.h"
#include "docengine/state/stored_state_check.h"

namespace velkor::docengine {
namespace {

Bytes blob_of(const FastSnapshotParts& parts) {
  return write_export_blob(static_cast<std::uint8_t>(EncodeMode::FastSnapshot), 0, [&](Bytes& out) {
           write_fast_snapshot_body(parts, out);
           return std::expected<void, SorvError>();
         }).value();
}

// A blob around a raw body, checksum recomputed.
Bytes blob_of_body(const Bytes& body) {
  return write_export_blob(static_cast<std::uint8_t>(EncodeMode::FastSnapshot), 0, [&](Bytes& out) {
           out.insert(out.end(), body.begin(), body.end());
           return std::expected<void, SorvError>();
         }).value();
}

FastSnapshotParts parts_of(const Bytes& blob) {
  const auto header = parse_export_header(blob, true).value();
  return parse_fast_snapshot_body(header.mode, header.body).value();
}

Bytes source_snapshot(unsigned seed) {
  testing::ScriptedRandom random({0x100, 0x101, 0x102});
  SorvDoc doc(DocServices{&random, nullptr});
  const ContainerIdx tree = testing::attach_tree_root(doc);
  std::mt19937 rng(seed);
  for (int step = 0; step < 40; ++step) {
    testing::random_six_kind_edit(doc, tree, rng, step);
    if (step % 7 == 0) doc.commit();
  }
  doc.commit();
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
// items at a few dozen bytes each, one tree's position arena).
constexpr std::size_t kBytesPerBlobByte = 64;
constexpr std::size_t kDocumentOverhead = std::size_t{1} << 20;
constexpr std::size_t kPerImportAllowance =
    kDocumentOverhead + kMaxInvisibleItemsPerImport * 48 + kMaxTreeStatePositionBytes;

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

}  // namespace
}  // namespace velkor::docengine
