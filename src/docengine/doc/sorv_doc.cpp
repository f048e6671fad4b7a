/*
 * Ties lightweight document handles to one shared block that holds the arena, op log, state,
 * transaction slot and subscribers. Handles count themselves on the block, and a move passes that
 * count on, leaving the source without a block. Version and state queries lock the part they read
 * and return results by value. Typed getters go through attach_root, which registers the container
 * before its handler is built, and the auto-commit functions fill the transaction slot only when
 * it is empty and the document can be edited.
 */
#include "docengine/doc/sorv_doc.h"

#include <utility>

#include "docengine/doc/counter_handler.h"
#include "docengine/doc/handler.h"
#include "docengine/doc/list_handler.h"
#include "docengine/doc/map_handler.h"
#include "docengine/history_cache/history_cache.h"
#include "docengine/doc/peer_id_draw.h"
#include "docengine/doc/text_handler.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

platform::crypto::RandomSource& random_of(const DocServices& services) {
  return services.random != nullptr ? *services.random : platform::crypto::system_random();
}

std::shared_ptr<const platform::time::Clock> clock_of(const DocServices& services) {
  return services.clock != nullptr ? services.clock : platform::time::system_clock();
}

}  // namespace

// Members are initialised in the order the class declares them, so arena, config and peer must be
// declared ahead of the op log, state and observer built from them. The state shares the peer
// cell, so a change of peer reaches both.
DocBlock::DocBlock(DocServices services, PeerID first_peer)
    : arena(std::make_shared<SharedArena>()),
      config(Configure::make_default()),
      oplog(std::make_unique<OpLog>(arena, config.merge_interval)),
      peer(std::make_shared<std::atomic<PeerID>>(first_peer)),
      state(std::make_unique<DocState>(arena, config, peer)),
      history_cache(std::make_shared<HistoryCache>()),
      observer(arena),
      random(random_of(services)),
      clock(clock_of(services)) {
  auto log = oplog.lock();
  operation_count = (*log)->op_count_cell();
  (*log)->set_change_hook(history_cache);
}

SorvDoc::SorvDoc(DocServices services)
    // The placeholder content's peer is never a document's: drawn again.
    : SorvDoc(std::make_shared<DocBlock>(services, draw_peer_id(random_of(services)))) {
  // The state hands out handlers through this resolver; it holds the block
  // weakly, so the state does not keep its own document alive.
  std::weak_ptr<DocBlock> weak = block_;
  (*block_->state.lock())->set_value_resolver([weak](SorvValue value) -> ValueOrHandler {
    std::shared_ptr<DocBlock> block = weak.lock();
    // A value that is no container id, or one resolved after the document has gone, is handed back
    // unchanged.
    if (block == nullptr || value.get<ContainerID>() == nullptr) return ValueOrHandler(std::move(value));
    return value_or_handler_from_value(SorvDoc::from_block(std::move(block)), std::move(value));
  });
}

SorvDoc::SorvDoc(std::shared_ptr<DocBlock> block) : block_(std::move(block)) {
  // Copies and new handles arrive here and are counted; moves do not, since they take over a count
  // already made.
  block_->handles.fetch_add(1, std::memory_order_relaxed);
}

SorvDoc::SorvDoc(const SorvDoc& other) : SorvDoc(other.block_) {}

// The source is left with a null block, so it may be destroyed or assigned to but not used for
// queries.
SorvDoc::SorvDoc(SorvDoc&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}

SorvDoc& SorvDoc::operator=(const SorvDoc& other) {
  // The copy is made and counted before the old block is released by the move assignment, so this
  // handle does not lose its content halfway.
  if (this != &other) *this = SorvDoc(other);
  return *this;
}

