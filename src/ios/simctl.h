// Simulator operations through `xcrun simctl`, the host-side emptying of an
// app's data container, and the retry classifier for failed URL opens.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ios/device.h"

namespace brevanto::ios::device {

// Each runs one `xcrun simctl` child within Timings::simctl_timeout: exit
// status zero is success, anything else the message of the operation with the
// tool's stderr. A child still running at the deadline is killed and reaped,
// and the error "xcrun simctl {verb} timed out after {timeout}" has kind Timeout.
Result<void> launch_app(const std::string& udid, const std::string& bundle_id, const Timings& timings = {});
// A non-zero exit (the app was not running) is success after a DEBUG event.
Result<void> terminate_app(const std::string& udid, const std::string& bundle_id, const Timings& timings = {});
// The host path of the app's data container, trimmed. When simctl answered
// that it has no such app (the app is not installed), the error has kind
// NotFound; any other failure (a simulator that is shut down or unknown,
// CoreSimulator failing, simctl that could not start, passed its deadline or
// died of a signal, xcrun failing itself) has another kind: the app's data
// may still be there.
Result<std::string> get_app_container(const std::string& udid, const std::string& bundle_id,
                                      const Timings& timings = {});
// The pasteboard text exactly as printed (not trimmed).
Result<std::string> get_clipboard(const std::string& udid, const Timings& timings = {});
// The text goes to `simctl pbcopy` on its standard input; it is never logged.
Result<void> set_clipboard(const std::string& udid, const std::string& text, const Timings& timings = {});
Result<void> set_appearance(const std::string& udid, const std::string& mode, const Timings& timings = {});
Result<void> grant_permission(const std::string& udid, const std::string& bundle_id, const std::string& service,
                              const Timings& timings = {});
Result<void> revoke_permission(const std::string& udid, const std::string& bundle_id, const std::string& service,
                               const Timings& timings = {});

// Empties a container on the host: top-level files removed, top-level
// folders removed and created again empty, "Library" kept and emptied. Links
// are removed, never followed. A missing container is success.
Result<void> clear_container(const std::string& container_path);

// `simctl openurl {udid} {url}`. With a deadline, a child still running then
// is ended and reaped and the error has kind Timeout.
Result<void> open_url(const std::string& udid, const std::string& url,
                      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Puts the CA certificate into the simulator's keychain.
Result<void> install_ca_cert(const std::string& udid, const std::string& ca_pem_path, const Timings& timings = {});

// True for the error texts of a URL open worth trying again (timeouts).
bool is_retryable_open_url_error(std::string_view message);

}  // namespace brevanto::ios::device
