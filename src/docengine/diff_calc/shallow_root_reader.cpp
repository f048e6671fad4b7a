/*
 * Reads what a container held at the shallow root and hands it back as plain vectors. The three
 * readers share one path: a document that is not shallow yields nullopt at once, otherwise the
 * template takes the locks, decodes the container's state in place and passes it to a lambda that
 * copies the contents out. Missing state is an ordinary nullopt, while a state that fails to
 * decode or has the wrong type throws InternalFault.
 */
#include "docengine/diff_calc/shallow_root_reader.h"

#include "docengine/dag/op_log.h"
#include "docengine/history_cache/history_cache.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

// Runs `read` on the container's decoded state at the shallow root.
template <typename Read>
auto with_shallow_root_state(const OpLog& oplog, ContainerIdx idx, Read&& read)
    -> decltype(read(std::declval<const ContainerState&>())) {
  // The early exits return nullopt through the return type of `read`, so `read` has to return an
  // optional. The cast gives null both for no hook and for a hook of another type.
  const std::shared_ptr<HistoryCache> cache = std::dynamic_pointer_cast<HistoryCache>(oplog.change_hook());
  if (cache == nullptr) return std::nullopt;
  // The shared_ptr taken here keeps the store alive once the cache's guard, a temporary of this
  // statement, is gone.
  std::shared_ptr<ShallowRootStore> root = cache->lock()->shallow_root_state;
  if (root == nullptr) return std::nullopt;
  // Held until `read` returns, because `wrapper` points into the store; `read` must therefore copy
  // what it needs and let no pointer escape.
  auto inner = root->inner.lock();
  ContainerWrapper* wrapper = inner->get_mut(idx);
  if (wrapper == nullptr || !wrapper->matches(idx)) return std::nullopt;
  const Configure config = Configure::make_default();
  if (auto decoded = wrapper->decode_state(WrapperDecodeContext{idx, &config, 0}); !decoded) {
    throw InternalFault("a shallow-root state should decode: " + decoded.error().display());
  }
  return read(*wrapper->state());
}

}  // namespace

bool is_shallow_history(const OpLog& oplog) { return !oplog.dag().shallow_root_vv().empty(); }

VersionVector shallow_root_base(const OpLog& oplog, const VersionVector& target) {
  const SorvDag& dag = oplog.dag();
  const VersionVector root =
      dag.frontiers_to_vv(dag.shallow_root_frontiers()).value_or(dag.shallow_root_vv().to_vv());
  VersionVector base;
  for (const auto& [peer, end] : root) {
    // A root end of 10 with a target of 6 gives 6; a target of 0 leaves the peer out. Peers known
    // only to `target` are never added, since the loop walks the root's entries.
    const Counter bounded = std::min(end, target.get(peer));
    if (bounded > 0) base.insert(peer, bounded);
  }
  return base;
}

std::optional<std::vector<ListElem>> shallow_root_list(const OpLog& oplog, ContainerIdx idx) {
  if (!is_shallow_history(oplog)) return std::nullopt;
  return with_shallow_root_state(oplog, idx, [](const ContainerState& state) -> std::optional<std::vector<ListElem>> {
    const ListState* list = state.list();
    if (list == nullptr) throw InternalFault("a shallow-root list state is no list");
    std::vector<ListElem> elems;
    elems.reserve(list->len());
    list->for_each([&](const ListElem& elem) { elems.push_back(elem); });
    return elems;
  });
}

std::optional<std::vector<RootListPosition>> shallow_root_movable_list(const OpLog& oplog, ContainerIdx idx) {
  if (!is_shallow_history(oplog)) return std::nullopt;
  return with_shallow_root_state(
      oplog, idx, [](const ContainerState& state) -> std::optional<std::vector<RootListPosition>> {
        const MovableListState* list = state.movable_list();
        if (list == nullptr) throw InternalFault("a shallow-root movable list state is no movable list");
        std::vector<RootListPosition> positions;
        positions.reserve(list->list_len());
        list->for_each_position([&](const ListItem& item, const MovableListElement* element) {
          if (element == nullptr) {
            // An empty position still takes a slot and keeps the id of its item, so later
            // positions keep their index.
            positions.push_back(RootListPosition{ListElem{SorvValue::null(), item.id}, std::nullopt});
          } else {
            // The id comes from the position's item but the value from the element, so the two may
            // stem from different ops.
            positions.push_back(RootListPosition{ListElem{element->value, item.id}, item.pointed_by->to_idlp()});
          }
        });
        return positions;
      });
}

std::optional<std::vector<RichtextStateChunk>> shallow_root_text(const OpLog& oplog, ContainerIdx idx) {
  if (!is_shallow_history(oplog)) return std::nullopt;
  return with_shallow_root_state(
      oplog, idx, [](const ContainerState& state) -> std::optional<std::vector<RichtextStateChunk>> {
        const RichtextState* text = state.richtext();
        if (text == nullptr) throw InternalFault("a shallow-root text state is no text");
        std::vector<RichtextStateChunk> chunks;
        text->for_each_chunk([&](const RichtextStateChunk& chunk) { chunks.push_back(chunk); });
        return chunks;
      });
}

}  // namespace velkor::docengine
