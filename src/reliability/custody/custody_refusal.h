// CustodyRefusal: why a frame given up at the drop point was not taken into
// custody, in the order the deposit checks run. Value type.
#pragma once

#include <cstdint>
#include <string_view>

namespace velkor::reliability::custody {

struct CustodyRefusal {
  enum class Kind : std::uint8_t {
    NoRequest = 0,
    Disabled = 1,
    UnknownClass = 2,
    NotSealed = 3,
    UnprovenPeer = 4,
    NotDepositor = 5,
    Duplicate = 6,  // absorbed rather than refused: the frame is already held
    StrangerRefused = 7,
    Battery = 8,
    DepositorFull = 9,
    StoreFull = 10,
  };

  Kind kind = Kind::NoRequest;

  // The snake_case text logged in the field `reason`: "no_request", ...
  std::string_view code() const;

  friend bool operator==(const CustodyRefusal&, const CustodyRefusal&) = default;
};

}  // namespace velkor::reliability::custody
