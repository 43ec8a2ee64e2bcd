// Building request envelopes for every command kind and decoding replies.
#include "agent_comms/agent_command.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "base/json.h"

namespace brevanto::agent_comms {

namespace {

// Rows follow the order of the Kind variant's alternatives, so the table is indexed by
// kind.index(). The coordinate and focused kinds reuse the method names of the element-based
// kinds. For example, TapCoordinates is alternative 7 and row 7 is "tap", so only the params (x/y
// instead of selector keys, or "focused": true) tell the two apart. Adding a kind to the variant
// without adding its name at the same position shifts every later name by one.
constexpr std::array<std::string_view, kAgentCommandKinds> kMethodNames = {
    "findElement", "findElements", "tap", "longPress", "typeText", "clearText", "swipe", "tap", "longPress",
    "swipe", "typeText", "touchDown", "touchMove", "touchUp", "touchCancel", "scroll", "pressKey",
    "getUiHierarchy", "waitForIdle", "screenshot", "doubleTap", "dragAndDrop", "selectOption", "pinchZoom",
    "focus", "blur", "highlight", "elementScreenshot", "setClipboard", "getClipboard", "launchApp",
    "terminateApp", "openDeepLink", "acceptOpenInAppDialog", "hideKeyboard", "isKeyboardShown", "setOrientation",
    "getOrientation", "getColorScheme", "getAppState", "captureTraceState", "dismissSystemDialogs",
};

// A float goes out widened to double; NaN and infinities have no JSON number.
Json float_value(float value) {
  // Non-finite values become JSON null instead of a number, so a NaN coordinate still yields a
  // request and the agent sees "x": null.
  if (!std::isfinite(value)) return Json(nullptr);
  // The widened double keeps the float's rounding, so 0.1f goes out as 0.10000000149011612, not
  // 0.1.
  return Json(static_cast<double>(value));
}

// Params of the selector kinds start as the selector's own keys. A null
// selector adds none and leaves params null until a key is set; anything
// that is not an object has no keys to give and is treated the same way.
Json selector_params(const Json& selector) {
  // A copy is returned, so keys added later never change the command's own selector. A selector
  // key that shares a name with a param is overwritten when that param is set: a selector
  // {"timeout": 1} with timeout 5 sends 5, and without a timeout the selector's 1 is sent.
  if (selector.is_object()) return selector;
  return Json(nullptr);
}

template <class T>
void set_optional(Json& params, const char* key, const std::optional<T>& value) {
  // Assigning through operator[] first turns a null params into an object. This is how a null
  // selector still yields an object once any optional holds a value.
  if (value) params[key] = *value;
}

void set_optional_float(Json& params, const char* key, const std::optional<float>& value) {
  // Routes through float_value, so a NaN speed or distance is sent as null rather than skipped.
  if (value) params[key] = float_value(*value);
}

// Lets std::visit take one lambda per group of kinds. The four concepts cover 22 kinds and the
// explicit lambdas cover the other 20. A kind left unmatched, or one accepted by two concepts,
// fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (the clang of the fuzz build).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using C = AgentCommand;

// Kinds whose params are the selector's keys plus an optional "timeout".
template <class K>
concept SelectorAndTimeout = std::is_same_v<K, C::FindElement> || std::is_same_v<K, C::FindElements> ||
                             std::is_same_v<K, C::Tap> || std::is_same_v<K, C::ClearText> ||
                             std::is_same_v<K, C::Focus> || std::is_same_v<K, C::Blur> ||
                             std::is_same_v<K, C::ElementScreenshot>;

// Kinds that carry nothing but their method.
template <class K>
concept WithoutParams = std::is_same_v<K, C::TouchCancel> || std::is_same_v<K, C::GetUiHierarchy> ||
                        std::is_same_v<K, C::Screenshot> || std::is_same_v<K, C::GetClipboard> ||
                        std::is_same_v<K, C::HideKeyboard> || std::is_same_v<K, C::IsKeyboardShown> ||
                        std::is_same_v<K, C::GetOrientation> || std::is_same_v<K, C::GetColorScheme> ||
                        std::is_same_v<K, C::DismissSystemDialogs>;

// Touch points always write x, y and t, so a zero timestamp is sent as 0.
template <class K>
concept TouchPoint = std::is_same_v<K, C::TouchDown> || std::is_same_v<K, C::TouchMove> ||
                     std::is_same_v<K, C::TouchUp>;

// The only param is "bundleId", written even when empty.
template <class K>
concept BundleOnly = std::is_same_v<K, C::LaunchApp> || std::is_same_v<K, C::TerminateApp> ||
                     std::is_same_v<K, C::GetAppState>;

// Every lambda returns Json, so std::visit has a single result type. The result is null only for a
// selector kind with no always-written field (FindElement, Tap, LongPress, DoubleTap, Highlight
// and the like) whose selector is not an object and whose optionals are all empty. Every other
// case yields an object.
Json build_params(const AgentCommand::Kind& kind) {
  return std::visit(
      Overloaded{
          []<SelectorAndTimeout K>(const K& c) {
            Json p = selector_params(c.selector);
            set_optional(p, "timeout", c.timeout);
            return p;
          },
          []<WithoutParams K>(const K&) { return Json::object(); },
          []<TouchPoint K>(const K& c) {
            Json p = Json::object();
            p["x"] = float_value(c.x);
            p["y"] = float_value(c.y);
            p["t"] = c.t;
            return p;
          },
          []<BundleOnly K>(const K& c) {
            Json p = Json::object();
            p["bundleId"] = c.bundle_id;
            return p;
          },
          [](const C::LongPress& c) {
            Json p = selector_params(c.selector);
            set_optional(p, "duration", c.duration);
            set_optional(p, "timeout", c.timeout);
            return p;
          },
          [](const C::TypeText& c) {
            Json p = selector_params(c.selector);
            p["text"] = c.text;
            set_optional(p, "typingDelayMs", c.typing_delay_ms);
            set_optional(p, "timeout", c.timeout);
            return p;
          },
          [](const C::Swipe& c) {
            Json p = Json::object();
            // direction is sent even when empty. start_element goes under its own key as a whole
            // JSON value, unlike the selector kinds, whose selector keys are spread into the top
            // level.
            p["direction"] = c.direction;
            set_optional(p, "startElement", c.start_element);
            set_optional_float(p, "speed", c.speed);
            set_optional_float(p, "distance", c.distance);
            set_optional(p, "timeout", c.timeout);
            return p;
          },
          [](const C::TapCoordinates& c) {
            Json p = Json::object();
            p["x"] = float_value(c.x);
            p["y"] = float_value(c.y);
            return p;
          },
          [](const C::LongPressCoordinates& c) {
            Json p = Json::object();
            p["x"] = float_value(c.x);
            p["y"] = float_value(c.y);
            p["duration"] = c.duration;
            return p;
          },
          [](const C::SwipeCoordinates& c) {
            Json p = Json::object();
            p["fromX"] = float_value(c.from_x);
            p["fromY"] = float_value(c.from_y);
            p["toX"] = float_value(c.to_x);
            p["toY"] = float_value(c.to_y);
            p["durationMs"] = c.duration_ms;
            return p;
          },
          [](const C::TypeTextFocused& c) {
            Json p = Json::object();
            p["text"] = c.text;
            // The constant "focused": true is what separates this request from TypeText, which
            // shares the method name "typeText".
            p["focused"] = true;
            set_optional(p, "typingDelayMs", c.typing_delay_ms);
            return p;
          },
          [](const C::Scroll& c) {
            Json p = Json::object();
            p["direction"] = c.direction;
            set_optional(p, "container", c.container);
            set_optional(p, "scrollTo", c.scroll_to);
            set_optional_float(p, "distance", c.distance);
            set_optional(p, "timeout", c.timeout);
            return p;
          },
          [](const C::PressKey& c) {
            Json p = Json::object();
            p["key"] = c.key;
            return p;
          },
          [](const C::WaitForIdle& c) {
            Json p = Json::object();
            set_optional(p, "timeout", c.timeout);
            return p;
          },
          [](const C::DoubleTap& c) {
            Json p = selector_params(c.selector);
            set_optional(p, "intervalMs", c.interval_ms);
            set_optional(p, "timeout", c.timeout);
            return p;
          },
          [](const C::DragAndDrop& c) {
            Json p = Json::object();
            p["source"] = c.source;
            p["target"] = c.target;
            set_optional(p, "timeout", c.timeout);
            return p;
          },
          [](const C::SelectOption& c) {
            Json p = selector_params(c.selector);
            // option and index are independent: both, either or neither may be sent, and nothing
            // here requires one of them.
            set_optional(p, "option", c.option);
            set_optional(p, "index", c.index);
            set_optional(p, "timeout", c.timeout);
            return p;
          },
          [](const C::PinchZoom& c) {
            Json p = selector_params(c.selector);
            // scale is always written, so 0 goes out as 0 and NaN as null.
            p["scale"] = float_value(c.scale);
            set_optional(p, "timeout", c.timeout);
            return p;
          },
          [](const C::Highlight& c) {
            Json p = selector_params(c.selector);
            set_optional(p, "duration", c.duration);
            set_optional(p, "timeout", c.timeout);
            return p;
          },
          [](const C::SetClipboard& c) {
            Json p = Json::object();
            p["text"] = c.text;
            return p;
          },
          [](const C::OpenDeepLink& c) {
            Json p = Json::object();
            p["url"] = c.url;
            p["bundleId"] = c.bundle_id;
            // All three fields are written unconditionally, including an empty bundleId and false.
            p["deliverInProcess"] = c.deliver_in_process;
            return p;
          },
          [](const C::AcceptOpenInAppDialog& c) {
            Json p = Json::object();
            set_optional(p, "timeout", c.timeout);
            return p;
          },
          [](const C::SetOrientation& c) {
            Json p = Json::object();
            p["orientation"] = c.orientation;
            return p;
          },
          [](const C::CaptureTraceState& c) {
            // Unlike selector_params, an absent or non-object selector falls back to {}, so this
            // kind always sends an object. Both flags are then written whatever their value,
            // replacing any selector keys with the same names.
            Json p = c.selector && c.selector->is_object() ? *c.selector : Json::object();
            p["screenshot"] = c.screenshot;
            p["hierarchy"] = c.hierarchy;
            return p;
          },
      },
      kind);
}

}  // namespace

// kind.index() is the alternative's position in the variant, so this is a plain table lookup with
// no switch to keep in step.
std::string_view AgentCommand::method_name() const { return kMethodNames[kind.index()]; }

Json AgentCommand::to_json(std::string_view id) const {
  Json envelope = Json::object();
  envelope["id"] = std::string(id);
  envelope["method"] = std::string(method_name());
  // params may be null for the selector kinds described at build_params; the envelope itself is
  // always an object with exactly these three keys.
  envelope["params"] = build_params(kind);
  return envelope;
}

Result<std::string> request_line(const AgentCommand& command, std::string_view id) {
  std::string line;
  // The reservation only avoids early reallocations; longer envelopes grow as needed.
  line.reserve(128);
  try {
    // dump() with default arguments throws a type_error when a string holds invalid UTF-8.
    // Catching it turns that case into an ordinary failure instead of an escaping exception.
    line += command.to_json(id).dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()).context("Failed to serialize command"));
  }
  // The newline frames the request on the stream; the sender's debug log strips exactly this last
  // byte.
  line += '\n';
  return line;
}

