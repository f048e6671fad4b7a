// The demo's stand-in for the radios: devices (one engine each, built and
// driven through velkor.h alone) and the air between them, which knows who
// is in BLE range of whom, reports range changes to the engines, and after
// an engine's on_fragments_available carries its fragments to the peer they
// are for, when in range. Real time; single host thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velkor/velkor.h"

namespace demo {

// What a device runs beyond plain BLE messaging.
struct Profile {
  // Encryption required, key packages exchanged on discovery and sessions
  // set up on demand (the device needs MLS before it starts).
  bool sealed = false;
  // The data layer: documents that sync with peers and groups.
  bool documents = false;
  // Holds sealed frames for peers out of reach and hands them over later.
  bool custodian = false;
};

class Device {
 public:
  Device(std::string name, std::uint64_t callback_handle, Profile profile = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool ok() const { return handle_ != nullptr; }
  const std::string& name() const { return name_; }
  // What peers call this device on the air: its name, or its address once
  // MLS has derived one.
  const std::string& id() const { return id_; }
  void set_id(std::string id) { id_ = std::move(id); }
  // Every call consumes one reference: hand each call its own.
  VelkorHandle ref() const;
  // Prints a failed call and returns false; true on success.
  bool report(const char* what, CallStatus& status) const;

  // Event JSON texts in arrival order, as the event callback delivered them.
  std::vector<std::string> events;
  // The event types printed as they arrive; empty prints all but network
  // metrics.
  std::vector<std::string> shown_events;
  // Set by on_fragments_available, cleared when the air has pulled.
  bool fragments_waiting = false;

  // Whether the event is printed as it arrives.
  bool shows(const std::string& event) const;
  // How many recorded events contain every one of the texts.
  std::size_t count_events(std::initializer_list<std::string> texts) const;
  // Sends text at Medium priority; the message id, or empty on failure.
  std::string send(const std::string& recipient, const std::string& content) const;

 private:
  std::string name_;
  std::string id_;
  VelkorHandle handle_ = nullptr;
};

// A text between double quotes, as an event's JSON holds a plain value.
std::string json_quoted(std::string_view text);
// A call that takes only the engine, its failure printed.
void call(const Device& device, const char* what, void (*method)(VelkorHandle, CallStatus*));
// Starts the engine, runs `prepare`, then reports BLE as on.
void start(Device& device, const std::function<void(Device&)>& prepare);

class Air {
 public:
  Air();
  ~Air();
  Device& add(const std::string& name, Profile profile = {});
  // The device with this name or air id.
  Device& device(const std::string& name);
  // Frees the device's engine (a device switched off); its name may be added again.
  void remove(const std::string& name);

  // Both ends learn of the other (ble_peer_discovered) or lose it
  // (ble_peer_lost).
  void set_in_range(const std::string& a, const std::string& b, bool in_range);
  bool in_range(const std::string& a, const std::string& b) const;

  // Ticks every engine and carries waiting fragments, every few
  // milliseconds, until `done` holds or `limit` passes; whether it held.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  // Whether no fragment went over the air for this long.
  bool quiet_for(std::chrono::milliseconds span) const;

  // Fragments carried from one device to another since the last reset.
  std::size_t carried(const std::string& from, const std::string& to) const;
  std::size_t dropped() const { return dropped_; }
  void reset_counts();
  // Every fragment carried so far, as it went over the air.
  const std::vector<std::vector<std::uint8_t>>& fragments() const { return fragments_; }

 private:
  void carry_from(Device& from);

  std::vector<std::unique_ptr<Device>> devices_;
  std::set<std::pair<std::string, std::string>> in_range_;
  std::vector<std::pair<std::pair<std::string, std::string>, std::size_t>> carried_;
  std::size_t dropped_ = 0;
  std::chrono::steady_clock::time_point last_carried_ = std::chrono::steady_clock::now();
  std::vector<std::vector<std::uint8_t>> fragments_;
  std::uint64_t next_handle_ = 0;
};

}  // namespace demo
