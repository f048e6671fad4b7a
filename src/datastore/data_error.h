// DataError: the error of every data-layer step below the core error, its
// display texts and its conversion into the core ProtocolError. Value type.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

namespace velkor::protocol {
class ProtocolError;
}

namespace velkor::datastore {

template <typename T, typename Variant>
struct IsAlternative : std::false_type {};
template <typename T, typename... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

class DataError {
 public:
  struct Corrupt {
    std::string text;
  };
  struct Poisoned {};
  struct DocumentTooLarge {
    std::uint64_t size = 0;
    std::uint64_t cap = 0;
  };
  struct ValueTooLarge {
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
  };
  struct InvalidName {
    std::string name;
    const char* reason = "";
  };
  struct InvalidAttachment {
    const char* reason = "";
  };
  struct PositionOutOfRange {
    std::uint64_t position = 0;
    std::uint64_t len = 0;
  };
  struct Operation {
    std::string text;
    // The engine refused an argument of the call; the document is sound.
    bool refused_argument = false;
  };
  using Variant = std::variant<Corrupt, Poisoned, DocumentTooLarge, ValueTooLarge, InvalidName, InvalidAttachment,
                               PositionOutOfRange, Operation>;

  // Only the alternatives convert: a constructor taking anything would make
  // expected<void, DataError>'s own constructors recurse in their constraints.
  template <typename T>
    requires IsAlternative<T, Variant>::value
  DataError(T variant) : v_(std::move(variant)) {}  // NOLINT: each variant converts

  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  // "document data is corrupt: …", "invalid name \"a b\": …", …
  std::string display() const;
  protocol::ProtocolError into_protocol_error() const;

  friend bool operator==(const DataError& a, const DataError& b) { return a.display() == b.display(); }

 private:
  Variant v_;
};

}  // namespace velkor::datastore
