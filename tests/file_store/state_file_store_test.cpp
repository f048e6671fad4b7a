// StateFileStore: the protocol-state provider over framed entry files.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "file_store/records/file_primitives.h"
#include "file_store/records/record_frame.h"
#include "platform/log/log.h"
#include "protocol/storage/record_store.h"
#include "protocol/storage/sealed_record.h"
#include "protocol/storage/storage_conformance.h"
#include "store_fixture.h"

namespace velkor::file_store {
namespace {

using namespace testing;
using protocol::StateStoreError;

// Gives each test a fresh StoreFixture with one open StateFileStore. The load and list helpers
// report an unexpected error as a test failure, which leaves the tests to compare plain values.
class StateFileStoreTest : public ::testing::Test {
 protected:
  StoreFixture& fixture() { return fixture_; }
  std::optional<Bytes> load(std::string_view category, std::string_view key_id) {
    auto loaded = store_->load(category, key_id);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(loaded) << loaded.error().display();
    // After a failure this returns the same as an absent record, but the test has already been
    // marked as failed by then.
    return loaded ? *loaded : std::nullopt;
  }
  std::vector<std::string> list(std::string_view category) {
    auto keys = store_->list_keys(category);
    EXPECT_TRUE(keys) << keys.error().display();
    return keys ? *keys : std::vector<std::string>();
  }

