// Both stores under injected faults: every file-system call of a store,
// delete, load and listing fails in turn (and, separately, the process
// "dies" at each call). The exact error comes back, nothing is lost or
// half-written, no temporary or descriptor is left behind.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "file_store/records/stale_temporaries.h"
#include "store_fixture.h"

namespace velkor::file_store {
namespace {

using namespace testing;

constexpr std::string_view kType = "outbox";
constexpr std::string_view kKey = "entry-1";

// One (type, key) of either store, errors reduced to their texts.
class StoreUnderTest {
 public:
  virtual ~StoreUnderTest() = default;
  // An empty result means success, and a filled one holds the error text. In load the two are
  // nested: the outer layer is the error and the inner one says whether the record exists.
  virtual std::optional<std::string> store(ByteView value) = 0;
  virtual std::optional<std::string> remove() = 0;
  virtual std::expected<std::optional<Bytes>, std::string> load() = 0;
  virtual std::expected<std::vector<std::string>, std::string> list() = 0;
  virtual std::filesystem::path type_dir() = 0;
};

// Lets one set of tests drive both stores. The calls used here match between the two except for
// the name of the delete method, which remove() settles at compile time.
template <typename Store>
class Adapter final : public StoreUnderTest {
 public:
  explicit Adapter(std::unique_ptr<Store> store) : store_(std::move(store)) {}
  std::optional<std::string> store(ByteView value) override { return text_of(store_->store(kType, kKey, value)); }
  std::optional<std::string> remove() override {
    // The branch not taken is discarded for each Store type, so neither store needs the other's
    // method.
    if constexpr (std::is_same_v<Store, MlsFileStore>) {
      return text_of(store_->delete_key(kType, kKey));
    } else {
      return text_of(store_->delete_record(kType, kKey));
    }
  }
  std::expected<std::optional<Bytes>, std::string> load() override {
    auto loaded = store_->load(kType, kKey);
    if (!loaded) return std::unexpected(loaded.error().text);
    return *loaded;
  }
  std::expected<std::vector<std::string>, std::string> list() override {
    auto keys = store_->list_keys(kType);
    if (!keys) return std::unexpected(keys.error().text);
    return *keys;
  }
  std::filesystem::path type_dir() override { return store_->type_dir(kType); }

 private:
  template <typename Result>
  static std::optional<std::string> text_of(const Result& result) {
    if (result) return std::nullopt;
    return result.error().text;
  }
  std::unique_ptr<Store> store_;
};

enum class Which { Mls, State };

std::unique_ptr<StoreUnderTest> open(StoreFixture& fixture, Which which) {
  if (which == Which::Mls) return std::make_unique<Adapter<MlsFileStore>>(fixture.open_mls());
  return std::make_unique<Adapter<StateFileStore>>(fixture.open_state());
}

// The two values differ in length, 18 bytes against 3000, because a failed check prints only the
// size of what it found.
const Bytes kOld = bytes_of("old complete value");
const Bytes kNew(3000, 0x4e);

// Tells whether op was made before the call at index. The call at index is itself left out, since
// that is the one that failed. An index past the end covers the whole log.
bool happened_before(const std::vector<Op>& log, Op op, std::size_t index) {
  for (std::size_t i = 0; i < index && i < log.size(); ++i) {
    if (log[i] == op) return true;
  }
  return false;
}

std::string expected_text(int code) {
  // kZeroWrite is not an errno value but a write that accepts no bytes, so it has a text of its
  // own.
  return code == FaultyFileSystem::kZeroWrite ? "failed to write whole buffer" : IoError::from_errno(code).text();
}

class StoreFaultTest : public ::testing::TestWithParam<Which> {
 protected:
  enum class Action { Store, StoreFirst, Delete, Load, List };

