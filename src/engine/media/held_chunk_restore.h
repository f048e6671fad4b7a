// What a start read of the inbound chunks held in storage, kept aside until
// the initialisation has succeeded: only then do the chunks go back into
// their assemblies (and a whole file out to the host), so a start that
// fails leaves none of them in the engine.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "file_transfer/held_chunk_record.h"

namespace velkor::engine {

struct HeldChunkRestore {
  // Each stored chunk of a transfer under way, with its record's key.
  std::vector<std::pair<std::string, file_transfer::HeldChunk>> chunks;
  // Records the start could not delete (leftovers of ended transfers, and
  // their marks): maintenance tries them again.
  std::vector<std::string> undeleted;
  // Ends marked in the secure storage whose transfers still have leftovers.
  std::vector<std::string> secure_marks;
};

}  // namespace velkor::engine