  // Must be declared before store_: members are initialised in this order and store_ is opened
  // through the fixture. Destruction runs in reverse, so the store goes first.
  StoreFixture fixture_;
  std::unique_ptr<StateFileStore> store_ = fixture_.open_state();
};

TEST_F(StateFileStoreTest, AbsentRecords) {
  EXPECT_EQ(load("outbox", "never"), std::nullopt);
  // Deleting a record that was never stored succeeds, so callers need not check for it first.
  EXPECT_TRUE(store_->delete_record("outbox", "never"));
  EXPECT_TRUE(list("outbox").empty());
}

TEST_F(StateFileStoreTest, ValuesRoundTripAtTheirLimits) {
  const Bytes largest(8388608, 0x5a);
  // Every value goes to the same key, so each pass after the first is also an overwrite. The empty
  // value must come back as a present, empty record, since an absent one would compare unequal.
  for (const Bytes& value : {Bytes(), bytes_of("x"), largest}) {
    ASSERT_TRUE(store_->store("outbox", "k", value));
    EXPECT_EQ(load("outbox", "k"), value);
  }
  auto refused = store_->store("outbox", "k", Bytes(8388609, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StateStoreError::store_failed("record is 8388609 bytes, over the 8388608 byte limit"));
  EXPECT_EQ(store_->store(std::string(4097, 'c'), "k", {}).error(),
            StateStoreError::store_failed("key type or key id exceeds 4096 bytes"));
  EXPECT_EQ(store_->store("c", std::string(4097, 'k'), {}).error(),
            StateStoreError::store_failed("key type or key id exceeds 4096 bytes"));
  // A key id the framing could not name again is refused, not stored and later dropped.
  EXPECT_EQ(store_->store("outbox", "\xff", {}).error(),
            StateStoreError::store_failed("key type or key id is not UTF-8 text"));
  // The refused stores above leave nothing behind in the listing, which still holds only the first
  // key id.
  EXPECT_EQ(list("outbox"), std::vector<std::string>{"k"});
  // Both names at their full 4096 bytes work because the file names on disk are digests of fixed
  // length. The full names are kept in the record's framing, which is where the listing gets them.
  ASSERT_TRUE(store_->store(std::string(4096, 'c'), std::string(4096, 'k'), bytes_of("v")));
  EXPECT_EQ(load(std::string(4096, 'c'), std::string(4096, 'k')), bytes_of("v"));
  EXPECT_EQ(list(std::string(4096, 'c')), std::vector<std::string>{std::string(4096, 'k')});
}

TEST_F(StateFileStoreTest, EntriesOnDiskAreFramedRecordsUnderTheirNames) {
  ASSERT_TRUE(store_->store("outbox", "a", bytes_of("value")));
  // The directory name is the digest of the category alone, and the file name is the digest of
  // category and key id together.
  const auto path = fixture().state_dir() / "t_d5fac01c82279b8b061df80b3c312942e2ce27a41a48b1b7479ff07ad5a6198d" /
                    "k_3095eac38733588efe48e15fba6bb09303efd45931b35264171d023203bd9d09";
  EXPECT_EQ(store_->entry_path("outbox", "a"), path);
  // The store writes the framed value as it is given. Any sealing is done by the caller before the
  // value arrives here.
  EXPECT_EQ(read_file(path), *frame_record("outbox", "a", bytes_of("value")));
}

TEST_F(StateFileStoreTest, SealedCategoriesHoldTheSealedRecordAfterTheFraming) {
  protocol::RecordKeySlot key;
  // The slot must hold a key of exactly this size before records can be sealed or opened with it.
  key.install(Bytes(protocol::kRecordKeySize, 3));
  const Bytes plain = bytes_of("queued message");
  ASSERT_TRUE(protocol::store_protocol_state_record(*store_, key, "outbox", "m1", plain));
  // The file holds two layers: the store's framing with category and key id in the clear, then the
  // sealed record as the framing's value. The checks below peel them off in that order.
  const Bytes on_disk = read_file(store_->entry_path("outbox", "m1"));
  auto frame = parse_record_frame(on_disk);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, "outbox");
  EXPECT_EQ(frame->key, "m1");
  // This is a view into on_disk, not a copy, so on_disk has to stay alive while it is used.
  const ByteView sealed = ByteView(on_disk).subspan(frame->value_offset);
  EXPECT_EQ(as_text(sealed.first(4)), "VKS1");
  EXPECT_EQ(sealed.size(), plain.size() + protocol::kSealedRecordOverhead);
  // The category and key id are passed again when opening, next to the key and the sealed bytes.
  EXPECT_EQ(protocol::open_sealed_record(key.key(), "outbox", "m1", sealed), plain);

  // Reading through the protocol layer undoes both layers and must give the same plaintext as
  // doing it by hand above.
  auto read = protocol::read_protocol_state_record(*store_, key, "outbox", "m1", nullptr);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->present());
  EXPECT_EQ(*read->value(), plain);
}

TEST_F(StateFileStoreTest, DamagedFramingIsDroppedOnLoadAndSkippedSilentlyByListing) {
  // Installed before the first store call, so the count of log records below covers the whole
  // test.
  platform::log::ScopedCapture capture;
  ASSERT_TRUE(store_->store("outbox", "a", bytes_of("value")));
  ASSERT_TRUE(store_->store("outbox", "b", bytes_of("value")));
  const auto path = store_->entry_path("outbox", "a");
  Bytes damaged = read_file(path);
  // Breaks the magic, so the framing no longer parses although the names and value behind it are
  // untouched.
  damaged[0] = 'X';
  write_file(path, damaged);

  // Listing only skips the entry: the file stays and nothing is logged. Removal is left to load,
  // which is why the listing has to be checked first.
  EXPECT_EQ(list("outbox"), std::vector<std::string>{"b"});
  EXPECT_TRUE(capture.sink().records().empty());
  EXPECT_TRUE(std::filesystem::exists(path));

  // The first load reports the damage and deletes the file. The next one finds nothing and returns
  // an absent record, so the error is seen once.
  auto loaded = store_->load("outbox", "a");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), StateStoreError::corrupted(
                                "dropped unreadable protocol-state record: record framing does not name the requested key"));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(load("outbox", "a"), std::nullopt);
  const auto records = capture.sink().records();
  // A single record also shows that the second load, which found no file, logged nothing.
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].level, platform::log::Level::Warn);
  EXPECT_EQ(records[0].target, "velkor::file_store::state");
  EXPECT_EQ(records[0].message, "dropping protocol-state record");
  ASSERT_EQ(records[0].fields.size(), 2U);
  EXPECT_EQ(records[0].fields[0].value, path.string());
  EXPECT_EQ(records[0].fields[1].value, "record framing does not name the requested key");
}

