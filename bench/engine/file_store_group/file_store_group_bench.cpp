// Four engines in one process, each over its own sealed built-in file
// stores on disk, encryption required, meeting over Wi-Fi Direct: group
// messages (each of the four sends in turn to the three others) and
// one-to-one messages between two of them. An iteration is one send and
// everything it sets moving (copies, acknowledgements, receipts) carried
// until the links are quiet; it counts when every recipient raised its
// received event. Every fsync of the stores goes through a counting shim
// around the file primitives; the counters give them per delivered
// message.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/velkor.h"
#include "file_store/mls/mls_file_store.h"
#include "file_store/open/open_file_stores.h"
#include "file_store/state/state_file_store.h"
#include "mls/manager/mls_manager.h"
#include "core/peer_address.h"
#include "protocol/engine_bench_config.h"
#include "transport/transport_manager.h"
#include "transport/wifi_direct/wifi_direct_transport.h"

namespace velkor::engine {
namespace {

namespace fs = file_store;

// The POSIX file system with its fsync calls counted.
class CountingFileSystem final : public fs::FileSystem {
 public:
  explicit CountingFileSystem(std::shared_ptr<fs::FileSystem> inner) : inner_(std::move(inner)) {}

  // Total since construction, over every store that was opened through this object.
  std::uint64_t fsyncs() const { return fsyncs_.load(); }

  fs::IoResult<int> open(const std::string& path, fs::OpenMode how, unsigned mode) override {
    return inner_->open(path, how, mode);
  }
  fs::IoResult<std::size_t> read(int fd, std::span<std::uint8_t> out) override { return inner_->read(fd, out); }
  fs::IoResult<std::size_t> write(int fd, ByteView data) override { return inner_->write(fd, data); }
  fs::IoResult<void> fsync(int fd) override {
    // Counted before the call is handed on, so an fsync that fails is counted too. The counter is
    // atomic, so calls from several threads lose no count.
    fsyncs_.fetch_add(1);
    return inner_->fsync(fd);
  }
  fs::IoResult<void> close(int fd) override { return inner_->close(fd); }
  fs::IoResult<fs::FileStat> fstat(int fd) override { return inner_->fstat(fd); }
  fs::IoResult<fs::FileStat> lstat(const std::string& path) override { return inner_->lstat(path); }
  fs::IoResult<fs::FileStat> stat(const std::string& path) override { return inner_->stat(path); }
  fs::IoResult<std::string> canonical(const std::string& path) override { return inner_->canonical(path); }
  fs::IoResult<std::string> current_dir() override { return inner_->current_dir(); }
  fs::IoResult<void> rename(const std::string& from, const std::string& to) override {
    return inner_->rename(from, to);
  }
  fs::IoResult<void> unlink(const std::string& path) override { return inner_->unlink(path); }
  fs::IoResult<void> mkdir(const std::string& path, unsigned mode) override { return inner_->mkdir(path, mode); }
  fs::IoResult<void> chmod(const std::string& path, unsigned mode) override { return inner_->chmod(path, mode); }
  fs::IoResult<std::unique_ptr<fs::DirectoryStream>> open_directory(const std::string& path) override {
    return inner_->open_directory(path);
  }
  fs::IoResult<void> lock_exclusive(int fd) override { return inner_->lock_exclusive(fd); }

