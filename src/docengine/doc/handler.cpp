/*
 * Wraps an attached container in the handler type of its kind and sends calls on the wrapper to
 * whichever type is inside. Kinds without a handler type of their own are held as a plain
 * BasicHandler, so for them the stored kind is what tells one from another. Turning a stored value
 * into a handler registers the container id first, because the handler needs the index that
 * registration returns.
 */
#include "docengine/doc/handler.h"

#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

// The kind whose handler holds only its attached part so far.
constexpr std::string_view kMovableListKindName = "MovableListHandler";

}  // namespace

std::string TreeHandler::debug_string() const {
  if (attached_.has_value()) return "TreeHandler " + attached_->id.to_string();
  return "TreeHandler Detached";
}

Handler Handler::new_attached(BasicHandler attached) {
  // Read before the branches below move `attached` away.
  const ContainerType kind = attached.id.container_type();
  if (kind == ContainerType::kText) return Handler(kind, TextHandler(std::move(attached)));
  if (kind == ContainerType::kCounter) return Handler(kind, CounterHandler(std::move(attached)));
  if (kind == ContainerType::kTree) return Handler(kind, TreeHandler(std::move(attached)));
  if (kind == ContainerType::kMap) return Handler(kind, MapHandler(std::move(attached)));
  if (kind == ContainerType::kList) return Handler(kind, ListHandler(std::move(attached)));
  return Handler(kind, std::move(attached));
}

std::string Handler::debug_string() const {
  return std::visit(
      [&](const auto& handler) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(handler)>, BasicHandler>) {
          // Several kinds can share the BasicHandler alternative, and only the movable list among
          // them prints its id.
          if (kind_ != ContainerType::kMovableList) return "UnknownHandler";
          return std::string(kMovableListKindName) + " " + handler.id.to_string();
        } else {
          return handler.debug_string();
        }
      },
      inner_);
}

std::optional<ContainerID> Handler::attached_id() const {
  return std::visit(
      [](const auto& handler) -> std::optional<ContainerID> {
        using T = std::decay_t<decltype(handler)>;
        if constexpr (std::is_same_v<T, BasicHandler>) {
          return handler.id;
        } else if constexpr (std::is_same_v<T, TreeHandler>) {
          return std::nullopt;
        } else {
          // attached() may be called only on an attached handler, so this test has to come first.
          if (!handler.is_attached()) return std::nullopt;
          return handler.attached().id;
        }
      },
      inner_);
}

ValueOrHandler value_or_handler_from_value(const SorvDoc& doc, SorvValue value) {
  const ContainerID* id = value.get<ContainerID>();
  // `id` points into `value`, so the value is moved only on this path, where there is no id to
  // keep using.
  if (id == nullptr) return ValueOrHandler(std::move(value));
  const auto idx = doc.block()->arena->register_container(*id);
  // Failure to register is treated as an internal fault, not as an error the caller could handle.
  if (!idx) throw InternalFault("a container value should register: " + idx.error().display());
  return ValueOrHandler(std::make_shared<Handler>(Handler::new_attached(BasicHandler{*id, *idx, doc})));
}

}  // namespace velkor::docengine
