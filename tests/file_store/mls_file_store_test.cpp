// MlsFileStore: the MLS storage backend over sealed entry files.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "file_store/mls/sealed_entry.h"
#include "file_store/records/file_primitives.h"
#include "file_store/records/record_frame.h"
#include "platform/log/log.h"
#include "store_fixture.h"

namespace velkor::file_store {
namespace {

using namespace testing;
using mls::MlsStorageError;
using Kind = MlsStorageError::Kind;

constexpr std::string_view kGroupState = "mlslib_group_state";

// Tests run against a real store on disk: a test writes through the store, changes the directory
// behind its back with plain file calls, and then reads through the store again. The store opened
// by default must use test_key(1), because plant seals with that key and expects its files to
// authenticate.
class MlsFileStoreTest : public ::testing::Test {
 protected:
  // A failed load also comes back as nullopt, but it has already failed the test through
  // EXPECT_TRUE. A comparison with nullopt therefore can't pass quietly on an error.
  std::optional<Bytes> load(std::string_view ns, std::string_view key) {
    auto loaded = store_->load(ns, key);
    EXPECT_TRUE(loaded) << loaded.error().display();
    return loaded ? *loaded : std::nullopt;
  }
  std::vector<std::string> list(std::string_view ns) {
    auto keys = store_->list_keys(ns);
    EXPECT_TRUE(keys) << keys.error().display();
    return keys ? *keys : std::vector<std::string>();
  }
  std::string entry_name(std::string_view ns, std::string_view key) {
    return store_->entry_path(ns, key).filename().string();
  }
  // A correctly sealed entry file holding `plaintext`, at the entry of (ns, key).
  void plant(std::string_view ns, std::string_view key, ByteView plaintext) {
    // The type directory may not exist yet, and write_file is given a path inside it.
    std::filesystem::create_directories(store_->type_dir(ns));
    // The entry's own file name goes into the seal, so a planted file authenticates and only its
    // plaintext can be at fault. The plaintext is sealed as given: callers who want a well-formed
    // record must pass the result of frame_record.
    write_file(store_->entry_path(ns, key), *seal_entry(test_key(1).view(), entry_name(ns, key), plaintext));
  }
  std::size_t warnings(const platform::log::CaptureSink& sink) {
    std::size_t count = 0;
    for (const auto& record : sink.records()) count += record.level == platform::log::Level::Warn;
    return count;
  }

