// The pair files, the probe of the state store's records under the record
// key, the verdict drawn from both, and the pair writes.
#include <gtest/gtest.h>

#include "file_store/mls/mls_file_store.h"
#include "file_store/mls/sealed_entry.h"
#include "file_store/pair/key_check.h"
#include "file_store/pair/pair_files.h"
#include "file_store/pair/state_probe.h"
#include "file_store/records/record_frame.h"
#include "file_store/state/state_file_store.h"
#include "opener_fixture.h"
#include "platform/log/log.h"
#include "protocol/storage/protocol_state_category.h"
#include "protocol/storage/record_key.h"

namespace velkor::file_store {
namespace {

using namespace testing;
namespace logging = platform::log;

// A fixed 32-byte key that plays another identity's record key. add_identity draws the real key at
// random, so records sealed with this one do not open under it.
Bytes random_key() { return Bytes(32, 0x77); }

TEST(PairFiles, MlsPairReadings) {
  OpenerFixture fixture;
  SealedFileStores stores = fixture.open_ok();
  const auto path = fixture.mls_dir() / kMlsPairFileName;
  auto present = stores.mls->read_pairing();
  ASSERT_TRUE(present);
  EXPECT_EQ(present->kind, PairingRead::Kind::Present);
  EXPECT_EQ(present->id.view().size(), 32U);
  EXPECT_EQ(read_file(path).size(), 64U);

  const Bytes key_check = read_file(fixture.mls_dir() / kKeyCheckFileName);
  Bytes longer = read_file(path);
  // 65 bytes, one more than the 64 a valid MLS pair file takes.
  longer.push_back(0);
  struct Case {
    const char* what;
    Bytes content;
    PairingRead::Kind kind;
  };
  const Case cases[] = {
      {"over the ceiling", longer, PairingRead::Kind::Unreadable},
      {"garbage", Bytes(64, 0x11), PairingRead::Kind::Unreadable},
      {"another sealed file copied over it", key_check, PairingRead::Kind::Unreadable},
  };
  for (const Case& c : cases) {
    write_file(path, c.content);
    auto read = stores.mls->read_pairing();
    // Unusable content is a reading, not an error: the call succeeds with Unreadable, which lets
    // write_pairing_files replace the file instead of failing the opening.
    ASSERT_TRUE(read) << c.what;
    EXPECT_EQ(read->kind, c.kind) << c.what;
  }
  std::filesystem::remove(path);
  EXPECT_EQ(stores.mls->read_pairing()->kind, PairingRead::Kind::Absent);
  stores.release_locks();
  // After the release a read reports closed, not Absent, although the pair file is indeed gone. A
  // caller therefore cannot mistake a closed store for an unpaired one.
  EXPECT_EQ(stores.mls->read_pairing().error(), FileStoreError::closed(fixture.mls_dir().string()));
}

TEST(PairFiles, StatePairIsExactly32Bytes) {
  OpenerFixture fixture;
  SealedFileStores stores = fixture.open_ok();
  const auto path = fixture.state_dir() / kStatePairFileName;
  // Empty, one byte short, one byte long, and the size of the sealed MLS pair file. A wrong length
  // gives an empty optional, not an error, so the opening can rewrite the file.
  for (std::size_t size : {0U, 31U, 33U, 64U}) {
    write_file(path, Bytes(size, 0x42));
    auto read = stores.state->read_pairing();
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read) << size;
  }
  // The state pair file is not sealed, so arbitrary bytes of the right length are accepted as an
  // id. Whether it is the right id shows only in the comparison with the MLS side.
  write_file(path, Bytes(32, 0x42));
  auto read = stores.state->read_pairing();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(Bytes((*read)->view().begin(), (*read)->view().end()), Bytes(32, 0x42));
  std::filesystem::remove(path);
  EXPECT_FALSE(*stores.state->read_pairing());
}

// The state store's records in one of the probe's situations.
enum class StoredKey { Present, Missing, WrongLength };
// PlainOnly holds an unsealed record, Opening a foreign record together with one that opens,
// Foreign just a record sealed under another key, and MisfiledOnly a file whose frame names a
// different category than its directory.
enum class StateRecords { None, PlainOnly, Opening, Foreign, MisfiledOnly };

// Brings freshly opened stores into one row's situation. The key is varied first and the records
// second; the key returned by add_identity stays in hand, so an Opening record can be sealed under
// it even when the stored copy was deleted or overwritten.
void prepare_probe(OpenerFixture& fixture, SealedFileStores& stores, StoredKey stored, StateRecords records) {
  const Bytes record_key = fixture.add_identity(*stores.mls);
  switch (stored) {
    case StoredKey::Present: break;
    case StoredKey::Missing:
      ASSERT_TRUE(stores.mls->delete_key(protocol::kRecordKeyNamespace, protocol::kRecordKeyName));
      break;
    case StoredKey::WrongLength:
      // 31 bytes instead of 32: a key that is present but cannot be used, which the probe must
      // tell apart from a missing one.
      ASSERT_TRUE(stores.mls->store(protocol::kRecordKeyNamespace, protocol::kRecordKeyName, Bytes(31, 1)));
      break;
  }
  switch (records) {
    case StateRecords::None: break;
    case StateRecords::PlainOnly: ASSERT_TRUE(stores.state->store("blocked_users", "bob", bytes_of("1"))); break;
    case StateRecords::Opening:
      // custody_entries comes before data_doc_meta in the category order, so the probe meets the
      // foreign record first. It must go on past it to find the record that opens.
      fixture.add_sealed_record(*stores.state, random_key(), "custody_entries", "c1");
      fixture.add_sealed_record(*stores.state, record_key, "data_doc_meta", "d1");
      break;
    case StateRecords::Foreign: fixture.add_sealed_record(*stores.state, random_key(), "outbox", "m1"); break;
    case StateRecords::MisfiledOnly: {
      // An outbox record under the pending-messages directory is not a pending message.
      auto framed = frame_record("outbox", "m1", bytes_of("v"));
      ASSERT_TRUE(framed);
      const auto dir = stores.state->type_dir("pending_messages");
      // No record of this category has been stored yet, so the directory is made by hand. The file
      // is written directly because the store would put the record under its own category.
      std::filesystem::create_directories(dir);
      write_file(dir / "k_misfiled", *framed);
      break;
    }
  }
}

TEST(StateProbeTest, ProbeTable) {
  struct Row {
    StoredKey stored;
    StateRecords records;
    StateProbe probe;
  };
  // One record that opens outweighs foreign ones. Empty means that no sealed record was found in
  // its place, whatever the state of the key: WrongLength gives KeyDamaged beside a sealed record
  // but Empty without one. A missing key counts as Foreign, since sealed records must then have
  // been written with some other key.
  const Row rows[] = {
      {StoredKey::Present, StateRecords::None, StateProbe::Empty},
      {StoredKey::Present, StateRecords::PlainOnly, StateProbe::Empty},
      {StoredKey::Present, StateRecords::MisfiledOnly, StateProbe::Empty},
      {StoredKey::Present, StateRecords::Opening, StateProbe::Opens},
      {StoredKey::Present, StateRecords::Foreign, StateProbe::Foreign},
      {StoredKey::Missing, StateRecords::Foreign, StateProbe::Foreign},
      {StoredKey::Missing, StateRecords::Opening, StateProbe::Foreign},  // nothing can open without the key
      {StoredKey::WrongLength, StateRecords::Foreign, StateProbe::KeyDamaged},
      {StoredKey::WrongLength, StateRecords::None, StateProbe::Empty},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "key " << static_cast<int>(row.stored) << ", records "
                                      << static_cast<int>(row.records));
    OpenerFixture fixture;
    SealedFileStores stores = fixture.open_ok();
    prepare_probe(fixture, stores, row.stored, row.records);
    const auto before = fixture.snapshot();
    auto probe = stores.state->probe_records(*stores.mls);
    ASSERT_TRUE(probe) << probe.error().display();
    EXPECT_EQ(*probe, row.probe);
    // The probe only reads: it may neither delete what it cannot open nor repair a damaged key.
    EXPECT_EQ(fixture.snapshot(), before);
  }
}

