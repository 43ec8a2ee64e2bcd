// The agent protocol's messages: every command the daemon can send to the
// on-device agent, its JSON request envelope, and the decoded reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace brevanto::agent_comms {

using Json = nlohmann::json;

// One command for the agent. Each kind is a plain record; an std::optional
// member is written to the wire exactly when it holds a value, whatever the
// value (a present 0 or empty text is sent). `selector` members are JSON
// objects (or null) whose keys go to the top level of the params.
struct AgentCommand {
  struct FindElement {
    Json selector{};
    std::optional<uint64_t> timeout{};
  };
  struct FindElements {
    Json selector{};
    std::optional<uint64_t> timeout{};
  };
  struct Tap {
    Json selector{};
    std::optional<uint64_t> timeout{};
  };
  struct LongPress {
    Json selector{};
    std::optional<uint64_t> duration{};
    std::optional<uint64_t> timeout{};
  };
  struct TypeText {
    Json selector{};
    std::string text{};
    std::optional<uint32_t> typing_delay_ms{};
    std::optional<uint64_t> timeout{};
  };
  struct ClearText {
    Json selector{};
    std::optional<uint64_t> timeout{};
  };
  struct Swipe {
    std::string direction{};
    std::optional<Json> start_element{};
    std::optional<float> speed{};
    std::optional<float> distance{};
    std::optional<uint64_t> timeout{};
  };
  struct TapCoordinates {
    float x = 0;
    float y = 0;
  };
  struct LongPressCoordinates {
    float x = 0;
    float y = 0;
    uint64_t duration = 0;
  };
  struct SwipeCoordinates {
    float from_x = 0;
    float from_y = 0;
    float to_x = 0;
    float to_y = 0;
    uint64_t duration_ms = 0;
  };
  struct TypeTextFocused {
    std::string text{};
    std::optional<uint32_t> typing_delay_ms{};
  };
  struct TouchDown {
    float x = 0;
    float y = 0;
    uint64_t t = 0;
  };
  struct TouchMove {
    float x = 0;
    float y = 0;
    uint64_t t = 0;
  };
  struct TouchUp {
    float x = 0;
    float y = 0;
    uint64_t t = 0;
  };
  struct TouchCancel {};
  struct Scroll {
    std::string direction{};
    std::optional<Json> container{};
    std::optional<Json> scroll_to{};
    std::optional<float> distance{};
    std::optional<uint64_t> timeout{};
  };
  struct PressKey {
    std::string key{};
  };
  struct GetUiHierarchy {};
  struct WaitForIdle {
    std::optional<uint64_t> timeout{};
  };
  struct Screenshot {};
  struct DoubleTap {
    Json selector{};
    std::optional<uint64_t> interval_ms{};
    std::optional<uint64_t> timeout{};
  };
  struct DragAndDrop {
    Json source{};
    Json target{};
    std::optional<uint64_t> timeout{};
  };
  struct SelectOption {
    Json selector{};
    std::optional<std::string> option{};
    std::optional<int32_t> index{};
    std::optional<uint64_t> timeout{};
  };
  struct PinchZoom {
    Json selector{};
    float scale = 0;
    std::optional<uint64_t> timeout{};
  };
  struct Focus {
    Json selector{};
    std::optional<uint64_t> timeout{};
  };
  struct Blur {
    Json selector{};
    std::optional<uint64_t> timeout{};
  };
  struct Highlight {
    Json selector{};
    std::optional<uint64_t> duration{};
    std::optional<uint64_t> timeout{};
  };
  struct ElementScreenshot {
    Json selector{};
    std::optional<uint64_t> timeout{};
  };
  struct SetClipboard {
    std::string text{};
  };
  struct GetClipboard {};
  struct LaunchApp {
    std::string bundle_id{};
  };
  struct TerminateApp {
    std::string bundle_id{};
  };
  struct OpenDeepLink {
    std::string url{};
    std::string bundle_id{};
    bool deliver_in_process = false;
  };
  struct AcceptOpenInAppDialog {
    std::optional<uint64_t> timeout{};
  };
  struct HideKeyboard {};
  struct IsKeyboardShown {};
  struct SetOrientation {
    std::string orientation{};
  };
  struct GetOrientation {};
  struct GetColorScheme {};
  struct GetAppState {
    std::string bundle_id{};
  };
  struct CaptureTraceState {
    std::optional<Json> selector{};
    bool screenshot = false;
    bool hierarchy = false;
  };
  struct DismissSystemDialogs {};

  // The order is fixed: a kind's index is its row in the method-name table.
  using Kind = std::variant<FindElement, FindElements, Tap, LongPress, TypeText, ClearText, Swipe, TapCoordinates,
                            LongPressCoordinates, SwipeCoordinates, TypeTextFocused, TouchDown, TouchMove, TouchUp,
                            TouchCancel, Scroll, PressKey, GetUiHierarchy, WaitForIdle, Screenshot, DoubleTap,
                            DragAndDrop, SelectOption, PinchZoom, Focus, Blur, Highlight, ElementScreenshot,
                            SetClipboard, GetClipboard, LaunchApp, TerminateApp, OpenDeepLink, AcceptOpenInAppDialog,
                            HideKeyboard, IsKeyboardShown, SetOrientation, GetOrientation, GetColorScheme, GetAppState,
                            CaptureTraceState, DismissSystemDialogs>;

  template <class K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::remove_cvref_t<K>, AgentCommand>)
  AgentCommand(K&& kind) : kind(std::forward<K>(kind)) {}  // NOLINT: implicit on purpose

  // The agent method this command calls ("tap", "findElement", ...).
  std::string_view method_name() const;

  // The request envelope {"id","method","params"}.
  Json to_json(std::string_view id) const;

  Kind kind;
};

inline constexpr size_t kAgentCommandKinds = std::variant_size_v<AgentCommand::Kind>;
static_assert(kAgentCommandKinds == 42);

// The compact text of the envelope (keys in byte order, no blanks) followed by
// one newline: exactly the bytes sent. Fails only when a text field holds
// invalid UTF-8 ("Failed to serialize command").
Result<std::string> request_line(const AgentCommand& command, std::string_view id);

// A decoded reply line.
struct AgentResponse {
  bool success = false;
  Json result{};                           // null when absent, always null on failure
  std::optional<std::string> message{};    // the error object's "message" when a string
  std::optional<std::string> error_type{};  // the error object's "type" when a string

  // Never fails: anything that is not an object with an "error" key is a success.
  // Takes the reply by value so its result is moved, never copied: a copy
  // recurses once per nesting level.
  static AgentResponse from_json(Json reply);
};

// One reply line (trimmed, not empty) to the command sent with `id`: parsed
// with the nesting limit ("Failed to parse agent response as JSON" with the
// parser's text beneath), refused when it carries another command's id
// ("Response ID mismatch: ..."), else decoded. A reply without a string id is
// taken as the answer.
Result<AgentResponse> parse_agent_reply(std::string_view reply_text, std::string_view id);

}  // namespace brevanto::agent_comms
