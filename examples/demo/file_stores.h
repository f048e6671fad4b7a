// The built-in file stores as the demo host uses them: a temporary
// directory that holds them (removed at the end), and opening a device's
// stores under a directory of it with a key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "ble_air.h"

namespace demo {

class StoreDirectory {
 public:
  StoreDirectory();
  ~StoreDirectory();
  StoreDirectory(const StoreDirectory&) = delete;
  StoreDirectory& operator=(const StoreDirectory&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The device's address, or empty before MLS is initialised.
std::string local_address(const Device& device);

// Opens the stores under root/mls and root/state with a key of 32 bytes of
// `fill`; the error text, or empty on success (the device then goes by its
// address).
std::string open_file_stores(Device& device, const std::filesystem::path& root, std::uint8_t fill);

}  // namespace demo
