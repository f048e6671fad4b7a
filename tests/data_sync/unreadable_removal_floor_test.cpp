// A removal floor the storage cannot read (the listing of the space's
// records fails) lets nothing in: a stale blob, frame or offer of a removed
// document's content leaves it removed, and once the storage lists again
// the floor refuses the same content.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/support/logged_count.h"
#include "platform/log/log.h"
#include "protocol/storage/memory_state_storage.h"
#include "replica_net.h"

namespace velkor::data_sync {
namespace {

using engine::testing::logged_count;
using protocol::StateStoreError;
using protocol::testing::StorageOp;
using testing::json_of;
using testing::ReplicaNet;

constexpr std::string_view kTeam = "team:1";
constexpr std::string_view kRemoved = "error: document team:1/d was removed; create it again to reuse the name";
constexpr std::size_t kMostListings = 64;  // far above what one delivery makes

// Fails the first `count` listings from when it is armed; passes the rest.
class ListingOutage final : public protocol::testing::RefusingStorage {
 public:
  using RefusingStorage::RefusingStorage;
  void arm(std::size_t count) {
    count_ = count;
    seen_ = 0;
  }
  std::size_t seen() const { return seen_; }

 private:
  std::optional<StateStoreError> refuse(StorageOp op, std::string_view) override {
    if (op != StorageOp::List || ++seen_ > count_) return std::nullopt;
    return StateStoreError::load_failed("unlistable");
  }

  std::size_t count_ = 0;
  std::size_t seen_ = 0;
};

void type_flushed(testing::Replica& r, std::uint32_t at, std::string_view text) {
  ASSERT_TRUE(r.store().text_insert(kTeam, "d", "t", at, text).has_value());
  ASSERT_TRUE(r.store().flush_document(kTeam, "d").has_value());
}

// Ann and Ben both hold "base-old"; Ann removes the document and restarts
// (her space is not loaded again yet) before Ben hears of the removal.
// Ann's records sit behind a storage that can stop listing.
struct RemovedOnAnn {
  RemovedOnAnn() {
    net.add("ann");
    net.add("ben");
    net.group(std::string(kTeam), {"ann", "ben"});
    use_outage_storage();
    type_flushed(ann(), 0, "base");
    type_flushed(ann(), 4, "-old");
    net.pump();
    EXPECT_EQ(json_of(net.at("ben"), kTeam, "d"), R"({"t":"base-old"})");
    EXPECT_TRUE(ann().store().remove_doc(kTeam, "d").has_value());
    net.queue.clear();  // Ben does not hear of the removal
    ann().restart();
    use_outage_storage();
  }
  testing::Replica& ann() { return net.at("ann"); }
  testing::Replica& ben() { return net.at("ben"); }
  // Delivers what Ben sends; what Ann answers is lost, so Ben stays stale.
  void deliver_to_ann() {
    while (!net.queue.empty()) {
      testing::InFlight next = std::move(net.queue.front());
      net.queue.pop_front();
      if (next.to == "ann") net.deliver(next);
    }
  }
  void use_outage_storage() { EXPECT_TRUE(ann().store().switch_backend(storage).has_value()); }

  ReplicaNet net;
  std::shared_ptr<ListingOutage> storage =
      std::make_shared<ListingOutage>(std::make_shared<protocol::testing::MemoryStateStorage>());
};

// Ben's stale content on each road it can take to Ann, and what Ann logs
// when her floor refuses it.
struct StaleDelivery {
  std::string road;
  std::function<void(RemovedOnAnn&)> deliver;
  std::string refusal;
};

std::vector<StaleDelivery> stale_deliveries() {
  const std::string refused_blob = "Refusing a blob that carries only content a removal covers";
  return {
      {"a carried snapshot",
       [](RemovedOnAnn& r) {
         auto bytes = r.ben().store().export_raw(kTeam, "d");
         ASSERT_TRUE(bytes.has_value());
         r.ann().sync().apply_remote_blob(kTeam, SyncRoute::to_member("ben"), "d", *bytes, true);
       },
       refused_blob},
      {"a snapshot frame",
       [](RemovedOnAnn& r) {
         r.ben().sync().send_snapshot(kTeam, SyncRoute::to_member("ann"), "d");
         r.deliver_to_ann();
       },
       refused_blob},
      {"an offer",
       [](RemovedOnAnn& r) {
         r.ben().sync().offer_space_versions(kTeam, SyncRoute::to_member("ann"), "start");
         r.deliver_to_ann();
       },
       "Ignoring an offer of content a removal covers"},
  };
}

// Ann's first 1, 2, … listings fail while the stale content arrives, until
// the outage outlasts the delivery; then her storage lists again and the
// same content arrives once more.
TEST(UnreadableRemovalFloor, StaleContentLeavesTheDocumentRemoved) {
  for (const StaleDelivery& stale : stale_deliveries()) {
    bool outlasted = false;
    for (std::size_t count = 1; count <= kMostListings && !outlasted; ++count) {
      SCOPED_TRACE(stale.road + " while " + std::to_string(count) + " listings fail");
      RemovedOnAnn r;
      if (::testing::Test::HasFatalFailure()) return;
      r.storage->arm(count);
      stale.deliver(r);
      outlasted = r.storage->seen() <= count;
      r.storage->arm(0);
      EXPECT_EQ(json_of(r.ann(), kTeam, "d"), kRemoved);

      platform::log::ScopedCapture capture;
      stale.deliver(r);
      EXPECT_EQ(json_of(r.ann(), kTeam, "d"), kRemoved);
      EXPECT_GE(logged_count(capture.sink(), stale.refusal), 1u);
    }
  }
}

}  // namespace
}  // namespace velkor::data_sync