 private:
  std::shared_ptr<fs::FileSystem> inner_;
  std::atomic<std::uint64_t> fsyncs_{0};
};

// A fresh directory on the disk that holds the build (removed at the end).
class DiskDirectory {
 public:
  DiskDirectory() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string; the same string then holds the name of the directory that was made.
    std::string pattern = (std::filesystem::current_path() / "velkor-bench-stores-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no directory for the stores");
    path_ = pattern;
  }
  ~DiskDirectory() {
    std::error_code ignored;
    // The overload with an error code reports a failed removal there instead of throwing, which a
    // destructor must not do.
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the directory while the other object still names it.
  DiskDirectory(const DiskDirectory&) = delete;
  DiskDirectory& operator=(const DiskDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One engine with the stores, transport and address that belong to it. Its event handler keeps a
// raw pointer to this struct, so a Device has to stay at one address for as long as the engine
// lives.
struct Device {
  // Declared before the engine, so that the engine is destroyed first if a Device goes away
  // without the steps in ~Group.
  fs::SealedFileStores stores;
  std::unique_ptr<Velkor> engine;
  std::shared_ptr<transport::wifi_direct::WifiDirectTransport> wifi;
  std::string id;
  std::uint64_t received = 0;  // one-to-one and group messages raised to the host
};

// The four devices, linked pairwise and joined in one group by the time the constructor returns.
// Set-up failures are thrown as runtime_error; the benchmarks catch them and skip.
class Group {
 public:
  static constexpr int kDevices = 4;

  Group() {
    auto clock = std::make_shared<platform::time::SystemClock>();
    // All devices get the same counting file system, so fsyncs() is a sum over senders and
    // receivers alike.
    const fs::FileStoreServices services{counting_, clock};
    for (int i = 0; i < kDevices; ++i) add_device(services, clock, "device" + std::to_string(i));
    for (auto& a : devices_) {
      for (auto& b : devices_) {
        // Compares the owning pointers, so only the device itself is left out: four devices give
        // 12 directed peer entries.
        if (a != b) a->wifi->add_peer(b->id);
      }
    }
    // Each unordered pair is announced once, to the engine with the lower index: (0,1), (0,2),
    // (0,3), (1,2), (1,3), (2,3). What an announcement sets off is carried before the next one is
    // made.
    for (int i = 0; i < kDevices; ++i) {
      for (int j = i + 1; j < kDevices; ++j) {
        devices_[i]->engine->handle_neighbor_discovered(devices_[j]->id, protocol::TransportType::WifiDirect);
        settle();
      }
    }
    // Device 0 creates the group and sends every invitation, so the loop below starts at 1.
    auto roster = devices_[0]->engine->create_group("bench");
    if (!roster) throw std::runtime_error(roster.error().display());
    group_id_ = roster->group_id;
    for (int i = 1; i < kDevices; ++i) {
      if (auto invited = devices_[0]->engine->invite_to_group(group_id_, devices_[i]->id); !invited) {
        throw std::runtime_error(invited.error().display());
      }
      // Whatever one invitation sets moving is delivered before the next member is invited.
      settle();
    }
  }
  ~Group() {
    for (auto& device : devices_) {
      (void)device->engine->stop();
      // The engine goes before the locks are released, so it can't be working on the stores once
      // they are unlocked.
      device->engine.reset();
      device->stores.release_locks();
    }
  }

  // The index isn't checked; it must lie in 0 to kDevices - 1.
  Device& device(int i) { return *devices_[i]; }
  const std::string& group_id() const { return group_id_; }
  std::uint64_t fsyncs() const { return counting_->fsyncs(); }
  std::uint64_t received() const {
    std::uint64_t total = 0;
    for (const auto& device : devices_) total += device->received;
    return total;
  }

  // Carries frames and runs every receive path until nothing moves.
  void settle() {
    // A message that is answered takes three rounds: one carries it, the next carries the answer,
    // and the third finds no frame and returns. The bound of 64 ends an exchange that never falls
    // quiet; it isn't reported here, but measure() still compares the number of messages raised.
    for (int round = 0; round < 64; ++round) {
      bool moved = false;
      for (auto& from : devices_) {
        while (auto frame = from->wifi->get_next_message()) {
          // The loop condition ends on a failed read, this check on an empty queue.
          if (!*frame) break;
          moved = true;
          for (auto& to : devices_) {
            // A frame goes to the device whose id equals its key. One that matches no device is
            // dropped, though it still counts as movement.
            if (to->id == (*frame)->key) (void)to->wifi->on_data_received_from((*frame)->bytes, from->id);
          }
        }
      }
      for (auto& device : devices_) {
        while (device->engine->receive_message_core()) {
        }
      }
      // Only carried frames count as movement, and the receive loops above have run even in the
      // round that returns.
      if (!moved) return;
    }
  }

 private:
  void add_device(const fs::FileStoreServices& services, const std::shared_ptr<platform::time::SystemClock>& clock,
                  const std::string& name) {
    auto device = std::make_unique<Device>();
    std::array<std::uint8_t, fs::StoreKey::kSize> key{};
    // The device joins devices_ only at the end of this method, so the size is still its own
    // index: the keys are filled with 1, 2, 3 and 4, a different one for each device.
    key.fill(static_cast<std::uint8_t>(devices_.size() + 1));
    const std::string mls_root = (roots_.path() / name / "mls").string();
    const std::string state_root = (roots_.path() / name / "state").string();
    auto stores = fs::open_file_stores(services, {mls_root, state_root}, key, name, "velkor.chat");
    if (!stores) throw std::runtime_error(stores.error().display());
    device->stores = std::move(*stores);
    // The identity is minted in the store before the engine exists, because its address becomes
    // the id in the engine's configuration, the peer name on Wi-Fi Direct and the key that
    // settle() matches.
    auto identity = mls::MlsManager::mint_identity(device->stores.mls);
    if (!identity) throw std::runtime_error(identity.error().display());
    device->id = core::encode_address(identity->address);
    EngineConfig config = engine_bench_config(device->id);
    config.protocol.enable_wifi_direct = true;
    config.protocol.encryption.enabled = true;
    config.protocol.encryption.require_encryption = true;
    config.protocol.encryption.auto_key_exchange = true;
    auto made = Velkor::create(std::move(config), clock);
    if (!made) throw std::runtime_error(made.error().display());
    device->engine = std::move(*made);
    // The Device is on the heap, so this pointer stays good when the unique_ptr moves into
    // devices_ and when that vector grows.
    Device* raw = device.get();
    device->engine->on_event([raw](const ProtocolEvent& event) {
      const std::string_view name = event.name();
      // Only these two events are counted; acknowledgements and receipts don't add to the total.
      if (name == "protocol.message.received" || name == "protocol.group.message_received") ++raw->received;
    });
    device->wifi = std::make_shared<transport::wifi_direct::WifiDirectTransport>(clock);
    device->engine->transport_manager().register_transport(protocol::TransportType::WifiDirect, device->wifi);
    if (auto started = device->engine->start(); !started) throw std::runtime_error(started.error().display());
    device->wifi->set_status(transport::TransportStatus::Available);
    // These are the stores the identity was minted in, so the engine's MLS state sits beside the
    // identity its id was taken from.
    if (auto initialized = device->engine->initialize_mls(device->stores.mls, device->stores.state,
                                                          protocol::SecureStorageKind::BuiltInFileStore);
        !initialized) {
      throw std::runtime_error(initialized.error().display());
    }
    devices_.push_back(std::move(device));
  }

  std::shared_ptr<CountingFileSystem> counting_ = std::make_shared<CountingFileSystem>(fs::posix_file_system());
  // Declared before devices_ and so destroyed after it: the directory is removed once the engines
  // and stores are gone.
  DiskDirectory roots_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::string group_id_;
};

// Sends one message per iteration through `send` (which returns an error text
// or nothing), waits until the air is still and checks that `copies` more
// messages were raised; then reports fsyncs per delivered copy and per send.
template <typename Send>
void measure(benchmark::State& state, Group& group, std::uint64_t copies, Send send) {
  // Both baselines are read here, after the caller's set-up and warming, so the counters cover
  // only the measured sends.
  const std::uint64_t fsyncs_before = group.fsyncs();
  const std::uint64_t received_before = group.received();
  std::uint64_t sent = 0;
  for (auto _ : state) {
    // The match must be exact. With 40 raised so far and 3 copies due, 43 passes; 42 means a lost
    // message and 44 one raised twice, and both end the run.
    const std::uint64_t expected = group.received() + copies;
    if (std::optional<std::string> failed = send(sent)) {
      state.SkipWithError(failed->c_str());
      break;
    }
    // Inside the timed loop, so an iteration's time includes delivery and everything sent back.
    group.settle();
    ++sent;
    if (group.received() != expected) {
      state.SkipWithError("not every recipient raised the message");
      break;
    }
  }
  const double delivered = static_cast<double>(group.received() - received_before);
  const double fsyncs = static_cast<double>(group.fsyncs() - fsyncs_before);
  // For example, 10 group sends raise 30 messages; 60 fsyncs would then give 2 per delivered
  // message and 6 per send. The guards avoid dividing by zero when the first send fails.
  state.counters["fsyncs_per_delivered"] = delivered > 0 ? fsyncs / delivered : 0;
  state.counters["fsyncs_per_send"] = sent > 0 ? fsyncs / static_cast<double>(sent) : 0;
  state.counters["delivered_per_send"] = sent > 0 ? delivered / static_cast<double>(sent) : 0;
  state.SetItemsProcessed(state.iterations());
}

void BM_GroupMessageOverFileStores(benchmark::State& state) {
  std::unique_ptr<Group> group;
  try {
    // The library may call this function several times while it settles on an iteration count, and
    // each call builds a new group; that happens before the timed loop.
    group = std::make_unique<Group>();
  } catch (const std::exception& failed) {
    state.SkipWithError(failed.what());
    return;
  }
  const std::string text(200, 'g');
  // One round of warming: every member's first message from each sender.
  for (int i = 0; i < Group::kDevices; ++i) {
    (void)group->device(i).engine->send_group_message(group->group_id(), text, std::nullopt, std::nullopt);
    group->settle();
  }
  measure(state, *group, Group::kDevices - 1, [&](std::uint64_t sent) -> std::optional<std::string> {
    // Sends 0 to 3 come from devices 0 to 3, and send 4 from device 0 again. The sender isn't
    // expected to raise its own message, hence kDevices - 1 copies.
    Device& sender = group->device(static_cast<int>(sent % Group::kDevices));
    auto ids = sender.engine->send_group_message(group->group_id(), text, std::nullopt, std::nullopt);
    if (!ids) return ids.error().display();
    return std::nullopt;
  });
}
// Wall-clock time is used because a thread waiting for an fsync uses hardly any CPU time.
BENCHMARK(BM_GroupMessageOverFileStores)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneToOneMessageOverFileStores(benchmark::State& state) {
  std::unique_ptr<Group> group;
  try {
    group = std::make_unique<Group>();
  } catch (const std::exception& failed) {
    state.SkipWithError(failed.what());
    return;
  }
  Device& alice = group->device(0);
  Device& bob = group->device(1);
  const std::string text(200, 'd');
  // Warming: the session is set up and confirmed both ways.
  for (Device* from : {&alice, &bob, &alice}) {
    (void)from->engine->send_message_core(from == &alice ? bob.id : alice.id, text, {});
    // Bob writes only after Alice's first message has been carried to him, and Alice writes again
    // only after his has reached her.
    group->settle();
  }
  // Alice sends every measured message, so the send index is ignored and one copy, Bob's, is due
  // each time.
  measure(state, *group, 1, [&](std::uint64_t) -> std::optional<std::string> {
    auto id = alice.engine->send_message_core(bob.id, text, {});
    if (!id) return id.error().display();
    return std::nullopt;
  });
}
BENCHMARK(BM_OneToOneMessageOverFileStores)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velkor::engine
