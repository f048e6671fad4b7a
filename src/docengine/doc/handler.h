// A handler of any container kind, as a read of a map or list hands it out,
// and the tree handler, which has only its debug texts so far. Values
// sharing the document or the detached state they hold.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "docengine/common/sorv_value.h"
#include "docengine/doc/basic_handler.h"
#include "docengine/doc/counter_handler.h"
#include "docengine/doc/list_handler.h"
#include "docengine/doc/map_handler.h"
#include "docengine/doc/text_handler.h"
#include "docengine/handler/value_or_handler.h"

namespace velkor::docengine {

class TreeHandler {
 public:
  explicit TreeHandler(BasicHandler attached) : attached_(std::move(attached)) {}
  static TreeHandler new_detached() { return TreeHandler(); }

  bool is_attached() const { return attached_.has_value(); }
  // "TreeHandler Detached"; attached, "TreeHandler " and the id's text.
  std::string debug_string() const;

 private:
  TreeHandler() = default;
  std::optional<BasicHandler> attached_;
};

class Handler {
 public:
  // The attached handler of the id's kind. Kinds whose handlers come later
  // keep their attached parts.
  static Handler new_attached(BasicHandler attached);

  ContainerType kind() const { return kind_; }
  const TextHandler* as_text() const { return std::get_if<TextHandler>(&inner_); }
  const CounterHandler* as_counter() const { return std::get_if<CounterHandler>(&inner_); }
  const MapHandler* as_map() const { return std::get_if<MapHandler>(&inner_); }
  const ListHandler* as_list() const { return std::get_if<ListHandler>(&inner_); }
  // The container id of an attached handler.
  std::optional<ContainerID> attached_id() const;
  const TreeHandler* as_tree() const { return std::get_if<TreeHandler>(&inner_); }
  std::string debug_string() const;

 private:
  using Variant = std::variant<TextHandler, CounterHandler, TreeHandler, MapHandler, ListHandler, BasicHandler>;
  Handler(ContainerType kind, Variant inner) : kind_(kind), inner_(std::move(inner)) {}

  ContainerType kind_;
  Variant inner_;
};

// A stored value as a map read returns it: a container value becomes the
// child's attached handler (registering the id), any other stays a value.
ValueOrHandler value_or_handler_from_value(const SorvDoc& doc, SorvValue value);

}  // namespace velkor::docengine
