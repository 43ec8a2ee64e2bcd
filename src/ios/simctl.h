// Simulator operations through `xcrun simctl`, the host-side emptying of an
// app's data container, and the retry classifier for failed URL opens.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brevanto::ios::device {

// Each runs one `xcrun simctl` child with no time limit: exit status zero is
// success, anything else the message of the operation with the tool's stderr.
Result<void> launch_app(const std::string& udid, const std::string& bundle_id);
// A non-zero exit (the app was not running) is success after a DEBUG event.
Result<void> terminate_app(const std::string& udid, const std::string& bundle_id);
// The host path of the app's data container, trimmed.
Result<std::string> get_app_container(const std::string& udid, const std::string& bundle_id);
// The pasteboard text exactly as printed (not trimmed).
Result<std::string> get_clipboard(const std::string& udid);
// The text goes to `simctl pbcopy` on its standard input; it is never logged.
Result<void> set_clipboard(const std::string& udid, const std::string& text);
Result<void> set_appearance(const std::string& udid, const std::string& mode);
Result<void> grant_permission(const std::string& udid, const std::string& bundle_id, const std::string& service);
Result<void> revoke_permission(const std::string& udid, const std::string& bundle_id, const std::string& service);

// Empties a container on the host: top-level files removed, top-level
// folders removed and created again empty, "Library" kept and emptied. Links
// are removed, never followed. A missing container is success.
Result<void> clear_container(const std::string& container_path);

// `simctl openurl {udid} {url}`. With a deadline, a child still running then
// is ended and reaped and the error has kind Timeout.
Result<void> open_url(const std::string& udid, const std::string& url,
                      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Puts the CA certificate into the simulator's keychain (no time limit).
Result<void> install_ca_cert(const std::string& udid, const std::string& ca_pem_path);

// True for the error texts of a URL open worth trying again (timeouts).
bool is_retryable_open_url_error(std::string_view message);

}  // namespace brevanto::ios::device
