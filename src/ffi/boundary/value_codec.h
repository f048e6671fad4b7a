// The boundary encoding of every value type that crosses the C interface:
// for each type T a Codec<T> that reads it at a cursor, appends it to a
// writer and describes it for signature checksums. Records and enums join
// by specialising RecordTraits / EnumTraits once. Pure functions.
//
// Encodings: big-endian numbers; bool as 0 or 1; string as an i32 length
// and UTF-8; bytes as an i32 count and the bytes; optional as tag 0 or tag 1
// and the value; sequence and map as an i32 count and the items (map: key
// then value); enum as an i32 holding index + 1; record as its fields in
// order, nothing else.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ffi/boundary/buffer_reader.h"
#include "ffi/boundary/lift_error.h"
#include "ffi/boundary/signature_hash.h"
#include "platform/base/bytes.h"
#include "platform/codec/byte_io.h"
#include "platform/crypto/secret_bytes.h"

namespace velkor::ffi {

using BufferWriter = platform::codec::ByteWriter;

template <typename T>
struct Codec;

// Specialise with `static constexpr std::string_view name` (the boundary
// name used in "Invalid {name} enum value: {v}") and `static constexpr
// std::int32_t count`. The enum's underlying values must be 0..count-1 in
// boundary order.
template <typename E>
struct EnumTraits;

// Specialise with `static constexpr std::string_view name` and `static
// constexpr auto fields = std::tuple{&R::first, &R::second, ...}` in wire
// order.
template <typename R>
struct RecordTraits;

template <typename T>
concept BoundaryEnum = std::is_enum_v<T> && requires { EnumTraits<T>::count; };

template <typename T>
concept BoundaryRecord = requires { RecordTraits<T>::fields; };

template <typename T>
concept BoundaryInteger = std::integral<T> && !std::same_as<T, bool>;

// Appends an i32 length or count. A value above 2147483647 cannot be
// lowered: throws InternalFault.
void write_length(BufferWriter& out, std::size_t n);

// "junk data left in buffer after lifting (count: N)"
LiftError junk_error(std::size_t leftover);
// "Invalid {name} enum value: {value}"
LiftError enum_error(std::string_view name, std::int32_t value);

std::expected<bool, LiftError> read_bool(BufferReader& in);

// Applies `f` to a lifted value, passing a failure through.
template <typename A, typename F>
auto map_lifted(std::expected<A, LiftError>&& lifted, F f)
    -> std::expected<std::invoke_result_t<F, A&&>, LiftError> {
  if (!lifted) return std::unexpected(std::move(lifted.error()));
  return f(std::move(*lifted));
}
// Text that must be UTF-8; invalid UTF-8 fails naming the byte index
// ("invalid utf-8 sequence of 1 bytes from index 3").
std::expected<std::string, LiftError> lift_text(ByteView bytes);
// Length-prefixed UTF-8, checked as lift_text.
std::expected<std::string, LiftError> read_string(BufferReader& in);
std::expected<Bytes, LiftError> read_bytes(BufferReader& in);

template <>
struct Codec<bool> {
  static constexpr void describe(SignatureHash& h) { h.feed("bool"); }
  static std::expected<bool, LiftError> read(BufferReader& in) { return read_bool(in); }
  static void write(BufferWriter& out, bool value) { out.u8(value ? 1 : 0); }
};

template <BoundaryInteger T>
struct Codec<T> {
  using Unsigned = std::make_unsigned_t<T>;

  static constexpr void describe(SignatureHash& h) {
    constexpr bool kSigned = std::is_signed_v<T>;
    switch (sizeof(T)) {
      case 1:
        h.feed(kSigned ? "i8" : "u8");
        break;
      case 2:
        h.feed(kSigned ? "i16" : "u16");
        break;
      case 4:
        h.feed(kSigned ? "i32" : "u32");
        break;
      default:
        h.feed(kSigned ? "i64" : "u64");
        break;
    }
  }

  static std::expected<T, LiftError> read(BufferReader& in) {
    if constexpr (sizeof(T) == 1) {
      return map_lifted(in.read_u8(), [](std::uint8_t v) { return static_cast<T>(v); });
    } else if constexpr (sizeof(T) == 2) {
      return map_lifted(in.read_u16(), [](std::uint16_t v) { return static_cast<T>(v); });
    } else if constexpr (sizeof(T) == 4) {
      return map_lifted(in.read_u32(), [](std::uint32_t v) { return static_cast<T>(v); });
    } else {
      return map_lifted(in.read_u64(), [](std::uint64_t v) { return static_cast<T>(v); });
    }
  }

