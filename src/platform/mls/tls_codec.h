// The TLS presentation-language codec of RFC 9420 (section 2.1): big-endian
// integers, vectors with the 1/2/4-byte minimal varint length, optional<T>,
// select() unions, and structs whose fields are declared once with
// VELKOR_TLS_STRUCT so encoding, decoding and equality come from one list.
// Decoding is strict (minimal lengths, presence octet 0/1, known select tags,
// no bytes left over) and never allocates more than the input holds.
// Readers and writers are single-threaded value objects.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/crypto/secret_bytes.h"
#include "platform/mls/mls_lib_error.h"

namespace velkor::platform::mls {

using crypto::SecretBytes;

// Largest length a vector header can carry (30 bits).
inline constexpr std::size_t kMaxVectorLength = (std::size_t{1} << 30) - 1;

// Size of the minimal varint header for `length` (1, 2 or 4 bytes).
std::size_t varint_size(std::size_t length);

class TlsWriter {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { be(v, 2); }
  void u32(std::uint32_t v) { be(v, 4); }
  void u64(std::uint64_t v) { be(v, 8); }
  void raw(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  // Room for `size` more bytes, so a large encoding is not regrown.
  void reserve(std::size_t size) { out_.reserve(out_.size() + size); }
  // REQUIRES: value <= kMaxVectorLength (InternalFault otherwise; callers
  // that pass outside data check sizes first).
  void varint(std::size_t value);
  void opaque(ByteView bytes);

  // A vector whose length is known only after its elements are written:
  // remember open_vector(), write the elements, then close_vector().
  std::size_t open_vector() const { return out_.size(); }
  void close_vector(std::size_t start);

  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  void be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Bytes out_;
};

// Reads with a sticky error: after the first failure every read returns a
// zero value and the reader (and all readers derived from it) reports the
// first error. A child reader from vector() must not outlive its root.
class TlsReader {
 public:
  explicit TlsReader(ByteView input) : rest_(input), state_(&own_) {}
  TlsReader(const TlsReader&) = delete;
  TlsReader& operator=(const TlsReader&) = delete;

  bool ok() const { return !state_->failed; }
  const std::string& error() const { return state_->error; }
  // Records the first failure and stops all further reading.
  void fail(std::string detail);

  bool at_end() const { return rest_.empty(); }
  std::size_t remaining_size() const { return rest_.size(); }
  ByteView remaining() const { return rest_; }

