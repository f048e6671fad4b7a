// Example host: loads libvelkor through its C interface only, builds two
// engines with different settings, registers their event callbacks, starts
// and ticks them, prints the events and statistics they produce, and shuts
// them down; it also checks its in-memory state provider with the storage
// conformance export. The boundary encoding is written out here, as a host's own
// bindings would.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "memory_state_provider.h"
#include "velkor/velkor.h"

namespace {

// ---- Host-side boundary encoding ----

class Encoder {
 public:
  Encoder& u8(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  Encoder& flag(bool value) { return u8(value ? 1 : 0); }
  Encoder& u32(std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(value >> shift));
    return *this;
  }
  Encoder& u64(std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(value >> shift));
    return *this;
  }
  Encoder& text(std::string_view value) {
    u32(static_cast<std::uint32_t>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
  }

  // The bytes in a library buffer, ready to be passed (the library frees it).
  ByteBuffer buffer() const {
    CallStatus status{};
    return ffi_velkor_bind_buffer_from_bytes(
        ForeignBytes{static_cast<std::int32_t>(bytes_.size()), bytes_.empty() ? nullptr : bytes_.data()}, &status);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

class Decoder {
 public:
  explicit Decoder(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint8_t u8() { return at_end(1) ? 0 : bytes_[pos_++]; }
  std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
  std::uint64_t u64() { return number(8); }
  std::string text() {
    const std::uint32_t length = u32();
    if (at_end(length)) return {};
    std::string value(bytes_.begin() + static_cast<long>(pos_), bytes_.begin() + static_cast<long>(pos_ + length));
    pos_ += length;
    return value;
  }

 private:
  bool at_end(std::size_t n) const { return bytes_.size() - pos_ < n; }
  std::uint64_t number(int size) {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) value = (value << 8) | u8();
    return value;
  }
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Copies a result out and gives the buffer back to the library.
std::vector<std::uint8_t> take(ByteBuffer buffer) {
  std::vector<std::uint8_t> bytes;
  if (buffer.len > 0) bytes.assign(buffer.data, buffer.data + buffer.len);
  CallStatus status{};
  ffi_velkor_bind_buffer_free(buffer, &status);
  return bytes;
}

// A failed call's report: the declared error's message, or the failure text.
std::string failure_text(CallStatus& status) {
  Decoder error(take(status.error_buf));
  std::string text;
  if (status.code == 1) {
    error.u32();
    text = error.text();
  } else {
    text = "unexpected failure";
  }
  status = CallStatus{};
  return text;
}

struct DeviceSettings {
  const char* name;
  bool ble, wifi_direct, internet, reticulum;
  bool prefer_online;
  std::uint8_t initial_ttl;
  std::uint64_t relay_fanout;
};

ByteBuffer config_record(const DeviceSettings& device) {
  Encoder record;
  record.text("demo").text(device.name);
  record.flag(device.ble).flag(device.wifi_direct).flag(device.internet).flag(device.reticulum).flag(false);
  record.flag(device.prefer_online).u8(device.initial_ttl);
  record.flag(false).flag(false).flag(false).flag(false);  // encryption and its switches
  record.u64(16).u64(256).u64(300'000).u32(1);            // pending queue, DropOldest
  record.flag(false).u32(32);                             // retry pacing, group members
  for (int i = 0; i < 11; ++i) record.flag(false);        // group, dispatch, wire and Nostr switches
  // mesh_relay: present, only the fanout set.
  record.u8(1).u8(0).u8(0).u8(0).u8(1).u64(device.relay_fanout);
  for (int i = 0; i < 12; ++i) record.u8(0);
  record.u8(0);                   // custody: defaults
  record.flag(false).flag(false);  // data layer, control freshness
  return record.buffer();
}

// ---- The event callback: one table, one handle per device ----

const char* const kDeviceNames[] = {"alice", "bob"};
int callbacks_released = 0;

void on_event(std::uint64_t handle, ByteBuffer event, std::uint8_t*, CallStatus*) {
  std::vector<std::uint8_t> json = take(event);
  std::printf("  [%s] event %.*s\n", kDeviceNames[handle], static_cast<int>(json.size()),
              reinterpret_cast<const char*>(json.data()));
}
void free_callback(std::uint64_t) { ++callbacks_released; }
std::uint64_t clone_callback(std::uint64_t handle) { return handle; }
const EventCallbackVTable kEventTable{free_callback, clone_callback, on_event};

class Device {
 public:
  Device(const DeviceSettings& settings, std::uint64_t callback) : name_(settings.name) {
    CallStatus status{};
    handle_ = bind_velkor_bind_fn_constructor_velkor_new(config_record(settings), &status);
    if (handle_ == nullptr) {
      std::printf("[%s] refused: %s\n", name_, failure_text(status).c_str());
      return;
    }
    bind_velkor_bind_fn_method_velkor_set_event_callback(ref(), callback, &status);
  }
  ~Device() {
    CallStatus status{};
    if (handle_ != nullptr) bind_velkor_bind_fn_free_velkor(handle_, &status);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool ok() const { return handle_ != nullptr; }
  const char* name() const { return name_; }
  // Every call consumes one reference: hand each call its own.
  VelkorHandle ref() const {
    CallStatus status{};
    return bind_velkor_bind_fn_clone_velkor(handle_, &status);
  }

  void report(const char* what, CallStatus& status) const {
    if (status.code == 0) {
      std::printf("[%s] %s: ok\n", name_, what);
    } else {
      std::printf("[%s] %s: %s\n", name_, what, failure_text(status).c_str());
    }
  }

  void print_statistics() const {
    CallStatus status{};
    static const char* const kStates[] = {"?", "Stopped", "Running", "Paused"};
    const std::uint32_t state = Decoder(take(bind_velkor_bind_fn_method_velkor_get_state(ref(), &status))).u32();
    std::printf("[%s] state %s\n", name_, kStates[state <= 3 ? state : 0]);

    Decoder transports(take(bind_velkor_bind_fn_method_velkor_get_active_transports(ref(), &status)));
    std::string links;
    for (std::uint32_t n = transports.u32(); n > 0; --n) links.append(" ").append(transports.text());
    std::printf("[%s] links:%s\n", name_, links.c_str());

    Decoder dedup(take(bind_velkor_bind_fn_method_velkor_get_dedup_stats(ref(), &status)));
    const std::uint64_t entries = dedup.u64();
    const std::uint64_t recent = dedup.u64();
    const std::uint8_t fill = dedup.u8();
    std::printf("[%s] dedup: %llu ids (%llu recent, %u%% full), mode %s\n", name_,
                static_cast<unsigned long long>(entries), static_cast<unsigned long long>(recent), fill,
                dedup.text().c_str());

    Decoder dors(take(bind_velkor_bind_fn_method_velkor_get_dors_config(ref(), &status)));
    std::printf("[%s] DORS prefers online links: %s\n", name_, dors.u8() == 1 ? "yes" : "no");

    Decoder tunables(take(bind_velkor_bind_fn_method_velkor_get_mesh_relay_tunables(ref(), &status)));
    const std::uint8_t max_ttl = tunables.u8();
    tunables.u8();
    tunables.u64();
    std::printf("[%s] mesh relay: max ttl %u, fanout %llu\n", name_, max_ttl,
                static_cast<unsigned long long>(tunables.u64()));

    static const char* const kPriorities[] = {"?", "Disabled", "Normal", "High"};
    Decoder relay(take(bind_velkor_bind_fn_method_velkor_get_relay_config(ref(), &status)));
    const std::uint8_t floor_percent = relay.u8();
    const bool relaying = relay.u8() == 1;
    const std::uint32_t priority = relay.u32();
    std::printf("[%s] relaying %s, priority %s, battery floor %u%%\n", name_, relaying ? "on" : "off",
                kPriorities[priority <= 3 ? priority : 0], floor_percent);

    Decoder custody(take(bind_velkor_bind_fn_method_velkor_get_custody_stats(ref(), &status)));
    const std::uint64_t held = custody.u64();
    const std::uint64_t held_bytes = custody.u64();
    std::printf("[%s] custody: %llu frames held (%llu bytes)\n", name_, static_cast<unsigned long long>(held),
                static_cast<unsigned long long>(held_bytes));

    Decoder battery(take(bind_velkor_bind_fn_method_velkor_get_battery_level(ref(), &status)));
    if (battery.u8() == 1) std::printf("[%s] battery %u%%\n", name_, battery.u8());
    std::printf("[%s] pending acks %llu, retry queue %llu\n", name_,
                static_cast<unsigned long long>(bind_velkor_bind_fn_method_velkor_get_pending_ack_count(ref(), &status)),
                static_cast<unsigned long long>(bind_velkor_bind_fn_method_velkor_get_retry_queue_size(ref(), &status)));
  }

 private:
  const char* name_;
  VelkorHandle handle_ = nullptr;
};

// Runs the conformance checks against the in-memory provider and prints how
// many passed and failed (the report's entries are counted, not parsed).
bool check_state_provider() {
  bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider(memory_state_provider_table());
  CallStatus status{};
  const std::vector<std::uint8_t> bytes = take(bind_velkor_bind_fn_func_run_storage_conformance(1, &status));
  const std::string report(bytes.begin(), bytes.end());
  const std::size_t failures_at = report.find("\"failures\":");
  if (status.code != 0 || failures_at == std::string::npos) {
    std::printf("storage conformance: could not run\n");
    return false;
  }
  auto count = [&](std::string_view needle, std::size_t from, std::size_t to) {
    int n = 0;
    for (std::size_t at = report.find(needle, from); at < to; at = report.find(needle, at + 1)) ++n;
    return n;
  };
  // Each passed check is one quoted name: two quotes per name.
  const int passed = count("\"", report.find('['), failures_at) / 2;
  const int failed = count("\"check\":", failures_at, std::string::npos);
  std::printf("storage conformance: %d passed, %d failed\n", passed, failed);
  memory_state_provider_clear();
  return failed == 0;
}

}  // namespace

int main() {
  std::printf("velkor demo: contract version %u\n", ffi_velkor_bind_bind_contract_version());
  bind_velkor_bind_fn_init_callback_vtable_eventcallback(&kEventTable);
  if (!check_state_provider()) return 1;

  {
    Device alice({"alice", true, false, true, false, false, 8, 3}, 0);
    Device bob({"bob", false, true, false, true, true, 6, 5}, 1);
    if (!alice.ok() || !bob.ok()) return 1;
    const Device* devices[] = {&alice, &bob};

    for (const Device* device : devices) {
      CallStatus status{};
      bind_velkor_bind_fn_method_velkor_start(device->ref(), &status);
      device->report("start", status);
    }
    CallStatus status{};
    bind_velkor_bind_fn_method_velkor_start(alice.ref(), &status);
    alice.report("start again", status);

    bind_velkor_bind_fn_method_velkor_set_battery_level(alice.ref(), 64, &status);
    bind_velkor_bind_fn_method_velkor_set_battery_state(bob.ref(), 250, 1, &status);
    for (int tick = 0; tick < 5; ++tick) {
      for (const Device* device : devices) {
        bind_velkor_bind_fn_method_velkor_process(device->ref(), &status);
        if (status.code != 0) device->report("process", status);
      }
    }
    bind_velkor_bind_fn_method_velkor_emit_test_event(bob.ref(), &status);

    bind_velkor_bind_fn_method_velkor_pause(bob.ref(), &status);
    bob.report("pause", status);
    bind_velkor_bind_fn_method_velkor_resume(alice.ref(), &status);
    alice.report("resume while running", status);

    for (const Device* device : devices) {
      int queued = 0;
      for (;;) {
        Decoder event(take(bind_velkor_bind_fn_method_velkor_poll_event(device->ref(), &status)));
        if (event.u8() != 1) break;
        ++queued;
      }
      std::printf("[%s] %d events were queued for polling\n", device->name(), queued);
      device->print_statistics();
    }

    for (const Device* device : devices) {
      bind_velkor_bind_fn_method_velkor_stop(device->ref(), &status);
      device->report("stop", status);
    }
  }
  std::printf("shut down: %d event callbacks released\n", callbacks_released);
  return callbacks_released == 2 ? 0 : 1;
}
