/*
 * Builds several engines through the C interface and moves fragments between them in one host
 * thread. Calls from an engine reach on_event or on_fragments_available, which find their Device
 * in a table indexed by callback handle; the first records the event, the second sets a flag.
 * Air::run_until ticks the engines, then lets carry_from pull from each flagged one and push the
 * fragments into the receiver's engine, until the caller's condition holds. Air comes first, since
 * its constructor registers the callback tables that the devices' handles are used with.
 */
#include "ble_air.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "host_codec.h"

namespace demo {
namespace {

// The callback handles are indexes into this table; the library calls back
// on the host thread only.
std::vector<Device*>& devices_by_handle() {
  // One table serves the whole process while each Air numbers its handles from 0, so two live Airs
  // would overwrite each other's slots.
  static std::vector<Device*> devices;
  return devices;
}

void on_event(std::uint64_t handle, ByteBuffer event, std::uint8_t*, CallStatus*) {
  const std::vector<std::uint8_t> json = take(event);
  Device* device = devices_by_handle().at(handle);
  if (device == nullptr) return;  // switched off
  std::string text(json.begin(), json.end());
  if (device->shows(text)) {
    constexpr std::size_t kShown = 150;
    std::printf("    [%s] %s%s\n", device->name().c_str(), text.substr(0, kShown).c_str(),
                text.size() > kShown ? "..." : "");
  }
  // Recorded whether shown or not, and in full: the cut at 150 bytes affects the printed line
  // alone. The move comes last because the text is still read above.
  device->events.push_back(std::move(text));
}

// Runs with the engine's lock held: only note that pulls are due.
void on_fragments_available(std::uint64_t handle, std::uint8_t*, CallStatus*) {
  if (Device* device = devices_by_handle().at(handle)) device->fragments_waiting = true;
}

// A handle is a plain index that owns nothing, so there is nothing to release and a clone can be
// the same number.
void release_callback(std::uint64_t) {}
std::uint64_t clone_callback(std::uint64_t handle) { return handle; }

// Filled by position: release, clone, then the callback itself. Static storage keeps the pointers
// passed in Air's constructor valid until the program ends.
const EventCallbackVTable kEventTable{release_callback, clone_callback, on_event};
const BleTransportCallbackVTable kBleTable{release_callback, clone_callback, on_fragments_available};

// BLE only, relaying at its defaults; encryption, the data layer and
// custody as the profile asks.
ByteBuffer config_record(const std::string& name, const Profile& profile) {
  const bool sealed = profile.sealed;
  Encoder record;
  // Fields go in by position with no names, so a flag added, dropped or swapped here shifts the
  // meaning of what follows it.
  record.text("demo").text(name);
  record.flag(true).flag(false).flag(false).flag(false).flag(false);  // BLE only
  record.flag(false).u8(8);                                          // prefer_online, initial_ttl
  record.flag(sealed).flag(sealed).flag(sealed).flag(sealed);        // encryption and its switches
  record.u64(16).u64(256).u64(300'000).u32(1);                       // pending queue, DropOldest
  record.flag(false).u32(32);                                        // retry pacing, group members
  for (int i = 0; i < 11; ++i) record.flag(false);                   // group, dispatch, wire and Nostr switches
  record.u8(0);                                                      // mesh_relay: defaults
  if (profile.custodian) {
    // Custody overrides: enabled, frames held 5 minutes (within the outbox
    // lifetime the demo sets), the limits at their defaults.
    record.u8(1).u8(1).flag(true).u8(1).u64(300'000);
    // A 0 byte marks an override left out, a 1 byte one whose value follows. Above, the first 1
    // opens the custody record, the next precedes enabled = true, and the third precedes 300'000
    // ms, which is 5 minutes.
    for (int i = 0; i < 7; ++i) record.u8(0);
  } else {
    record.u8(0);                                                    // custody: defaults (off)
  }
  record.flag(profile.documents).flag(false);                        // data layer, control freshness
  return record.buffer();
}

}  // namespace

// id_ copies the member name_, not the parameter, which has been moved from by then; this relies
// on name_ being declared before id_. If the engine is refused, handle_ stays null, ok() is false
// and no slot is taken.
Device::Device(std::string name, std::uint64_t callback_handle, Profile profile) : name_(std::move(name)), id_(name_) {
  CallStatus status{};
  handle_ = bind_velkor_bind_fn_constructor_velkor_new(config_record(name_, profile), &status);
  if (handle_ == nullptr) {
    std::printf("[%s] refused: %s\n", name_.c_str(), failure_text(status).c_str());
    return;
  }
  // A refused device leaves a gap: with one slot in use and handle 2 arriving, the table grows to
  // three and slot 1 is null.
  if (devices_by_handle().size() <= callback_handle) devices_by_handle().resize(callback_handle + 1);
  // Filled before the callbacks are set, so an event raised straight away finds its device. The
  // slot holds a raw pointer, so a Device must stay at its address.
  devices_by_handle()[callback_handle] = this;
  bind_velkor_bind_fn_method_velkor_set_event_callback(ref(), callback_handle, &status);
  bind_velkor_bind_fn_method_velkor_set_ble_transport_callback(ref(), callback_handle, &status);
  report("callbacks", status);
}

Device::~Device() {
  CallStatus status{};
  if (handle_ != nullptr) bind_velkor_bind_fn_free_velkor(handle_, &status);
}

// The call consumes the clone, and handle_ remains the device's own reference until the destructor
// frees it.
VelkorHandle Device::ref() const {
  CallStatus status{};
  return bind_velkor_bind_fn_clone_velkor(handle_, &status);
}

bool Device::report(const char* what, CallStatus& status) const {
  if (status.code == 0) return true;
  std::printf("[%s] %s failed: %s\n", name_.c_str(), what, failure_text(status).c_str());
  return false;
}

// Nothing is escaped, so text holding a quote or backslash would not match its form in an event.
std::string json_quoted(std::string_view text) {
  std::string out(1, '"');
  out += text;
  out += '"';
  return out;
}

void call(const Device& device, const char* what, void (*method)(VelkorHandle, CallStatus*)) {
  CallStatus status{};
  method(device.ref(), &status);
  device.report(what, status);
}

// prepare runs after the engine starts but before BLE is reported on, so what it sets up is in
// place by then. It runs even when start failed, because call only prints the failure.
void start(Device& device, const std::function<void(Device&)>& prepare) {
  call(device, "start", bind_velkor_bind_fn_method_velkor_start);
  prepare(device);
  CallStatus status{};
  bind_velkor_bind_fn_method_velkor_ble_status_changed(device.ref(), 1, &status);
  device.report("ble_status_changed", status);
}

// The closing quote is part of the search, so "message" does not match a type "message_sent". The
// search expects no space after the colon.
bool Device::shows(const std::string& event) const {
  if (shown_events.empty()) return event.find("\"network_metrics\"") == std::string::npos;
  return std::ranges::any_of(shown_events, [&](const std::string& type) {
    return event.find("\"type\":\"" + type + '"') != std::string::npos;
  });
}

// An event counts once however often a text occurs in it; an empty list counts all events.
std::size_t Device::count_events(std::initializer_list<std::string> texts) const {
  std::size_t count = 0;
  for (const std::string& event : events) {
    bool all = true;
    for (const std::string& text : texts) all = all && event.find(text) != std::string::npos;
    count += all ? 1 : 0;
  }
  return count;
}

std::string Device::send(const std::string& recipient, const std::string& content) const {
  CallStatus status{};
  const std::vector<std::uint8_t> id = take(bind_velkor_bind_fn_method_velkor_send_message(
      ref(), text_argument(recipient), text_argument(content), Encoder().u32(2).buffer(), Encoder().u8(0).buffer(),
      &status));
  if (!report("send_message", status)) return {};
  return std::string(id.begin(), id.end());
}

Air::Air() {
  bind_velkor_bind_fn_init_callback_vtable_eventcallback(&kEventTable);
  bind_velkor_bind_fn_init_callback_vtable_bletransportcallback(&kBleTable);
}

Air::~Air() { devices_by_handle().clear(); }

// Handles are not reused: add two devices (0 and 1), remove the first and add it again, and it
// gets 2. The reference stays valid as devices_ grows, because the vector holds pointers. A
// refused engine is added too, so check ok().
Device& Air::add(const std::string& name, Profile profile) {
  devices_.push_back(std::make_unique<Device>(name, next_handle_++, profile));
  return *devices_.back();
}

// An unknown name yields the first device, so at least one must have been added.
Device& Air::device(const std::string& name) {
  for (auto& device : devices_) {
    if (device->name() == name || device->id() == name) return *device;
  }
  return *devices_.front();
}

void Air::remove(const std::string& name) {
  for (auto& device : devices_) {
    if (device->name() != name) continue;
    // The slot is nulled, not erased, since erasing would shift the later handles. It happens
    // before the device is freed, so a late callback finds null and returns.
    for (Device*& slot : devices_by_handle()) {
      if (slot == device.get()) slot = nullptr;
    }
  }
  std::erase_if(devices_, [&](const auto& device) { return device->name() == name; });
  std::erase_if(in_range_, [&](const auto& pair) { return pair.first == name || pair.second == name; });
}

// Runs once per direction, so both (a, b) and (b, a) are stored. Pass names, not air ids: in_range
// looks pairs up by name.
void Air::set_in_range(const std::string& a, const std::string& b, bool in_range) {
  for (const auto& [self, peer] : {std::pair{a, b}, std::pair{b, a}}) {
    CallStatus status{};
    if (in_range) {
      in_range_.insert({self, peer});
      bind_velkor_bind_fn_method_velkor_ble_peer_discovered(device(self).ref(), text_argument(device(peer).id()), -55,
                                                            &status);
    } else {
      in_range_.erase({self, peer});
      bind_velkor_bind_fn_method_velkor_ble_peer_lost(device(self).ref(), text_argument(device(peer).id()), &status);
    }
    device(self).report(in_range ? "ble_peer_discovered" : "ble_peer_lost", status);
  }
}

// An engine names a peer by its air id, which may differ from its name after set_id, so ids are
// turned into names before the lookup.
bool Air::in_range(const std::string& a, const std::string& b) const {
  std::string from = a;
  std::string to = b;
  for (const auto& device : devices_) {
    if (device->id() == a) from = device->name();
    if (device->id() == b) to = device->name();
  }
  return in_range_.contains({from, to});
}

void Air::carry_from(Device& from) {
  // Cleared before pulling, so a notice that arrives during the loop sets it again and run_until
  // comes back.
  from.fragments_waiting = false;
  for (;;) {
    CallStatus status{};
    Decoder packet(take(bind_velkor_bind_fn_method_velkor_ble_get_next_fragment(from.ref(), &status)));
    if (packet.u8() != 1) return;
    const std::string peer = packet.text();
    const std::vector<std::uint8_t> fragment = packet.blob();
    // The fragment has already left the sender's queue, so out of range it is lost and counted,
    // and the pull goes on.
    if (!in_range(from.name(), peer)) {
      ++dropped_;
      continue;
    }
    fragments_.push_back(fragment);
    last_carried_ = std::chrono::steady_clock::now();
    auto counted = std::find_if(carried_.begin(), carried_.end(),
                                [&](const auto& entry) { return entry.first == std::pair{from.name(), peer}; });
    if (counted == carried_.end()) counted = carried_.insert(carried_.end(), {{from.name(), peer}, 0});
    ++counted->second;
    bind_velkor_bind_fn_method_velkor_ble_fragment_received(device(peer).ref(), text_argument(from.id()),
                                                            Encoder().blob(fragment).buffer(), &status);
    device(peer).report("ble_fragment_received", status);
  }
}

bool Air::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (auto& device : devices_) {
      CallStatus status{};
      bind_velkor_bind_fn_method_velkor_process(device->ref(), &status);
      device->report("process", status);
    }
    // Delivering to one engine can make another flag fragments, even one already passed in this
    // sweep, so sweeps repeat until one finds no flag.
    for (bool moved = true; moved;) {
      moved = false;
      for (auto& device : devices_) {
        if (!device->fragments_waiting) continue;
        carry_from(*device);
        moved = true;
      }
    }
    // Tested before the deadline, so a condition met in the last round still counts, and a zero
    // limit still gets one full round.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Dropped fragments do not reset the span; before the first carried one it runs from Air's
// construction.
bool Air::quiet_for(std::chrono::milliseconds span) const {
  return std::chrono::steady_clock::now() - last_carried_ >= span;
}

// Counts are keyed by the sender's name and the receiver's air id, so `to` must be the id once
// set_id has changed it.
std::size_t Air::carried(const std::string& from, const std::string& to) const {
  for (const auto& [pair, count] : carried_) {
    if (pair == std::pair{from, to}) return count;
  }
  return 0;
}

void Air::reset_counts() {
  carried_.clear();
  dropped_ = 0;
}

}  // namespace demo