  std::uint8_t u8() { return static_cast<std::uint8_t>(uint(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(uint(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(uint(4)); }
  std::uint64_t u64() { return uint(8); }
  ByteView raw(std::size_t n);
  std::size_t varint();
  ByteView opaque();
  // A reader over the content of the next length-prefixed vector; the
  // content is skipped in this reader.
  TlsReader vector();
  // Everything left, consumed.
  ByteView rest();

 private:
  struct State {
    bool failed = false;
    std::string error;
  };
  TlsReader(ByteView input, State* state) : rest_(input), state_(state) {}
  std::uint64_t uint(std::size_t width);

  ByteView rest_;
  State own_;
  State* state_;
};

// ---------------------------------------------------------------------------
// select(): a union chosen by a type field written before it. The tags are
// listed in the same order as the alternatives.

template <auto... kTags>
struct TagList {};

template <typename Tags, typename... Ts>
struct Select;

template <auto... kTags, typename... Ts>
struct Select<TagList<kTags...>, Ts...> {
  static_assert(sizeof...(kTags) == sizeof...(Ts), "one tag per alternative");
  using Tag = std::common_type_t<decltype(kTags)...>;
  static constexpr std::array<Tag, sizeof...(kTags)> kTagValues{kTags...};

  std::variant<Ts...> value;

  Select() = default;
  template <typename T>
    requires(!std::same_as<std::remove_cvref_t<T>, Select> && std::constructible_from<std::variant<Ts...>, T>)
  Select(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit from an alternative on purpose

  Tag tag() const { return kTagValues[value.index()]; }
  template <typename T>
  bool holds() const { return std::holds_alternative<T>(value); }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value); }
  template <typename T>
  T* get_if() { return std::get_if<T>(&value); }

  friend bool operator==(const Select&, const Select&) = default;
};

// ---------------------------------------------------------------------------
// Structs declare their fields once:
//   struct Lifetime { std::uint64_t not_before; std::uint64_t not_after;
//                     VELKOR_TLS_STRUCT(Lifetime, not_before, not_after) };
// Equality is a template so that only the files that compare a struct pay
// for instantiating the comparison of all its nested unions and vectors.
#define VELKOR_TLS_STRUCT(Type, ...)                                      \
  auto tls_fields() { return std::tie(__VA_ARGS__); }                     \
  auto tls_fields() const { return std::tie(__VA_ARGS__); }               \
  template <std::same_as<Type> Self>                                      \
  friend bool operator==(const Self& a, const Self& b) {                  \
    return a.tls_fields() == b.tls_fields();                              \
  }

template <typename T>
concept TlsFields = requires(const T& v) { v.tls_fields(); };

// Declarations first, so every overload is visible to every template below.
void tls_write(TlsWriter& w, std::uint8_t v);
void tls_write(TlsWriter& w, std::uint16_t v);
void tls_write(TlsWriter& w, std::uint32_t v);
void tls_write(TlsWriter& w, std::uint64_t v);
void tls_write(TlsWriter& w, const Bytes& v);
void tls_write(TlsWriter& w, const SecretBytes& v);
void tls_read(TlsReader& r, std::uint8_t& v);
void tls_read(TlsReader& r, std::uint16_t& v);
void tls_read(TlsReader& r, std::uint32_t& v);
void tls_read(TlsReader& r, std::uint64_t& v);
void tls_read(TlsReader& r, Bytes& v);
void tls_read(TlsReader& r, SecretBytes& v);

template <typename E>
  requires std::is_enum_v<E>
void tls_write(TlsWriter& w, E v);
template <typename E>
  requires std::is_enum_v<E>
void tls_read(TlsReader& r, E& v);
template <std::size_t N>
void tls_write(TlsWriter& w, const std::array<std::uint8_t, N>& v);
template <std::size_t N>
void tls_read(TlsReader& r, std::array<std::uint8_t, N>& v);
template <typename T>
void tls_write(TlsWriter& w, const std::vector<T>& v);
template <typename T>
void tls_read(TlsReader& r, std::vector<T>& v);
template <typename T>
void tls_write(TlsWriter& w, const std::optional<T>& v);
template <typename T>
void tls_read(TlsReader& r, std::optional<T>& v);
template <auto... kTags, typename... Ts>
void tls_write(TlsWriter& w, const Select<TagList<kTags...>, Ts...>& v);
template <auto... kTags, typename... Ts>
void tls_read(TlsReader& r, Select<TagList<kTags...>, Ts...>& v);
template <TlsFields T>
void tls_write(TlsWriter& w, const T& v);
template <TlsFields T>
void tls_read(TlsReader& r, T& v);

template <typename E>
  requires std::is_enum_v<E>
void tls_write(TlsWriter& w, E v) {
  tls_write(w, static_cast<std::underlying_type_t<E>>(v));
}

template <typename E>
  requires std::is_enum_v<E>
void tls_read(TlsReader& r, E& v) {
  std::underlying_type_t<E> raw{};
  tls_read(r, raw);
  v = static_cast<E>(raw);
}

template <std::size_t N>
void tls_write(TlsWriter& w, const std::array<std::uint8_t, N>& v) {
  w.raw(v);
}

template <std::size_t N>
void tls_read(TlsReader& r, std::array<std::uint8_t, N>& v) {
  ByteView bytes = r.raw(N);
  if (bytes.size() == N) std::copy(bytes.begin(), bytes.end(), v.begin());
}

template <typename T>
void tls_write(TlsWriter& w, const std::vector<T>& v) {
  std::size_t start = w.open_vector();
  for (const T& item : v) tls_write(w, item);
  w.close_vector(start);
}

template <typename T>
void tls_read(TlsReader& r, std::vector<T>& v) {
  v.clear();
  TlsReader items = r.vector();
  while (items.ok() && !items.at_end()) {
    std::size_t before = items.remaining_size();
    tls_read(items, v.emplace_back());
    // Every element encodes to at least one byte; this also rules out an
    // endless loop should a zero-size element type ever appear.
    if (items.ok() && items.remaining_size() == before) items.fail("vector element of zero size");
  }
  if (!r.ok()) v.clear();
}

template <typename T>
void tls_write(TlsWriter& w, const std::optional<T>& v) {
  w.u8(v.has_value() ? 1 : 0);
  if (v) tls_write(w, *v);
}

template <typename T>
void tls_read(TlsReader& r, std::optional<T>& v) {
  std::uint8_t present = r.u8();
  if (!r.ok()) return;
  if (present > 1) {
    r.fail("optional presence octet " + std::to_string(present) + " is neither 0 nor 1");
    return;
  }
  if (present == 1) {
    tls_read(r, v.emplace());
  } else {
    v.reset();
  }
}

namespace detail {
template <auto... kTags, typename... Ts>
void write_value(TlsWriter& w, const Select<TagList<kTags...>, Ts...>& v) {
  tls_write(w, v.tag());
  std::visit([&w](const auto& alternative) { tls_write(w, alternative); }, v.value);
}

template <std::size_t I, typename S>
bool read_alternative(TlsReader& r, S& v, typename S::Tag tag) {
  if (S::kTagValues[I] != tag) return false;
  tls_read(r, v.value.template emplace<I>());
  return true;
}

template <auto... kTags, typename... Ts>
void read_value(TlsReader& r, Select<TagList<kTags...>, Ts...>& v) {
  using S = Select<TagList<kTags...>, Ts...>;
  typename S::Tag tag{};
  tls_read(r, tag);
  if (!r.ok()) return;
  bool known = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (detail::read_alternative<I>(r, v, tag) || ...);
  }(std::index_sequence_for<Ts...>{});
  if (!known) {
    r.fail("unknown type value " + std::to_string(static_cast<std::uint64_t>(tag)) + " in a select");
  }
}

template <TlsFields T>
void write_value(TlsWriter& w, const T& v) {
  std::apply([&w](const auto&... field) { (tls_write(w, field), ...); }, v.tls_fields());
}

template <TlsFields T>
void read_value(TlsReader& r, T& v) {
  std::apply([&r](auto&... field) { (tls_read(r, field), ...); }, v.tls_fields());
}
}  // namespace detail

template <auto... kTags, typename... Ts>
void tls_write(TlsWriter& w, const Select<TagList<kTags...>, Ts...>& v) {
  detail::write_value(w, v);
}

template <auto... kTags, typename... Ts>
void tls_read(TlsReader& r, Select<TagList<kTags...>, Ts...>& v) {
  detail::read_value(r, v);
}

template <TlsFields T>
void tls_write(TlsWriter& w, const T& v) {
  detail::write_value(w, v);
}

template <TlsFields T>
void tls_read(TlsReader& r, T& v) {
  detail::read_value(r, v);
}

// The large protocol structures and unions declare their codec as plain
// functions next to their definition, and one .cpp compiles it with
// VELKOR_TLS_CODEC_DEFINE: the files that encode or decode them then call
// it instead of instantiating the whole nested codec again. Overload
// resolution prefers these functions to the templates above.
#define VELKOR_TLS_CODEC(Type)                  \
  void tls_write(TlsWriter& w, const Type& v); \
  void tls_read(TlsReader& r, Type& v)

#define VELKOR_TLS_CODEC_DEFINE(Type)                                            \
  void tls_write(TlsWriter& w, const Type& v) { detail::write_value(w, v); } \
  void tls_read(TlsReader& r, Type& v) { detail::read_value(r, v); }

// ---------------------------------------------------------------------------

template <typename T>
Bytes encode(const T& value) {
  TlsWriter w;
  tls_write(w, value);
  return w.take();
}

// Decodes exactly one T from the whole of `bytes`.
template <typename T>
std::expected<T, MlsLibError> decode(ByteView bytes) {
  TlsReader r(bytes);
  T value{};
  tls_read(r, value);
  if (r.ok() && !r.at_end()) r.fail(std::to_string(r.remaining_size()) + " bytes left over");
  if (!r.ok()) return std::unexpected(malformed(r.error()));
  return value;
}

}  // namespace velkor::platform::mls
