// The attached form of every container handler: the container's id, its
// index in the document's arena, and a handle keeping the document alive.
// A value; thread-safe through the document's locks.
#pragma once

#include <string>

#include "docengine/common/container_id.h"
#include "docengine/common/container_idx.h"
#include "docengine/doc/sorv_doc.h"

namespace velkor::docengine {

struct BasicHandler {
  ContainerID id;
  ContainerIdx idx;
  SorvDoc doc;
};

}  // namespace velkor::docengine
