// The demo's encrypted scene: two devices establish an MLS session over BLE
// through velkor.h alone, exchange sealed messages and a file, and one of
// them restarts from the state its host kept and still decrypts.
#pragma once

#include <functional>

#include "ble_air.h"

namespace demo {

// `check` records one named check's outcome; `prepare` runs on each
// started device (shorter delays).
void scene_encrypted(const std::function<void(const char*, bool)>& check, const std::function<void(Device&)>& prepare);

}  // namespace demo
