// The store key's subkeys and the key check: its decision table, its scan
// bound, and that a refused key changes nothing on disk.
#include <gtest/gtest.h>

#include "file_store/mls/sealed_entry.h"
#include "file_store/open/store_namespace.h"
#include "file_store/pair/key_check.h"
#include "file_store/pair/store_subkeys.h"
#include "platform/codec/hex.h"
#include "platform/crypto/hash.h"
#include "platform/log/log.h"
#include "store_fixture.h"

namespace velkor::file_store {
namespace {

using namespace testing;
namespace logging = platform::log;

TEST(StoreSubkeys, PinnedDerivationOfTheStoreFormat) {
  // Computed independently of this code; a changed salt or label would strand every existing store.
  auto key = StoreKey::from_slice(Bytes(32, 0x01));
  ASSERT_TRUE(key);
  const StoreSubkeys subkeys = derive_store_subkeys(*key, storage_namespace("u", "a"));
  EXPECT_EQ(platform::codec::hex_encode(subkeys.seal_key.view()),
            "337ff40fbe08b8200c0b89521852863bbc8dce680bfbf04b38f7867e157a931b");
  EXPECT_EQ(platform::codec::hex_encode(subkeys.names_key.view()),
            "31de5684be46ff52a318b8af65e875df595ee958cebfcc6ed128366017b0429a");
}

// Rebuilds the seal key by hand, as an extract over the salt and store key followed by a 32-byte
// expand, and compares it with the derived one. The names key is only checked to differ from the
// seal key and between namespaces.
TEST(StoreSubkeys, OneHkdfBlockPerLabelAndNamespace) {
  auto key = StoreKey::from_slice(Bytes(32, 0x07));
  ASSERT_TRUE(key);
  const std::string first = storage_namespace("u", "a");
  const std::string second = storage_namespace("u", "b");
  const auto prk = platform::crypto::hkdf_extract(as_bytes(kSubkeySalt), key->view());
  Bytes info = bytes_of("seal");
  // The zero byte marks where the label ends and the namespace begins; for the first namespace the
  // info is "seal", 0x00, then the namespace's bytes.
  info.push_back(0x00);
  info.insert(info.end(), first.begin(), first.end());
  auto expanded = platform::crypto::hkdf_expand(prk.view(), info, 32);
  ASSERT_TRUE(expanded);
  const StoreSubkeys subkeys = derive_store_subkeys(*key, first);
  EXPECT_TRUE(subkeys.seal_key == *expanded);
  EXPECT_FALSE(subkeys.seal_key == subkeys.names_key);
  const StoreSubkeys other = derive_store_subkeys(*key, second);
  EXPECT_FALSE(other.seal_key == subkeys.seal_key);
  EXPECT_FALSE(other.names_key == subkeys.names_key);
}

// States of the key check file as seen by key 1, the key of the store under test.
enum class CheckFile { Missing, Opens, OtherKey, Garbage, OverCeiling };
enum class Records { None, Open, OnlyOther };
// Proved and Written succeed silently and Rebuilt succeeds with a warning; WrongKey and Unproven
// are refusals that must leave the directory as it was.
enum class Outcome { Proved, Written, Rebuilt, WrongKey, Unproven };

// A failed seal yields empty bytes because gtest's fatal assertions only work in functions
// returning void.
Bytes check_record(std::uint8_t key_fill) {
  auto sealed = seal_entry(test_key(key_fill).view(), kKeyCheckFileName, as_bytes(kKeyCheckText));
  return sealed ? *sealed : Bytes();
}

// Prepares the directory before the store under test opens it. The writer lives only inside the if
// block, so it is destroyed before the check file is put in place. A fatal assertion in here
// returns from this helper only, not from the calling test.
void lay_out(StoreFixture& fixture, CheckFile check, Records records) {
  // Records of key 1 open for the store under test; key 2's do not.
  if (records != Records::None) {
    auto writer = fixture.open_mls(records == Records::Open ? 1 : 2);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->store("mlslib_group", "g" + std::to_string(i), bytes_of("v")));
  }
  // With no records no writer has been opened, so the directory may not exist yet; an existing one
  // is left alone.
  std::filesystem::create_directories(fixture.mls_dir());
  const auto path = fixture.mls_dir() / kKeyCheckFileName;
  switch (check) {
    case CheckFile::Missing: break;
    case CheckFile::Opens: write_file(path, check_record(1)); break;
    case CheckFile::OtherKey: write_file(path, check_record(2)); break;
    // As long as a genuine check record, 83 bytes, so its length alone cannot give it away.
    case CheckFile::Garbage: write_file(path, Bytes(83, 0x5a)); break;
    // The first 83 bytes would open under key 1; the one extra byte is what makes this file
    // unacceptable.
    case CheckFile::OverCeiling: {
      Bytes longer = check_record(1);
      longer.push_back(0);
      write_file(path, longer);
      break;
    }
  }
}

TEST(KeyCheck, DecisionTable) {
  struct Row {
    CheckFile check;
    Records records;
    Outcome outcome;
  };
  // A check that opens settles the matter. Otherwise the records decide: if one opens, the check
  // is written when missing and rebuilt when present; if there are records but none opens, the key
  // is wrong. With no records, a missing check is simply written, while one that does not open
  // leaves the key unproven, since nothing tells a wrong key from a damaged file.
  const Row rows[] = {
      {CheckFile::Opens, Records::None, Outcome::Proved},
      {CheckFile::Opens, Records::OnlyOther, Outcome::Proved},  // a proved key needs no scan
      {CheckFile::Missing, Records::None, Outcome::Written},
      {CheckFile::Missing, Records::Open, Outcome::Written},
      {CheckFile::Missing, Records::OnlyOther, Outcome::WrongKey},
      {CheckFile::OtherKey, Records::OnlyOther, Outcome::WrongKey},
      {CheckFile::Garbage, Records::OnlyOther, Outcome::WrongKey},
      {CheckFile::OtherKey, Records::Open, Outcome::Rebuilt},
      {CheckFile::Garbage, Records::Open, Outcome::Rebuilt},
      {CheckFile::OverCeiling, Records::Open, Outcome::Rebuilt},
      {CheckFile::OtherKey, Records::None, Outcome::Unproven},
      {CheckFile::OverCeiling, Records::None, Outcome::Unproven},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "check " << static_cast<int>(row.check) << ", records "
                                    << static_cast<int>(row.records));
    StoreFixture fixture;
    lay_out(fixture, row.check, row.records);
    const Bytes check_before = read_file(fixture.mls_dir() / kKeyCheckFileName);
    auto store = fixture.open_mls(1);
    // Taken after the store is opened, so files that opening itself creates do not count as
    // changes made by the check.
    const auto files_before = file_names(fixture.mls_dir());
    // Capturing starts after the store is opened, so the records come from the key check alone.
    logging::ScopedCapture capture;
    auto checked = store->check_store_key();
    const auto check_path = fixture.mls_dir() / kKeyCheckFileName;

    const auto records = capture.sink().records();
    const bool warned = !records.empty();
    EXPECT_EQ(warned, row.outcome == Outcome::Rebuilt);
    if (warned) {
      const logging::Record& record = records.front();
      EXPECT_EQ(record.level, logging::Level::Warn);
      EXPECT_EQ(record.target, "velkor::file_store::mls");
      EXPECT_EQ(record.message, "store key check does not open but a record does; rebuilding the check");
      // Fatal, because the next line indexes the first field.
      ASSERT_EQ(record.fields.size(), 1U);
      EXPECT_EQ(record.fields[0].value, check_path.string());
    }
    switch (row.outcome) {
      case Outcome::Proved:
        EXPECT_TRUE(checked);
        EXPECT_EQ(read_file(check_path), check_before);
        break;
      case Outcome::Written:
      case Outcome::Rebuilt: {
        ASSERT_TRUE(checked) << checked.error().display();
        const Bytes written = read_file(check_path);
        EXPECT_EQ(written.size(), 83U);
        // Opening the new file with key 1 under the same name shows that it was sealed with the
        // key under test, not merely that it has the right size.
        auto opened = open_entry(test_key(1).view(), kKeyCheckFileName, written);
        ASSERT_TRUE(opened);
        EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), bytes_of(kKeyCheckText));
        break;
      }
      case Outcome::WrongKey:
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), FileStoreError::wrong_key(fixture.mls_dir().string()));
        break;
      case Outcome::Unproven:
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), FileStoreError::key_check_unproven(check_path.string()));
        break;
    }
    // Same bytes and same file names: a refusal neither touches the check nor leaves a new file
    // behind.
    if (!checked) {
      EXPECT_EQ(read_file(check_path), check_before);
      EXPECT_EQ(file_names(fixture.mls_dir()), files_before);
    }
  }
}

