/*
 * Picks a diff calculator by container type at construction and forwards each later call to it.
 * The calculators share no base class here, so every method tests which kind is held and passes on
 * just the arguments that kind takes. A kind without a part in a call is skipped silently, so a
 * new kind has to be added to each method that concerns it.
 */
#include "docengine/diff_calc/container_diff_calculator.h"

#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

std::variant<RichtextDiffCalculator, CounterDiffCalculator, UnknownDiffCalculator, MapDiffCalculator,
             ListDiffCalculator, MovableListDiffCalculator, TreeHistoryDiffCalculator>
calculator_for(ContainerIdx idx) {
  // An unknown container still gets a calculator of its own; only a kind outside these cases
  // faults. The tree calculator alone is given the container index at construction.
  switch (idx.get_type().kind()) {
    case ContainerType::Kind::Text:
      return RichtextDiffCalculator();
    case ContainerType::Kind::Counter:
      return CounterDiffCalculator();
    case ContainerType::Kind::Map:
      return MapDiffCalculator();
    case ContainerType::Kind::Unknown:
      return UnknownDiffCalculator();
    case ContainerType::Kind::List:
      return ListDiffCalculator();
    case ContainerType::Kind::MovableList:
      return MovableListDiffCalculator();
    case ContainerType::Kind::Tree:
      return TreeHistoryDiffCalculator(idx);
    default:
      throw InternalFault("no diff calculator for container " + idx.debug_string());
  }
}

}  // namespace

ContainerDiffCalculator::ContainerDiffCalculator(ContainerIdx idx) : kind_(calculator_for(idx)) {}

// Only text takes the op log, container and version here. Map, movable list and tree need just the
// mode, and counter, list and unknown do nothing.
void ContainerDiffCalculator::start_tracking(const OpLog& oplog, ContainerIdx idx, const VersionVector& vv,
                                             DiffMode mode) {
  if (auto* text = richtext()) {
    text->start_tracking(oplog, idx, vv, mode);
  } else if (auto* map = std::get_if<MapDiffCalculator>(&kind_)) {
    map->start_tracking(mode);
  } else if (auto* moves = std::get_if<MovableListDiffCalculator>(&kind_)) {
    moves->start_tracking(mode);
  } else if (auto* tree = std::get_if<TreeHistoryDiffCalculator>(&kind_)) {
    tree->start_tracking(mode);
  }
}

// Text, counter and map are fed op by op; `vv` goes to text alone, as given.
void ContainerDiffCalculator::apply_change(const OpLog& oplog, const OpInChange& op, const VersionVector* vv) {
  if (auto* text = richtext()) {
    text->apply_change(oplog, op, vv);
  } else if (auto* counter = std::get_if<CounterDiffCalculator>(&kind_)) {
    counter->apply_change(op);
  } else if (auto* map = std::get_if<MapDiffCalculator>(&kind_)) {
    map->apply_change(op);
  }
}

// The calculator also chooses the returned mode. `on_new_container` reaches the map, list, movable
// list and tree kinds, but not text or counter.
std::pair<InternalDiff, DiffMode> ContainerDiffCalculator::calculate_diff(ContainerIdx idx, const OpLog& oplog,
                                                                          const DiffCalcVersionInfo& info,
                                                                          const OnNewContainer& on_new_container) {
  if (auto* text = richtext()) return text->calculate_diff(idx, oplog, info);
  if (auto* map = std::get_if<MapDiffCalculator>(&kind_)) return map->calculate_diff(idx, oplog, info, on_new_container);
  if (const auto* counter = std::get_if<CounterDiffCalculator>(&kind_)) return counter->calculate_diff(info);
  // The list and tree kinds read their ops from the op log themselves.
  if (auto* list = std::get_if<ListDiffCalculator>(&kind_)) return list->calculate_diff(idx, oplog, info, on_new_container);
  if (auto* moves = std::get_if<MovableListDiffCalculator>(&kind_)) {
    return moves->calculate_diff(idx, oplog, info, on_new_container);
  }
  if (auto* tree = std::get_if<TreeHistoryDiffCalculator>(&kind_)) {
    return tree->calculate_diff(idx, oplog, info, on_new_container);
  }
  // Left for the unknown kind: an empty diff, with the mode fixed to Checkout.
  return {UnknownDiff{}, DiffMode::Checkout};
}

// Does nothing for the counter, list, movable list and unknown kinds.
void ContainerDiffCalculator::finish_pass() {
  if (auto* text = richtext()) text->finish_pass();
  if (auto* map = std::get_if<MapDiffCalculator>(&kind_)) map->finish_pass();
  if (auto* tree = std::get_if<TreeHistoryDiffCalculator>(&kind_)) tree->finish_pass();
}

// Only text takes this request; other kinds ignore it.
void ContainerDiffCalculator::set_needs_replay() {
  if (auto* text = richtext()) text->set_needs_replay();
}

}  // namespace velkor::docengine
