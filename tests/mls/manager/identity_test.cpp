// The install's identity: minting and loading across launches, the
// address binding, corrupt and failing storage, the two slots and what
// reads them (credential, signer, signing, assertions).
#include <gtest/gtest.h>

#include "manager_fixture.h"
#include "mls/identity_assertion.h"
#include "mls/identity_keys.h"
#include "mls/manager/log_targets.h"
#include "mls/storage/mls_namespaces.h"

namespace velkor::mls {
namespace {

using testing::ManagerFixture;
using Kind = MlsError::Kind;
namespace log = platform::log;

// Keys the backend's entry map by namespace and key, so a test can read or plant the raw identity
// record directly, without a manager call and without adding to the backend's call log.
const std::pair<std::string, std::string> kIdentitySlot{std::string(kNsIdentity), std::string(kIdentityKey)};

// One backend serves three managers' worth of work: a mint on empty storage, a first load, then a
// second mint and load. The manager's user id must be the address derived from the minted key,
// otherwise the load is refused.
TEST(MlsIdentity, FirstLaunchMintsAndSecondLaunchOnlyLoads) {
  ManagerFixture f;
  log::ScopedCapture capture;
  auto minted = MlsManager::mint_identity(f.backend);
  ASSERT_TRUE(minted.has_value()) << minted.error().display();
  // The load has to come before the store. Minting over an existing record would replace the key,
  // and with it the user id, which is the address derived from that key.
  EXPECT_EQ(f.backend->operations(), (std::vector<std::string>{"load identity", "store identity"}));
  EXPECT_EQ(f.backend->calls[1].key, "key_pair");
  const std::string user_id = core::encode_address(minted->address);
  EXPECT_EQ(user_id, testing::address_of(minted->keys.public_key));

  const std::string record(as_text(f.backend->entries.at(kIdentitySlot)));
  EXPECT_TRUE(record.starts_with(R"({"private":[)")) << record;
  EXPECT_TRUE(record.ends_with(R"(],"signature_scheme":"ED25519"})")) << record;
  // Each 32-element array holds 31 commas, which makes 62, and one more follows each of the two
  // arrays, so 64 in all. A lost or extra key byte changes the count.
  EXPECT_EQ(std::ranges::count(record, ','), 2 * 31 + 2) << "two 32-element arrays and two separators";

  f.backend->calls.clear();
  MlsManager manager(f.backend, user_id, f.clock);
  ASSERT_TRUE(manager.load_or_create_identity().has_value());
  EXPECT_EQ(f.backend->operations(), std::vector<std::string>{"load identity"});

  auto records = capture.sink().records();
  // The capture was opened before the mint, so it holds one record from the mint and one from the
  // load. The mint's record has no fields, while the load's names the user id.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Minted a new identity key");
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].target, "velkor_mls::manager");
  EXPECT_TRUE(records[0].fields.empty());
  EXPECT_EQ(records[1].message, "Loaded existing MLS identity");
  EXPECT_EQ(records[1].level, log::Level::Debug);
  ASSERT_EQ(records[1].fields.size(), 1u);
  EXPECT_EQ(records[1].fields[0].name, "user_id");
  EXPECT_EQ(records[1].fields[0].value, user_id);

  // Second launch over the same storage: same user id, nothing written.
  f.backend->calls.clear();
  auto again = MlsManager::mint_identity(f.backend);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(core::encode_address(again->address), user_id);
  MlsManager relaunched(f.backend, user_id, f.clock);
  ASSERT_TRUE(relaunched.load_or_create_identity().has_value());
  // The call log was cleared before the second mint, so the empty list covers both that mint and
  // the relaunched manager's load.
  EXPECT_EQ(f.writes(), std::vector<std::string>{});
  EXPECT_EQ(std::string(as_text(f.backend->entries.at(kIdentitySlot))), record);
  EXPECT_EQ(*relaunched.identity_public_key(), minted->keys.public_key);
  // This message belongs to the path where load_or_create_identity makes the key itself, as the
  // next test shows. Here the key was there each time, so it must be absent from the whole
  // capture.
  EXPECT_FALSE(testing::logged(capture.sink(), "Created new MLS identity"));
}