TEST(StateProbeTest, VisitsTheSealedCategoriesInTableOrder) {
  // The order in which sealed records are looked at. prepare_probe depends on custody_entries
  // standing before data_doc_meta, and blocked_users is not sealed, which is why a store holding
  // just that record probes as Empty.
  const std::vector<std::string_view> expected = {
      "pending_messages", "pending_message_entries", "pending_decrypt_entries", "custody_entries", "outbox",
      "media_descriptors", "peer_key_packages", "dedup_seen_ids", "nostr_key_package_slots",
      "nostr_discovery_claim", "data_docs", "data_delta_log", "data_spaces", "data_sync", "data_doc_meta", "inbound_chunks"};
  std::vector<std::string_view> sealed;
  for (std::size_t i = 0; i < protocol::kProtocolStateCategoryCount; ++i) {
    // Category values run from 0 to the count without gaps, so an index can be cast directly.
    const auto category = static_cast<protocol::ProtocolStateCategory>(i);
    if (protocol::is_sealed(category)) sealed.push_back(protocol::category_name(category));
  }
  EXPECT_EQ(sealed, expected);
}

TEST(StateProbeTest, UnreadableKeyOrRecordsStopTheProbe) {
  OpenerFixture fixture;
  SealedFileStores stores = fixture.open_ok();
  prepare_probe(fixture, stores, StoredKey::Present, StateRecords::Foreign);
  // The record key's read is the first file opened.
  fixture.base.fs->reset();
  fixture.base.fs->fail_op(Op::Open, EIO);
  auto unreadable = stores.state->probe_records(*stores.mls);
  ASSERT_FALSE(unreadable);
  // A failed read of the record key must not pass for a missing key, which would judge the records
  // Foreign and blame the wrong identity.
  EXPECT_EQ(unreadable.error().kind, FileStoreError::Kind::RecordKeyUnreadable);
  EXPECT_NE(unreadable.error().display().find("os error 5"), std::string::npos) << unreadable.error().display();

  // The second file opened is the one outbox record.
  fixture.base.fs->reset();
  // A run without faults records the sequence of calls, from which the position of the second open
  // is taken.
  ASSERT_TRUE(stores.state->probe_records(*stores.mls));
  // A copy, so the list survives the reset below.
  const auto log = fixture.base.fs->log();
  std::size_t index = 0;
  // Stops at the index of the second Open. If the first Open is call 0 and the second call 4, the
  // loop breaks with index 4, and the opens counter has gone from 0 to 2.
  for (std::size_t opens = 0; index < log.size(); ++index) {
    if (log[index] == Op::Open && ++opens == 2) break;
  }
  fixture.base.fs->reset();
  // Fails exactly that call of the next run. The index still fits because the probe changed
  // nothing on disk and so repeats the same sequence after the reset.
  fixture.base.fs->fail_call(index, EIO);
  auto read_failure = stores.state->probe_records(*stores.mls);
  ASSERT_FALSE(read_failure);
  EXPECT_EQ(read_failure.error().kind, FileStoreError::Kind::DirectoryUnusable);
  // The error names the record file itself, not just the store's directory, so the unreadable file
  // can be found.
  EXPECT_EQ(read_failure.error().path, stores.state->entry_path("outbox", "m1").string());

  stores.release_locks();
  // Both stores are closed here; the error names the state directory because the probe is a call
  // on the state store.
  EXPECT_EQ(stores.state->probe_records(*stores.mls).error(), FileStoreError::closed(fixture.state_dir().string()));
}

