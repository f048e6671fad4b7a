// What keeping one-to-one sessions costs over hours of simulated host life:
// the key-package pushes a sealing engine makes to a neighbour that talks
// but never answers them, and the re-keys that frames forged (or replayed)
// in a peer's name force on a confirmed session, and how long a genuine
// repair waits behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "host_mesh.h"

namespace velkor::ffi::testing {

// An engine with encryption on and a neighbour in BLE range whose engine
// runs without it, sending it a text every `talk_every_secs`.
struct TalkingNeighbourRun {
  std::uint64_t secs = 1800;
  std::uint64_t talk_every_secs = 5;
  // The pushes are counted per slice of this many seconds.
  std::uint64_t slice_secs = 600;
};

struct TalkingNeighbourOutcome {
  std::vector<std::size_t> pushes_per_slice;  // whole key-package frames sent to the neighbour
  std::size_t push_fragments = 0;             // the BLE fragments they took
  std::size_t texts_received = 0;             // the neighbour's texts the engine's host got
};

TalkingNeighbourOutcome run_talking_neighbour(const TalkingNeighbourRun& run);

// What someone in range hands Bob in Alice's name, built from a sealed
// frame of hers it overheard.
enum class Forgery {
  EpochRaised,        // the clear epoch of her newest frame raised
  SenderDataChanged,  // a byte of the sealed sender data of her newest frame changed
  CiphertextChanged,  // the last byte of the sealed content of her newest frame changed
  NewestReplayed,     // her newest frame again, under a fresh message id
  OldestReplayed,     // her first frame again (many messages and re-keys back)
};

// Alice and Bob, sealing, over Wi-Fi Direct; each sends the other a text a
// minute. Every `every_secs` the forger hands Bob two frames of its kind.
struct ForgedFramesRun {
  Forgery forgery = Forgery::EpochRaised;
  std::uint64_t secs = 7200;
  std::uint64_t every_secs = 30;
  std::uint64_t slice_secs = 3600;
};

struct ForgedFramesOutcome {
  std::vector<std::size_t> rekeys_per_slice;  // Bob's "SESSION_REKEY_TRIGGERED" warnings
  std::size_t forged_frames = 0;
  std::size_t texts_sent = 0;
  std::size_t texts_received = 0;  // of those, received by their peer's host by the end
};

ForgedFramesOutcome run_forged_frames(const ForgedFramesRun& run);

// The same pair, Alice keeping her state in the built-in file stores, and
// the forger raising the epoch from the start. Once `forge_secs` passed and
// the session is confirmed both ways, a copy of Alice's stores is taken and
// she sends `copy_texts_back` texts; once Bob received them she is put back
// over the copy and is in range again at once: a genuine desynchronisation
// only Bob can see (Alice seals again under keys he has passed, while his
// frames still open at her), behind the wait the forged frames grew. The
// forger stops at `forge_secs`, or goes on to the end.
struct RepairBehindForgerRun {
  std::uint64_t forge_secs = 600;
  std::uint64_t copy_texts_back = 40;
  bool forger_goes_on = false;
  // The texts of the minute go on this long after the restore, then for
  // `quiet_secs` what is in flight lands.
  std::uint64_t watch_secs = 600;
  std::uint64_t quiet_secs = 180;
};

struct RepairBehindForgerOutcome {
  std::size_t rekeys_before_restore = 0;  // Bob's
  std::size_t rekeys_after_restore = 0;
  // From the restore until Bob's host first got a text Alice sent after it.
  std::optional<std::uint64_t> repaired_after_secs;
  std::size_t texts_sent_after_restore = 0;  // both ways
  std::size_t texts_received_after_restore = 0;
  std::size_t texts_failed = 0;  // of every text of the run, message_failed at its sender
};

RepairBehindForgerOutcome run_repair_behind_forger(const RepairBehindForgerRun& run);

// Alice, sealing, over storages her host provides (or the built-in file
// stores without them), whose session with Bob, a sealing neighbour over
// Wi-Fi Direct, stays pending (the air loses every Welcome) while her
// key-package push to him is due; and a neighbour in range whose engine
// runs without encryption.
class PendingNeighbour {
 public:
  explicit PendingNeighbour(std::optional<NodeStorages> alice_storages);
  // Hands Alice an acknowledgement from the other neighbour of nothing she
  // sent: the cheapest frame, and each runs her neighbours' re-push check.
  void hand_frame();

  HostMesh mesh;
  HostNode& alice;
  HostNode& bob;
  HostNode& talker;

 private:
  Bytes frame_;
};

}  // namespace velkor::ffi::testing