  // Member order matters: store_ is initialised from fixture_, so fixture_ must come first.
  // Destruction runs in reverse, so the store closes before the fixture goes.
  StoreFixture fixture_;
  std::unique_ptr<MlsFileStore> store_ = fixture_.open_mls();
};

TEST_F(MlsFileStoreTest, AbsentEntries) {
  EXPECT_EQ(load(kGroupState, "never"), std::nullopt);
  // Deleting a key that was never stored is a success, so callers need no exists check first.
  EXPECT_TRUE(store_->delete_key(kGroupState, "never"));
  EXPECT_EQ(store_->exists(kGroupState, "never"), false);
  EXPECT_TRUE(list(kGroupState).empty());
}

TEST_F(MlsFileStoreTest, ValuesRoundTripAtTheirLimits) {
  // The sizes are 0, 1 and 8388608 (8 * 1024 * 1024) bytes. The empty value must load as an
  // engaged optional holding no bytes, distinct from the nullopt of an absent key. Each round
  // overwrites the same key.
  for (const Bytes& value : {Bytes(), bytes_of("x"), Bytes(8388608, 0x33)}) {
    ASSERT_TRUE(store_->store(kGroupState, "g", value));
    EXPECT_EQ(load(kGroupState, "g"), value);
  }
  EXPECT_EQ(store_->exists(kGroupState, "g"), true);
  // One byte past the largest accepted value. The limit is inclusive, and the error quotes the
  // size of the value alone.
  EXPECT_EQ(store_->store(kGroupState, "g", Bytes(8388609, 1)).error(),
            (MlsStorageError{Kind::StoreFailed, "record is 8388609 bytes, over the 8388608 byte limit"}));
  // Both names share one error text, so it doesn't tell which of the two was too long.
  const MlsStorageError names{Kind::StoreFailed, "key type or key id exceeds 4096 bytes"};
  EXPECT_EQ(store_->store(std::string(4097, 'n'), "k", {}).error(), names);
  EXPECT_EQ(store_->store("n", std::string(4097, 'k'), {}).error(), names);
  // Both names at exactly 4096 bytes are accepted together, which names used directly as file
  // names would not survive on common file systems.
  ASSERT_TRUE(store_->store(std::string(4096, 'n'), std::string(4096, 'k'), bytes_of("v")));
  EXPECT_EQ(load(std::string(4096, 'n'), std::string(4096, 'k')), bytes_of("v"));
}

TEST_F(MlsFileStoreTest, EntriesAreSealedUnderKeyedNames) {
  ASSERT_TRUE(store_->store(kGroupState, "group-1", bytes_of("secret state")));
  const auto type_dir = store_->type_dir(kGroupState);
  EXPECT_EQ(type_dir.parent_path(), fixture_.mls_dir());
  const std::string type_name = type_dir.filename().string();
  EXPECT_TRUE(type_name.starts_with("c_"));
  // 2 bytes of prefix and 64 more, whatever the length of the namespace.
  EXPECT_EQ(type_name.size(), 66U);
  const std::string name = entry_name(kGroupState, "group-1");
  EXPECT_EQ(file_names(type_dir), std::vector<std::string>{name});
  const Bytes on_disk = read_file(type_dir / name);
  EXPECT_EQ(as_text(ByteView(on_disk).first(4)), "VMS1");
  EXPECT_EQ(std::search(on_disk.begin(), on_disk.end(), std::begin("secret"), std::end("secret") - 1), on_disk.end());
  // Opening takes the file name as well as the key, since the name is part of what the seal
  // covers.
  auto opened = open_entry(test_key(1).view(), name, on_disk);
  ASSERT_TRUE(opened);
  const Bytes plain(opened->view().begin(), opened->view().end());
  // The plaintext is the framed record, with namespace and key beside the value. That lets a
  // reader check which key a file belongs to after it has authenticated.
  EXPECT_EQ(plain, *frame_record(kGroupState, "group-1", bytes_of("secret state")));
}

TEST_F(MlsFileStoreTest, ListingsAreOrderedUniqueAndScoped) {
  // "a" is stored twice and must be listed once. The order is by unsigned byte: "B" is 0x42, "a"
  // 0x61, "b" 0x62, and the two-byte UTF-8 key starts with 0xc3, so it comes last.
  for (const char* key : {"b", "a", "\xc3\xa9", "a", "B"}) ASSERT_TRUE(store_->store(kGroupState, key, bytes_of(key)));
  // The same key in a second namespace shows that neither listing nor deletion crosses over.
  ASSERT_TRUE(store_->store("mlslib_key_package", "a", bytes_of("kp")));
  EXPECT_EQ(list(kGroupState), (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
  EXPECT_EQ(list("mlslib_key_package"), std::vector<std::string>{"a"});
  EXPECT_EQ(load(kGroupState, "a"), bytes_of("a"));
  ASSERT_TRUE(store_->delete_key(kGroupState, "b"));
  EXPECT_EQ(list(kGroupState), (std::vector<std::string>{"B", "a", "\xc3\xa9"}));
  ASSERT_TRUE(store_->delete_namespace(kGroupState));
  EXPECT_TRUE(list(kGroupState).empty());
  // Deleting a namespace removes its entries but keeps the type directory.
  EXPECT_TRUE(std::filesystem::is_directory(store_->type_dir(kGroupState)));
  EXPECT_EQ(list("mlslib_key_package"), std::vector<std::string>{"a"});
}

TEST_F(MlsFileStoreTest, UnreadableEntriesAreReportedAndLeftInPlace) {
  struct Case {
    const char* what;
    // Gets the path of the entry for "k". The cases that plant a file ignore it, because plant
    // works out the same path itself.
    std::function<void(const std::filesystem::path&)> damage;
    std::string reason;
  };
  const std::string over = "sealed record is over the ceiling";
  const std::string not_authentic = "sealed record does not authenticate under this store key";
  const std::string other_key = "sealed record names another key";
  // The cases stop at successive checks: size first, then authentication, then the framing. A
  // copied file fails authentication although it was sealed under the same key, because its seal
  // covers the name of the other entry. The planted files are sealed under the right name, so they
  // get as far as the framing and fail there.
  const Case cases[] = {
      {"altered byte",
       [](const auto& path) {
         Bytes bytes = read_file(path);
         // XOR with a non-zero mask changes the byte whatever its value, so the damage can't turn
         // out to be a no-op.
         bytes[bytes.size() / 2] ^= 0x40;
         write_file(path, bytes);
       },
       not_authentic},
      {"31 bytes", [](const auto& path) { write_file(path, Bytes(31, 0)); }, not_authentic},
      {"over the ceiling", [](const auto& path) { make_sparse(path, kMlsEntryCeiling + 1, bytes_of("VMS1")); }, over},
      {"copied from another key",
       [this](const auto& path) { std::filesystem::copy_file(store_->entry_path(kGroupState, "other"), path,
                                                              std::filesystem::copy_options::overwrite_existing); },
       not_authentic},
      {"sealed under this name, framing another key",
       [this](const auto&) { plant(kGroupState, "k", *frame_record(kGroupState, "other", bytes_of("v"))); },
       other_key},
      {"sealed under this name, framing another namespace",
       [this](const auto&) { plant(kGroupState, "k", *frame_record("mlslib_other", "k", bytes_of("v"))); },
       other_key},
      {"sealed under this name, no framing", [this](const auto&) { plant(kGroupState, "k", bytes_of("VKS")); },
       other_key},
  };
  // The copy case takes this entry as its source, so it must exist before the loop.
  ASSERT_TRUE(store_->store(kGroupState, "other", bytes_of("other")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case, so the record count below starts from zero.
    platform::log::ScopedCapture capture;
    // From the second case on, this store writes over the damaged file of the case before. An
    // unreadable entry must not block a new value.
    ASSERT_TRUE(store_->store(kGroupState, "k", bytes_of("value")));
    const auto path = store_->entry_path(kGroupState, "k");
    c.damage(path);
    const Bytes damaged = read_file(path);
    // The second attempt shows that a failed read neither removes nor repairs the file. Each
    // attempt reads twice, through load and through exists, so two attempts make the 4 records
    // expected below.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto loaded = store_->load(kGroupState, "k");
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), (MlsStorageError{Kind::CorruptedData, c.reason + ": " + path.string() + "; left in place"}));
      // exists doesn't answer true just because a file is there: an unreadable entry is an error,
      // not a yes or a no.
      EXPECT_EQ(store_->exists(kGroupState, "k").error().kind, Kind::CorruptedData);
    }
    EXPECT_EQ(read_file(path), damaged);
    const auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 4U);  // every load warns
    EXPECT_EQ(records[0].target, "velkor::file_store::mls");
    EXPECT_EQ(records[0].message, "sealed MLS record is unreadable; left in place");
    EXPECT_EQ(records[0].fields[0].value, path.string());
    EXPECT_EQ(records[0].fields[1].value, c.reason);
  }
}

TEST_F(MlsFileStoreTest, ListingWarnsOncePerPathUntilTheEntryIsRewrittenOrDeleted) {
  platform::log::ScopedCapture capture;
  ASSERT_TRUE(store_->store(kGroupState, "good", bytes_of("v")));
  ASSERT_TRUE(store_->store(kGroupState, "bad", bytes_of("v")));
  const auto bad = store_->entry_path(kGroupState, "bad");
  // Writes the file directly, so the store doesn't learn of the change.
  auto corrupt = [&] { write_file(bad, Bytes(40, 7)); };
  corrupt();
  EXPECT_EQ(list(kGroupState), std::vector<std::string>{"good"});
  EXPECT_EQ(list(kGroupState), std::vector<std::string>{"good"});
  // Two listings met the bad entry and one warned. Loads, by contrast, warn each time.
  ASSERT_EQ(warnings(capture.sink()), 1U);
  EXPECT_EQ(capture.sink().records()[0].message,
            "sealed MLS record does not open under this store key; left in place and left out of the listing");

  ASSERT_TRUE(store_->store(kGroupState, "bad", bytes_of("v")));  // forgets the report
  corrupt();
  EXPECT_EQ(list(kGroupState), std::vector<std::string>{"good"});
  EXPECT_EQ(warnings(capture.sink()), 2U);
  ASSERT_TRUE(store_->delete_key(kGroupState, "bad"));
  // The delete removed the file, so this creates it anew at the same path. The third warning shows
  // that the delete also forgot the report.
  write_file(bad, Bytes(40, 7));
  EXPECT_EQ(list(kGroupState), std::vector<std::string>{"good"});
  EXPECT_EQ(warnings(capture.sink()), 3U);

  // A record of another namespace planted in this type directory is left out the same way.
  plant(kGroupState, "foreign", *frame_record("mlslib_other", "foreign", {}));
  EXPECT_EQ(list(kGroupState), std::vector<std::string>{"good"});
  EXPECT_EQ(warnings(capture.sink()), 4U);

  // delete_namespace deletes what it lists and leaves the unreadable entries.
  ASSERT_TRUE(store_->delete_namespace(kGroupState));
  // The two files left are "bad" and "foreign". "good" was the only key listed, so it was the only
  // one deleted.
  EXPECT_EQ(file_names(store_->type_dir(kGroupState)).size(), 2U);
  EXPECT_TRUE(std::filesystem::exists(bad));
}

TEST_F(MlsFileStoreTest, ListingSkipsWhatIsNotAnEntryFile) {
  ASSERT_TRUE(store_->store(kGroupState, "a", bytes_of("v")));
  const auto dir = store_->type_dir(kGroupState);
  // The directory and the link carry the "e_" prefix, so the name alone doesn't make an entry: it
  // must also be a regular file. The link leads to a valid entry and is still passed over.
  std::filesystem::create_directory(dir / "e_directory");
  std::filesystem::create_symlink(store_->entry_path(kGroupState, "a"), dir / "e_link");
  write_file(dir / "x_other", {});
  write_file(dir / ".write-000000000000000000000000", {});
  platform::log::ScopedCapture capture;
  EXPECT_EQ(list(kGroupState), std::vector<std::string>{"a"});
  // Skipped items are not reported. The empty files would have drawn a warning had the listing
  // tried to open them as entries.
  EXPECT_EQ(warnings(capture.sink()), 0U);
}

TEST_F(MlsFileStoreTest, AnotherStoreKeyOpensNothing) {
  ASSERT_TRUE(store_->store(kGroupState, "a", bytes_of("v")));
  // The first store has to let go of the directory before another is opened on it.
  store_.reset();
  auto other = fixture_.open_mls(2);
  EXPECT_EQ(*other->load(kGroupState, "a"), std::nullopt);  // other names: another entry file
  EXPECT_TRUE(other->list_keys(kGroupState)->empty());
}

TEST_F(MlsFileStoreTest, ClosedStoreFailsEveryOperationInItsVariant) {
  ASSERT_TRUE(store_->store(kGroupState, "a", bytes_of("v")));
  // The object outlives its lock, so every later call has to notice the closed state for itself.
  store_->release_lock();
  const std::string closed = "the store at " + fixture_.mls_dir().string() + " is closed";
  EXPECT_EQ(store_->store(kGroupState, "a", {}).error(), (MlsStorageError{Kind::StoreFailed, closed}));
  EXPECT_EQ(store_->load(kGroupState, "a").error(), (MlsStorageError{Kind::LoadFailed, closed}));
  EXPECT_EQ(store_->exists(kGroupState, "a").error(), (MlsStorageError{Kind::LoadFailed, closed}));
  EXPECT_EQ(store_->delete_key(kGroupState, "a").error(), (MlsStorageError{Kind::DeleteFailed, closed}));
  EXPECT_EQ(store_->list_keys(kGroupState).error(), (MlsStorageError{Kind::LoadFailed, closed}));
  // The kind is LoadFailed, not DeleteFailed, because the deletion starts with a listing and that
  // is the step that fails.
  EXPECT_EQ(store_->delete_namespace(kGroupState).error(), (MlsStorageError{Kind::LoadFailed, closed}));
  // The size check comes before the closed check, so an oversized value gets the size error even
  // here.
  EXPECT_EQ(store_->store(kGroupState, "a", Bytes(8388609, 0)).error().text,
            "record is 8388609 bytes, over the 8388608 byte limit");
}

TEST_F(MlsFileStoreTest, RandomizedAgainstAMapWithReopens) {
  // The fixed seed makes a failure repeatable with the same standard library; the step number in
  // the messages shows where it happened.
  std::mt19937 random(1412);
  // The map sorts by namespace and then key, so the slots of one namespace come out in the order
  // that list_keys promises and need no sorting.
  std::map<std::pair<std::string, std::string>, Bytes> model;
  const std::vector<std::string> spaces = {"mlslib_group_state", "mlslib_key_package", "velkor_identity"};
  // Uniform over 0 to n - 1. n must not be 0, or the upper bound wraps round.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int step = 0; step < 500; ++step) {
    const std::string& ns = spaces[pick(spaces.size())];
    // Three namespaces with ten keys each give 30 slots for 500 steps, so overwrites, deletes and
    // loads often meet an existing entry.
    const std::string key = "key-" + std::to_string(pick(10));
    // Of ten draws, one reopens, one deletes, one lists, two load and the remaining five store.
    switch (pick(10)) {
      case 0:
        // Reset first: the assignment alone would open the new store while the old one still held
        // the directory.
        store_.reset();
        store_ = fixture_.open_mls();
        break;
      case 1:
        ASSERT_TRUE(store_->delete_key(ns, key));
        model.erase({ns, key});
        break;
      case 2: {
        std::vector<std::string> expected;
        for (const auto& [slot, value] : model) {
          if (slot.first == ns) expected.push_back(slot.second);
        }
        ASSERT_EQ(list(ns), expected) << step;
        break;
      }
      case 3:
      case 4: {
        auto it = model.find({ns, key});
        ASSERT_EQ(load(ns, key), it == model.end() ? std::nullopt : std::optional<Bytes>(it->second)) << step;
        break;
      }
      default: {
        // Lengths run from 0 to 199, so empty values occur too.
        Bytes value(pick(200));
        for (auto& byte : value) byte = static_cast<std::uint8_t>(random());
        ASSERT_TRUE(store_->store(ns, key, value));
        model[{ns, key}] = value;
      }
    }
  }
  // A last pass over the surviving slots, since the random loads may have missed some of them.
  for (const auto& [slot, value] : model) EXPECT_EQ(load(slot.first, slot.second), value);
}

}  // namespace
}  // namespace velkor::file_store
