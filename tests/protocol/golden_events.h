// Golden events: one event of every kind, in kind index order, with
// distinctive values, its JSON line and its diagnostic text.
#pragma once

#include <string>
#include <vector>

#include "protocol/protocol_event.h"

namespace velkor::protocol::test_data {

struct Golden {
  ProtocolEvent event;
  std::string json;
  std::string diagnostic;
};

std::vector<Golden> golden_events();

// The identifier values the golden events use, each written in their JSON
// as one whole string.
std::vector<std::string> golden_identities();

// The media metadata of the golden events: it carries key material.
core::MediaMetadata golden_media();
core::ReplyContext golden_reply();

}  // namespace velkor::protocol::test_data
