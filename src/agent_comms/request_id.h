// Request ids: fresh UUID v4 texts for agent requests and for replies whose
// request came without an id.
#pragma once

#include <string>
#include <string_view>

namespace brevanto::agent_comms {

// Canonical lower-case hyphenated UUID v4, 36 characters.
std::string new_request_id();

// The caller's id when it has one, otherwise a fresh one.
std::string request_id_or_new(std::string_view given);

}  // namespace brevanto::agent_comms
