#include "platform/crypto/secret_bytes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace velkor::platform::crypto {

SecretBytes::SecretBytes(std::size_t size) : size_(size) {
  if (size_ != 0) {
    data_ = std::allocator<std::uint8_t>().allocate(size_);
    std::fill_n(data_, size_, std::uint8_t{0});
  }
}

SecretBytes::SecretBytes(ByteView bytes) : SecretBytes(bytes.size()) {
  std::copy(bytes.begin(), bytes.end(), data_);
}

SecretBytes::~SecretBytes() { release(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBytes::release() noexcept {
  if (data_ != nullptr) {
    OPENSSL_cleanse(data_, size_);
    std::allocator<std::uint8_t>().deallocate(data_, size_);
  }
  data_ = nullptr;
  size_ = 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) { return constant_time_equal(a.view(), b.view()); }

void wipe(std::span<std::uint8_t> memory) {
  if (!memory.empty()) OPENSSL_cleanse(memory.data(), memory.size());
}

bool constant_time_equal(ByteView a, ByteView b) {
  // Lengths are public; only the contents are compared in constant time,
  // eight bytes a step (stored records of several kilobytes are compared
  // on every group load). The empty asm keeps the compiler from reasoning
  // about the accumulated difference, so no step can end the loop early.
  if (a.size() != b.size()) return false;
  const std::size_t size = a.size();
  std::uint64_t difference = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    difference |= x ^ y;
    __asm__("" : "+r"(difference));
  }
  for (; i < size; ++i) {
    difference |= static_cast<std::uint64_t>(a[i] ^ b[i]);
    __asm__("" : "+r"(difference));
  }
  return difference == 0;
}

}  // namespace velkor::platform::crypto
