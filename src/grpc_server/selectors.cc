// Selector and element mapping between the RPC messages and the agent's JSON.
#include "grpc_server/selectors.h"

#include <cstdint>
#include <limits>
#include <string>

namespace brevanto::grpc_server {

using Json = nlohmann::json;

namespace {

// The role and name are always written, empty strings included.
void add_role(const ::brevanto::RoleSelector& role, Json& object) {
  object["role"] = Json{{"role", role.role()}, {"name", role.name()}};
  // The flags sit beside "role", not inside it; an absent flag writes nothing.
  if (role.has_checked()) object["checked"] = role.checked();
  // The value is inverted: disabled=true writes "enabled": false, and disabled=false writes
  // "enabled": true.
  if (role.has_disabled()) object["enabled"] = !role.disabled();
  if (role.has_selected()) object["selected"] = role.selected();
  if (role.has_expanded()) object["expanded"] = role.expanded();
}

// Returns nullptr for any non-object value (array, null, string) or a missing key, so every caller
// can pass any JSON without checking its type first.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

// A value of the wrong type also gives the fallback: {"text": 5} read for "text" returns the
// fallback, not "5".
std::string text_member(const Json& object, const char* key, std::string_view fallback) {
  const Json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

// Only a JSON boolean true yields true; "true" as a string or the number 1 reads as false.
bool flag_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

// The switch writes only the selector's one kind (a role adds its flags beside it), and the
// parent's object is added after it.
Json selector_to_json(const ::brevanto::Selector& selector) {
  Json object = Json::object();
  using Kind = ::brevanto::Selector::SelectorCase;
  switch (selector.selector_case()) {
    case Kind::kRole:
      add_role(selector.role(), object);
      break;
    case Kind::kText:
      object["text"] = selector.text();
      break;
    case Kind::kTextContains:
      object["textContains"] = selector.text_contains();
      break;
    case Kind::kContentDesc:
      object["contentDesc"] = selector.content_desc();
      break;
    case Kind::kHint:
      object["hint"] = selector.hint();
      break;
    case Kind::kClassName:
      object["className"] = selector.class_name();
      break;
    case Kind::kTestId:
      object["testId"] = selector.test_id();
      break;
    case Kind::kResourceId:
      object["resourceId"] = selector.resource_id();
      break;
    case Kind::kXpath:
      object["xpath"] = selector.xpath();
      break;
    case Kind::kLabel:
      object["label"] = selector.label();
      break;
    case Kind::SELECTOR_NOT_SET:
      break;
  }
  // The decoder bounds the nesting of parents, so the recursion is bounded too.
  if (selector.has_parent()) object["parent"] = selector_to_json(selector.parent());
  return object;
}

// Non-negative integers parse as unsigned. Above the int64 maximum the result is 0; otherwise the
// low 32 bits are kept, so 4294967297 gives 1 and 3000000000 gives -1294967296.
int32_t bounds_member(const Json& value) {
  if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return 0;
    return static_cast<int32_t>(static_cast<uint32_t>(number));
  }
  // Negative integers keep their low 32 bits as well, so -5 stays -5.
  if (value.is_number_integer()) return static_cast<int32_t>(static_cast<uint32_t>(value.get<int64_t>()));
  // Fractions and exponents (10.0, 1e3) read as floats: not an integer here.
  return 0;
}

::brevanto::ElementInfo parse_element_info(const Json& value) {
  // An "element" key of any type replaces the object. For example, {"element": null, "text": "a"}
  // reads "text" as empty, because null holds no members.
  const Json* wrapped = member(value, "element");
  const Json& source = wrapped ? *wrapped : value;

  ::brevanto::ElementInfo info;
  info.set_element_id(text_member(source, "elementId"));
  info.set_class_name(text_member(source, "className"));
  info.set_text(text_member(source, "text"));
  info.set_content_description(text_member(source, "contentDescription"));
  info.set_resource_id(text_member(source, "resourceId"));
  info.set_enabled(flag_member(source, "enabled"));
  info.set_visible(flag_member(source, "visible"));
  info.set_clickable(flag_member(source, "clickable"));
  info.set_focusable(flag_member(source, "focusable"));
  info.set_scrollable(flag_member(source, "scrollable"));
  if (const Json* bounds = member(source, "bounds")) {
    // Present whatever the value: "bounds": null is four zeros.
    auto read = [&](const char* key) {
      const Json* side = member(*bounds, key);
      // A missing side reads as 0, and so does every side of a non-object bounds value, since
      // member returns nullptr for it.
      return side ? bounds_member(*side) : 0;
    };
    ::brevanto::Bounds* out = info.mutable_bounds();
    out->set_left(read("left"));
    out->set_top(read("top"));
    out->set_right(read("right"));
    out->set_bottom(read("bottom"));
  }
  info.set_hint(text_member(source, "hint"));
  info.set_checked(flag_member(source, "checked"));
  info.set_selected(flag_member(source, "selected"));
  info.set_focused(flag_member(source, "focused"));
  info.set_role(text_member(source, "role"));
  // Any JSON number is accepted and narrowed from double to float; when the key is absent or not a
  // number, the field is left unset.
  if (const Json* ratio = member(source, "viewportRatio"); ratio && ratio->is_number()) {
    info.set_viewport_ratio(static_cast<float>(ratio->get<double>()));
  }
  return info;
}

std::vector<::brevanto::ElementInfo> parse_element_list(const Json& value) {
  std::vector<::brevanto::ElementInfo> elements;
  const Json* listed = member(value, "elements");
  // A missing "elements" key or a non-array value gives an empty list.
  if (!listed || !listed->is_array()) return elements;
  elements.reserve(listed->size());
  // Entries that are not objects become all-default records, because member finds nothing in them.
  for (const Json& entry : *listed) elements.push_back(parse_element_info(entry));
  return elements;
}

}  // namespace brevanto::grpc_server