  static void write(BufferWriter& out, T value) {
    const auto bits = static_cast<Unsigned>(value);
    if constexpr (sizeof(T) == 1) {
      out.u8(bits);
    } else if constexpr (sizeof(T) == 2) {
      out.u16_be(bits);
    } else if constexpr (sizeof(T) == 4) {
      out.u32_be(bits);
    } else {
      out.u64_be(bits);
    }
  }
};

template <>
struct Codec<float> {
  static constexpr void describe(SignatureHash& h) { h.feed("f32"); }
  static std::expected<float, LiftError> read(BufferReader& in) {
    return map_lifted(in.read_u32(), [](std::uint32_t v) { return std::bit_cast<float>(v); });
  }
  static void write(BufferWriter& out, float value) { out.u32_be(std::bit_cast<std::uint32_t>(value)); }
};

template <>
struct Codec<double> {
  static constexpr void describe(SignatureHash& h) { h.feed("f64"); }
  static std::expected<double, LiftError> read(BufferReader& in) {
    return map_lifted(in.read_u64(), [](std::uint64_t v) { return std::bit_cast<double>(v); });
  }
  static void write(BufferWriter& out, double value) { out.u64_be(std::bit_cast<std::uint64_t>(value)); }
};

template <>
struct Codec<std::string> {
  static constexpr void describe(SignatureHash& h) { h.feed("string"); }
  static std::expected<std::string, LiftError> read(BufferReader& in) { return read_string(in); }
  static void write(BufferWriter& out, const std::string& value) {
    write_length(out, value.size());
    out.text(value);
  }
};

// A byte string; a sequence of u8 has the same bytes on the wire.
template <>
struct Codec<Bytes> {
  static constexpr void describe(SignatureHash& h) { h.feed("bytes"); }
  static std::expected<Bytes, LiftError> read(BufferReader& in) { return read_bytes(in); }
  static void write(BufferWriter& out, const Bytes& value) {
    write_length(out, value.size());
    out.bytes(value);
  }
};

// Key material: a byte string on the wire; the lifted value wipes itself
// and the intermediate copy is wiped at once.
template <>
struct Codec<platform::crypto::SecretBytes> {
  static constexpr void describe(SignatureHash& h) { h.feed("bytes"); }
  static std::expected<platform::crypto::SecretBytes, LiftError> read(BufferReader& in) {
    auto bytes = read_bytes(in);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    platform::crypto::SecretBytes secret(*bytes);
    platform::crypto::wipe(*bytes);
    return secret;
  }
  static void write(BufferWriter& out, const platform::crypto::SecretBytes& value) {
    write_length(out, value.size());
    out.bytes(value.view());
  }
};

template <typename T>
struct Codec<std::optional<T>> {
  static constexpr void describe(SignatureHash& h) {
    h.feed("optional");
    Codec<T>::describe(h);
  }

  static std::expected<std::optional<T>, LiftError> read(BufferReader& in) {
    auto tag = in.read_u8();
    if (!tag) return std::unexpected(tag.error());
    if (*tag == 0) return std::optional<T>{};
    if (*tag != 1) return std::unexpected(LiftError{"unexpected tag byte for Option", {}});
    return map_lifted(Codec<T>::read(in), [](T&& value) { return std::optional<T>(std::move(value)); });
  }

  static void write(BufferWriter& out, const std::optional<T>& value) {
    if (!value) {
      out.u8(0);
      return;
    }
    out.u8(1);
    Codec<T>::write(out, *value);
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static constexpr void describe(SignatureHash& h) {
    h.feed("sequence");
    Codec<T>::describe(h);
  }

  static std::expected<std::vector<T>, LiftError> read(BufferReader& in) {
    auto count = in.read_length();
    if (!count) return std::unexpected(count.error());
    std::vector<T> items;
    // Every item takes at least one byte, so the bytes left bound what a
    // truthful count can need; a hostile count fails on the short read.
    items.reserve(std::min(*count, in.remaining()));
    for (std::size_t i = 0; i < *count; ++i) {
      auto item = Codec<T>::read(in);
      if (!item) return std::unexpected(std::move(item.error()));
      items.push_back(std::move(*item));
    }
    return items;
  }

  static void write(BufferWriter& out, const std::vector<T>& items) {
    write_length(out, items.size());
    for (const T& item : items) Codec<T>::write(out, item);
  }
};

// A repeated key keeps its last value.
template <typename K, typename V>
struct Codec<std::map<K, V>> {
  static constexpr void describe(SignatureHash& h) {
    h.feed("map");
    Codec<K>::describe(h);
    Codec<V>::describe(h);
  }

