// The opening of both stores: what a first, second and refused opening
// leave on disk, the identity checks, overlapping roots and the directory
// locks against a second opener in this process or another.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "file_store/mls/mls_file_store.h"
#include "file_store/mls/sealed_entry.h"
#include "file_store/pair/key_check.h"
#include "file_store/pair/pair_files.h"
#include "file_store/state/state_file_store.h"
#include "opener_fixture.h"
#include "platform/log/log.h"
#include "protocol/storage/record_key.h"

namespace velkor::file_store {
namespace {

using namespace testing;
namespace logging = platform::log;

// Opens, adds an identity with its record key and one sealed state record, and closes again.
Bytes populate(OpenerFixture& fixture, std::uint8_t key_fill = 1) {
  SealedFileStores stores = fixture.open_ok(key_fill);
  // The identity comes first because the record key it returns seals the state record. That lets a
  // later probe open the record and accept the state store as this identity's.
  const Bytes record_key = fixture.add_identity(*stores.mls);
  fixture.add_sealed_record(*stores.state, record_key, "outbox", "m1");
  stores.release_locks();
  return record_key;
}

// True when the MLS pair file yields an id and the state pair file holds the same one. The state
// reading has two layers: the outer result fails on an error, and the inner optional is empty for
// a missing file or a wrong length. Hence `*state` is tested before `**state` is read.
bool pair_files_match(SealedFileStores& stores) {
  auto mls = stores.mls->read_pairing();
  auto state = stores.state->read_pairing();
  return mls && state && *state && mls->kind == PairingRead::Kind::Present && **state == mls->id;
}

TEST(OpenFileStores, FirstOpeningWritesTheCheckThenBothPairFiles) {
  OpenerFixture fixture;
  SealedFileStores stores = fixture.open_ok();
  // The files reach their names by a rename, so the list of rename targets shows which files an
  // opening wrote and in what order. The comparison is ordered: the state pair file must come
  // before the MLS pair file.
  EXPECT_EQ(fixture.base.fs->renamed_targets(),
            (std::vector<std::string>{(fixture.mls_dir() / kKeyCheckFileName).string(),
                                      (fixture.state_dir() / kStatePairFileName).string(),
                                      (fixture.mls_dir() / kMlsPairFileName).string()}));
  EXPECT_TRUE(pair_files_match(stores));
  EXPECT_EQ(read_file(fixture.mls_dir() / kKeyCheckFileName).size(), 83U);
  // The state pair file is the bare 32-byte id. The MLS pair file holds the same id sealed, which
  // adds 32 bytes and gives 64.
  EXPECT_EQ(read_file(fixture.mls_dir() / kMlsPairFileName).size(), 64U);
  EXPECT_EQ(read_file(fixture.state_dir() / kStatePairFileName).size(), 32U);
  EXPECT_TRUE(stores.mls->is_open());
  EXPECT_TRUE(stores.state->is_open());
  // Both stores work and see each other's files in the right places.
  EXPECT_TRUE(stores.mls->store("mlslib_group", "g", bytes_of("v")));
  EXPECT_TRUE(stores.state->store("outbox", "m", bytes_of("v")));
  EXPECT_EQ(stores.mls->dir(), fixture.mls_dir());
  EXPECT_EQ(stores.state->dir(), fixture.state_dir());
}

TEST(OpenFileStores, SecondOpeningWithTheSameKeyRewritesNothing) {
  OpenerFixture fixture;
  populate(fixture);
  const auto before = fixture.snapshot();
  // Clears the recorded calls, so that the rename targets below belong to the second opening
  // alone.
  fixture.base.fs->reset();
  logging::ScopedCapture capture;
  SealedFileStores stores = fixture.open_ok();
  EXPECT_TRUE(fixture.base.fs->renamed_targets().empty());
  EXPECT_EQ(fixture.snapshot(), before);
  EXPECT_TRUE(capture.sink().records().empty());
  // The outer result tells of a read error, the inner optional of a missing record; both must hold
  // for the identity to have survived the reopening.
  auto loaded = stores.mls->load("mlslib_signature_key", "self");
  ASSERT_TRUE(loaded && *loaded);
}

TEST(OpenFileStores, AnotherKeyOverRecordsIsRefusedWithoutChange) {
  OpenerFixture fixture;
  populate(fixture);
  const auto before = fixture.snapshot();
  // The store was filled under key 1. Its MLS records do not open under key 2, which proves the
  // key wrong; without such records the answer is key_check_unproven, as in the next test.
  auto refused = fixture.open(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FileStoreError::wrong_key(fixture.mls_dir().string()));
  EXPECT_EQ(fixture.snapshot(), before);
  EXPECT_EQ(fixture.base.fs->open_descriptors(), 0);  // the MLS lock was released again
}

TEST(OpenFileStores, UnprovenCheckOpensOnceRemoved) {
  OpenerFixture fixture;
  // The returned stores are a temporary that dies at the end of this statement, which releases the
  // locks. Kept in a variable, they would turn the next opening into an already_open refusal.
  fixture.open_ok();  // a store holding only its key-check and pair files
  const auto before = fixture.snapshot();
  auto refused = fixture.open(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FileStoreError::key_check_unproven((fixture.mls_dir() / kKeyCheckFileName).string()));
  EXPECT_EQ(fixture.snapshot(), before);

  std::filesystem::remove(fixture.mls_dir() / kKeyCheckFileName);
  // With the check gone, key 2 writes a new one. The MLS pair file sealed under key 1 cannot be
  // read with key 2, so a fresh id goes into both pair files.
  SealedFileStores stores = fixture.open_ok(2);
  EXPECT_TRUE(pair_files_match(stores));  // the old key's pair file was replaced
}

TEST(OpenFileStores, LostOrDamagedCheckIsRebuiltFromRecords) {
  for (bool damaged : {false, true}) {
    OpenerFixture fixture;
    populate(fixture);
    const auto check_path = fixture.mls_dir() / kKeyCheckFileName;
    if (damaged) {
      Bytes check = read_file(check_path);
      // One flipped bit inside the 83-byte check is enough to make it count as damaged.
      check[40] ^= 0x01;
      write_file(check_path, check);
    } else {
      std::filesystem::remove(check_path);
    }
    logging::ScopedCapture capture;
    fixture.base.fs->reset();
    SealedFileStores stores = fixture.open_ok();
    // Just the check is written again. The pair files still match, so the rebuild must leave them
    // alone.
    EXPECT_EQ(fixture.base.fs->renamed_targets(), std::vector<std::string>{check_path.string()});
    // A damaged check is reported with one log record, while a missing one is rebuilt silently.
    EXPECT_EQ(capture.sink().records().size(), damaged ? 1U : 0U);
    stores.release_locks();
    fixture.base.fs->reset();
    fixture.open_ok();
    EXPECT_TRUE(fixture.base.fs->renamed_targets().empty()) << "the rebuilt check opens";
  }
}

TEST(OpenFileStores, StateOfAnotherIdentityIsRefused) {
  // With a sealed record, the probe finds one that does not open under this identity's key. With a
  // plain record there is nothing to probe, and the differing pair ids alone must bring the
  // refusal.
  for (bool sealed_records : {true, false}) {
    OpenerFixture fixture;
    // The state store was written beside mls_root "other"…
    const auto other = fixture.base.root.path() / "other";
    {
      // The block around this opening matters: its stores hold the lock on state_root and must be
      // gone before fixture.open() can reach the identity check.
      auto first = fixture.open_roots(other, fixture.state_root());
      ASSERT_TRUE(first) << first.error().display();
      const Bytes record_key = fixture.add_identity(*first->mls);
      if (sealed_records) {
        fixture.add_sealed_record(*first->state, record_key, "outbox", "m1");
      } else {
        ASSERT_TRUE(first->state->store("blocked_users", "bob", bytes_of("1")));
      }
    }
    // …and is now opened beside an identity of its own.
    {
      // Gives mls_root its own pair id, written against a different state directory. After this,
      // mls_root and state_root hold ids from two separate pairings.
      auto second = fixture.open_roots(fixture.mls_root(), fixture.base.root.path() / "fresh-state");
      ASSERT_TRUE(second);
      fixture.add_identity(*second->mls);
    }
    const auto before = fixture.snapshot();
    auto refused = fixture.open();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              FileStoreError::state_of_another_identity(fixture.state_dir().string(), fixture.mls_root().string()));
    EXPECT_EQ(fixture.snapshot(), before);
  }
}

TEST(OpenFileStores, StateWithoutIdentityIsRefusedBeforeAnythingIsCreated) {
  OpenerFixture fixture;
  {
    auto first = fixture.open_roots(fixture.base.root.path() / "lost", fixture.state_root());
    ASSERT_TRUE(first);
    // One unsealed record is enough for the state store to count as in use.
    ASSERT_TRUE(first->state->store("blocked_users", "bob", bytes_of("1")));
  }
  auto refused = fixture.open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            FileStoreError::state_without_identity(fixture.state_dir().string(), fixture.mls_root().string()));
  // The refusal must come before the directories are made; otherwise a mistyped mls_root would
  // leave an empty store behind.
  EXPECT_FALSE(std::filesystem::exists(fixture.mls_root()));
}