TEST_F(StateFileStoreTest, UnreadableEntriesTable) {
  struct Case {
    const char* what;
    Bytes content;        // the entry file of ("outbox", "a")
    std::uint64_t size;   // 0: as written; else made sparse to this size
    std::vector<std::string> listed;  // the listing names the key id framed in the file
    std::string reason;
  };
  const Bytes framed_a = *frame_record("outbox", "a", bytes_of("v"));
  const std::string over = "record is over the ceiling";
  const std::string framing = "record framing does not name the requested key";
  // Listing goes by the names in the framing and not by the size or the file name. The oversized
  // file is therefore still listed as "a", and a file framed for "b" lists as "b", while load
  // refuses both. Framing for another category is left out of this category's listing.
  const Case cases[] = {
      {"one byte over the ceiling", framed_a, kStateEntryCeiling + 1, {"a"}, over},
      {"framing of another key id", *frame_record("outbox", "b", {}), 0, {"b"}, framing},
      {"framing of another category", *frame_record("custody", "a", {}), 0, {}, framing},
      {"shorter than the header", bytes_of("VKS1"), 0, {}, framing},
      {"empty file", Bytes(), 0, {}, framing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stored anew in each round because the load at the end of the previous round deleted the
    // file.
    ASSERT_TRUE(store_->store("outbox", "a", bytes_of("v")));
    const auto path = store_->entry_path("outbox", "a");
    if (c.size == 0) {
      write_file(path, c.content);
    } else {
      make_sparse(path, c.size, c.content);
    }
    // Has to come before the load, which removes the file.
    EXPECT_EQ(list("outbox"), c.listed);
    auto loaded = store_->load("outbox", "a");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), StateStoreError::corrupted("dropped unreadable protocol-state record: " + c.reason));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // Exactly at the ceiling still loads.
  const auto path = store_->entry_path("outbox", "a");
  make_sparse(path, kStateEntryCeiling, *frame_record("outbox", "a", {}));
  auto at = store_->load("outbox", "a");
  ASSERT_TRUE(at);
  // The value is what remains after the 8 header bytes, the 6 of "outbox" and the 1 of "a". The
  // stretch beyond the written record counts as value, because the framing stores no value length.
  EXPECT_EQ((*at)->size(), kStateEntryCeiling - 8 - 6 - 1);
}

