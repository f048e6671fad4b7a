// A value rebuilt from nothing but a Root subscriber's events, to compare
// with the document's deep value. ASCII text only (positions are bytes);
// lists hold plain values only; tree node metadata is never edited (nodes
// show empty "meta" maps). Not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "docengine/container/tree/node_position.h"
#include "docengine/container/tree/tree_diff.h"
#include "docengine/delta_rope/rope_test_util.h"
#include "docengine/doc/handler.h"
#include "docengine/doc/observer.h"
#include "empty_roots.h"

namespace velkor::docengine::testing {

// One container as the events have described it. The kind decides which of the fields is in use;
// the others stay empty. Child containers are held by value, so dropping a map entry drops
// everything beneath it.
struct ShadowNode {
  ContainerType kind = ContainerType::kMap;
  std::map<std::string, ShadowNode> children;  // map entries holding containers
  std::map<std::string, SorvValue> values;     // map entries holding plain values
  std::string text;
  double counter = 0;
  std::vector<SorvValue> list;  // lists and movable lists
  // Trees: each visible parent's children in order, with their positions.
  std::map<TreeParentId, std::vector<std::pair<TreeID, FractionalIndex>>> tree;

  // Builds the value in the shape of the document's deep value. Plain values and child containers
  // of a map are kept apart but share one set of keys, and are joined again here.
  SorvValue to_value() const {
    if (kind == ContainerType::kTree) return SorvValue::list(tree_children(TreeParentId::root()));
    if (kind == ContainerType::kText) return SorvValue::string(text);
    if (kind == ContainerType::kCounter) return SorvValue::f64(counter);
    if (kind == ContainerType::kList || kind == ContainerType::kMovableList) return SorvValue::list(list);
    SorvMap out;
    for (const auto& [key, value] : values) out.emplace(key, value);
    for (const auto& [key, child] : children) out.emplace(key, child.to_value());
    return SorvValue::map(std::move(out));
  }

 private:
  // Lists the children of one parent and recurses into each. A parent without an entry simply has
  // no children, which ends the recursion.
  std::vector<SorvValue> tree_children(const TreeParentId& parent) const {
    std::vector<SorvValue> out;
    const auto it = tree.find(parent);
    if (it == tree.end()) return out;
    for (const auto& [id, position] : it->second) {
      SorvMap node;
      node.emplace("id", SorvValue::string(id.to_string()));
      node.emplace("parent", parent.is_node() ? SorvValue::string(parent.node_id().to_string()) : SorvValue::null());
      node.emplace("meta", SorvValue::map(SorvMap{}));
      // The number of nodes already written is this node's index among its siblings: 0 for the
      // first, 1 for the second.
      node.emplace("index", SorvValue::i64(static_cast<std::int64_t>(out.size())));
      node.emplace("fractional_index", SorvValue::string(fractional_index_hex(position)));
      node.emplace("children", SorvValue::list(tree_children(TreeParentId::node(id))));
      out.push_back(SorvValue::map(std::move(node)));
    }
    return out;
  }
};

// Feed it each event in the order of delivery, starting from an empty document, then compare
// value() with the document's deep value passed through normalized(). An event that does not fit
// what is held records a test failure and is skipped, so later mismatches may stem from an earlier
// one.
class EventShadow {
 public:
  // The order of the changes matters: a container must appear as an entry of its parent before a
  // change inside it can be applied.
  void apply(const DiffEvent& event) {
    for (const ContainerChange* change : event.events) apply_change(*change);
  }

  // Root name -> value, leaving out empty roots and counters at 0 (the
  // document shows roots it touched; events show only what changed).
  SorvValue value() const { return normalized(root_.to_value()); }

  // Both sides of a comparison need this filter, since the document may list roots that no event
  // has mentioned.
  static SorvValue normalized(const SorvValue& doc_value) { return ::velkor::docengine::testing::non_empty_roots(doc_value); }

 private:
  // Follows the keys of the path down from the root map and returns null, after recording a
  // failure, when a nested container is unknown.
  ShadowNode* locate(const ContainerPath& path) {
    ShadowNode* node = &root_;
    for (std::size_t i = 0; i < path.size(); ++i) {
      const std::string key(path[i].second.as_key()->as_str());
      if (i == 0) {
        // No parent entry announces a root container, so it is created at its first event, with
        // its kind taken from the container id in the path.
        auto [it, inserted] = node->children.try_emplace(key);
        if (inserted) it->second.kind = path[0].first.container_type();
        node = &it->second;
        continue;
      }
      // A nested container must already have been added by a change to its parent map; creating it
      // here would hide a missing or misplaced event.
      auto it = node->children.find(key);
      if (it == node->children.end()) {
        ADD_FAILURE() << "an event names a container the shadow has not seen: " << key;
        return nullptr;
      }
      node = &it->second;
    }
    return node;
  }