// How the two pair files stand before the verdict.
enum class Pairs { Equal, Different, StateMissing, MlsMissing };

// Sets the pair files and the records independently, then asks for the verdict. The probe has a
// say only where the pair files do not already agree.
TEST(PairingVerdict, PairFilesFirstThenTheProbe) {
  struct Row {
    Pairs pairs;
    StateRecords records;
    StateProbe verdict;
  };
  // Equal ids settle the matter, even over a foreign record. Otherwise a record that opens gives
  // Opens, even against a different id. With plain records alone the pair files decide: a
  // different id is evidence of another identity and gives Foreign, while a missing state pair
  // file proves nothing and gives Empty.
  const Row rows[] = {
      {Pairs::Equal, StateRecords::Foreign, StateProbe::Opens},  // matching pair files: no probe
      {Pairs::Different, StateRecords::Opening, StateProbe::Opens},
      {Pairs::Different, StateRecords::Foreign, StateProbe::Foreign},
      {Pairs::Different, StateRecords::PlainOnly, StateProbe::Foreign},
      {Pairs::StateMissing, StateRecords::Opening, StateProbe::Opens},
      {Pairs::StateMissing, StateRecords::Foreign, StateProbe::Foreign},
      {Pairs::StateMissing, StateRecords::PlainOnly, StateProbe::Empty},
      {Pairs::MlsMissing, StateRecords::Foreign, StateProbe::Foreign},
      {Pairs::MlsMissing, StateRecords::Opening, StateProbe::Opens},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "pairs " << static_cast<int>(row.pairs) << ", records "
                                      << static_cast<int>(row.records));
    OpenerFixture fixture;
    SealedFileStores stores = fixture.open_ok();
    prepare_probe(fixture, stores, StoredKey::Present, row.records);
    switch (row.pairs) {
      case Pairs::Equal: break;
      // A well-formed id that is not the one in the MLS pair file. Its length has to be 32, or it
      // would read as missing and test the StateMissing case instead.
      case Pairs::Different: ASSERT_TRUE(stores.state->write_pairing(Bytes(32, 0x99))); break;
      case Pairs::StateMissing: std::filesystem::remove(fixture.state_dir() / kStatePairFileName); break;
      case Pairs::MlsMissing: std::filesystem::remove(fixture.mls_dir() / kMlsPairFileName); break;
    }
    // Read after the switch, so that a removed MLS pair file is seen as Absent. The verdict takes
    // this reading as an argument, while the state side is read from its store.
    auto pairing = stores.mls->read_pairing();
    ASSERT_TRUE(pairing);
    auto verdict = pairing_verdict(*stores.state, *stores.mls, *pairing);
    ASSERT_TRUE(verdict) << verdict.error().display();
    EXPECT_EQ(*verdict, row.verdict);
  }
}

