// The demo's shared-document scenes: devices A, B and C, each with the
// data layer, encryption and automatic key exchange, MLS over the built-in
// file stores, custody at B. A group document edited apart converges on
// all three, an attachment it names is fetched from B, C keeps the
// document across a restart, and a sync frame for C waits in B's custody
// until C comes by.
#pragma once

#include <functional>

#include "ble_air.h"

namespace demo {

// `check` records one named check's outcome; `prepare` runs on each
// started device (shorter delays).
void scene_shared_documents(const std::function<void(const char*, bool)>& check,
                            const std::function<void(Device&)>& prepare);

}  // namespace demo
