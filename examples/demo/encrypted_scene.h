// The demo's encrypted scene: two devices establish an MLS session over BLE
// through velkor.h alone, exchange sealed messages and a file, and one of
// them restarts from the state its host kept and still decrypts.
#pragma once

#include <functional>

namespace demo {

// Reports each check through `check` (what, passed).
void scene_encrypted(const std::function<void(const char*, bool)>& check);

}  // namespace demo
