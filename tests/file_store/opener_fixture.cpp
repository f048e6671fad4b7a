/*
 * Supplies the opening tests with stores, keys and records. The openers all end in open_roots,
 * which passes one fixed pair of account names; the constructor derives name_space from the same
 * pair, so the directory helpers point at what an opening creates. add_identity has to run before
 * a matching sealed record can be added, since it returns the key that add_sealed_record seals
 * with. Two snapshots compared before and after a step show whether it changed the disk.
 */
#include "opener_fixture.h"

#include <gtest/gtest.h>

#include "file_store/mls/mls_file_store.h"
#include "file_store/open/store_namespace.h"
#include "file_store/state/state_file_store.h"
#include "platform/crypto/random.h"
#include "protocol/storage/record_key.h"
#include "protocol/storage/sealed_record.h"

namespace velkor::file_store::testing {

std::array<std::uint8_t, StoreKey::kSize> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, StoreKey::kSize> key{};
  key.fill(fill);
  return key;
}

OpenerFixture::OpenerFixture() : name_space(storage_namespace("u", "a")) {}

std::expected<SealedFileStores, FileStoreError> OpenerFixture::open(std::uint8_t key_fill) {
  return open_roots(mls_root(), state_root(), key_fill);
}

std::expected<SealedFileStores, FileStoreError> OpenerFixture::open_roots(const std::filesystem::path& mls,
                                                                          const std::filesystem::path& state,
                                                                          std::uint8_t key_fill) {
  const std::string mls_text = mls.string();
  const std::string state_text = state.string();
  return open_file_stores(base.services(), {mls_text, state_text}, key_of(key_fill), "u", "a");
}

SealedFileStores OpenerFixture::open_ok(std::uint8_t key_fill) {
  auto stores = open(key_fill);
  if (!stores) {
    // Records the failure without ending the test, so the caller goes on with empty stores.
    ADD_FAILURE() << stores.error().display();
    return {};
  }
  return std::move(*stores);
}

Bytes OpenerFixture::add_identity(MlsFileStore& mls) {
  EXPECT_TRUE(mls.store("mlslib_signature_key", "self", bytes_of("identity key pair")));
  Bytes record_key(protocol::kRecordKeySize);
  platform::crypto::random_bytes(record_key);
  EXPECT_TRUE(mls.store(protocol::kRecordKeyNamespace, protocol::kRecordKeyName, record_key));
  return record_key;
}

void OpenerFixture::add_sealed_record(StateFileStore& state, ByteView record_key, std::string_view category,
                                      std::string_view key_id) {
  // Category and key id are given both to the sealing and to the store; the probe tests rely on
  // the two agreeing.
  auto sealed = protocol::seal_protocol_state_record(record_key, category, key_id, bytes_of("queued message"));
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(state.store(category, key_id, *sealed));
}

std::map<std::string, Bytes> OpenerFixture::snapshot() const {
  std::map<std::string, Bytes> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(base.root.path())) {
    // Lock files are skipped, so snapshots compare store content alone.
    if (!entry.is_regular_file() || entry.path().extension() == ".lock") continue;
    files[entry.path().string()] = read_file(entry.path());
  }
  return files;
}

}  // namespace velkor::file_store::testing
