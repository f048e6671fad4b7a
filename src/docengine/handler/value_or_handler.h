// One value of a list: a plain engine value or a shared reference to a container handler.
// Copies share payloads through atomic counts; safe to read from several threads.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "docengine/common/sorv_value.h"

namespace velkor::docengine {

// A container handler (map, list, text, ... bound to a document or detached).
class Handler;

class ValueOrHandler {
 public:
  ValueOrHandler() = default;  // Value(Null)
  ValueOrHandler(SorvValue value) : v_(std::move(value)) {}                   // NOLINT: implicit like the variant
  ValueOrHandler(std::shared_ptr<Handler> handler) : v_(std::move(handler)) {}  // NOLINT

  bool is_value() const { return v_.index() == 0; }
  bool is_handler() const { return v_.index() == 1; }
  // The plain value, or nullptr for a handler.
  const SorvValue* value() const { return std::get_if<SorvValue>(&v_); }
  // The handler, or nullptr for a plain value.
  const std::shared_ptr<Handler>* handler() const { return std::get_if<std::shared_ptr<Handler>>(&v_); }

  // "Value(I64(3))"; a handler prints its variant name only.
  std::string debug_string() const {
    if (const SorvValue* v = value()) return "Value(" + v->debug_string() + ")";
    return "Handler";
  }

 private:
  std::variant<SorvValue, std::shared_ptr<Handler>> v_;
};

}  // namespace velkor::docengine
