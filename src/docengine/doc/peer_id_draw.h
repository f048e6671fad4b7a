// How a document picks its peer id. A pure function over the injected
// random source.
#pragma once

#include "docengine/common/ids.h"

namespace velkor::platform::crypto {
class RandomSource;
}

namespace velkor::docengine {

// Eight random bytes read little-endian, drawn again while they give the
// peer reserved for placeholder content.
PeerID draw_peer_id(platform::crypto::RandomSource& random);

}  // namespace velkor::docengine
