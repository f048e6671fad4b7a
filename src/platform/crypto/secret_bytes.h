// Move-only owner of secret key material: wiped on destruction and on
// move-from, never printed. Not thread-safe (a plain value type).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/bytes.h"

namespace velkor::platform::crypto {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);  // zero-filled
  explicit SecretBytes(ByteView bytes);    // copies
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  // An explicit deep copy, so copies of secrets are visible in the code.
  SecretBytes clone() const { return SecretBytes(view()); }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteView view() const { return {data_, size_}; }
  std::span<std::uint8_t> mutable_view() { return {data_, size_}; }

  // Constant-time equality.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  void release() noexcept;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Overwrites memory in a way the optimiser cannot drop.
void wipe(std::span<std::uint8_t> memory);

// Constant-time comparison; different lengths compare unequal.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace velkor::platform::crypto
