// EstablishmentState: how far the one-to-one session with a peer has come,
// named by its variant name in error texts and logs. Pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace velkor::protocol {

enum class EstablishmentState : std::uint8_t {
  NoKeyPackage = 0,
  HaveKeyPackage = 1,
  SessionPending = 2,
  SessionConfirmed = 3,
};

// "NoKeyPackage", "HaveKeyPackage", "SessionPending", "SessionConfirmed"
constexpr std::string_view variant_name(EstablishmentState state) {
  switch (state) {
    case EstablishmentState::NoKeyPackage:
      return "NoKeyPackage";
    case EstablishmentState::HaveKeyPackage:
      return "HaveKeyPackage";
    case EstablishmentState::SessionPending:
      return "SessionPending";
    case EstablishmentState::SessionConfirmed:
      return "SessionConfirmed";
  }
  return "NoKeyPackage";
}

}  // namespace velkor::protocol