SorvDoc& SorvDoc::operator=(SorvDoc&& other) noexcept {
  // Without this check a self-move would release the block and then take the emptied pointer back.
  if (this != &other) {
    release();
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

SorvDoc::~SorvDoc() { release(); }

Frontiers SorvDoc::frontiers_under_lock() const { return (*block_->oplog.lock())->dag().frontiers(); }

Frontiers SorvDoc::state_frontiers() const { return (*block_->state.lock())->frontiers(); }

VersionVector SorvDoc::oplog_vv() const { return (*block_->oplog.lock())->dag().vv(); }

PersistentVersionVector SorvDoc::shallow_root_version() const {
  return (*block_->oplog.lock())->dag().shallow_root_vv();
}

bool SorvDoc::container_state_loaded(ContainerIdx idx) const {
  return (*block_->state.lock())->container_state_loaded(idx);
}

void SorvDoc::set_detached_editing(bool enabled) const {
  // The release store pairs with the acquire load made after a snapshot import, which decides
  // whether to renew the peer id.
  block_->config.detached_editing->store(enabled, std::memory_order_release);
}

bool SorvDoc::has_container(const ContainerID& id) const {
  // A plain root is reported as present even if nothing was written to it, without locking the
  // state. Mergeable children and normal containers must exist in the state.
  if (id.is_root() && !id.is_mergeable_child()) return true;
  return (*block_->state.lock())->container_exists(id);
}

namespace {

// Registers a root container and gives it an empty state; the attached
// handler's parts.
BasicHandler attach_root(const SorvDoc& doc, const ContainerID& id) {
  // Refused before any lock is taken, so the document stays usable.
  if (!id.fits_state_key()) throw InternalFault("a root container name must leave its id at most 65535 bytes long");
  // A mergeable child has the id of a root, but it is registered below without being given a state
  // here.
  if (id.is_root() && !id.is_mergeable_child()) {
    doc.with_state([&](DocState& state) {
      const auto ensured = state.store().ensure_container_state(id);
      if (!ensured) throw InternalFault("a root container should register: " + ensured.error().display());
    });
  }
  const auto idx = doc.block()->arena->register_container(id);
  if (!idx) throw InternalFault("a root container should register: " + idx.error().display());
  return BasicHandler{id, *idx, doc};
}

}  // namespace

std::optional<TextHandler> SorvDoc::get_text(std::string_view name) const {
  const ContainerID id = ContainerID::root(name, ContainerType::kText);
  // Since plain roots pass this test, nothing is returned only for a name in the form of a
  // mergeable child's that the state does not know.
  if (!has_container(id)) return std::nullopt;
  return TextHandler(attach_root(*this, id));
}

MapHandler SorvDoc::get_map(std::string_view name) const {
  return MapHandler(attach_root(*this, ContainerID::root(name, ContainerType::kMap)));
}

ListHandler SorvDoc::get_list(std::string_view name) const {
  return ListHandler(attach_root(*this, ContainerID::root(name, ContainerType::kList)));
}

BasicHandler SorvDoc::get_movable_list(std::string_view name) const {
  return attach_root(*this, ContainerID::root(name, ContainerType::kMovableList));
}

SorvValue SorvDoc::get_deep_value() const {
  return with_state([](DocState& state) { return state.get_deep_value(); });
}

CounterHandler SorvDoc::get_counter(std::string_view name) const {
  const ContainerID id = ContainerID::root(name, ContainerType::kCounter);
  // As in get_text, a plain root name passes; the throw is reached by a mergeable child's name
  // that is absent from the state.
  if (!has_container(id)) {
    throw InternalFault(
        "The container does not exist in the document. Use `try_get_counter` or `get_container` to check for "
        "existence.");
  }
  return CounterHandler(attach_root(*this, id));
}

// The caller holds the slot's lock and has found it empty. Options are set before the transaction
// is placed there, and a failed opening leaves the slot empty.
std::expected<void, SorvError> SorvDoc::open_into(TxnGuard& slot, const std::optional<CommitOptions>& options) const {
  auto txn = Transaction::open(*this, "");
  if (!txn) return std::unexpected(txn.error());
  if (options.has_value()) txn->set_commit_options(*options);
  slot->emplace(std::move(*txn));
  return {};
}

std::expected<void, SorvError> SorvDoc::start_auto_commit() const {
  // The flag is set even when no transaction can be opened now, so that a later renewal opens one
  // once the document can be edited.
  block_->auto_commit.store(true, std::memory_order_release);
  auto slot = block_->txn.lock();
  if (slot->has_value() || !can_edit()) return {};
  return open_into(slot, std::nullopt);
}

void SorvDoc::renew_txn_if_auto_commit(std::optional<CommitOptions> options) const {
  if (!is_auto_commit() || !can_edit()) return;
  auto slot = block_->txn.lock();
  // An open transaction is kept as it is, and the options passed in are then dropped.
  if (slot->has_value()) return;
  (void)open_into(slot, options);
}

DocSubscribers<PeerID>::Registration SorvDoc::subscribe_first_commit(
    std::function<bool(const PeerID&)> callback) const {
  // The monostate key puts all subscribers of this kind in one group, as there is nothing to tell
  // them apart by.
  return block_->first_commit_subscribers.insert(std::monostate{}, std::move(callback));
}

DocSubscribers<PreCommitPayload>::Registration SorvDoc::subscribe_pre_commit(
    std::function<bool(const PreCommitPayload&)> callback) const {
  return block_->pre_commit_subscribers.insert(std::monostate{}, std::move(callback));
}

DocSubscribers<ID>::Registration SorvDoc::subscribe_peer_change(std::function<bool(const ID&)> callback) const {
  return block_->peer_change_subscribers.insert(std::monostate{}, std::move(callback));
}

DocSubscribers<Bytes>::Registration SorvDoc::subscribe_local_update(
    std::function<bool(const Bytes&)> callback) const {
  return block_->local_update_subscribers.insert(std::monostate{}, std::move(callback));
}

}  // namespace velkor::docengine