// The derived address is compared with the user id just when that id is itself an address. A plain
// name skips the comparison, so a key is created on empty storage and a second name accepts the
// same key.
TEST(MlsIdentity, AUserIdThatIsNoAddressBindsWhateverKeyItFinds) {
  ManagerFixture f;
  log::ScopedCapture capture;
  MlsManager manager(f.backend, "alice", f.clock);
  ASSERT_TRUE(manager.load_or_create_identity().has_value());
  EXPECT_EQ(f.writes(), std::vector<std::string>{"store identity"});
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Created new MLS identity");
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].fields[0].value, "alice");

  auto credential = manager.credential_with_key();
  ASSERT_TRUE(credential.has_value());
  // Type 1 is the basic credential of the MLS standard. Its identity is plain application bytes,
  // here the five characters of the user id without any length or terminator.
  EXPECT_EQ(credential->credential_type, 1);
  EXPECT_EQ(credential->identity, Bytes({'a', 'l', 'i', 'c', 'e'}));
  EXPECT_EQ(credential->signature_key.size(), 32u);

  MlsManager other(f.backend, "bob", f.clock);
  ASSERT_TRUE(other.load_or_create_identity().has_value());
  // Both managers load from the single identity slot of one backend, so the key depends on the
  // storage and not on the name.
  EXPECT_EQ(*other.identity_public_key(), credential->signature_key);
}

// Covers the address binding from both sides: a stored key that belongs to another address, and
// empty storage where a key would have to be generated first.
TEST(MlsIdentity, AKeyOfAnotherAddressIsRefusedAndLeavesTheSlotsEmpty) {
  ManagerFixture f;
  auto minted = MlsManager::mint_identity(f.backend);
  ASSERT_TRUE(minted.has_value());
  // The other user id must be a real address, since a text that is no address would skip the
  // comparison and the load would succeed.
  testing::PeerInstall stranger;
  const std::string other_address = stranger.address();

  f.backend->calls.clear();
  MlsManager manager(f.backend, other_address, f.clock);
  auto loaded = manager.load_or_create_identity();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, Kind::IdentityAddressMismatch);
  EXPECT_EQ(loaded.error().display(), "Stored identity key derives to '" + core::encode_address(minted->address) +
                                          "', but this manager is '" + other_address + "'");
  // A refused load installs neither slot, so the credential and the signer both still report an
  // uninitialized manager. The stored record is not overwritten with a matching one either.
  EXPECT_EQ(manager.credential_with_key().error().kind, Kind::NotInitialized);
  EXPECT_EQ(manager.signer().error().kind, Kind::NotInitialized);
  EXPECT_EQ(f.writes(), std::vector<std::string>{});

  // On empty storage a freshly generated key cannot match an address
  // either; it is not stored.
  ManagerFixture empty;
  MlsManager fresh(empty.backend, other_address, empty.clock);
  EXPECT_EQ(fresh.load_or_create_identity().error().kind, Kind::IdentityAddressMismatch);
  // The address check has to run before the store. In the other order the mismatched key would
  // stay behind, and the next mint would pick it up as this install's identity.
  EXPECT_TRUE(empty.backend->entries.empty());
}