TEST_F(StateFileStoreTest, CategoriesAreSeparateAndListingsOrderedAndUnique) {
  // The keys are stored out of order and "a" twice, so the listing must sort them and name an
  // overwritten key once.
  for (const char* key : {"b", "a", "c", "a"}) ASSERT_TRUE(store_->store("outbox", key, bytes_of(key)));
  // The same key id in another category is a separate record with its own value.
  ASSERT_TRUE(store_->store("custody_entries", "a", bytes_of("other")));
  EXPECT_EQ(list("outbox"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(list("custody_entries"), std::vector<std::string>{"a"});
  EXPECT_EQ(load("outbox", "a"), bytes_of("a"));
  EXPECT_EQ(load("custody_entries", "a"), bytes_of("other"));
  // A readable record under another file name lists with the key id it frames.
  std::filesystem::copy_file(store_->entry_path("outbox", "c"), store_->type_dir("outbox") / "k_copy");
  // Other names, directories and temporaries are not entries.
  write_file(store_->type_dir("outbox") / "x_other", *frame_record("outbox", "x", {}));
  std::filesystem::create_directory(store_->type_dir("outbox") / "k_dir");
  std::filesystem::create_symlink(store_->entry_path("outbox", "a"), store_->type_dir("outbox") / "k_link");
  // The copy frames the key id "c", so "c" is found in two files but listed once. The key id "x"
  // is missing because its file name lacks the k_ prefix, even though its framing is valid.
  EXPECT_EQ(list("outbox"), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(store_->delete_record("outbox", "b"));
  EXPECT_EQ(list("outbox"), (std::vector<std::string>{"a", "c"}));
  // Deleting an entry leaves the category's directory in place.
  EXPECT_TRUE(std::filesystem::is_directory(store_->type_dir("outbox")));
}

TEST_F(StateFileStoreTest, ClosedStoreFailsEveryOperation) {
  ASSERT_TRUE(store_->store("outbox", "a", bytes_of("v")));
  // Closes the store while the object lives on, so later calls have to fail with an error of their
  // own.
  store_->release_lock();
  const std::string closed = "the store at " + fixture().state_dir().string() + " is closed";
  EXPECT_EQ(store_->store("outbox", "a", {}).error(), StateStoreError::store_failed(closed));
  EXPECT_EQ(store_->load("outbox", "a").error(), StateStoreError::load_failed(closed));
  EXPECT_EQ(store_->delete_record("outbox", "a").error(), StateStoreError::delete_failed(closed));
  // A listing has no error kind of its own and reports its failures as load failures.
  EXPECT_EQ(store_->list_keys("outbox").error(), StateStoreError::load_failed(closed));
  // Framing is judged before the lock.
  EXPECT_EQ(store_->store("outbox", std::string(4097, 'k'), {}).error(),
            StateStoreError::store_failed("key type or key id exceeds 4096 bytes"));
}

TEST_F(StateFileStoreTest, ConformanceCheckerPassesEveryCheck) {
  const protocol::ConformanceReport report = protocol::run_checks(*store_);
  EXPECT_TRUE(report.failures.empty()) << report.to_json();
  EXPECT_EQ(report.passed.size(), 13U);
  // This call gets the store that run_checks has already used, so records left from the first pass
  // must not upset it. The adjacent raw strings join into one line of JSON, which pins the names
  // of the checks and their order as well.
  EXPECT_EQ(protocol::run_storage_conformance(*store_),
            R"({"passed":["key_types_are_separate_namespaces","store_then_load","binary_values_round_trip",)"
            R"("empty_value_is_not_missing","store_overwrites","absent_key_loads_as_none",)"
            R"("delete_removes_and_is_idempotent","list_keys_is_accurate_and_scoped","unused_key_type_lists_empty",)"
            R"("composed_key_ids_round_trip","long_key_ids_round_trip","large_records_round_trip",)"
            R"("listed_records_can_all_be_deleted"],"failures":[]})");
}

TEST_F(StateFileStoreTest, RandomizedAgainstAMapWithReopens) {
  // The fixed seed makes a failing run repeatable with the same standard library.
  std::mt19937 random(20261214);
  std::map<std::pair<std::string, std::string>, Bytes> model;
  const std::vector<std::string> categories = {"outbox", "custody_entries", "lamport_clock"};
  // Returns an index from 0 to n - 1. n must be at least 1, since 0 - 1 would wrap around to the
  // largest std::size_t.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int step = 0; step < 600; ++step) {
    const std::string& category = categories[pick(categories.size())];
    // Twelve key ids in three categories make 36 slots, so 600 steps come back to the same records
    // often enough to overwrite, delete and reread them.
    const std::string key = "k" + std::to_string(pick(12));
    // Out of ten draws, one reopens the store, two delete, one lists, two load and the other four
    // store.
    switch (pick(10)) {
      case 0:
        // Needed before the assignment below, which runs open_state() before it lets go of the old
        // object. Without it the old store would still hold the lock during the open.
        store_.reset();  // releases the lock
        store_ = fixture().open_state();
        break;
      case 1:
      case 2: {
        ASSERT_TRUE(store_->delete_record(category, key));
        // Erasing a missing key does nothing in the map, just as deleting an absent record
        // succeeds in the store.
        model.erase({category, key});
        break;
      }
      case 3: {
        std::vector<std::string> expected;
        // The map is ordered by category and then key id, so the expected list is already in the
        // order the store must return. It is string order, with "k10" before "k2".
        for (const auto& [slot, value] : model) {
          if (slot.first == category) expected.push_back(slot.second);
        }
        ASSERT_EQ(list(category), expected) << step;
        break;
      }
      case 4:
      case 5: {
        auto it = model.find({category, key});
        ASSERT_EQ(load(category, key), it == model.end() ? std::nullopt : std::optional<Bytes>(it->second)) << step;
        break;
      }
      default: {
        // Lengths run from 0 to 299, so empty values are part of the mix.
        Bytes value(pick(300));
        for (auto& byte : value) byte = static_cast<std::uint8_t>(random());
        ASSERT_TRUE(store_->store(category, key, value));
        model[{category, key}] = value;
      }
    }
  }
  // Checks each surviving record once more at the end, including those the random loads did not
  // happen to pick.
  for (const auto& [slot, value] : model) EXPECT_EQ(load(slot.first, slot.second), value);
}

}  // namespace
}  // namespace velkor::file_store
