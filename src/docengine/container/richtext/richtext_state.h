// The current value of one text container: its chunks (text runs and style anchors)
// and the style marks over them, held either as a stored chunk list or as a B-tree.
// Not thread-safe: used under the lock of the document state that owns it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "docengine/common/container_idx.h"
#include "docengine/container/list/inner_list_op.h"
#include "docengine/container/richtext/richtext_btree.h"
#include "docengine/container/richtext/style_config.h"
#include "docengine/container/richtext/style_range_map.h"
#include "docengine/delta_rope/raw_text_delta_rope.h"
#include "docengine/delta_rope/text_delta_rope.h"

namespace velkor::docengine {

// A complete mark of the stored form: entity range covering both anchors.
struct StoredStyleRange {
  SharedStyleOp style;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The stored form: the chunks in order, as decoded or appended, not yet in a tree.
struct RichtextStateLoader {
  std::vector<RichtextStateChunk> elements;
  std::vector<StoredStyleRange> style_ranges;
  std::unordered_map<ID, std::uint64_t> open_starts;  // mark id -> entity index of its Start
  std::uint64_t entity_len = 0;

  // Appends a chunk; an End anchor completes its mark's style range.
  // REQUIRES: an End's Start was pushed before (else InternalFault).
  void push(RichtextStateChunk chunk);
};

// Remembers the leaf of the last text insert or removal and where it starts, per unit.
struct CursorCache {
  LeafIndex leaf;
  std::array<std::optional<std::uint64_t>, 5> positions;  // by IndexKind
};

// One entity range covered by a range of positions, with the id of its first character.
struct EntityRangeInfo {
  ID id;
  std::uint64_t entity_start = 0;
  std::uint64_t entity_end = 0;
  std::uint64_t event_len = 0;

  friend bool operator==(const EntityRangeInfo&, const EntityRangeInfo&) = default;
};

// What a removal did: the range (after the removal) whose styles changed, and
// the removed range, in entity and Event units.
struct DrainResult {
  bool styles_changed = false;
  std::uint64_t changed_start = 0;
  std::uint64_t changed_end = 0;
  std::uint64_t changed_event_start = 0;
  std::uint64_t changed_event_end = 0;
  std::uint64_t removed_event_start = 0;
  std::uint64_t removed_event_end = 0;
};

class RichtextState {
 public:
  // A new empty text in the stored form; update_count 0.
  RichtextState(ContainerIdx idx, StyleConfigHandle style_config);
  // A decoded text in the stored form; update_count 1.
  RichtextState(ContainerIdx idx, StyleConfigHandle style_config, RichtextStateLoader loader);
  RichtextState(RichtextState&&) noexcept = default;
  RichtextState& operator=(RichtextState&&) noexcept = default;

  ContainerIdx idx() const { return idx_; }
  const StyleConfigHandle& style_config() const { return style_config_; }
  std::uint64_t update_count() const { return update_count_; }
  bool is_loaded() const { return std::holds_alternative<Loaded>(inner_); }
  // The tree of the loaded form, every cached length up to date. REQUIRES: is_loaded().
  const RichtextBTree& tree() const { return settled_tree(); }
  // The style map of the loaded form; none until a mark was annotated.
  const StyleRangeMap* style_ranges() const;
  const std::optional<CursorCache>& cursor_cache() const;

  // Lengths; the stored form sums its chunks.
  std::uint64_t len(IndexKind kind) const;
  std::uint64_t len_unicode() const { return len(IndexKind::Unicode); }
  std::uint64_t len_utf8() const { return len(IndexKind::Bytes); }
  std::uint64_t len_utf16() const { return len(IndexKind::Utf16); }
  std::uint64_t len_entity() const { return len(IndexKind::Entity); }
  bool is_empty() const { return len_entity() == 0; }

  // Every chunk in order, in either form.
  void for_each_chunk(const std::function<void(const RichtextStateChunk&)>& f) const;

