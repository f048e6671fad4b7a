/*
 * Runs one device, dora, three times over the same directories: with her key, with a different
 * key, and with her key again. Her address and the id of a message sent in the first run are kept
 * as plain strings and compared with what the last run shows. The peer, eve, lives through the
 * whole scene on the in-memory provider.
 */
#include "file_store_scene.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ble_air.h"
#include "file_stores.h"
#include "host_codec.h"
#include "memory_state_provider.h"

namespace demo {
namespace {

using namespace std::chrono_literals;

}  // namespace

void scene_file_stores(const std::function<void(const char*, bool)>& check,
                       const std::function<void(Device&)>& prepare) {
  std::printf("\nscene 4: dora keeps her identity and a queued message in the built-in file stores across a restart\n");
  // Declared before `air`, so it is destroyed after it: the directory is removed once the devices
  // are gone.
  StoreDirectory roots;
  if (!roots.ok()) {
    check("a temporary directory for the stores", false);
    return;
  }
  bind_velkor_bind_fn_init_callback_vtable_mlsstorageprovider(memory_state_provider_table());
  bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider(memory_state_provider_table());
  Air air;
  // eve keeps her state in the host's in-memory provider.
  Device& eve = air.add("eve", {.sealed = true});
  CallStatus status{};
  bind_velkor_bind_fn_method_velkor_initialize_mls(eve.ref(), 901, 902, &status);
  eve.report("initialize_mls", status);
  // eve has an address as soon as MLS is initialised, so dora can write to her although her engine
  // starts much later.
  eve.set_id(local_address(eve));

  Device* dora = &air.add("dora", {.sealed = true});
  check("dora opened the file stores", open_file_stores(*dora, roots.path(), 7).empty());
  // Copied, since the Device it comes from is removed before the comparison.
  const std::string address = dora->id();
  start(*dora, prepare);
  const std::string id = dora->send(eve.id(), "written before any session with eve");
  std::printf("  dora (%s) queued %s for eve (%s), who is out of range\n", address.c_str(), id.c_str(),
              eve.id().c_str());
  check("dora queued the message", !id.empty());
  // Stop, close and free come in this order before the same directories are opened again.
  call(*dora, "stop", bind_velkor_bind_fn_method_velkor_stop);
  call(*dora, "close_file_stores", bind_velkor_bind_fn_method_velkor_close_file_stores);
  air.remove("dora");
  std::printf("  dora stopped, closed her stores and was freed\n");

  // Same name and directories as before; just the key's fill byte differs, 8 instead of 7.
  Device& intruder = air.add("dora", {.sealed = true});
  const std::string refused = open_file_stores(intruder, roots.path(), 8);
  std::printf("  another key: %s\n", refused.c_str());
  // Compared by prefix because the message goes on with a path, which is different on every run.
  check("a wrong key is refused",
        refused.starts_with("Invalid configuration: the store key does not open the store at "));
  air.remove("dora");

  dora = &air.add("dora", {.sealed = true});
  check("dora opened the same stores again", open_file_stores(*dora, roots.path(), 7).empty());
  check("dora has the same address", dora->id() == address);
  start(*dora, prepare);
  start(eve, prepare);
  std::printf("  dora and eve come into range\n");
  air.set_in_range("dora", "eve", true);
  const bool delivered = air.run_until(
      [&] { return dora->count_events({"\"message_delivered\"", json_quoted(id)}) > 0; }, 20s);
  // Checked after the wait for delivery. Exactly one event must match, so a duplicate fails as a
  // missing message does.
  check("eve received dora's queued message once, sealed",
        eve.count_events({"\"message_received\"", json_quoted(id), "\"encrypted\":true"}) == 1);
  check("dora got message_delivered", delivered);
  for (Device* device : {dora, &eve}) {
    call(*device, "stop", bind_velkor_bind_fn_method_velkor_stop);
  }
  // eve has no file stores to close.
  call(*dora, "close_file_stores", bind_velkor_bind_fn_method_velkor_close_file_stores);
}

}  // namespace demo