TEST(CheckStatePairing, ForeignFailsAndADamagedKeyWarns) {
  const std::filesystem::path state_dir = "/stores/state/account-x";
  for (StateProbe verdict : {StateProbe::Empty, StateProbe::Opens, StateProbe::Foreign, StateProbe::KeyDamaged}) {
    logging::ScopedCapture capture;
    auto checked = check_state_pairing(verdict, state_dir, "/stores/mls");
    const auto records = capture.sink().records();
    // Three of the four verdicts let the opening continue. A damaged key passes with a warning,
    // because the store stays usable although its sealed records cannot be read.
    EXPECT_EQ(checked.has_value(), verdict != StateProbe::Foreign);
    if (verdict == StateProbe::Foreign) {
      EXPECT_EQ(checked.error().display(),
                "/stores/state/account-x holds protocol state that another identity wrote, not the one in "
                "/stores/mls: starting would delete the queued and parked messages in it. Use the mls_root that "
                "wrote this state, or point state_root at a fresh directory. No record was changed");
    }
    ASSERT_EQ(records.size(), verdict == StateProbe::KeyDamaged ? 1U : 0U);
    if (!records.empty()) {
      EXPECT_EQ(records[0].level, logging::Level::Warn);
      EXPECT_EQ(records[0].target, "velkor::file_store::pair");
      EXPECT_EQ(records[0].message,
                "the protocol-state record key is damaged: the sealed state beside it cannot be opened again, and "
                "the engine will settle it as failed");
      ASSERT_EQ(records[0].fields.size(), 1U);
      EXPECT_EQ(records[0].fields[0].name, "state");
      // The directory travels in a field of its own, which keeps the message text the same for all
      // stores.
      EXPECT_EQ(records[0].fields[0].value, state_dir.string());
    }
  }
}

TEST(WritePairingFiles, OnlyPairFilesThatDifferAreWrittenStateFirst) {
  OpenerFixture fixture;
  SealedFileStores stores = fixture.open_ok();
  auto& fs = *fixture.base.fs;
  const auto state_pair = (fixture.state_dir() / kStatePairFileName).string();
  const auto mls_pair = (fixture.mls_dir() / kMlsPairFileName).string();
  auto pairing = stores.mls->read_pairing();
  ASSERT_TRUE(pairing);

  fs.reset();
  // The opening has already written equal pair files, so there is nothing to do and no rename may
  // happen.
  ASSERT_TRUE(write_pairing_files(*stores.mls, *stores.state, *pairing));
  EXPECT_TRUE(fs.renamed_targets().empty());

  ASSERT_TRUE(stores.state->write_pairing(Bytes(32, 0x99)));
  fs.reset();
  // The id in the MLS pair file is readable and therefore kept; the state side is brought into
  // line with it.
  ASSERT_TRUE(write_pairing_files(*stores.mls, *stores.state, *pairing));
  EXPECT_EQ(fs.renamed_targets(), std::vector<std::string>{state_pair});
  EXPECT_TRUE(**stores.state->read_pairing() == pairing->id);

  // Without a readable MLS id there is none to keep, so a new one is drawn and written to both
  // files. The reading passed in decides this, not the file on disk, which is still valid here.
  for (PairingRead::Kind kind : {PairingRead::Kind::Absent, PairingRead::Kind::Unreadable}) {
    fs.reset();
    ASSERT_TRUE(write_pairing_files(*stores.mls, *stores.state, PairingRead{kind, {}}));
    EXPECT_EQ(fs.renamed_targets(), (std::vector<std::string>{state_pair, mls_pair}));
    auto fresh = stores.mls->read_pairing();
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->kind, PairingRead::Kind::Present);
    // Compared with the id from the first opening: the old id must not come back just because its
    // file was readable.
    EXPECT_FALSE(fresh->id == pairing->id);
    EXPECT_TRUE(**stores.state->read_pairing() == fresh->id);
  }
  // The state side fails first: the MLS pair file is left as it was.
  const Bytes mls_before = read_file(mls_pair);
  fs.reset();
  fs.fail_op(Op::Rename, EIO);
  // Shows why the state side goes first. Were the MLS file replaced before a failure, the two
  // files could be left with different ids, and pairing_verdict would then call a state store
  // holding only plain records Foreign.
  auto failed = write_pairing_files(*stores.mls, *stores.state, PairingRead{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), FileStoreError::directory_unusable(state_pair, IoError::from_errno(EIO)));
  EXPECT_EQ(read_file(mls_pair), mls_before);
}

}  // namespace
}  // namespace velkor::file_store
