// FileStoreError, the error of opening and locking the built-in file
// stores, with its display texts. Value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "file_store/records/io_error.h"
#include "file_store/store_key.h"

namespace velkor::file_store {

struct FileStoreError {
  enum class Kind : std::uint8_t {
    InvalidNamespace = 0,
    DirectoryUnusable = 1,
    KeyUnavailable = 2,
    WrongKey = 3,
    KeyCheckUnproven = 4,
    AlreadyOpen = 5,
    Closed = 6,
    RecordKeyUnreadable = 7,
    RootsOverlap = 8,
    StateWithoutIdentity = 9,
    StateOfAnotherIdentity = 10,
  };

  Kind kind = Kind::InvalidNamespace;
  std::string path;         // the directory or file the error names first
  std::string second_path;  // RootsOverlap: state_root; the two identity errors: mls_root
  std::optional<IoError> io;                 // DirectoryUnusable
  std::optional<StoreKeyError> key_error;    // KeyUnavailable
  std::string storage_error;                 // RecordKeyUnreadable: the storage error's text
  bool after_create = false;                 // RootsOverlap

  static FileStoreError invalid_namespace() { return {}; }
  static FileStoreError directory_unusable(std::string path, IoError io);
  static FileStoreError key_unavailable(StoreKeyError error);
  static FileStoreError wrong_key(std::string dir) { return with_path(Kind::WrongKey, std::move(dir)); }
  static FileStoreError key_check_unproven(std::string file) { return with_path(Kind::KeyCheckUnproven, std::move(file)); }
  static FileStoreError already_open(std::string dir) { return with_path(Kind::AlreadyOpen, std::move(dir)); }
  static FileStoreError closed(std::string dir) { return with_path(Kind::Closed, std::move(dir)); }
  static FileStoreError record_key_unreadable(std::string storage_error);
  static FileStoreError roots_overlap(std::string mls_root, std::string state_root, bool after_create);
  static FileStoreError state_without_identity(std::string state_dir, std::string mls_root);
  static FileStoreError state_of_another_identity(std::string state_dir, std::string mls_root);

  std::string display() const;
  // A directory unusable because its device or the user's quota is full: a
  // failure of the storage, not of the configuration.
  bool out_of_space() const;

  friend bool operator==(const FileStoreError&, const FileStoreError&) = default;

 private:
  static FileStoreError with_path(Kind kind, std::string path);
};

}  // namespace velkor::file_store