  static std::expected<std::map<K, V>, LiftError> read(BufferReader& in) {
    auto count = in.read_length();
    if (!count) return std::unexpected(count.error());
    std::map<K, V> pairs;
    for (std::size_t i = 0; i < *count; ++i) {
      auto key = Codec<K>::read(in);
      if (!key) return std::unexpected(std::move(key.error()));
      auto value = Codec<V>::read(in);
      if (!value) return std::unexpected(std::move(value.error()));
      pairs.insert_or_assign(std::move(*key), std::move(*value));
    }
    return pairs;
  }

  static void write(BufferWriter& out, const std::map<K, V>& pairs) {
    write_length(out, pairs.size());
    for (const auto& [key, value] : pairs) {
      Codec<K>::write(out, key);
      Codec<V>::write(out, value);
    }
  }
};

template <BoundaryEnum E>
struct Codec<E> {
  static constexpr void describe(SignatureHash& h) {
    h.feed("enum");
    h.feed(EnumTraits<E>::name);
  }

  static std::expected<E, LiftError> read(BufferReader& in) {
    auto raw = in.read_u32();
    if (!raw) return std::unexpected(raw.error());
    const auto value = static_cast<std::int32_t>(*raw);
    if (value < 1 || value > EnumTraits<E>::count) return std::unexpected(enum_error(EnumTraits<E>::name, value));
    return static_cast<E>(value - 1);
  }

  static void write(BufferWriter& out, E value) {
    out.u32_be(static_cast<std::uint32_t>(std::to_underlying(value)) + 1);
  }
};

namespace detail {
template <typename M>
struct MemberType;
template <typename C, typename T>
struct MemberType<T C::*> {
  using type = T;
};
template <auto Member>
using member_t = typename MemberType<decltype(Member)>::type;
}  // namespace detail

template <BoundaryRecord R>
struct Codec<R> {
  static constexpr void describe(SignatureHash& h) {
    h.feed("record");
    h.feed(RecordTraits<R>::name);
    std::apply([&h](auto... fields) { (describe_field<decltype(fields)>(h), ...); }, RecordTraits<R>::fields);
  }

  static std::expected<R, LiftError> read(BufferReader& in) {
    R record{};
    std::optional<LiftError> failure;
    std::apply([&](auto... fields) { static_cast<void>((read_field(in, record, fields, failure) && ...)); },
               RecordTraits<R>::fields);
    if (failure) return std::unexpected(std::move(*failure));
    return record;
  }

  static void write(BufferWriter& out, const R& record) {
    std::apply([&](auto... fields) { (write_field(out, record, fields), ...); }, RecordTraits<R>::fields);
  }

 private:
  template <typename Ptr>
  static constexpr void describe_field(SignatureHash& h) {
    Codec<typename detail::MemberType<Ptr>::type>::describe(h);
  }

  template <typename Ptr>
  static bool read_field(BufferReader& in, R& record, Ptr field, std::optional<LiftError>& failure) {
    auto value = Codec<typename detail::MemberType<Ptr>::type>::read(in);
    if (!value) {
      failure = std::move(value.error());
      return false;
    }
    record.*field = std::move(*value);
    return true;
  }

  template <typename Ptr>
  static void write_field(BufferWriter& out, const R& record, Ptr field) {
    Codec<typename detail::MemberType<Ptr>::type>::write(out, record.*field);
  }
};

// ---- Whole buffers ----

// Reads a whole argument or callback result: a string is the raw bytes (no
// length, checked as UTF-8); any other type must fill the buffer exactly.
template <typename T>
std::expected<T, LiftError> lift_whole(ByteView bytes) {
  if constexpr (std::same_as<T, std::string>) {
    return lift_text(bytes);
  } else {
    BufferReader in(bytes);
    auto value = Codec<T>::read(in);
    if (!value) return value;
    if (in.remaining() > 0) return std::unexpected(junk_error(in.remaining()));
    return value;
  }
}

// The whole-buffer form of a result or callback argument: a string is its
// raw bytes, any other type its encoding.
template <typename T>
Bytes lower_whole(const T& value) {
  if constexpr (std::same_as<T, std::string>) {
    return Bytes(value.begin(), value.end());
  } else {
    BufferWriter out;
    Codec<T>::write(out, value);
    return out.take();
  }
}

}  // namespace velkor::ffi
