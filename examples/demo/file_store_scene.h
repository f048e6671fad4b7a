// Scene 4 of the demo: a device over the built-in file stores keeps its
// identity and a message queued before any session across stop,
// close_file_stores, free and a new engine over the same directories and
// key; the message reaches its peer once their session is confirmed.
#pragma once

#include <functional>

#include "ble_air.h"

namespace demo {

// `check` records one named check's outcome; `prepare` runs on each
// started device (shorter delays).
void scene_file_stores(const std::function<void(const char*, bool)>& check,
                       const std::function<void(Device&)>& prepare);

}  // namespace demo
