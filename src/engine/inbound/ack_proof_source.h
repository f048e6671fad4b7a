// What the acknowledgement of a received frame may prove, read off the
// frame: whether a proof of receipt may be given at all (a sealed frame that
// did not open here gets none), whether its sender will find this device's
// key in the session it sealed the frame in, and the key the frame carried
// for its sender, if any (used only when it derives to the sender's
// address). Value type.
#pragma once

#include <string_view>

namespace velkor::core {
struct Message;
}

namespace velkor::engine {

struct AckProofSource {
  bool provable = true;
  bool sealed_in_session = false;
  std::string_view offered_sender_key;  // standard base64, as "__ctrl_pk" carries it; empty for none

  // Borrows from `received`, which must outlive the source.
  static AckProofSource of(const core::Message& received, bool unopened);
};

}  // namespace velkor::engine