  // --- positions (never load; a stored form answers nothing but lengths and text)
  // The Event index of `index` counted in `kind`. REQUIRES: within the text.
  std::uint64_t find_pos_by_kind(std::uint64_t index, IndexKind kind);
  // The same place as Unicode `index`, counted in `kind`.
  std::uint64_t unicode_to_kind(std::uint64_t index, IndexKind kind);
  // The entity ranges [pos, pos + len) in `kind` covers; empty past the end.
  std::vector<EntityRangeInfo> convert_index(std::uint64_t pos, std::uint64_t len, IndexKind kind);
  // The one entity range of characters [pos, pos + len) (Unicode or Event
  // positions, len > 0) when they lie inside the cached chunk, as
  // convert_index finds it; none otherwise.
  std::optional<EntityRangeInfo> cached_char_range(std::uint64_t pos, std::uint64_t len, IndexKind kind);
  // f(text, styles) for every text chunk in order.
  void iter_with_styles(const std::function<void(std::string_view, const Styles&)>& f);
  // Turns the stored form into the loaded form.
  void load();

  // --- edits
  // Where text typed at `index` (in `kind`) goes: entity index and cursor.
  std::pair<std::uint64_t, std::optional<BTreeCursor>> find_insert_position(std::uint64_t index, IndexKind kind);
  BTreeCursor insert_text_at_entity_index(std::uint64_t pos, BytesSlice bytes, IdFull id);
  // Returns the Event position of `pos` and the marks now covering the chunk.
  std::pair<std::uint64_t, Styles> insert_at_entity_index(std::uint64_t pos, RichtextStateChunk chunk);
  // Places both anchors around entity range [start, end) and annotates them.
  // REQUIRES: start <= end <= len_entity(), a non-empty text.
  void mark(std::uint64_t start, std::uint64_t end, const SharedStyleOp& style);
  void annotate_style_range(std::uint64_t start, std::uint64_t end, const SharedStyleOp& style);
  // Removes entity range [pos, pos + len), appending the removed pieces to
  // `collector` when given. REQUIRES: within the text.
  DrainResult drain_by_entity_index(std::uint64_t pos, std::uint64_t len,
                                    std::vector<RichtextStateChunk>* collector = nullptr);
  // One text op of a local transaction.
  void apply_local_op(IdFull id, const InnerListOp& op);

  // --- typing runs
  // The cached chunk when text typed at entity `pos` as `id`, stored right
  // behind `stored` (the run's text so far), continues it: the chunk ends at
  // `pos`, its bytes end where `stored` does and its ids run on to `id`.
  // Inserting the text would then extend that chunk. Null otherwise.
  TextChunk* cached_text_continued_by(std::uint64_t pos, const BytesSlice& stored, IdFull id);
  // Inserts text at `pos` by growing `cached` (what cached_text_continued_by
  // found) over its `bytes` stored behind it, as apply_local_op would.
  // REQUIRES: the state did not change since, but for the bytes stored.
  void grow_cached_text(TextChunk& cached, std::uint64_t pos, std::uint32_t bytes, std::uint32_t unicode_len,
                        std::uint32_t utf16_len);

  // --- delete runs
  // Where deleting characters [pos, pos + len) cuts the cached chunk in
  // place: a text without marks, the range at either end of the chunk,
  // leaving some of it. `first` is the id of the first character deleted.
  struct CachedCut {
    LeafIndex leaf;
    TextChunk* chunk = nullptr;
    bool front = false;
    ID first;
  };
  std::optional<CachedCut> cached_cut(std::uint64_t pos, std::uint64_t len);
  // Deletes characters [pos, pos + len) as apply_local_op's delete would, by
  // the cut found for them. REQUIRES: the state did not change since.
  void apply_cached_cut(const CachedCut& cut, std::uint64_t pos, std::uint64_t len);

  // --- diffs (richtext_state_diff.cpp)
  void apply_diff(const RawTextDeltaRope& diff);
  // As above; text a stored form only appends is moved out of `diff`.
  void apply_diff(RawTextDeltaRope&& diff);
  TextDeltaRope apply_diff_and_convert(const RawTextDeltaRope& diff);

  // The text of every text chunk in order.
  std::string to_string() const;