// Both entry points must report the same error for an unreadable record and leave its bytes alone.
// Falling back to a new key would silently give the install a different address.
TEST(MlsIdentity, ACorruptRecordFailsTheSameWayInMintAndLoadAndIsKept) {
  struct Case {
    const char* name;
    std::string record;
    std::string text;
  };
  // Writes n copies of one value as a JSON array, with a comma before each element but the first:
  // array(3, 7) gives [7,7,7].
  auto array = [](int n, int value) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(value);
    return out + "]";
  };
  const std::string good = array(32, 7);
  const Case cases[] = {
      {"not JSON", "garbage", "Failed to deserialize signature keys: "},
      {"missing public", R"({"private":)" + good + R"(,"signature_scheme":"ED25519"})",
       "Failed to deserialize signature keys: missing field `public`"},
      {"repeated private",
       R"({"private":)" + good + R"(,"private":)" + good + R"(,"public":)" + good + R"(,"signature_scheme":"ED25519"})",
       "Failed to deserialize signature keys: duplicate field `private`"},
      {"unknown scheme", R"({"private":)" + good + R"(,"public":)" + good + R"(,"signature_scheme":"RSA"})",
       "Failed to deserialize signature keys: unknown variant `RSA`, expected one of `ECDSA_SECP256R1_SHA256`, "
       "`ECDSA_SECP384R1_SHA384`, `ECDSA_SECP521R1_SHA512`, `ED25519`, `ED448`"},
      {"byte out of range",
       R"({"private":)" + array(32, 256) + R"(,"public":)" + good + R"(,"signature_scheme":"ED25519"})",
       "Failed to deserialize signature keys: invalid value: integer `256`, expected u8"},
  };
  for (const Case& c : cases) {
    ManagerFixture f;
    // The record is planted straight into the map, so the check for no writes below sees nothing
    // but what the mint and the manager did.
    f.backend->entries[kIdentitySlot] = Bytes(c.record.begin(), c.record.end());
    auto minted = MlsManager::mint_identity(f.backend);
    ASSERT_FALSE(minted.has_value()) << c.name;
    EXPECT_EQ(minted.error().kind, Kind::Deserialization) << c.name;
    // A prefix is compared because the first case leaves the detail after the colon open. The
    // other cases spell out the reason, for example 256 being one above the largest byte value,
    // 255.
    EXPECT_TRUE(minted.error().text.starts_with(c.text)) << c.name << ": " << minted.error().text;

    MlsManager manager(f.backend, "alice", f.clock);
    auto loaded = manager.load_or_create_identity();
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error(), minted.error()) << c.name;
    // The error's text carries the reason alone; display() puts the prefix for its kind in front.
    EXPECT_EQ(loaded.error().display(), "Deserialization failed: " + minted.error().text);
    EXPECT_EQ(f.writes(), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(std::string(as_text(f.backend->entries.at(kIdentitySlot))), c.record) << c.name;
  }
}

// The two rounds stop at different points: a failing load ends the work before a key exists, a
// failing store after one was generated. In both, storage and the manager's slots stay empty.
TEST(MlsIdentity, StorageFailuresInstallNothing) {
  for (const char* failing : {"load", "store"}) {
    ManagerFixture f;
    // The hook sees each backend call and turns it into a failure by returning an error; nullopt
    // lets the call through. It stays set for the mint and for the manager's own load.
    f.backend->failure = [failing](const testing::TestBackend::Call& c) -> std::optional<MlsStorageError> {
      if (c.op == failing) return MlsStorageError{MlsStorageError::Kind::Unavailable, "offline"};
      return std::nullopt;
    };
    auto minted = MlsManager::mint_identity(f.backend);
    ASSERT_FALSE(minted.has_value()) << failing;
    EXPECT_EQ(minted.error().display(), "Storage error: Storage unavailable: offline") << failing;
    MlsManager manager(f.backend, "alice", f.clock);
    EXPECT_EQ(manager.load_or_create_identity().error(), minted.error()) << failing;
    // In the store round a key had already been generated. It must not be installed, because a
    // credential built on it would name a key that is gone after a restart.
    EXPECT_EQ(manager.credential_with_key().error().kind, Kind::NotInitialized) << failing;
    EXPECT_TRUE(f.backend->entries.empty()) << failing;
  }
}

// None of these calls loads the identity on demand. They return one and the same error until
// load_or_create_identity has succeeded, which callers must therefore run first.
TEST(MlsIdentity, EveryIdentityReaderWaitsForTheIdentity) {
  ManagerFixture f;
  MlsManager manager(f.backend, "alice", f.clock);
  const MlsError not_initialized = MlsError::not_initialized();
  EXPECT_EQ(manager.credential_with_key().error(), not_initialized);
  EXPECT_EQ(manager.signer().error(), not_initialized);
  EXPECT_EQ(manager.identity_public_key().error(), not_initialized);
  EXPECT_EQ(manager.sign_data(Bytes{1}).error(), not_initialized);
  EXPECT_EQ(manager.identity_assertion({}).error(), not_initialized);
  EXPECT_EQ(manager.create_key_package(false).error(), not_initialized);
  EXPECT_EQ(not_initialized.display(), "MLS not initialized");
  EXPECT_TRUE(f.backend->calls.empty()) << "nothing is read before the identity";
}

