// The built-in file stores on tmpfs (/dev/shm): sealed record writes into a
// StateFileStore, a restore of 10,000 records, MLS entries stored and loaded
// at 1 KiB and 1 MiB, an MLS listing of 10,000 entries, and the opening of
// both stores over 10,000 records (pair files matching, or the state pair
// file missing so that the records are probed).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "file_store/shm_dir.h"
#include "file_store/mls/mls_file_store.h"
#include "file_store/open/open_file_stores.h"
#include "file_store/pair/pair_files.h"
#include "file_store/records/file_primitives.h"
#include "file_store/state/state_file_store.h"
#include "protocol/storage/record_store.h"

namespace velkor::file_store {
namespace {

using bench::ShmDir;

// The directory has to exist before the lock is taken, because the lock file is created inside it.
// The lock is handed to the store, which is built over the same directory.
std::unique_ptr<StateFileStore> open_state(const std::filesystem::path& dir) {
  (void)ensure_store_dir(*posix_file_system(), dir);
  return std::make_unique<StateFileStore>(FileStoreServices::production(), dir,
                                          *StoreLock::acquire(posix_file_system(), dir, kStateLockFileName));
}

std::unique_ptr<MlsFileStore> open_mls(const std::filesystem::path& dir) {
  (void)ensure_store_dir(*posix_file_system(), dir);
  // The two keys are fixed fillings, 32 bytes of 1 and 32 bytes of 2, so every run seals under the
  // same distinct pair.
  return std::make_unique<MlsFileStore>(FileStoreServices::production(), dir,
                                        platform::crypto::SecretBytes(Bytes(32, 1)),
                                        platform::crypto::SecretBytes(Bytes(32, 2)),
                                        *StoreLock::acquire(posix_file_system(), dir, kMlsLockFileName));
}

// Adding to 100000000000 keeps the last group at twelve digits without padding, so each id has the
// 36 characters of a UUID. For example, 17 gives a last group of 100000000017, and different
// indices give different ids.
std::string key_id(std::size_t i) { return "67e55044-10b1-426f-9247-" + std::to_string(100000000000 + i); }

struct InstalledRecordKey {
  InstalledRecordKey() { slot.install(Bytes(protocol::kRecordKeySize, 7)); }
  protocol::RecordKeySlot slot;
};

// Built on the first call and shared by the benchmarks after that, so records written in setup and
// read in a timed loop use the same key.
const protocol::RecordKeySlot& record_key() {
  static const InstalledRecordKey key;
  return key.slot;
}

void BM_SealedRecordWrite200(benchmark::State& state) {
  ShmDir dir;
  auto store = open_state(dir.path());
  const Bytes value(200, 0x42);
  std::size_t i = 0;
  for (auto _ : state) {
    // The index wraps at 10,000, which bounds the store however many iterations run. The first
    // 10,000 writes create records; the write with i = 10000 goes back to key_id(0) and replaces
    // one.
    auto stored = protocol::store_protocol_state_record(*store, record_key(), "outbox", key_id(i++ % 10000), value);
    if (!stored) state.SkipWithError("store failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SealedRecordWrite200);

void BM_Restore10000SealedRecords(benchmark::State& state) {
  ShmDir dir;
  auto store = open_state(dir.path());
  const Bytes value(200, 0x42);
  for (std::size_t i = 0; i < 10000; ++i) {
    (void)protocol::store_protocol_state_record(*store, record_key(), "outbox", key_id(i), value);
  }
  for (auto _ : state) {
    auto keys = store->list_keys("outbox");
    std::size_t present = 0;
    for (const std::string& key : *keys) {
      auto read = protocol::read_protocol_state_record(*store, record_key(), "outbox", key, nullptr);
      // Adds 1 only when the read succeeded and found a record. The total also catches setup
      // writes that failed, since their results are dropped above.
      present += read && read->present();
    }
    if (present != 10000) state.SkipWithError("restore lost records");
  }
}
BENCHMARK(BM_Restore10000SealedRecords)->Unit(benchmark::kMillisecond);

void BM_MlsStore(benchmark::State& state) {
  ShmDir dir;
  auto store = open_mls(dir.path());
  const Bytes value(static_cast<std::size_t>(state.range(0)), 0x33);
  for (auto _ : state) {
    // The same key is written each time, so this measures replacing one entry and the store does
    // not grow.
    if (!store->store("mlslib_group_state", "group", value)) state.SkipWithError("store failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MlsStore)->Arg(1024)->Arg(1 << 20);

void BM_MlsLoad(benchmark::State& state) {
  ShmDir dir;
  auto store = open_mls(dir.path());
  (void)store->store("mlslib_group_state", "group", Bytes(static_cast<std::size_t>(state.range(0)), 0x33));
  for (auto _ : state) {
    auto loaded = store->load("mlslib_group_state", "group");
    // The outer test catches a failed load, the inner one a load that succeeded but found no
    // entry, as when the store call before the loop failed.
    if (!loaded || !*loaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MlsLoad)->Arg(1024)->Arg(1 << 20);

void BM_MlsListKeys10000(benchmark::State& state) {
  ShmDir dir;
  auto store = open_mls(dir.path());
  const Bytes value(200, 0x33);
  for (std::size_t i = 0; i < 10000; ++i) (void)store->store("mlslib_key_package", key_id(i), value);
  for (auto _ : state) {
    auto keys = store->list_keys("mlslib_key_package");
    if (!keys || keys->size() != 10000) state.SkipWithError("listing lost keys");
  }
}
BENCHMARK(BM_MlsListKeys10000)->Unit(benchmark::kMillisecond);

void BM_OpenFileStores10000Records(benchmark::State& state) {
  const bool paired = state.range(0) != 0;
  ShmDir dir;
  const std::string mls_root = (dir.path() / "mls").string();
  const std::string state_root = (dir.path() / "state").string();
  std::array<std::uint8_t, StoreKey::kSize> key{};
  key.fill(9);
  std::filesystem::path state_dir;
  {
    // These stores live only in this block, so they are closed before the timed loop opens the
    // same roots with the same key and names.
    auto stores = open_file_stores(FileStoreServices::production(), {mls_root, state_root}, key, "u", "a");
    if (!stores) {
      state.SkipWithError("opening failed");
      return;
    }
    (void)stores->mls->store("mlslib_signature_key", "self", Bytes(64, 1));
    (void)stores->mls->store(protocol::kRecordKeyNamespace, protocol::kRecordKeyName,
                             Bytes(protocol::kRecordKeySize, 7));
    // The records are sealed under record_key(), whose bytes are the same sevens just stored in
    // the MLS store, so the key kept there fits them.
    const Bytes value(200, 0x42);
    for (std::size_t i = 0; i < 10000; ++i) {
      (void)protocol::store_protocol_state_record(*stores->state, record_key(), "outbox", key_id(i), value);
    }
    state_dir = stores->state->dir();
  }
  for (auto _ : state) {
    // The file is removed before each opening, not just once, so that every unpaired opening
    // starts without it even if the previous one wrote it. The pause keeps the removal out of the
    // figure.
    if (!paired) {
      state.PauseTiming();
      std::filesystem::remove(state_dir / kStatePairFileName);
      state.ResumeTiming();
    }
    // The stores are destroyed at the end of the loop body while the clock runs, so the time
    // covers closing as well as opening.
    auto stores = open_file_stores(FileStoreServices::production(), {mls_root, state_root}, key, "u", "a");
    if (!stores) state.SkipWithError("opening failed");
  }
}
BENCHMARK(BM_OpenFileStores10000Records)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkor::file_store