 private:
  struct Loaded {
    // Mutable for settle(): a reader carries a typing run's growth up first.
    mutable RichtextBTree tree;
    std::unique_ptr<StyleRangeMap> style_ranges;
    std::optional<CursorCache> cursor_cache;
    // How much the cached leaf's element changed since its entry and those
    // above it were brought up to date: a run of keystrokes in one chunk
    // walks up the tree once, when something reads or reshapes it. Entries
    // of the leaf's earlier siblings (its start) are never behind.
    mutable PosCache unsettled{};
  };
  // A position found by one descent: cursor (character offset; inside a
  // character, that character's index) and the lengths before its leaf.
  struct Found {
    BTreeCursor cursor;
    PosCache before;
  };

  Loaded& loaded() {
    Loaded* l = std::get_if<Loaded>(&inner_);
    if (l == nullptr) fail_unloaded();
    return *l;
  }
  const Loaded& loaded() const {
    const Loaded* l = std::get_if<Loaded>(&inner_);
    if (l == nullptr) fail_unloaded();
    return *l;
  }
  [[noreturn]] static void fail_unloaded();
  // Carries the cached leaf's unsettled change up the tree.
  void settle() const;
  const RichtextBTree& settled_tree() const;
  // Records that the element of `leaf` changed its lengths by `diff`:
  // unsettled when it is the cached leaf, carried up at once otherwise.
  void leaf_changed(LeafIndex leaf, const PosCache& diff);
  // Whether the text never had a mark: no anchors, so entity, Event and
  // Unicode positions coincide.
  bool plain() const;
  // Cuts characters [pos, pos + len) off the cached chunk in place, as
  // draining them would.
  void cut_in_place(const CachedCut& cut, std::uint64_t pos, std::uint64_t len);
  std::optional<Found> find(IndexKind kind, std::uint64_t index) const;
  // The position of `found` counted in `kind`.
  std::uint64_t found_pos(const Found& found, IndexKind kind) const;
  std::uint64_t entity_to_event(std::uint64_t entity) const;
  StyleRangeMap& ensure_style_map();
  std::optional<BTreeCursor> cache_lookup(std::uint64_t pos, IndexKind kind);
  // The cursor of `pos` when it falls inside the cached leaf's element, where
  // a descent would land too: not at its end, and (in characters) only in text.
  std::optional<BTreeCursor> cache_lookup_inside(std::uint64_t pos, IndexKind kind);
  // The start of the cached leaf counted in `kind`. REQUIRES: a cache.
  std::uint64_t cached_leaf_start(IndexKind kind);
  void cache_update(LeafIndex leaf, std::uint64_t entity_start);
  void clear_cache();
  // The start of the cached leaf, which its unsettled change does not move.
  std::uint64_t leaf_start(LeafIndex leaf, IndexKind kind) const;
  // Entity (and Event) position of the first Start anchor of an equal mark.
  std::pair<std::uint64_t, std::uint64_t> scan_for_start(const StyleOp& style) const;
  std::vector<RichtextStateChunk> collect_chunks() const;
  bool should_rebuild(const RawTextDeltaRope& diff) const;
  void rebuild_with_diff(const RawTextDeltaRope& diff);
  // Whether `diff` only appends text to a stored form, without marks.
  bool only_appends(const RawTextDeltaRope& diff) const;

  std::variant<RichtextStateLoader, Loaded> inner_;
  StyleConfigHandle style_config_;
  std::uint64_t update_count_ = 0;
  ContainerIdx idx_;
};

// Whether a diff of `edits` changing items (deletes and text inserts) and
// `diff_len` item length is cheaper to apply by rebuilding a tree of `nodes`
// nodes (internal and leaves) than edit by edit.
bool rebuild_pays(std::uint64_t nodes, std::uint64_t edits, std::uint64_t diff_len);

// `RichtextState` text as one string (`richtext_state_to_string`).
inline std::string richtext_state_to_string(const RichtextState& state) { return state.to_string(); }

// The part of `chunk` whose op ids fall in `span`, appended to `out`.
void filter_chunk_by_id_span(const IdSpan& span, const RichtextStateChunk& chunk,
                             std::vector<RichtextStateChunk>& out);

}  // namespace velkor::docengine
