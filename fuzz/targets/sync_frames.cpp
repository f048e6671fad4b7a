// Document sync between two replicas over in-process sync frames.
//
// Input: steps of two bytes (kind, argument) on the document "d" that ann
// shares with ben: a map entry under the key of the argument byte and "k"
// (refused as an invalid argument exactly when that is not UTF-8), a
// counter increment, a text insert, ann's flush (which queues a delta
// frame for ben), the delivery of a queued frame (the newest when the
// argument is even, the oldest otherwise), and a last step that hands the
// rest of the input to ben as a frame body from ann. Nothing may escape
// the data layer; after every delivery ben reads as a replica made from
// ben's snapshot reads (a delta waiting for an earlier one shows nowhere);
// without a raw frame, once everything is delivered and both have offered
// their versions, the two read the same.
#include <string>

#include "data_sync/replica_net.h"
#include "fuzz_support.h"
#include "platform/text/utf8.h"

using namespace velkor;
using velkor::data_sync::testing::json_of;
using velkor::data_sync::testing::Replica;
using velkor::data_sync::testing::ReplicaNet;

namespace {

constexpr std::size_t kMaxSteps = 64;

// Ben's value as a third replica made from ben's snapshot reads it.
std::string snapshot_replica_json(Replica& ben, Replica& cat, int& made) {
  auto snapshot = ben.store().export_raw("ann", "d");
  fuzz::require(snapshot.has_value(), "a replica's snapshot exports");
  const std::string doc = "r" + std::to_string(made++);
  fuzz::require(cat.store().import_remote_change("ben", doc, *snapshot).has_value(), "a snapshot imports");
  return json_of(cat, "ben", doc);
}

void deliver(ReplicaNet& net, bool newest) {
  if (net.queue.empty()) return;
  const data_sync::testing::InFlight next = newest ? net.queue.back() : net.queue.front();
  if (newest) {
    net.queue.pop_back();
  } else {
    net.queue.pop_front();
  }
  net.deliver(next);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in = fuzz::input_bytes(data, size);
  ReplicaNet net;
  Replica& ann = net.add("ann");
  Replica& ben = net.add("ben");
  Replica& cat = net.add("cat");
  int made = 0;
  bool raw_frame = false;
  for (std::size_t i = 0; i + 1 < in.size() && i / 2 < kMaxSteps; i += 2) {
    const std::uint8_t arg = in[i + 1];
    switch (in[i] % 6) {
      case 0: {
        const std::string key{static_cast<char>(arg), 'k'};
        const auto set = ann.store().map_set("ben", "d", "m", key, datastore::DataValue::integer(arg));
        fuzz::require(set.has_value() == platform::text::is_valid_utf8(key), "a key is taken exactly when it is UTF-8");
        fuzz::require(set || set.error().kind() == protocol::ProtocolError::Kind::InvalidArgument,
                      "a refused key is an invalid argument");
        break;
      }
      case 1:
        (void)ann.store().counter_increment("ben", "d", "c", static_cast<double>(arg) + 1);
        break;
      case 2:
        (void)ann.store().text_insert("ben", "d", "t", 0, std::string(1, static_cast<char>('a' + arg % 26)));
        break;
      case 3:
        (void)ann.store().flush_document("ben", "d");
        break;
      case 4:
        deliver(net, arg % 2 == 0);
        fuzz::require(json_of(ben, "ann", "d") == snapshot_replica_json(ben, cat, made),
                      "ben reads as a replica of its snapshot");
        break;
      default:
        ben.sync().handle_sync_frame("ann", data_sync::SyncRoute::peer(), "ann",
                                     fuzz::input_text(data + i + 1, size - i - 1));
        raw_frame = true;
        i = in.size();
        break;
    }
  }
  (void)ann.store().flush_document("ben", "d");
  net.pump();
  ann.sync().offer_versions_to_peer("ben", "start");
  ben.sync().offer_versions_to_peer("ann", "start");
  net.pump();
  // A raw frame may say anything about the document; only the honest
  // exchange must converge.
  if (!raw_frame) fuzz::require(json_of(ann, "ben", "d") == json_of(ben, "ann", "d"), "the replicas read the same");
  return 0;
}
