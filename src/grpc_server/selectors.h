// Selectors and element records between the RPC messages and the agent's
// JSON: the object the agent matches elements by, and the element records it
// describes back. Pure, total functions: they never fail and keep no state.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "brevanto.pb.h"

namespace brevanto::grpc_server {

// The agent's matching object: the selector's one kind under its key (a role
// as {"role":{"role","name"}} with its flags beside it, "enabled" being the
// negation of `disabled`), and the parent's own object under "parent". Texts
// are kept as sent, empty ones included; a selector with no kind and no parent
// gives {}.
nlohmann::json selector_to_json(const ::brevanto::Selector& selector);

// One element from the agent: a bare element object or a wrapper
// {"element": ...} (the wrapper wins). Keys of the wrong JSON type read as
// their defaults; `bounds` is present exactly when the key is.
::brevanto::ElementInfo parse_element_info(const nlohmann::json& value);

// Every member of the result's "elements" array, in order (members that are
// not elements become records of defaults); empty when there is no array.
std::vector<::brevanto::ElementInfo> parse_element_list(const nlohmann::json& value);

// A bounds member: an integer written without fraction or exponent within the
// signed 64-bit range, kept as its low 32 bits; anything else is 0.
int32_t bounds_member(const nlohmann::json& value);

// A member of an agent's JSON object: a string (`fallback` when it is missing,
// of another type, or the value is no object), or a flag (false likewise).
std::string text_member(const nlohmann::json& object, const char* key, std::string_view fallback = {});
bool flag_member(const nlohmann::json& object, const char* key);

}  // namespace brevanto::grpc_server