TEST(OpenFileStores, DamagedRecordKeyWarnsOnlyWhenTheProbeRuns) {
  for (bool pairs_match : {true, false}) {
    OpenerFixture fixture;
    {
      SealedFileStores stores = fixture.open_ok();
      fixture.add_identity(*stores.mls);
      // Sealed under a key that is not the stored record key, so the record could not open even if
      // the stored key were intact.
      fixture.add_sealed_record(*stores.state, Bytes(32, 0x55), "outbox", "m1");
      // Overwrites the record key with 31 bytes, one short of a usable key. The store takes the
      // value as it is; the length matters when the probe reads it.
      ASSERT_TRUE(stores.mls->store(protocol::kRecordKeyNamespace, protocol::kRecordKeyName, Bytes(31, 1)));
    }
    // Without the state pair file the ids cannot be compared, so the opening has to probe the
    // records and meets the damaged key.
    if (!pairs_match) std::filesystem::remove(fixture.state_dir() / kStatePairFileName);
    logging::ScopedCapture capture;
    SealedFileStores stores = fixture.open_ok();
    const auto records = capture.sink().records();
    ASSERT_EQ(records.size(), pairs_match ? 0U : 1U);
    if (!records.empty()) {
      EXPECT_EQ(records[0].target, "velkor::file_store::pair");
    }
    // A damaged record key does not stop the opening: the missing state pair file is written again
    // from the id in the MLS pair file.
    EXPECT_TRUE(pair_files_match(stores));
  }
}

