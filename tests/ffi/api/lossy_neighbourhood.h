// Devices in one BLE neighbourhood, each in range of every other, with
// encryption required, over an air that loses a share of the frames (and
// may reorder, hold back and repeat them), for the whole run or a first
// stretch of it. Every device sends a few texts to every other; the run
// goes on, in steps of simulated time, until each text was received or
// failed at its sender, or until every sender heard how each of its texts
// went. The air and the message ids follow the seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velkor::ffi::testing {

struct NeighbourhoodRun {
  std::size_t devices = 8;
  std::size_t texts_per_peer = 20;
  double loss = 0.10;
  // Simulated seconds the air loses frames for; then it loses none.
  std::optional<std::uint64_t> loss_secs = std::nullopt;
  // The frame size (header included) each host reports for every peer;
  // none keeps the 185-byte default.
  std::optional<std::uint32_t> mtu = std::nullopt;
  // The air's disorder besides the loss (see HostMesh::Disorder).
  bool shuffle = false;
  double hold_back = 0.0;
  double duplicate = 0.0;
  // Whether the hosts switch on the binary wire form and sealed envelope.
  bool compact_forms = false;
  // Whether the run goes on until every sender heard its verdicts
  // (`message_delivered` or `message_failed`), not only until each text
  // was received or failed.
  bool sender_verdicts = false;
  std::uint32_t seed = 1;
  // Simulated time the run may take before it gives up.
  std::uint64_t limit_secs = 600;
};

struct NeighbourhoodOutcome {
  std::size_t sent = 0;  // texts an engine took (a send before the session was ready is tried again)
  std::size_t received = 0;    // texts whose recipient's host got them
  std::size_t duplicates = 0;  // texts a host got more than once
  std::size_t failed = 0;      // texts whose sender's host got `message_failed`
  std::size_t failed_but_received = 0;  // of those, texts their recipient's host got
  std::size_t delivered = 0;   // texts whose sender's host got `message_delivered`
  std::size_t without_verdict = 0;  // never taken, or taken and neither received nor failed
  std::size_t sessions = 0;    // ordered pairs whose sender holds a session
  // Simulated seconds from the start until both sides of every pair held
  // their session confirmed; none if some pair never did.
  std::optional<double> all_confirmed_secs = std::nullopt;
  std::size_t frames_carried = 0;
  std::size_t decryption_failures = 0;
  // Simulated seconds from the start to the last text received or failed,
  // and to the last verdict a sender heard.
  double last_verdict_secs = 0.0;
  double last_sender_verdict_secs = 0.0;
};

NeighbourhoodOutcome run_lossy_neighbourhood(const NeighbourhoodRun& run);

}  // namespace velkor::ffi::testing