TEST(KeyCheck, ScanExaminesAtMost64EntriesPerTypeDirectory) {
  // The two counts sit on either side of the bound. After 63 phantoms the real record is the 64th
  // name, gets read, fails to open under key 1 and proves the key wrong. After 64 it would be the
  // 65th, so no record is probed and the check passes as it would for an empty store.
  for (std::size_t phantoms : {63U, 64U}) {
    StoreFixture fixture;
    std::string type_dir;
    {
      auto writer = fixture.open_mls(2);
      ASSERT_TRUE(writer->store("mlslib_group", "g", bytes_of("v")));
      // Phantoms are looked up by exact path string, so the directory is taken from the store
      // itself rather than assembled here.
      type_dir = writer->type_dir("mlslib_group").string();
    }
    // Names that list as entry files but are gone when read: examined, yet no probe.
    fixture.fs->add_phantom_entries(type_dir, phantoms, "e_gone");
    auto store = fixture.open_mls(1);
    auto checked = store->check_store_key();
    if (phantoms == 63U) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind, FileStoreError::Kind::WrongKey);
    } else {
      EXPECT_TRUE(checked) << "the record after 64 examined names is never read";
    }
  }
}

TEST(KeyCheck, ClosedStoreAndUnreadableFilesAreRefused) {
  StoreFixture fixture;
  lay_out(fixture, CheckFile::Missing, Records::Open);
  auto store = fixture.open_mls(1);
  // Once its lock is released the store reports itself closed instead of examining the directory.
  store->release_lock();
  EXPECT_EQ(store->check_store_key().error(), FileStoreError::closed(fixture.mls_dir().string()));

  // The key-check read, the directory listing, the record read, the check's write.
  for (Op op : {Op::Open, Op::OpenDirectory, Op::Read, Op::Write, Op::Rename}) {
    // Each operation gets a fresh directory, and the fault is set only after the store is open, so
    // it strikes the key check and not the setup.
    StoreFixture faulty;
    lay_out(faulty, CheckFile::Missing, Records::Open);
    auto under_test = faulty.open_mls(1);
    // The first listing is the sweep of stale temporaries, whose failures are ignored.
    faulty.fs->fail_op(op, EIO, op == Op::OpenDirectory ? 2 : 1);
    auto checked = under_test->check_store_key();
    ASSERT_FALSE(checked) << op_name(op);
    // An I/O failure must not pass for a wrong key, so both the kind and the original errno are
    // checked.
    EXPECT_EQ(checked.error().kind, FileStoreError::Kind::DirectoryUnusable) << op_name(op);
    EXPECT_EQ(checked.error().io, IoError::from_errno(EIO)) << op_name(op);
    // Holds for the failed write and rename too, where a temporary could otherwise be left behind.
    EXPECT_TRUE(temporaries(faulty.mls_dir()).empty());
    // Clears any fault still pending, then the same store object is asked again: a failed check
    // must not leave it unusable.
    faulty.fs->reset();
    EXPECT_TRUE(under_test->check_store_key()) << "retry after " << op_name(op);
  }
}

}  // namespace
}  // namespace velkor::file_store
