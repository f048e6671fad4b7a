/*
 * Builds the file stores' failures and turns them into text for people. Each factory sets a kind
 * and moves in only the details that kind needs, leaving the rest at their defaults, so kind has
 * to be read before any other field. display() picks the wording by kind, and out_of_space() picks
 * out the failures caused by a full disk.
 */
#include "file_store/file_store_error.h"

#include <fmt/format.h>

#include <cerrno>

namespace velkor::file_store {

// The base of the factories that carry a path. It is enough alone for kinds whose text needs
// nothing more, such as WrongKey or Closed.
FileStoreError FileStoreError::with_path(Kind kind, std::string path) {
  FileStoreError error;
  error.kind = kind;
  error.path = std::move(path);
  return error;
}

FileStoreError FileStoreError::directory_unusable(std::string path, IoError io) {
  FileStoreError error = with_path(Kind::DirectoryUnusable, std::move(path));
  error.io = std::move(io);
  return error;
}

FileStoreError FileStoreError::key_unavailable(StoreKeyError key_error) {
  FileStoreError error;
  error.kind = Kind::KeyUnavailable;
  error.key_error = std::move(key_error);
  return error;
}

FileStoreError FileStoreError::record_key_unreadable(std::string storage_error) {
  FileStoreError error;
  error.kind = Kind::RecordKeyUnreadable;
  error.storage_error = std::move(storage_error);
  return error;
}

// path holds the MLS root and second_path the state root, the reverse of the two state_ factories
// below.
FileStoreError FileStoreError::roots_overlap(std::string mls_root, std::string state_root, bool after_create) {
  FileStoreError error = with_path(Kind::RootsOverlap, std::move(mls_root));
  error.second_path = std::move(state_root);
  error.after_create = after_create;
  return error;
}

FileStoreError FileStoreError::state_without_identity(std::string state_dir, std::string mls_root) {
  FileStoreError error = with_path(Kind::StateWithoutIdentity, std::move(state_dir));
  error.second_path = std::move(mls_root);
  return error;
}

FileStoreError FileStoreError::state_of_another_identity(std::string state_dir, std::string mls_root) {
  FileStoreError error = with_path(Kind::StateOfAnotherIdentity, std::move(state_dir));
  error.second_path = std::move(mls_root);
  return error;
}

// io is tested before it is read because it may be absent. ENOSPC is a full volume and EDQUOT a
// used-up quota; another code, such as EACCES, gives false.
bool FileStoreError::out_of_space() const {
  return kind == Kind::DirectoryUnusable && io && (io->code == ENOSPC || io->code == EDQUOT);
}

std::string FileStoreError::display() const {
  switch (kind) {
    case Kind::InvalidNamespace:
      // The expected name is 72 characters long: 8 for the prefix and 64 digits.
      return "invalid storage namespace: expected `account-` and 64 lowercase hex digits";
    case Kind::DirectoryUnusable:
      return fmt::format("store directory {} is unusable: {}", path, io ? io->text() : std::string());
    case Kind::KeyUnavailable:
      return fmt::format("store key unavailable: {}", key_error ? key_error->display() : std::string());
    case Kind::WrongKey:
      return fmt::format("the store key does not open the store at {}; nothing was changed", path);
    case Kind::KeyCheckUnproven:
      // Unlike WrongKey, no record exists to test the key against, so a wrong key and a damaged
      // check file look alike. path is the check file here, which the advice to remove "that file"
      // relies on.
      return fmt::format(
          "the store key check at {} does not open and the store has no record to prove the key; nothing was "
          "changed. If this is the right key, remove that file to start the store afresh",
          path);
    case Kind::AlreadyOpen:
      return fmt::format("the store at {} is already open elsewhere; two stores over one directory are refused", path);
    case Kind::Closed:
      return fmt::format("the store at {} is closed", path);
    case Kind::RecordKeyUnreadable:
      return fmt::format("the protocol-state record key could not be read: {}; nothing was changed", storage_error);
    case Kind::RootsOverlap:
      // Comparing spellings cannot reveal every overlap: on a volume that ignores case,
      // /data/Store and /data/store are one directory. This text is for an overlap found once the
      // directories exist, so it has to admit they were created.
      if (after_create) {
        return fmt::format(
            "mls_root and state_root must be different directories, neither inside the other: {} and {} are "
            "spelled apart, and on this volume one is the other or lies inside it. The stores' directories were "
            "created; no record was written or changed",
            path, second_path);
      }
      return "mls_root and state_root must be different directories, neither inside the other: mls_root holds the "
             "identity and must survive the removal of state_root";
    case Kind::StateWithoutIdentity:
      return fmt::format(
          "{} holds protocol state, but {} holds no identity for this account: the file stores would start a new "
          "identity (a new address) and delete the state it cannot unseal. Point state_root at a fresh directory, "
          "or restore the mls_root that wrote this state",
          path, second_path);
    case Kind::StateOfAnotherIdentity:
      return fmt::format(
          "{} holds protocol state that another identity wrote, not the one in {}: starting would delete the "
          "queued and parked messages in it. Use the mls_root that wrote this state, or point state_root at a "
          "fresh directory. No record was changed",
          path, second_path);
  }
  // Reached only when kind matches no case. The switch has no default label, so compilers that
  // check enum coverage can point out a new kind without a text.
  return {};
}

}  // namespace velkor::file_store