  // A fixture holding kOld (except for StoreFirst), a fresh store object over it, the call counter at zero.
  struct Setup {
    // Kept on the heap so that its address stays the same when a Setup is returned. It is declared
    // before the store, so the store is destroyed first.
    std::unique_ptr<StoreFixture> fixture = std::make_unique<StoreFixture>();
    std::unique_ptr<StoreUnderTest> store;
  };
  Setup prepare(Action action) {
    Setup setup;
    setup.store = open(*setup.fixture, GetParam());
    if (action != Action::StoreFirst) {
      EXPECT_EQ(setup.store->store(kOld), std::nullopt);
    }
    // The first store must be gone before the second opens, because two stores over one directory
    // are refused.
    setup.store.reset();
    setup.store = open(*setup.fixture, GetParam());  // a new object sweeps again
    return setup;
  }
  static std::optional<std::string> run(StoreUnderTest& store, Action action) {
    switch (action) {
      case Action::Store:
      case Action::StoreFirst: return store.store(kNew);
      case Action::Delete: return store.remove();
      case Action::Load: {
        auto loaded = store.load();
        if (!loaded) return loaded.error();
        // Holds because prepare() stored kOld, and a load that reports success must return it in
        // full.
        EXPECT_EQ(*loaded, kOld);
        return std::nullopt;
      }
      case Action::List: {
        auto keys = store.list();
        if (!keys) return keys.error();
        // A listing may leave out an entry it could not read, never add one.
        EXPECT_TRUE(keys->empty() || *keys == std::vector<std::string>{std::string(kKey)});
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  // What the entry may hold after `action` failed at call `index` (or succeeded, index past the end).
  static std::vector<std::optional<Bytes>> allowed(Action action, const std::vector<Op>& log, std::size_t index,
                                                   bool succeeded) {
    switch (action) {
      case Action::Store:
        // The rename is the point where the new value takes over. If it is call 5 and call 6
        // fails, the store reports an error but the entry already holds kNew. If call 5 itself
        // fails, kOld is still in place.
        if (succeeded || happened_before(log, Op::Rename, index)) return {kNew};
        return {kOld};
      case Action::StoreFirst:
        if (succeeded || happened_before(log, Op::Rename, index)) return {kNew};
        return {std::nullopt};
      case Action::Delete:
        // The unlink plays the same part for a delete: a failure after it still leaves the record
        // gone.
        if (succeeded || happened_before(log, Op::Unlink, index)) return {std::nullopt};
        return {kOld};
      // Reading must not change the entry, whichever call fails.
      case Action::Load:
      case Action::List: return {kOld};
    }
    return {};
  }
  static void expect_value_in(StoreUnderTest& store, const std::vector<std::optional<Bytes>>& allowed) {
    auto loaded = store.load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), *loaded), allowed.end())
        << (loaded->has_value() ? std::to_string((*loaded)->size()) + " bytes" : "absent");
  }