TEST(MlsIdentity, SignerAssertionsAndSignaturesComeFromTheStoredKey) {
  ManagerFixture f;
  MlsManager& manager = f.launch();
  // Decoding the stored record directly gives a reference that does not pass through the manager,
  // so the checks below compare its signer with what a restart would load.
  auto stored = signature_keys_from_json(f.backend->entries.at(kIdentitySlot));
  ASSERT_TRUE(stored.has_value());

  auto signer = manager.signer();
  ASSERT_TRUE(signer.has_value());
  EXPECT_EQ(signer->private_key, stored->private_key);
  EXPECT_EQ(signer->public_key, stored->public_key);
  EXPECT_EQ(signer->signature_scheme, kEd25519SignatureScheme);
  // The first signer is still alive, so its buffer cannot have been reused for the second.
  // Different addresses therefore mean separate copies.
  EXPECT_NE(signer->private_key.data(), manager.signer()->private_key.data()) << "every call hands out its own copy";

  const Bytes data{'h', 'i'};
  auto signature = manager.sign_data(data);
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(*signature, *manager.sign_data(data)) << "Ed25519 is deterministic";
  // The dereference reads the verdict itself; a result that merely holds a value could still hold
  // false.
  EXPECT_TRUE(*verify_ed25519_signature(*manager.identity_public_key(), data, *signature));

  // An assertion is the 32-byte public key, 64 bytes in between, the size of an Ed25519 signature,
  // and then the payload. An empty payload gives 96 bytes, the three-byte one 99.
  for (const Bytes& payload : {Bytes{}, Bytes{'p', 'a', 'y'}}) {
    auto assertion = manager.identity_assertion(payload);
    ASSERT_TRUE(assertion.has_value());
    EXPECT_EQ(assertion->size(), 96 + payload.size());
    EXPECT_TRUE(std::ranges::equal(ByteView(*assertion).first(32), *manager.identity_public_key()));
    EXPECT_TRUE(std::ranges::equal(ByteView(*assertion).subspan(96), payload));
    // Verification gets nothing but the assertion's bytes and returns the address derived from the
    // key inside, which must be the manager's user id.
    auto address = verify_identity_assertion(*assertion);
    ASSERT_TRUE(address.has_value()) << address.error().display();
    EXPECT_EQ(core::encode_address(*address), manager.user_id());
  }
}

// The credential and signer slots are filled separately. When the signer slot cannot be filled the
// load reports an error, yet the credential installed by that same load remains readable.
TEST(MlsIdentity, APoisonedSignerSlotIsNotInitializedAndTheCredentialSlotKeepsItsContent) {
  ManagerFixture f;
  // Minting first makes the manager take the path that loads an existing key, and "alice" is no
  // address, so the binding check cannot be what fails.
  ASSERT_TRUE(MlsManager::mint_identity(f.backend).has_value());
  MlsManager manager(f.backend, "alice", f.clock);
  MlsManagerTestAccess::poison_signer_slot(manager);
  EXPECT_EQ(manager.load_or_create_identity().error().kind, Kind::NotInitialized);
  EXPECT_TRUE(manager.credential_with_key().has_value());
  EXPECT_EQ(manager.signer().error().kind, Kind::NotInitialized);
  EXPECT_EQ(manager.sign_data(Bytes{1}).error().kind, Kind::NotInitialized);
}

TEST(MlsIdentity, CheckIdentityAddress) {
  testing::PeerInstall peer;
  EXPECT_TRUE(check_identity_address(peer.address(), peer.keys.public_key).has_value());
  // The user id is examined first. As it is no address, the key is not looked at, and even five
  // bytes pass.
  EXPECT_TRUE(check_identity_address("not an address", Bytes(5)).has_value()) << "only addresses bind a key";
  // With a real address the key's length is checked before anything is derived from it, so 31
  // bytes give a length error and not a mismatch.
  auto short_key = check_identity_address(peer.address(), Bytes(31));
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().display(), "Invalid public key: Ed25519 public key must be 32 bytes, got 31");
  testing::PeerInstall other;
  auto mismatch = check_identity_address(peer.address(), other.keys.public_key);
  ASSERT_FALSE(mismatch.has_value());
  // The error keeps both sides apart: expected is the address passed in, derived is the one
  // computed from the key.
  EXPECT_EQ(mismatch.error().expected, peer.address());
  EXPECT_EQ(mismatch.error().derived, other.address());
}

}  // namespace
}  // namespace velkor::mls
