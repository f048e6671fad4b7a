/*
 * Maps a refusal kind to fixed text through a switch with one case per enumerator, so a kind added
 * to the enum needs a case here too.
 */
#include "reliability/custody/custody_refusal.h"

#include "platform/base/internal_fault.h"

namespace velkor::reliability::custody {

std::string_view CustodyRefusal::code() const {
  switch (kind) {
    case Kind::NoRequest:
      return "no_request";
    case Kind::Disabled:
      return "disabled";
    case Kind::UnknownClass:
      return "unknown_class";
    case Kind::NotSealed:
      return "not_sealed";
    case Kind::UnprovenPeer:
      return "unproven_peer";
    case Kind::NotDepositor:
      return "not_depositor";
    case Kind::Duplicate:
      return "duplicate";
    case Kind::StrangerRefused:
      return "stranger_refused";
    case Kind::Battery:
      return "battery";
    case Kind::DepositorFull:
      return "depositor_full";
    case Kind::StoreFull:
      return "store_full";
  }
  // Reached only when kind holds a number outside the enum, for example 11 from a cast.
  throw InternalFault("custody refusal kind out of range");
}

}  // namespace velkor::reliability::custody
