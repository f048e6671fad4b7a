// The sealed media chunk as a peer writes it: the "ML" envelope around an
// encrypted message, and the decrypted plaintext (flags, description
// sections, binary chunk). Whatever reads must write back and read again
// to the same sections and chunk.
#include "fuzz_support.h"
#include "file_transfer/media_chunk_envelope.h"

using namespace velkor;
using namespace velkor::file_transfer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  if (is_media_envelope(input)) (void)read_media_envelope(input);

  const auto read = read_media_chunk_plaintext(input);
  if (!read) return 0;
  const auto written = write_media_chunk_plaintext(read->sections, read->chunk);
  if (!written) return 0;  // a section whose rewritten JSON outgrew its limit
  const auto again = read_media_chunk_plaintext(*written);
  fuzz::require(again.has_value() && again->sections == read->sections && again->chunk == read->chunk,
                "a media chunk plaintext round trip");
  return 0;
}
