#include "docengine/common/sorv_value.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>

#include "docengine/common/debug_text.h"
#include "platform/base/internal_fault.h"
#include "platform/json/writer.h"

namespace velkor::docengine {

SorvListValue::SorvListValue() : SorvListValue(std::vector<SorvValue>()) {}

SorvListValue::SorvListValue(std::vector<SorvValue> values)
    : data_(std::make_shared<const std::vector<SorvValue>>(std::move(values))) {}

SorvMapValue::SorvMapValue() : SorvMapValue(SorvMap()) {}

SorvMapValue::SorvMapValue(SorvMap entries) : data_(std::make_shared<const SorvMap>(std::move(entries))) {}

const SorvMap& SorvMapValue::entries() const { return *data_; }

namespace {

bool doubles_equal(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

template <typename Payload>
bool payloads_equal(const Payload& a, const Payload& b);

template <>
bool payloads_equal(const SorvBinaryValue& a, const SorvBinaryValue& b) {
  return a.same_payload(b) || a.bytes() == b.bytes();
}
template <>
bool payloads_equal(const SorvStringValue& a, const SorvStringValue& b) {
  return a.same_payload(b) || a.str() == b.str();
}
template <>
bool payloads_equal(const SorvListValue& a, const SorvListValue& b) {
  return a.same_payload(b) || a.values() == b.values();
}
template <>
bool payloads_equal(const SorvMapValue& a, const SorvMapValue& b) {
  return a.same_payload(b) || a.entries() == b.entries();
}

std::string debug_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return platform::json::format_f64(d);
}

void write_json(const SorvValue& value, platform::json::Writer& w) {
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.boolean(v);
        } else if constexpr (std::is_same_v<T, double>) {
          w.f64(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.i64(v);
        } else if constexpr (std::is_same_v<T, SorvBinaryValue>) {
          w.begin_array();
          for (std::uint8_t b : v.bytes()) w.u64(b);
          w.end_array();
        } else if constexpr (std::is_same_v<T, SorvStringValue>) {
          w.string(v.str());
        } else if constexpr (std::is_same_v<T, SorvListValue>) {
          w.begin_array();
          for (const SorvValue& item : v.values()) write_json(item, w);
          w.end_array();
        } else if constexpr (std::is_same_v<T, SorvMapValue>) {
          w.begin_object();
          for (const auto& [key, item] : v.entries()) {
            w.key(key);
            write_json(item, w);
          }
          w.end_object();
        } else {
          w.string("\xF0\x9F\x93\xA6:" + v.to_string());
        }
      },
      value.variant());
}

}  // namespace

bool operator==(const SorvValue& a, const SorvValue& b) {
  if (a.v_.index() != b.v_.index()) return false;
  return std::visit(
      [&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = *std::get_if<T>(&b.v_);
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<T, double>) {
          return doubles_equal(x, y);
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, ContainerID>) {
          return x == y;
        } else {
          return payloads_equal(x, y);
        }
      },
      a.v_);
}

void SorvValue::hash_into(FxHasher& h) const {
  h.add(v_.index());
  std::visit(
      [&h](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          h.add(v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, double>) {
          std::uint64_t bits = std::isnan(v) ? 0x7FF8'0000'0000'0000ull
                               : v == 0.0    ? 0
                                             : std::bit_cast<std::uint64_t>(v);
          h.add(bits);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          h.add(static_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, SorvBinaryValue>) {
          h.add(v.bytes().size()).add(byte_hash(v.bytes()));
        } else if constexpr (std::is_same_v<T, SorvStringValue>) {
          h.add_str(v.str());
        } else if constexpr (std::is_same_v<T, SorvListValue>) {
          h.add(v.values().size());
          for (const SorvValue& item : v.values()) item.hash_into(h);
        } else if constexpr (std::is_same_v<T, SorvMapValue>) {
          // Entries are kept sorted by key bytes, the order hashing needs.
          h.add(v.entries().size());
          for (const auto& [key, item] : v.entries()) {
            h.add_str(key);
            item.hash_into(h);
          }
        } else if constexpr (std::is_same_v<T, ContainerID>) {
          v.hash_into(h);
        }
      },
      v_);
}

std::string SorvValue::debug_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "Null";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "Bool(true)" : "Bool(false)";
        } else if constexpr (std::is_same_v<T, double>) {
          return "Double(" + debug_double(v) + ")";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return fmt::format("I64({})", v);
        } else if constexpr (std::is_same_v<T, SorvBinaryValue>) {
          return fmt::format("Binary(SorvBinaryValue([{}]))", fmt::join(v.bytes(), ", "));
        } else if constexpr (std::is_same_v<T, SorvStringValue>) {
          return "String(SorvStringValue(" + debug_quoted(v.str()) + "))";
        } else if constexpr (std::is_same_v<T, SorvListValue>) {
          std::string out = "List(SorvListValue([";
          for (std::size_t i = 0; i < v.values().size(); ++i) {
            if (i > 0) out += ", ";
            out += v.values()[i].debug_string();
          }
          return out + "]))";
        } else if constexpr (std::is_same_v<T, SorvMapValue>) {
          std::string out = "Map(SorvMapValue({";
          bool first = true;
          for (const auto& [key, item] : v.entries()) {
            if (!first) out += ", ";
            first = false;
            out += debug_quoted(key) + ": " + item.debug_string();
          }
          return out + "}))";
        } else {
          return "Container(" + v.debug_string() + ")";
        }
      },
      v_);
}

std::string SorvValue::to_json() const {
  platform::json::Writer w;
  write_json(*this, w);
  return w.take();
}

SorvValue container_default_value(ContainerType type) {
  switch (type.kind()) {
    case ContainerType::Kind::Text: return SorvValue::string("");
    case ContainerType::Kind::Map: return SorvValue::map({});
    case ContainerType::Kind::List:
    case ContainerType::Kind::MovableList:
    case ContainerType::Kind::Tree: return SorvValue::list({});
    case ContainerType::Kind::Counter: return SorvValue::f64(0.0);
    case ContainerType::Kind::Unknown: break;
  }
  throw InternalFault("internal error: entered unreachable code");
}

}  // namespace velkor::docengine
