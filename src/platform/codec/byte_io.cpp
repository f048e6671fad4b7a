/*
 * Builds the error a ByteReader read returns when it wants more bytes than remain.
 */
#include "platform/codec/byte_io.h"

#include <fmt/format.h>

namespace velkor::platform::codec {

CodecError ByteReader::end_error(std::size_t wanted) const {
  return {CodecError::Kind::UnexpectedEnd,
          fmt::format("input ended: {} bytes wanted, {} left", wanted, input_.size())};
}

}  // namespace velkor::platform::codec
