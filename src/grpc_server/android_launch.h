// The pure side of the Android app lifecycle: the device shell lines the
// handlers run (every request value quoted as one shell word), and the readers
// of what those lines print (resumed component, package list, pm clear).
#pragma once

#include <grpcpp/support/status.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevanto::grpc_server {

// The idle wait after a launch when the request gives 0.
inline constexpr uint64_t kDefaultIdleTimeoutMs = 10000;

// The resumed activity lines of the activity manager; grep finding nothing is
// an empty output, not a failure, for the lenient shell.
inline constexpr std::string_view kResumedActivityCommand =
    "dumpsys activity activities | grep -E 'mResumedActivity|ResumedActivity|topResumedActivity'";

// A component as Android prints it: "com.example.app/.MainActivity".
struct ComponentName {
  std::string package;
  std::string activity;

  bool operator==(const ComponentName&) const = default;
};

// The first word of the text (trailing "}" removed) that reads as
// package/activity: the package holds a "." and only letters, digits, "."
// and "_"; the activity is not empty and may also hold "$".
std::optional<ComponentName> parse_component_name(std::string_view text);

// Whether a word of the resumed-activity output is a component of exactly this
// package ("{package}/..."): com.example is not in front because
// com.example.debug is.
bool shows_package_in_front(std::string_view resumed_output, std::string_view package);

// What `pm clear` printed, trimmed, when it does not begin with "Success";
// nothing when the data was cleared.
std::optional<std::string> pm_clear_failure(std::string_view output);

// A status code by its name in CamelCase ("InvalidArgument").
std::string_view status_code_name(grpc::StatusCode code);
// A status written out whole, as the idle wait of a launch and GetClipboard
// report a failed dispatch:
// "status: Internal, message: \"...\", details: [], metadata: {}"
std::string status_display_text(const grpc::Status& status);

// ---- Device shell lines; names are validated by the callers and quoted here too ----
std::string launcher_intent_command(std::string_view package);
// The package manager's launcher-activity lookups, in the order they are tried.
std::array<std::string, 2> resolve_activity_commands(std::string_view package);
std::string start_activity_command(std::string_view package, std::string_view activity);
std::string clear_data_command(std::string_view package);
std::string force_stop_command(std::string_view package);
std::string list_packages_command(std::string_view package);

}  // namespace brevanto::grpc_server