  void apply_change(const ContainerChange& change) {
    ShadowNode* node = locate(change.path);
    if (node == nullptr) return;
    if (const auto* map = change.diff.get<MapEventDiff>()) {
      for (const auto& [key, entry] : map->updated) {
        const std::string name(key.as_str());
        // The key may have held either a plain value or a container, and emplace does not
        // overwrite, so both are cleared first. An entry without a value is a deletion and needs
        // nothing more.
        node->values.erase(name);
        node->children.erase(name);
        if (!entry.value) continue;
        if (const SorvValue* value = entry.value->value()) {
          node->values.emplace(name, *value);
        } else {
          // The new container starts empty, even if the key held one before; its content arrives
          // in changes of its own.
          ShadowNode child;
          child.kind = (*entry.value->handler())->kind();
          node->children.emplace(name, std::move(child));
        }
      }
    } else if (const auto* text = change.diff.get<TextDeltaRope>()) {
      std::string out;
      // Counts in the old text, while the new text grows in `out`. For "abcd", retain 1 followed
      // by replacing 2 with "X" gives "aX" with `at` at 3, and the tail "d" completes "aXd".
      std::size_t at = 0;
      for (const TextDeltaItem& item : delta_rope_test::items_of(*text)) {
        if (const auto* retain = item.as_retain()) {
          out += node->text.substr(at, retain->len);
          at += retain->len;
        } else {
          out += item.as_replace()->value.as_str();
          at += item.as_replace()->delete_len;
        }
      }
      // A delta need not end with a retain, so whatever it did not reach is kept.
      if (at < node->text.size()) out += node->text.substr(at);
      node->text = std::move(out);
    } else if (const auto* list = change.diff.get<ListDeltaRope>()) {
      std::vector<SorvValue> out;
      std::size_t at = 0;
      for (const ListDeltaItem& item : delta_rope_test::items_of(*list)) {
        if (const auto* retain = item.as_retain()) {
          // Checked before the iterators are formed, as a range past the end of the list would be
          // undefined behaviour. Returning early leaves the old list untouched, because the result
          // is built separately.
          if (at + retain->len > node->list.size()) {
            ADD_FAILURE() << "a list event retains past the shadow's end";
            return;
          }
          out.insert(out.end(), node->list.begin() + static_cast<std::ptrdiff_t>(at),
                     node->list.begin() + static_cast<std::ptrdiff_t>(at + retain->len));
          at += retain->len;
          continue;
        }
        for (const ValueOrHandler& v : item.as_replace()->value) {
          // An item without a plain value is a container, which the list of values has no place
          // for.
          if (v.value() == nullptr) {
            ADD_FAILURE() << "a list event inserts a container; the shadow keeps plain values";
            return;
          }
          out.push_back(*v.value());
        }
        at += item.as_replace()->delete_len;
      }
      // Deletes only advance `at`, so one that goes too far shows up here, before the tail is
      // copied from that position.
      if (at > node->list.size()) {
        ADD_FAILURE() << "a list event deletes past the shadow's end";
        return;
      }
      out.insert(out.end(), node->list.begin() + static_cast<std::ptrdiff_t>(at), node->list.end());
      node->list = std::move(out);
    } else if (const auto* counter = change.diff.get<CounterEventDiff>()) {
      node->counter += counter->delta;
    } else if (const auto* tree = change.diff.get<TreeDiff>()) {
      for (const TreeDiffItem& item : tree->diff) apply_tree_item(*node, item);
    } else {
      ADD_FAILURE() << "an event of a kind the shadow does not know";
    }
  }

  // Leaving a place is checked against what the shadow holds there; a
  // deleted node takes its subtree out of sight with it.
  static void apply_tree_item(ShadowNode& node, const TreeDiffItem& item) {
    const TreeExternalDiff& action = item.action;
    FractionalIndex position = action.position;
    // A created node has no earlier place to leave. For the other kinds the old index must hold
    // this very node, which catches events that are out of order or carry stale indices.
    if (action.kind != TreeExternalDiff::Kind::Create) {
      auto& siblings = node.tree[action.old_parent];
      if (action.old_index >= siblings.size() || siblings[action.old_index].first != item.target) {
        ADD_FAILURE() << "a tree event moves a node from where the shadow does not hold it: " << item.debug_string();
        return;
      }
      // Removal comes before insertion because the new index counts siblings without the moved
      // node: moving A to index 2 in A, B, C leaves B, C and then gives B, C, A.
      siblings.erase(siblings.begin() + static_cast<std::ptrdiff_t>(action.old_index));
    }
    if (action.kind == TreeExternalDiff::Kind::Delete) {
      // Walks the subtree with an explicit stack and erases each node's child list. Children are
      // pushed before their list goes, since erasing it would destroy them. If the node is created
      // again later, it shows no children until events place them.
      std::vector<TreeID> stack{item.target};
      while (!stack.empty()) {
        const auto it = node.tree.find(TreeParentId::node(stack.back()));
        stack.pop_back();
        if (it == node.tree.end()) continue;
        for (const auto& child : it->second) stack.push_back(child.first);
        node.tree.erase(it);
      }
      return;
    }
    auto& siblings = node.tree[action.parent];
    // An index equal to the number of siblings is valid and appends; only a larger one is refused.
    if (action.index > siblings.size()) {
      ADD_FAILURE() << "a tree event places a node past its siblings: " << item.debug_string();
      return;
    }
    siblings.emplace(siblings.begin() + static_cast<std::ptrdiff_t>(action.index), item.target, std::move(position));
  }

  // Keeps the default map kind, with the root containers as its children by name, so that
  // converting it gives the whole document's value.
  ShadowNode root_;
};

}  // namespace velkor::docengine::testing
