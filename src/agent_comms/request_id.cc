// UUID v4 request ids from libuuid's random generator.
#include "agent_comms/request_id.h"

#include <uuid/uuid.h>

namespace brevanto::agent_comms {

std::string new_request_id() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  return std::string(text, 36);
}

std::string request_id_or_new(std::string_view given) {
  if (given.empty()) return new_request_id();
  return std::string(given);
}

}  // namespace brevanto::agent_comms
