/*
 * Turns integers and length-prefixed byte vectors into their wire form and back. Integer, length
 * and vector reads all go through raw(), which checks the bytes left and advances the view. A
 * failure is recorded in state shared by a reader and its child readers, so a caller can chain
 * reads and test ok() once at the end.
 */
#include "platform/mls/tls_codec.h"

#include "platform/base/internal_fault.h"

namespace velkor::platform::mls {

std::size_t varint_size(std::size_t length) {
  if (length < 64) return 1;
  if (length < 16384) return 2;
  return 4;
}

void TlsWriter::varint(std::size_t value) {
  fault_unless(value <= kMaxVectorLength, "TLS vector longer than the 30-bit length limit");
  switch (varint_size(value)) {
    case 1:
      u8(static_cast<std::uint8_t>(value));
      break;
    case 2:
      // The top two bits give the header size as a power of two: 100 is written as 0x4064.
      u16(static_cast<std::uint16_t>(0x4000 | value));
      break;
    default:
      u32(static_cast<std::uint32_t>(0x80000000u | value));
      break;
  }
}

void TlsWriter::opaque(ByteView bytes) {
  varint(bytes.size());
  raw(bytes);
}

void TlsWriter::close_vector(std::size_t start) {
  fault_unless(start <= out_.size(), "TLS vector closed before it was opened");
  std::size_t length = out_.size() - start;
  TlsWriter header;
  header.varint(length);
  // Inserting the header shifts the elements, so nested vectors must be closed innermost first;
  // otherwise the inner start offset would be stale.
  out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(start), header.out_.begin(), header.out_.end());
}

void TlsReader::fail(std::string detail) {
  if (!state_->failed) {
    state_->failed = true;
    state_->error = std::move(detail);
  }
  // Empties only this reader's view; others sharing the state keep theirs and stop through ok().
  rest_ = {};
}

std::uint64_t TlsReader::uint(std::size_t width) {
  ByteView bytes = raw(width);
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

ByteView TlsReader::raw(std::size_t n) {
  if (!ok()) return {};
  if (n > rest_.size()) {
    fail("truncated: " + std::to_string(n) + " bytes needed, " + std::to_string(rest_.size()) + " left");
    return {};
  }
  ByteView out = rest_.first(n);
  rest_ = rest_.subspan(n);
  return out;
}

std::size_t TlsReader::varint() {
  std::uint8_t first = u8();
  if (!ok()) return 0;
  unsigned prefix = first >> 6;
  if (prefix == 3) {
    fail("vector length with the invalid prefix 0b11");
    return 0;
  }
  std::size_t length = std::size_t{1} << prefix;
  std::size_t value = first & 0x3f;
  ByteView tail = raw(length - 1);
  if (!ok()) return 0;
  for (std::uint8_t b : tail) value = (value << 8) | b;
  // Keeps one encoding per length: 0x40 0x05 decodes to 5, which fits in one byte, so it is
  // rejected.
  if (varint_size(value) != length) {
    fail("vector length " + std::to_string(value) + " not in its minimal encoding");
    return 0;
  }
  return value;
}

ByteView TlsReader::opaque() {
  std::size_t length = varint();
  return raw(length);
}

TlsReader TlsReader::vector() {
  // Moves this reader past the vector first; on failure the child gets an empty view and the same
  // failed state.
  ByteView content = opaque();
  return TlsReader(content, state_);
}

ByteView TlsReader::rest() {
  if (!ok()) return {};
  ByteView out = rest_;
  rest_ = {};
  return out;
}

void tls_write(TlsWriter& w, std::uint8_t v) { w.u8(v); }
void tls_write(TlsWriter& w, std::uint16_t v) { w.u16(v); }
void tls_write(TlsWriter& w, std::uint32_t v) { w.u32(v); }
void tls_write(TlsWriter& w, std::uint64_t v) { w.u64(v); }
void tls_write(TlsWriter& w, const Bytes& v) { w.opaque(v); }
void tls_write(TlsWriter& w, const SecretBytes& v) { w.opaque(v.view()); }

void tls_read(TlsReader& r, std::uint8_t& v) { v = r.u8(); }
void tls_read(TlsReader& r, std::uint16_t& v) { v = r.u16(); }
void tls_read(TlsReader& r, std::uint32_t& v) { v = r.u32(); }
void tls_read(TlsReader& r, std::uint64_t& v) { v = r.u64(); }

void tls_read(TlsReader& r, Bytes& v) {
  ByteView bytes = r.opaque();
  // A failed read yields an empty view, so old content in v is cleared.
  v.assign(bytes.begin(), bytes.end());
}

void tls_read(TlsReader& r, SecretBytes& v) { v = SecretBytes(r.opaque()); }

}  // namespace velkor::platform::mls