TEST(OpenFileStores, ShortStatePairIsReadAsNoneAndRewritten) {
  OpenerFixture fixture;
  populate(fixture);
  const auto state_pair = fixture.state_dir() / kStatePairFileName;
  Bytes shortened = read_file(state_pair);
  // Leaves 31 of the 32 bytes. A wrong length reads as no pair file at all, not as a differing id.
  shortened.pop_back();
  write_file(state_pair, shortened);
  fixture.base.fs->reset();
  SealedFileStores stores = fixture.open_ok();  // the sealed record opens, so the state store is this identity's
  // The MLS pair file is still readable, so its id is kept and copied to the state side; the MLS
  // file itself is not rewritten.
  EXPECT_EQ(fixture.base.fs->renamed_targets(), std::vector<std::string>{state_pair.string()});
  EXPECT_TRUE(pair_files_match(stores));
}

TEST(OpenFileStores, OverlappingRootsAreRefused) {
  OpenerFixture fixture;
  const auto root = fixture.base.root.path();
  const auto mls = root / "m";
  struct Case {
    std::filesystem::path mls_root, state_root;
  };
  std::filesystem::create_directories(root / "existing");
  std::filesystem::create_directory_symlink(root / "existing", root / "existing-link");
  // Equal roots, state inside MLS, MLS inside state, and a nesting that shows only once the
  // symbolic link is resolved. Comparing the paths as spelled would miss the last one.
  const Case before_create[] = {
      {mls, mls},
      {mls, mls / "state"},
      {mls / "inner", mls},
      {root / "existing-link", root / "existing" / "s"},
  };
  for (const Case& c : before_create) {
    auto refused = fixture.open_roots(c.mls_root, c.state_root);
    ASSERT_FALSE(refused) << c.mls_root << " " << c.state_root;
    // The last argument is false when the overlap is found before creation and true when it shows
    // only afterwards, as in the dangling link case below.
    EXPECT_EQ(refused.error(), FileStoreError::roots_overlap(c.mls_root.string(), c.state_root.string(), false));
  }
  EXPECT_FALSE(std::filesystem::exists(mls));
  EXPECT_TRUE(std::filesystem::is_empty(root / "existing"));

  // A dangling link that points at mls_root: apart as spelled, one directory once created.
  std::filesystem::create_directory_symlink(mls, root / "to-mls");
  const auto state = root / "to-mls" / "state";
  auto refused = fixture.open_roots(mls, state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FileStoreError::roots_overlap(mls.string(), state.string(), true));
  // The link resolves only once mls exists, so both directories are made before the overlap can be
  // seen. They stay on disk, but no state pair file is written and no descriptor stays open.
  EXPECT_TRUE(std::filesystem::is_directory(mls / fixture.name_space));
  EXPECT_TRUE(std::filesystem::is_directory(mls / "state" / fixture.name_space));
  EXPECT_FALSE(std::filesystem::exists(mls / "state" / fixture.name_space / kStatePairFileName));
  EXPECT_EQ(fixture.base.fs->open_descriptors(), 0);
}

