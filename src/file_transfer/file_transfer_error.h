// The error of preparing an outgoing file; the protocol core carries its
// text in its invalid-argument error. Value type.
#pragma once

#include <string>

namespace velkor::file_transfer {

struct FileTransferError {
  enum class Kind { InvalidArgument };
  Kind kind = Kind::InvalidArgument;
  std::string message;  // "File is empty", "File size 104857601 exceeds maximum 104857600", ...

  const std::string& display() const { return message; }
  friend bool operator==(const FileTransferError&, const FileTransferError&) = default;
};

}  // namespace velkor::file_transfer
