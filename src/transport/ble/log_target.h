// The log target of the BLE link. Constant.
#pragma once

#include <string_view>

namespace velkor::transport::ble {

inline constexpr std::string_view kBleTarget = "velkor_transport::ble";

}  // namespace velkor::transport::ble
