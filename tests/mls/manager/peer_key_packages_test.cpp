// Other installs' key packages: validation by this device's clock, the
// binding to the claimed user id, the lifetime ceiling and the import.
#include "mls/manager/peer_key_packages.h"

#include <gtest/gtest.h>

#include "manager_fixture.h"
#include "mls/storage/mls_namespaces.h"

namespace velkor::mls {
namespace {

using testing::ManagerFixture;
using testing::PeerInstall;
using Kind = MlsError::Kind;

// Pins how the manager judges key packages made by other installs: which error each unacceptable
// one draws, what an accepted one writes to storage, and how the binding and window checks answer
// when called directly. The managers here are built over a plain name and never load an identity,
// so import and validation have to work without one. Lifetimes count seconds while the manual
// clock is set in milliseconds, so this constant is the fixture's start time in seconds,
// 1700000000, and windows are laid out around it.
constexpr std::uint64_t kNowSecs = testing::kStartMs / 1000;

TEST(MlsPeerKeyPackages, ImportTable) {
  PeerInstall peer;
  PeerInstall other;
  const std::string id = peer.address();
  const Bytes valid = peer.key_package(kNowSecs - 10, kNowSecs + 100);
  Bytes bad_signature = valid;
  // The signature is the last field of an encoded key package, so flipping one bit of the final
  // byte leaves an encoding that still parses and fails only when the signature is verified.
  bad_signature.back() ^= 1;
  struct Case {
    const char* name;
    std::string user_id;
    Bytes key_package;
    // Storage doubles as the mark for success in this table: no row expects a storage error, and
    // the loop takes that kind to mean that the import must go through.
    Kind kind;
    std::string display;  // empty: only the kind is checked
  };
  // Several rows also fix the order of the checks. "a/b" and the empty id are paired with a
  // package whose credential names the peer, yet they draw InvalidUserId, so the name check runs
  // before the credential comparison. "not-an-address" draws the credential mismatch, so that
  // comparison runs before the id is read as an address. "alice" matches its credential and
  // therefore gets as far as the address check.
  const Case cases[] = {
      {"a window of exactly 7776000 s", id, peer.key_package(kNowSecs - 1000, kNowSecs - 1000 + 7'776'000),
       Kind::Storage, ""},
      {"a window one second wider", id, peer.key_package(kNowSecs - 1000, kNowSecs - 1000 + 7'776'001),
       Kind::InvalidKeyPackage,
       "Invalid key package: key package validity window is 7776001 seconds, wider than the 7776000 seconds this "
       "install admits"},
      {"a closed window", id, peer.key_package(kNowSecs - 100, kNowSecs - 1), Kind::KeyPackageOutsideValidityWindow,
       "Key package is outside its validity window by this device's clock: it has already closed"},
      {"a window not open yet", id, peer.key_package(kNowSecs + 1, kNowSecs + 100),
       Kind::KeyPackageOutsideValidityWindow,
       "Key package is outside its validity window by this device's clock: it has not started yet"},
      {"a credential naming another user, before any address check", "not-an-address",
       peer.key_package(kNowSecs - 10, kNowSecs + 100), Kind::CredentialIdentityMismatch,
       "Credential identity mismatch: expected 'not-an-address', key package credential is '" + id + "'"},
      {"a user id that is no address, matching the credential", "alice",
       peer.key_package(kNowSecs - 10, kNowSecs + 100, "alice"), Kind::InvalidUserId, ""},
      {"an empty user id", "", valid, Kind::InvalidUserId, "Invalid user id: User ID cannot be empty"},
      {"a user id unusable as a storage name", "a/b", valid, Kind::InvalidUserId, ""},
      {"a signature key of another address", other.address(),
       peer.key_package(kNowSecs - 10, kNowSecs + 100, other.address()), Kind::KeyPackageAddressMismatch,
       "Key package signature key derives to '" + id + "', not the claimed address '" + other.address() + "'"},
      {"bytes that are no key package", id, Bytes{1, 2, 3}, Kind::InvalidKeyPackage, ""},
      {"a broken signature", id, bad_signature, Kind::InvalidKeyPackage, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each row keeps the recorded calls and entries down to what that one
    // import did.
    ManagerFixture f;
    f.clock->set_unix_millis(testing::kStartMs);
    MlsManager manager(f.backend, "local", f.clock);
    auto imported = manager.import_key_package(c.user_id, c.key_package);
    if (c.kind == Kind::Storage) {
      ASSERT_TRUE(imported.has_value()) << imported.error().display();
      EXPECT_EQ(f.writes(), std::vector<std::string>{"store contact_key_package"});
      EXPECT_EQ(f.backend->entries.at({"contact_key_package", c.user_id}), c.key_package) << "stored unchanged";
      continue;
    }
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error().kind, c.kind) << imported.error().display();
    if (!c.display.empty()) {
      EXPECT_EQ(imported.error().display(), c.display);
    }
    // The raw call list is checked instead of writes(), so even a load or a list made before the
    // refusal would fail the row.
    EXPECT_TRUE(f.backend->calls.empty()) << "a refused import touches no storage";
  }
  // The InvalidUserId texts of the binding and of the name check.
  ManagerFixture f;
  MlsManager manager(f.backend, "local", f.clock);
  // The table leaves this text unchecked; only the part before the address parser's own reason is
  // compared.
  EXPECT_TRUE(manager.import_key_package("alice", peer.key_package(kNowSecs - 10, kNowSecs + 100, "alice"))
                  .error()
                  .display()
                  .starts_with("Invalid user id: 'alice' is not an address: "));
  EXPECT_EQ(manager.import_key_package("a/b", valid).error().display(),
            "Invalid user id: User ID contains invalid characters ('/', '\\', or ':')");
}

TEST(MlsPeerKeyPackages, ValidationClassifiesTheWindowByThisDevicesClockAndTouchesNoStorage) {
  ManagerFixture f;
  MlsManager manager(f.backend, "local", f.clock);
  PeerInstall peer;
  const Bytes package = peer.key_package(kNowSecs - 10, kNowSecs + 10);
  struct Step {
    std::int64_t clock_ms;
    // False means that the window has not opened yet, true that it has already closed.
    std::optional<bool> expired;  // absent: valid
  };
  const std::int64_t start = testing::kStartMs;
  // The window runs from 10 s before the start to 10 s after it, both ends included. The clock is
  // cut to whole seconds: start + 10999 ms still reads as second 10 and passes, while start +
  // 11000 ms reads as 11 and is closed. One millisecond before the opening second is already too
  // early. A clock before 1970 must count as too early as well; wrapped into an unsigned number it
  // would look far past the end.
  for (const Step& step :
       {Step{start, std::nullopt}, Step{start - 10'000, std::nullopt}, Step{start + 10'999, std::nullopt},
        Step{start - 10'001, false}, Step{start + 11'000, true}, Step{-5'000, false}}) {
    f.clock->set_unix_millis(step.clock_ms);
    auto validated = manager.validate_key_package(package);
    if (!step.expired) {
      EXPECT_TRUE(validated.has_value()) << step.clock_ms;
      continue;
    }
    ASSERT_FALSE(validated.has_value()) << step.clock_ms;
    EXPECT_EQ(validated.error(), MlsError::outside_validity_window(*step.expired)) << step.clock_ms;
  }
  EXPECT_TRUE(f.backend->calls.empty());
}

TEST(MlsPeerKeyPackages, ASecondImportReplacesTheFirstAndARefusedOneKeepsIt) {
  ManagerFixture f;
  MlsManager manager(f.backend, "local", f.clock);
  PeerInstall peer;
  const Bytes first = peer.key_package(kNowSecs - 10, kNowSecs + 100);
  const Bytes second = peer.key_package(kNowSecs - 10, kNowSecs + 200);
  ASSERT_TRUE(manager.import_key_package(peer.address(), first).has_value());
  ASSERT_TRUE(manager.import_key_package(peer.address(), second).has_value());
  EXPECT_EQ(f.backend->count(kNsContactKeyPackage), 1u);
  EXPECT_EQ(f.backend->entries.at({"contact_key_package", peer.address()}), second);
  // A single zero byte is no key package, and its refusal must come before the stored one is
  // replaced.
  EXPECT_FALSE(manager.import_key_package(peer.address(), Bytes{0}).has_value());
  EXPECT_EQ(f.backend->entries.at({"contact_key_package", peer.address()}), second);

  // Capture starts only here, so the single record expected below belongs to the one import that
  // follows.
  platform::log::ScopedCapture capture;
  ASSERT_TRUE(manager.import_key_package(peer.address(), first).has_value());
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Imported key package for contact");
  EXPECT_EQ(records[0].level, platform::log::Level::Debug);
  EXPECT_EQ(records[0].fields[0].value, peer.address());

  // From here on every backend call fails. The package itself is acceptable, so the error that
  // comes back is the backend's, wrapped as a storage error.
  f.backend->failure = [](const testing::TestBackend::Call&) -> std::optional<MlsStorageError> {
    return MlsStorageError{MlsStorageError::Kind::StoreFailed, "full"};
  };
  EXPECT_EQ(manager.import_key_package(peer.address(), second).error().display(),
            "Storage error: Failed to store data: full");
}

TEST(MlsPeerKeyPackages, BindingChecks) {
  PeerInstall peer;
  EXPECT_TRUE(check_credential_identity(as_bytes("abc"), "abc").has_value());
  // 0xFF is not valid UTF-8. The comparison fails, and the error carries a printable form of the
  // credential in which U+FFFD replaces that byte.
  auto lossy = check_credential_identity(Bytes{'a', 0xFF}, "ab");
  ASSERT_FALSE(lossy.has_value());
  EXPECT_EQ(lossy.error().found, "a\uFFFD");

  EXPECT_TRUE(check_key_package_address(peer.keys.public_key, peer.address()).has_value());
  // The length is checked before any address is derived, so the error speaks of the key and not of
  // a mismatch.
  EXPECT_EQ(check_key_package_address(Bytes(33), peer.address()).error().display(),
            "Invalid public key: Ed25519 public key must be 32 bytes, got 33");

  EXPECT_TRUE(check_key_package_window(10, 10 + kMaxKeyPackageWindowSecs).has_value());
  // Unsigned subtraction of 10 from 5 would wrap to a huge span and be refused; the check counts
  // it as 0. Whether such a window is open is decided by the clock check, not here.
  EXPECT_TRUE(check_key_package_window(10, 5).has_value()) << "a reversed window spans 0";
  EXPECT_FALSE(check_key_package_window(0, UINT64_MAX).has_value());
}

}  // namespace
}  // namespace velkor::mls
