// A value kept in its unloaded source form until first mutable use, then
// converted once into its live form. Accessed under its owner's lock.
#pragma once

#include <utility>
#include <variant>

namespace velkor::docengine {

template <typename Src, typename Dst>
class LazyLoad {
 public:
  static LazyLoad from_src(Src src) { return LazyLoad(std::in_place_index<0>, std::move(src)); }
  static LazyLoad from_dst(Dst dst) { return LazyLoad(std::in_place_index<1>, std::move(dst)); }

  bool is_loaded() const { return state_.index() == 1; }

  // Converts the source with `convert` (Dst(Src&&)) on first use. The source
  // is taken out before the conversion runs, so a failing conversion never
  // leaves a half-converted value behind.
  template <typename Convert>
  Dst& get_mut(Convert&& convert) {
    if (state_.index() == 0) {
      Src src = std::exchange(std::get<0>(state_), Src{});
      Dst dst = std::forward<Convert>(convert)(std::move(src));
      state_.template emplace<1>(std::move(dst));
    }
    return std::get<1>(state_);
  }

 private:
  template <std::size_t I, typename V>
  LazyLoad(std::in_place_index_t<I> tag, V&& value) : state_(tag, std::forward<V>(value)) {}
  std::variant<Src, Dst> state_;
};

}  // namespace velkor::docengine
