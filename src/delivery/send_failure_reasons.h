// The codes a host's report of a failed send is reduced to, and whether a
// report counts as a delivery failure. Pure functions over constant data.
#pragma once

#include <optional>
#include <string_view>

namespace velkor::delivery {

// The text itself when it is one of the seventeen codes; "Welcome send
// confirmation timed out" gives "send_confirmation_timed_out"; every other
// text, the empty one included, "transport_send_failed". Exact comparison.
std::string_view canonical_reason_code(std::string_view text);

// False only when the reason's code says a relay pushed the message on
// ("relay_pushed", "relay_pushed_stored"); true for every other reason and
// for none.
bool reason_is_delivery_failure(std::optional<std::string_view> reason);

}  // namespace velkor::delivery