TEST(OpenFileStores, SecondOpenerIsRefusedUntilTheFirstReleases) {
  OpenerFixture fixture;
  SealedFileStores first = fixture.open_ok();
  // The same process is refused as well. A classic POSIX record lock belongs to the process and
  // would not stop this second opening.
  auto second = fixture.open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), FileStoreError::already_open(fixture.mls_dir().string()));

  const auto mls_root = fixture.mls_root().string();
  const auto state_root = fixture.state_root().string();
  // Opens the same two directories from a child process and returns its exit code: 0 for opened, 1
  // for already open, 2 for another error, and -1 if the child did not exit normally.
  auto child_outcome = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child leaves through _exit, which skips destructors and exit handlers, so it does not
      // run the parent's cleanup of the fixture or of the test framework.
      auto opened = open_file_stores(FileStoreServices::production(), {mls_root, state_root}, key_of(1), "u", "a");
      ::_exit(opened ? 0 : opened.error().kind == FileStoreError::Kind::AlreadyOpen ? 1 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(child_outcome(), 1);

  first.release_locks();
  // Releasing the locks also closes the stores, although the objects are still alive.
  EXPECT_FALSE(first.mls->is_open());
  EXPECT_FALSE(first.state->is_open());
  // The child's descriptors close when it exits, so its own locks are gone again before the parent
  // opens below.
  EXPECT_EQ(child_outcome(), 0);
  EXPECT_TRUE(fixture.open());
}

TEST(OpenFileStores, DroppingTheStoresReleasesTheLocks) {
  OpenerFixture fixture;
  { SealedFileStores stores = fixture.open_ok(); }
  // The destructors alone have to give up the locks; release_locks is not called here.
  EXPECT_EQ(fixture.base.fs->open_descriptors(), 0);
  EXPECT_TRUE(fixture.open());
}

TEST(OpenFileStores, KeyUnusableAtTheStoreIsKeyUnavailable) {
  OpenerFixture fixture;
  const std::string mls = fixture.mls_root().string();
  const std::string state = fixture.state_root().string();
  auto refused = open_file_stores(fixture.base.services(), {mls, state}, key_of(0), "u", "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "store key unavailable: the configured store key is not usable: an all-zero store key is an unset "
            "buffer, not a key");
  // The refusal leaves no descriptor open, so no lock outlives the failed call.
  EXPECT_EQ(fixture.base.fs->open_descriptors(), 0);
}

}  // namespace
}  // namespace velkor::file_store
