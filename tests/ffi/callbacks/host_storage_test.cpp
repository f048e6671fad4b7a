// The host storage adapters over an in-memory fake provider table: one host
// call per operation with copied arguments, and both error translations.
#include "ffi/callbacks/host_storage.h"

#include <gtest/gtest.h>

#include <map>

#include "ffi/callbacks/callback_registry.h"
#include "ffi/ffi_test_buffers.h"

namespace velkor::ffi {
namespace {

using testing::take_bytes;
using testing::take_text;

// The fake host: a map, a call log, and an index it answers the next
// matching call with.
struct FakeStore {
  // Keyed by namespace and key. The map is sorted, so keys are listed, and hence deleted by
  // delete_namespace, in alphabetical order.
  std::map<std::pair<std::string, std::string>, Bytes> entries;
  std::vector<std::string> calls;
  std::string fail_op;  // "store", "load", "delete", "list"
  // Counts from 1 and only over calls of fail_op. The default 0 never matches, because seen is
  // raised before it is compared.
  std::size_t fail_nth = 0;
  // The position of the error counted from 0; fails adds 1 to get the wire value.
  std::int32_t fail_index = 0;
  std::size_t seen = 0;
};

FakeStore fake;

// Big-endian, as the buffers need it: 258 becomes 0, 0, 1, 2.
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// Logs the call before deciding, so failed calls appear in the log as well. Exactly one call
// fails: with fail_nth 2 the first match passes, the second fails and the third passes again,
// since seen has moved on.
bool fails(std::string_view op, CallStatus* status) {
  fake.calls.emplace_back(op);
  if (op != fake.fail_op || ++fake.seen != fake.fail_nth) return false;
  status->code = 1;
  status->error_buf = buffer_from(be32(static_cast<std::uint32_t>(fake.fail_index + 1)));
  return true;
}

// The fake ignores handles throughout, so the MLS and the state adapter work on the same entries.
void host_kv_free(std::uint64_t) {}
std::uint64_t host_kv_clone(std::uint64_t handle) { return handle; }
void host_kv_store(std::uint64_t, ByteBuffer ns, ByteBuffer key, ByteBuffer data, std::uint8_t*, CallStatus* status) {
  // All arguments are taken before the failure check, so their buffers are released on the failing
  // path too.
  std::string name_space = take_text(ns);
  std::string k = take_text(key);
  Bytes value = take_bytes(data);
  if (fails("store", status)) return;
  // Drops the four-byte length in front of the value and stores the bare bytes; a value shorter
  // than four bytes must not reach this line.
  fake.entries[{name_space, k}] = Bytes(value.begin() + 4, value.end());
}
void host_kv_load(std::uint64_t, ByteBuffer ns, ByteBuffer key, ByteBuffer* out, CallStatus* status) {
  auto slot = std::make_pair(take_text(ns), take_text(key));
  if (fails("load", status)) return;
  auto it = fake.entries.find(slot);
  // A lone 0 means absent. A stored {7} is answered as 1, 0, 0, 0, 1, 7 and a stored empty value
  // as 1, 0, 0, 0, 0, so the two cases stay distinct.
  Bytes answer{0};
  if (it != fake.entries.end()) {
    answer = Bytes{1};
    Bytes length = be32(static_cast<std::uint32_t>(it->second.size()));
    answer.insert(answer.end(), length.begin(), length.end());
    answer.insert(answer.end(), it->second.begin(), it->second.end());
  }
  *out = buffer_from(answer);
}
void host_kv_delete(std::uint64_t, ByteBuffer ns, ByteBuffer key, std::uint8_t*, CallStatus* status) {
  auto slot = std::make_pair(take_text(ns), take_text(key));
  if (fails("delete", status)) return;
  // Erasing a key that is not there does nothing and still reports success.
  fake.entries.erase(slot);
}
void host_kv_list_keys(std::uint64_t, ByteBuffer ns, ByteBuffer* out, CallStatus* status) {
  std::string name_space = take_text(ns);
  if (fails("list", status)) return;
  std::vector<std::string> keys;
  for (const auto& [slot, value] : fake.entries) {
    if (slot.first == name_space) keys.push_back(slot.second);
  }
  // A count followed by each key with its length: the single key "k" gives 0, 0, 0, 1, 0, 0, 0, 1,
  // 'k'.
  Bytes answer = be32(static_cast<std::uint32_t>(keys.size()));
  for (const std::string& key : keys) {
    Bytes length = be32(static_cast<std::uint32_t>(key.size()));
    answer.insert(answer.end(), length.begin(), length.end());
    answer.insert(answer.end(), key.begin(), key.end());
  }
  *out = buffer_from(answer);
}

const StorageProviderVTable kTable{host_kv_free, host_kv_clone, host_kv_store, host_kv_load, host_kv_delete, host_kv_list_keys};

// The proxies look their table up when built, so the tables are registered
// before the members below exist (each case may run in a process of its own).
struct RegisteredTables {
  RegisteredTables() {
    // The store is emptied here as well, so no entries, log or planned failure carry over from an
    // earlier case.
    fake = FakeStore{};
    CallbackRegistry<MlsStorageProviderInterface>::set(&kTable);
    CallbackRegistry<ProtocolStateStorageProviderInterface>::set(&kTable);
  }
};

class HostStorage : public ::testing::Test {
 protected:
  // Has to stay the first member: members are built in the order of their declaration, and mls and
  // state below need the tables in their own initialisers.
  RegisteredTables tables;
  // Plans one failure, at the nth call of op counted from now on, since seen starts again at 0.
  // The index is zero-based: 3 is KeyNotFound and 4 is CorruptedData.
  void fail(std::string op, std::int32_t index, std::size_t nth = 1) {
    fake.fail_op = std::move(op);
    fake.fail_index = index;
    fake.fail_nth = nth;
    fake.seen = 0;
  }
  HostMlsStorage mls{std::make_shared<MlsStorageProviderProxy>(1)};
  HostStateStorage state{std::make_shared<ProtocolStateStorageProviderProxy>(2)};
};

TEST(HostStorageErrors, BothTranslationTables) {
  using M = mls::MlsStorageError::Kind;
  using S = protocol::StateStoreError::Kind;
  using Op = StorageOperation;
  // One row gives an operation and a host error, then the kind expected from each translation and
  // the text that both share.
  struct Case {
    Op op;
    StorageError error;
    M mls_kind;
    S state_kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Op::Store, StorageError::StoreFailed, M::StoreFailed, S::StoreFailed, "Store failed"},
      {Op::Store, StorageError::LoadFailed, M::StoreFailed, S::StoreFailed, "Load failed"},
      {Op::Load, StorageError::StoreFailed, M::LoadFailed, S::LoadFailed, "Store failed"},
      {Op::Load, StorageError::DeleteFailed, M::LoadFailed, S::LoadFailed, "Delete failed"},
      {Op::Delete, StorageError::LoadFailed, M::DeleteFailed, S::DeleteFailed, "Load failed"},
      {Op::Store, StorageError::KeyNotFound, M::KeyNotFound, S::NotFound, "the-key"},
      {Op::Load, StorageError::KeyNotFound, M::KeyNotFound, S::NotFound, "the-key"},
      {Op::Delete, StorageError::KeyNotFound, M::KeyNotFound, S::NotFound, "the-key"},
      {Op::Delete, StorageError::CorruptedData, M::CorruptedData, S::Corrupted, "Data corrupted"},
      {Op::ListKeys, StorageError::StoreFailed, M::LoadFailed, S::LoadFailed, "Store failed"},
      {Op::ListKeys, StorageError::DeleteFailed, M::LoadFailed, S::LoadFailed, "Delete failed"},
      {Op::ListKeys, StorageError::KeyNotFound, M::KeyNotFound, S::NotFound, ""},
      {Op::ListKeys, StorageError::CorruptedData, M::CorruptedData, S::Corrupted, "Data corrupted"},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(static_cast<int>(c.op)) + "/" + std::to_string(static_cast<int>(c.error));
    // Every row gets the same key, but it appears in the text only for KeyNotFound. Listing has no
    // single key to name, so there the text is empty even then.
    EXPECT_EQ(to_mls_storage_error(c.op, c.error, "the-key"), (mls::MlsStorageError{c.mls_kind, c.text})) << name;
    EXPECT_EQ(to_state_store_error(c.op, c.error, "the-key"), (protocol::StateStoreError{c.state_kind, c.text}))
        << name;
  }
  EXPECT_EQ(to_mls_storage_error(Op::Load, StorageError::StoreFailed, "k").display(),
            "Failed to load data: Store failed");
}

TEST_F(HostStorage, OperationsPassThroughOneHostCallEach) {
  // An empty namespace, key and value are all legal, and the record must come back as present with
  // no bytes.
  ASSERT_TRUE(state.store("", "", {}));
  auto empty = state.load("", "");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  EXPECT_FALSE(state.load("c", "absent")->has_value());
  ASSERT_TRUE(state.store("c", "k", Bytes{7}));
  EXPECT_EQ(*state.list_keys("c"), std::vector<std::string>{"k"});
  ASSERT_TRUE(state.delete_record("c", "k"));
  EXPECT_TRUE(state.list_keys("c")->empty());
  // The exact log rules out hidden extra calls, such as a load before a store or a listing before
  // a delete.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"store", "load", "load", "store", "list", "delete", "list"}));
}

TEST_F(HostStorage, HostErrorsAreTranslatedWithTheCallsKey) {
  // Index 3 goes out as wire value 4, KeyNotFound. The host sends no key with it, so "k7" must
  // have been filled in from the call's own argument.
  fail("load", 3);
  EXPECT_EQ(state.load("c", "k7").error(), protocol::StateStoreError::not_found("k7"));
  fail("load", 3);
  EXPECT_EQ(mls.load("n", "k7").error(), (mls::MlsStorageError{mls::MlsStorageError::Kind::KeyNotFound, "k7"}));
  fail("list", 3);
  EXPECT_EQ(state.list_keys("c").error(), protocol::StateStoreError::not_found(""));
  // The kind follows the operation and the text follows the host's error: a store answered with
  // LoadFailed is a StoreFailed that reads "Load failed".
  fail("store", 1);
  EXPECT_EQ(mls.store("n", "k", {}).error(), (mls::MlsStorageError{mls::MlsStorageError::Kind::StoreFailed, "Load failed"}));
  // exists runs the adapter's load: a failing load is a failure, not false.
  fail("load", 4);
  EXPECT_EQ(mls.exists("n", "k").error(),
            (mls::MlsStorageError{mls::MlsStorageError::Kind::CorruptedData, "Data corrupted"}));
}

TEST_F(HostStorage, DeleteNamespaceStopsAtTheFirstFailingDelete) {
  for (std::string key : {"a", "b", "c"}) ASSERT_TRUE(mls.store("n", key, Bytes{1}));
  // The second delete fails, with index 2, DeleteFailed. Keys go in sorted order, so "a" is
  // removed, "b" fails and "c" is never tried; what was already deleted is not put back.
  fail("delete", 2, 2);
  auto emptied = mls.delete_namespace("n");
  ASSERT_FALSE(emptied);
  EXPECT_EQ(emptied.error(), (mls::MlsStorageError{mls::MlsStorageError::Kind::DeleteFailed, "Delete failed"}));
  EXPECT_EQ(*mls.list_keys("n"), (std::vector<std::string>{"b", "c"}));
  // No call has an empty name, so this switches the planned failure off.
  fail("", 0);
  fake.calls.clear();
  ASSERT_TRUE(mls.delete_namespace("empty"));
  // With nothing listed, no delete call is made.
  EXPECT_EQ(fake.calls, std::vector<std::string>{"list"});
}

}  // namespace
}  // namespace velkor::ffi