AgentResponse AgentResponse::from_json(Json reply) {
  AgentResponse response;
  if (reply.is_object()) {
    // The presence of "error" alone decides failure, whatever its value. {"error": null, "result":
    // 5} gives success false with a null result, because the early return skips reading the
    // result.
    if (auto error = reply.find("error"); error != reply.end()) {
      response.success = false;
      // A non-object error, such as a plain string, leaves message and error_type empty.
      if (error->is_object()) {
        if (auto m = error->find("message"); m != error->end() && m->is_string()) {
          response.message = m->get<std::string>();
        }
        if (auto t = error->find("type"); t != error->end() && t->is_string()) {
          response.error_type = t->get<std::string>();
        }
      }
      return response;
    }
    // A reply that is not an object, such as a bare number or array, falls through and counts as
    // success with a null result, and so does {}.
    if (auto result = reply.find("result"); result != reply.end()) response.result = std::move(*result);
  }
  response.success = true;
  return response;
}

Result<AgentResponse> parse_agent_reply(std::string_view reply_text, std::string_view id) {
  auto parsed = parse_json_bounded(reply_text);
  // The parser's error is kept beneath the added context, so callers see both texts.
  if (!parsed) return fail(std::move(parsed.error()).context("Failed to parse agent response as JSON"));
  Json reply = std::move(*parsed);
  if (reply.is_object()) {
    auto got = reply.find("id");
    // Only a string id is compared. Expecting "a1", a reply with {"id": "b2"} fails, while a
    // missing id or a numeric one like {"id": 7} goes on to decoding.
    if (got != reply.end() && got->is_string() && got->get_ref<const std::string&>() != id) {
      return fail(fmt::format("Response ID mismatch: expected '{}', got '{}'", id, got->get_ref<const std::string&>()));
    }
  }
  return AgentResponse::from_json(std::move(reply));
}

}  // namespace brevanto::agent_comms
