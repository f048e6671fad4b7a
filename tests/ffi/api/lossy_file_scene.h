// One sealed file from Alice to Bob over BLE alone, sent while Bob is away:
// Bob comes back over an air that loses a share of the frames, and the
// run goes on, in steps of simulated time, until both hosts heard how the
// file ended or the time is up. What each side was told, and when, is the
// outcome. The air and the message ids follow the seed; with the compact
// forms a seed replays its run exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velkor::ffi::testing {

struct FileSceneRun {
  std::uint32_t seed = 1;
  std::size_t file_bytes = 100'000;
  double loss = 0.20;
  // Whether the hosts switch on the binary wire form and sealed envelope.
  bool compact_forms = false;
  // Simulated seconds Bob stays away after the send.
  std::uint64_t away_secs = 60;
  // Simulated seconds Bob stays once back before he leaves for good; none:
  // he stays.
  std::optional<std::uint64_t> leaves_after_secs = std::nullopt;
  // Simulated seconds the run may go on after Bob came back.
  std::uint64_t back_secs = 1500;
};

struct FileSceneOutcome {
  enum class Sender { None, Sent, Failed };
  enum class Recipient { None, Received, Failed };
  Sender sender = Sender::None;
  Recipient recipient = Recipient::None;
  // Simulated seconds from the send to each side's first verdict.
  std::optional<double> sender_secs;
  std::optional<double> recipient_secs;
  // Verdicts beyond the first on either side (a verdict told twice, or
  // changed).
  std::size_t further_verdicts = 0;
  // Chunks Bob's host was told he held (its "file_progress" events).
  std::size_t recipient_chunks = 0;

  bool delivered() const { return sender == Sender::Sent && recipient == Recipient::Received; }
  bool sent_without_file() const { return sender == Sender::Sent && recipient != Recipient::Received; }
  bool failed_though_held() const { return sender == Sender::Failed && recipient == Recipient::Received; }
  bool failed_both() const { return sender == Sender::Failed && recipient != Recipient::Received; }
};

FileSceneOutcome run_lossy_file_scene(const FileSceneRun& run);

}  // namespace velkor::ffi::testing
