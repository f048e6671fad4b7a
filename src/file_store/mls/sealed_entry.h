// The sealed "VMS1" file record of the MLS file store:
//   "VMS1" | nonce (12) | ChaCha20-Poly1305 ciphertext and tag
// bound to the name of the file that holds it ("VMS1" and the name are the
// associated data). Pure functions apart from the random nonce.
#pragma once

#include <optional>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/crypto/secret_bytes.h"

namespace velkor::file_store {

inline constexpr std::string_view kSealedEntryMagic = "VMS1";
inline constexpr std::size_t kSealedEntryOverhead = 32;  // magic, nonce, tag

// An opened plaintext: wiped when dropped, unless the caller takes it.
class Plaintext {
 public:
  explicit Plaintext(Bytes bytes) : bytes_(std::move(bytes)) {}
  ~Plaintext() { platform::crypto::wipe(bytes_); }
  Plaintext(Plaintext&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  Plaintext& operator=(Plaintext&&) = delete;
  Plaintext(const Plaintext&) = delete;
  Plaintext& operator=(const Plaintext&) = delete;

  ByteView view() const { return bytes_; }
  // The bytes from `offset` on, handed over to the caller (the part before it is wiped).
  Bytes take_from(std::size_t offset);

 private:
  Bytes bytes_;
};

// "VMS1" followed by the file name.
Bytes entry_aad(std::string_view file_name);

// Nothing when the cipher fails.
std::optional<Bytes> seal_entry(ByteView seal_key, std::string_view file_name, ByteView plaintext);
// Nothing when the record is short, carries another magic or does not authenticate.
std::optional<Plaintext> open_entry(ByteView seal_key, std::string_view file_name, ByteView record);

}  // namespace velkor::file_store
