/*
 * Manages the temporary directory and opens a device's stores in it. Failure is told through
 * values, not exceptions: an empty path, an empty address or a non-empty error text.
 */
#include "file_stores.h"

#include <stdlib.h>

#include <system_error>
#include <vector>

#include "host_codec.h"

namespace demo {

StoreDirectory::StoreDirectory() {
  // mkdtemp writes the final name over the X's, so it needs a writable string; if it fails,
  // `path_` stays empty.
  std::string pattern = (std::filesystem::temp_directory_path() / "velkor-demo-stores-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

StoreDirectory::~StoreDirectory() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string local_address(const Device& device) {
  CallStatus status{};
  Decoder address(take(bind_velkor_bind_fn_method_velkor_local_address(device.ref(), &status)));
  return address.u8() == 1 ? address.text() : std::string();
}

std::string open_file_stores(Device& device, const std::filesystem::path& root, std::uint8_t fill) {
  CallStatus status{};
  bind_velkor_bind_fn_method_velkor_initialize_mls_with_file_stores(
      device.ref(), text_argument((root / "mls").string()), text_argument((root / "state").string()),
      Encoder().blob(std::vector<std::uint8_t>(32, fill)).buffer(), &status);
  // On failure the device keeps its former id.
  if (status.code != 0) return failure_text(status);
  device.set_id(local_address(device));
  return {};
}

}  // namespace demo