  // Runs the action once without faults to count its file-system calls, then once per call and
  // error code with that call failing. Each run gets a new Setup, so no damage carries over from
  // one fault to the next.
  void sweep_every_call(Action action) {
    std::size_t calls = 0;
    {
      Setup clean = prepare(action);
      EXPECT_EQ(run(*clean.store, action), std::nullopt);
      calls = clean.fixture->fs->calls();
      ASSERT_GT(calls, 0U);
    }
    for (std::size_t index = 0; index < calls; ++index) {
      std::vector<int> codes = {ENOSPC, EIO};
      // A run without faults shows which operation sits at this index. This relies on the action
      // making the same calls in the same order every time.
      Setup probe = prepare(action);
      (void)run(*probe.store, action);
      const Op op = probe.fixture->fs->log().at(index);
      if (op == Op::Write) codes.push_back(FaultyFileSystem::kZeroWrite);
      for (int code : codes) {
        SCOPED_TRACE("call " + std::to_string(index) + " (" + op_name(op) + ") fails with " + std::to_string(code));
        Setup setup = prepare(action);
        FaultyFileSystem& fs = *setup.fixture->fs;
        fs.fail_call(index, code);
        const std::optional<std::string> error = run(*setup.store, action);
        // The log is copied before the reset, because allowed() needs the calls of the faulted
        // run. The reset then lets the checks below read the disk without faults.
        const std::vector<Op> log = fs.log();
        fs.reset();
        // The action may also succeed in spite of the fault. The text is then not checked, but the
        // entry must hold what a success leaves.
        if (error) {
          EXPECT_EQ(*error, expected_text(code));
        }
        expect_value_in(*setup.store, allowed(action, log, index, !error));
        EXPECT_TRUE(temporaries(setup.store->type_dir()).empty());
        EXPECT_EQ(fs.open_descriptors(), 1) << "descriptors other than the lock's";
      }
    }
  }
};

TEST_P(StoreFaultTest, StoreOverAnExistingEntry) { sweep_every_call(Action::Store); }
TEST_P(StoreFaultTest, FirstStoreIntoANewTypeDirectory) { sweep_every_call(Action::StoreFirst); }
TEST_P(StoreFaultTest, Delete) { sweep_every_call(Action::Delete); }
TEST_P(StoreFaultTest, Load) { sweep_every_call(Action::Load); }
TEST_P(StoreFaultTest, List) { sweep_every_call(Action::List); }

TEST_P(StoreFaultTest, InterruptedCallsAreRepeatedAndNameCollisionsBounded) {
  Setup setup = prepare(Action::Store);
  FaultyFileSystem& fs = *setup.fixture->fs;
  // Two interrupted writes in a row must not surface as an error, as the store repeats the call.
  // The same is asked of reads below.
  fs.fail_op(Op::Write, EINTR, 2);
  EXPECT_EQ(setup.store->store(kNew), std::nullopt);
  fs.reset();
  fs.fail_op(Op::Read, EINTR, 2);
  EXPECT_EQ(*setup.store->load(), kNew);
  fs.reset();
  // Eight name collisions in a row make the store give up. This happens before the entry is
  // touched, so it still reads kNew afterwards.
  fs.fail_op(Op::Open, EEXIST, 8);
  EXPECT_EQ(setup.store->store(kOld), "could not create a unique temporary file");
  fs.reset();
  EXPECT_EQ(*setup.store->load(), kNew);
  EXPECT_TRUE(temporaries(setup.store->type_dir()).empty());
}

// The process dies at each call of a store: nothing after it reaches the
// disk and nothing is cleaned up. The reopened store reads the old or the
// new value; a left temporary goes at the first sweep 300 s after it was written.
TEST_P(StoreFaultTest, CrashAtEveryCallOfAStore) {
  std::size_t calls = 0;
  {
    Setup clean = prepare(Action::Store);
    EXPECT_EQ(clean.store->store(kNew), std::nullopt);
    calls = clean.fixture->fs->calls();
  }
  // The extra round at index == calls stands for a process that dies after the last call, when the
  // store is already complete.
  for (std::size_t index = 0; index <= calls; ++index) {
    SCOPED_TRACE("crash at call " + std::to_string(index));
    Setup setup = prepare(Action::Store);
    StoreFixture& fixture = *setup.fixture;
    // From this call on nothing reaches the disk, including the store's own cleanup, so a
    // temporary can stay behind. The result of the store below is ignored because a dead process
    // would not see it.
    fixture.fs->crash_at(index);
    (void)setup.store->store(kNew);
    const std::vector<Op> log = fixture.fs->log();
    fixture.fs->reset();
    const auto type_dir = setup.store->type_dir();
    setup.store.reset();
    setup.store = open(fixture, GetParam());
    // Success is passed as false, so only a rename logged before the crash decides whether the old
    // or the new value must be there.
    expect_value_in(*setup.store, allowed(Action::Store, log, index, false));
    const auto left = temporaries(type_dir);
    ASSERT_LE(left.size(), 1U);
    // Nothing is left when the crash came before the temporary was created or after it was renamed
    // into place.
    if (left.empty()) continue;

    struct stat st {};
    ASSERT_EQ(::stat((type_dir / left[0]).c_str(), &st), 0);
    // The age is measured from the file's own modification time in nanoseconds, and the fixture's
    // clock is set relative to it. The test therefore does not have to wait.
    const std::int64_t written = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    // The order matters: 299 seconds must keep the file so that 300 seconds has something to
    // remove.
    for (std::int64_t age : {299, 300}) {
      fixture.clock->set_unix_nanos(written + age * 1'000'000'000);
      // A new SweptDirs for each age, so the first pass does not count as having already swept
      // this directory.
      SweptDirs swept;
      sweep_stale_store_temporaries(fixture.services(), swept, type_dir);
      EXPECT_EQ(temporaries(type_dir).size(), age == 299 ? 1U : 0U) << age;
    }
    // The sweep must take only the temporary and leave the entry as it was.
    expect_value_in(*setup.store, allowed(Action::Store, log, index, false));
  }
}

// A listing examines at most 65536 entry names: with that many before it, the real entry is not reached.
TEST_P(StoreFaultTest, ListingStopsAfter65536EntryNames) {
  // The phantom names carry the prefix of the store under test, so that they look like its
  // entries.
  const std::string prefix = GetParam() == Which::Mls ? "e_phantom" : "k_phantom";
  for (std::size_t phantoms : {std::size_t{65535}, std::size_t{65536}}) {
    Setup setup = prepare(Action::List);
    setup.fixture->fs->add_phantom_entries(setup.store->type_dir().string(), phantoms, prefix);
    auto keys = setup.store->list();
    ASSERT_TRUE(keys) << keys.error();
    // After 65535 phantoms the real entry is name number 65536 and is still examined. One more
    // phantom pushes it past the limit. The phantoms use up the allowance but do not appear in the
    // result.
    EXPECT_EQ(keys->size(), phantoms == 65535 ? 1U : 0U) << phantoms;
  }
}

// Runs each test above once per store and puts the store's name into the test name.
INSTANTIATE_TEST_SUITE_P(BothStores, StoreFaultTest, ::testing::Values(Which::Mls, Which::State),
                         [](const auto& info) { return info.param == Which::Mls ? "Mls" : "State"; });

}  // namespace
}  // namespace velkor::file_store
