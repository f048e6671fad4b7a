/*
 * Checks how a 32-byte record key is loaded, generated, replaced or refused when a slot is
 * established against a storage backend. A table drives most outcomes: each case sets up a fresh
 * in-memory backend, injects load or store errors through its failure hook, then compares the
 * slot, the returned result, the stored bytes and the captured log. The remaining tests cover the
 * wrong-length reason text, two slots over one backend, a null backend and a failing random
 * source.
 */
#include "mls/storage/record_key_store.h"

#include <gtest/gtest.h>

#include "mls/storage/test_backend.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"
#include "support/failing_random.h"

namespace velkor::mls {
namespace {

using protocol::kRecordKeyName;
using protocol::kRecordKeyNamespace;
using protocol::RecordKeySlot;
using protocol::SecureStorageKind;
using testing::TestBackend;
using Kind = MlsStorageError::Kind;

// Owning strings, because this pair is used directly as a key into the backend's entries map.
const std::pair<std::string, std::string> kSlot{std::string(kRecordKeyNamespace), std::string(kRecordKeyName)};

std::vector<std::string> messages(platform::log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& record : sink.records()) out.push_back(record.message);
  return out;
}

// Log texts are compared whole and in order, so a change of wording in the store has to be made
// here as well.
constexpr std::string_view kRegenerating =
    "Protocol state record key is not a key and cannot be recovered; regenerating. Every record sealed under the "
    "old key is unrecoverable and will be settled as failed on restore; this is not routine key generation";
constexpr std::string_view kGenerated = "Generated and persisted per-install protocol state record key";
constexpr std::string_view kRestored = "Restored protocol state record key from secure storage";
constexpr std::string_view kLoadFailed =
    "Failed to load protocol state record key; sensitive protocol state will not be persisted this session";
constexpr std::string_view kStoreFailed =
    "Failed to persist protocol state record key; sensitive protocol state will not be persisted this session";

// A case expected to leave the slot empty must set load_error or store_error, since the loop
// dereferences one of them to build the expected error.
struct KeyCase {
  std::string name;
  std::optional<Bytes> stored;
  std::optional<MlsStorageError> load_error;
  std::optional<MlsStorageError> store_error;
  SecureStorageKind kind = SecureStorageKind::Host;
  // Covers two results at once: the slot holds a key, and the call returned a value.
  bool installed;
  bool replaced;                       // the stored value is a new key
  std::vector<std::string_view> logs;
};

TEST(RecordKey, EstablishmentOverOneTable) {
  const Bytes old_key(32, 0x11);
  // Shared by two cases that differ only in storage kind, so the kind alone decides whether the
  // old key is kept or replaced.
  const MlsStorageError corrupt{Kind::CorruptedData, "bad mac"};
  // The 31 and 33 byte keys sit on either side of the one accepted length. Regeneration logs two
  // messages, the loss first and the new key second, while a plainly missing key logs only the
  // second.
  const std::vector<KeyCase> cases = {
      {"missing", std::nullopt, std::nullopt, std::nullopt, SecureStorageKind::Host, true, true, {kGenerated}},
      {"32 bytes", old_key, std::nullopt, std::nullopt, SecureStorageKind::Host, true, false, {kRestored}},
      {"31 bytes", Bytes(31, 1), std::nullopt, std::nullopt, SecureStorageKind::Host, true, true,
       {kRegenerating, kGenerated}},
      {"33 bytes", Bytes(33, 1), std::nullopt, std::nullopt, SecureStorageKind::Host, true, true,
       {kRegenerating, kGenerated}},
      {"load fails", old_key, MlsStorageError{Kind::LoadFailed, "io"}, std::nullopt, SecureStorageKind::Host, false,
       false, {kLoadFailed}},
      {"new key not stored", std::nullopt, std::nullopt, MlsStorageError{Kind::StoreFailed, "full"},
       SecureStorageKind::Host, false, false, {kStoreFailed}},
      // A host keystore's word "corrupted" keeps the stored key and every record.
      {"host says corrupted", old_key, corrupt, std::nullopt, SecureStorageKind::Host, false, false, {kLoadFailed}},
      {"built-in store says corrupted", old_key, corrupt, std::nullopt, SecureStorageKind::BuiltInFileStore, true,
       true, {kRegenerating, kGenerated}},
  };
  for (const KeyCase& c : cases) {
    // A new capture for each case keeps earlier cases' messages out of the exact comparison at the
    // end of the loop.
    platform::log::ScopedCapture capture;
    TestBackend backend;
    if (c.stored) backend.entries[kSlot] = *c.stored;
    // An empty optional lets the call go through to the map. The return type is spelled out
    // because the branches return both an optional and nullopt, which deduction would not
    // reconcile.
    backend.failure = [&](const TestBackend::Call& call) -> std::optional<MlsStorageError> {
      if (call.op == "load") return c.load_error;
      if (call.op == "store") return c.store_error;
      return std::nullopt;
    };
    RecordKeySlot slot;
    // Without this earlier key, a failure that merely left the slot untouched would look the same
    // as one that cleared it.
    slot.install(Bytes(32, 0xee));  // establishment starts from an empty slot
    const auto established = establish_record_key(slot, &backend, c.kind);
    EXPECT_EQ(slot.present(), c.installed) << c.name;
    EXPECT_EQ(established.has_value(), c.installed) << c.name;  // an empty slot is a failure the caller sees
    if (!established) {
      // The load comes before any store, so a load error that ends establishment is the one
      // reported. The built-in store's corruption case also has a load error but succeeds, and
      // never gets here.
      const MlsStorageError& expected_error = c.load_error ? *c.load_error : *c.store_error;
      EXPECT_EQ(established.error(), MlsError::storage_error(expected_error)) << c.name;
    }
    const auto stored = backend.entries.find(kSlot);
    if (c.replaced) {
      ASSERT_NE(stored, backend.entries.end()) << c.name;
      EXPECT_EQ(stored->second.size(), 32U);
      EXPECT_NE(stored->second, old_key);
      // The key in use must be the key that was saved, or records sealed now could not be opened
      // after the next load.
      EXPECT_EQ(Bytes(slot.key().begin(), slot.key().end()), stored->second) << c.name;
    } else if (c.stored) {
      // Unless replacement is expected, the stored bytes must survive, even when the load reported
      // corruption.
      EXPECT_EQ(stored->second, *c.stored) << c.name;
    }
    // Selected by name, so this string and the table entry must stay the same.
    if (c.name == "32 bytes") {
      EXPECT_EQ(Bytes(slot.key().begin(), slot.key().end()), old_key);
    }
    std::vector<std::string> expected(c.logs.begin(), c.logs.end());
    EXPECT_EQ(messages(capture.sink()), expected) << c.name;
  }
}

TEST(RecordKey, WrongLengthReasonNamesBothLengths) {
  platform::log::ScopedCapture capture;
  TestBackend backend;
  backend.entries[kSlot] = Bytes(33, 1);
  RecordKeySlot slot;
  establish_record_key(slot, &backend, SecureStorageKind::Host);
  const auto records = capture.sink().records();
  ASSERT_FALSE(records.empty());
  // The first record is the regeneration warning, ahead of the one for the new key, and it carries
  // the reason as its only field.
  ASSERT_EQ(records[0].fields.size(), 1U);
  EXPECT_EQ(records[0].fields[0].name, "reason");
  EXPECT_EQ(records[0].fields[0].value, "stored key is 33 bytes, expected 32");
}

TEST(RecordKey, TwoEstablishmentsShareOneKeyAndNoStorageMeansNoKey) {
  TestBackend backend;
  RecordKeySlot first;
  RecordKeySlot second;
  establish_record_key(first, &backend, SecureStorageKind::Host);
  establish_record_key(second, &backend, SecureStorageKind::Host);
  // Checked before the comparison because two empty keys would also compare equal. The first call
  // generates and stores the key, and the second loads it.
  ASSERT_TRUE(first.present());
  EXPECT_TRUE(std::ranges::equal(first.key(), second.key()));
  RecordKeySlot none;
  none.install(Bytes(32, 1));
  // With no backend there is nowhere to persist a key, so even the one installed beforehand must
  // be gone.
  establish_record_key(none, nullptr, SecureStorageKind::Host);
  EXPECT_FALSE(none.present());
  EXPECT_TRUE(none.key().empty());
}

using test_support::FailingRandom;

TEST(RecordKey, RandomSourceFailureStoresNoKey) {
  TestBackend backend;
  FailingRandom random;
  RecordKeySlot slot;
  // The backend is empty, so a key has to be generated and the injected source is reached. The
  // error kind then differs from a storage failure, and nothing has been written.
  const auto established = establish_record_key(slot, &backend, SecureStorageKind::Host, random);
  ASSERT_FALSE(established.has_value());
  EXPECT_EQ(established.error().kind, MlsError::Kind::CryptoGeneration);
  EXPECT_FALSE(slot.present());
  EXPECT_TRUE(backend.entries.empty());
}

}  // namespace
}  // namespace velkor::mls
