// The `xcrun simctl` wrappers and the container walk.
#include "ios/simctl.h"

#include <fmt/format.h>

#include <sys/wait.h>

#include <filesystem>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "ios/device.h"
#include "ios/xcrun.h"

namespace brevanto::ios::device {

namespace {

namespace fs = std::filesystem;

// simctl's answer for an app the simulator does not have: it finds no
// container for it. Every other failure (a simulator that is shut down, a
// UDID it does not know, CoreSimulator failing, xcrun failing before simctl
// ran) has not shown the app to be absent.
constexpr std::string_view kNoSuchAppAnswer = "(domain=NSPOSIXErrorDomain, code=2)";

log::Span operation_span(std::string name, std::vector<log::Field> fields) {
  return log::Span(log::Level::Info, kLogTarget, std::move(name), std::move(fields));
}

Result<void> io_error(const std::error_code& ec) { return fail(os_error_text(ec.value())); }

// Removes every entry of `dir`; entry failures are ignored, a failure to read
// the folder is the error.
Result<void> remove_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return io_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // remove_all takes a link for what it is and never enters its target.
    fs::remove_all(it->path(), ignored);
  }
  if (ec) return io_error(ec);
  return ok();
}

}  // namespace

Result<void> launch_app(const std::string& udid, const std::string& bundle_id, const Timings& timings) {
  auto span = operation_span("launch_app", {log::text("udid", udid), log::text("bundle_id", bundle_id)});
  auto output = run_xcrun({"simctl", "launch", udid, bundle_id}, "xcrun simctl launch", timings.simctl_timeout);
  if (!output) return fail(output.error());
  if (!output->success())
    return fail(fmt::format("Failed to launch {} on {}: {}", bundle_id, udid, output->stderr_text()));
  BLOG_INFO(kLogTarget, "App launched on simulator", log::text("udid", udid), log::text("bundle_id", bundle_id));
  return ok();
}

Result<void> terminate_app(const std::string& udid, const std::string& bundle_id, const Timings& timings) {
  auto span = operation_span("terminate_app", {log::text("udid", udid), log::text("bundle_id", bundle_id)});
  auto output =
      run_xcrun({"simctl", "terminate", udid, bundle_id}, "xcrun simctl terminate", timings.simctl_timeout);
  if (!output) return fail(output.error());
  if (!output->success()) {
    BLOG_DEBUG(kLogTarget, "simctl terminate returned non-zero (app may not be running)", log::text("udid", udid),
               log::text("bundle_id", bundle_id), log::display("stderr", output->stderr_text()));
  }
  return ok();
}

Result<std::string> get_app_container(const std::string& udid, const std::string& bundle_id,
                                      const Timings& timings) {
  auto span = operation_span("get_app_container", {log::text("udid", udid), log::text("bundle_id", bundle_id)});
  auto output = run_xcrun({"simctl", "get_app_container", udid, bundle_id, "data"}, "xcrun simctl get_app_container",
                          timings.simctl_timeout, "Failed to get app container");
  if (!output) return fail(output.error());
  if (!output->success()) {
    const std::string stderr_text = output->stderr_text();
    const bool no_such_app = WIFEXITED(output->wait_status) && stderr_text.find(kNoSuchAppAnswer) != std::string::npos;
    std::string cause = stderr_text.empty() && !WIFEXITED(output->wait_status) ? output->status_text() : stderr_text;
    return fail(fmt::format("Failed to get app container for {} on {}: {}", bundle_id, udid, cause),
                no_such_app ? ErrorKind::NotFound : ErrorKind::Other);
  }
  return std::string(trim(output->stdout_text()));
}

Result<std::string> get_clipboard(const std::string& udid, const Timings& timings) {
  auto span = operation_span("get_clipboard", {log::text("udid", udid)});
  auto output = run_xcrun({"simctl", "pbpaste", udid}, "xcrun simctl pbpaste", timings.simctl_timeout);
  if (!output) return fail(output.error());
  if (!output->success()) return fail(fmt::format("Failed to get clipboard on {}: {}", udid, output->stderr_text()));
  return output->stdout_text();
}

Result<void> set_clipboard(const std::string& udid, const std::string& text, const Timings& timings) {
  // Clipboard contents may be secret: only their length is logged.
  auto span = operation_span("set_clipboard", {log::text("udid", udid), log::number("text_len", text.size())});
  // The tool's output is not captured: it goes where the daemon's goes.
  auto status = process::run_with_input(process::Command{.program = "xcrun", .args = {"simctl", "pbcopy", udid}}, text,
                                        timings.simctl_timeout);
  if (!status) {
    if (status.error().kind() == ErrorKind::Timeout) return fail(xcrun_timeout("xcrun simctl pbcopy", timings.simctl_timeout));
    if (status.error().kind() == ErrorKind::Spawn) {
      return fail(std::move(status.error()).context("Failed to run xcrun simctl pbcopy"));
    }
    return fail(status.error());  // a failed write: the bare I/O error
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return fail(fmt::format("Failed to set clipboard on {}", udid));
  return ok();
}

Result<void> set_appearance(const std::string& udid, const std::string& mode, const Timings& timings) {
  auto span = operation_span("set_appearance", {log::text("udid", udid), log::text("mode", mode)});
  auto output =
      run_xcrun({"simctl", "ui", udid, "appearance", mode}, "xcrun simctl ui appearance", timings.simctl_timeout);
  if (!output) return fail(output.error());
  if (!output->success()) {
    return fail(fmt::format("Failed to set appearance to {} on {}: {}", mode, udid, output->stderr_text()));
  }
  return ok();
}

Result<void> grant_permission(const std::string& udid, const std::string& bundle_id, const std::string& service,
                              const Timings& timings) {
  auto span = operation_span(
      "grant_permission", {log::text("udid", udid), log::text("bundle_id", bundle_id), log::text("service", service)});
  // simctl takes the service before the bundle id.
  auto output = run_xcrun({"simctl", "privacy", udid, "grant", service, bundle_id}, "xcrun simctl privacy grant",
                          timings.simctl_timeout);
  if (!output) return fail(output.error());
  if (!output->success()) {
    return fail(
        fmt::format("Failed to grant {} permission for {} on {}: {}", service, bundle_id, udid, output->stderr_text()));
  }
  return ok();
}

Result<void> revoke_permission(const std::string& udid, const std::string& bundle_id, const std::string& service,
                               const Timings& timings) {
  auto span = operation_span(
      "revoke_permission", {log::text("udid", udid), log::text("bundle_id", bundle_id), log::text("service", service)});
  auto output = run_xcrun({"simctl", "privacy", udid, "revoke", service, bundle_id}, "xcrun simctl privacy revoke",
                          timings.simctl_timeout);
  if (!output) return fail(output.error());
  if (!output->success()) {
    return fail(fmt::format("Failed to revoke {} permission for {} on {}: {}", service, bundle_id, udid,
                            output->stderr_text()));
  }
  return ok();
}

Result<void> clear_container(const std::string& container_path) {
  auto span = operation_span("clear_container", {log::text("container_path", container_path)});
  fs::path root = container_path;
  std::error_code ec;
  if (!fs::exists(fs::status(root, ec)) || ec) {
    BLOG_DEBUG(kLogTarget, "Container path does not exist: " + container_path);
    return ok();
  }

  fs::directory_iterator it(root, ec);
  if (ec) return io_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    if (lossy_utf8(entry.filename().native()) == "Library") continue;
    std::error_code ignored;
    if (fs::is_directory(entry, ignored)) {
      // For a link to a folder this removes the link alone, and a real empty
      // folder takes its place.
      fs::remove_all(entry, ignored);
      fs::create_directories(entry, ignored);
    } else {
      fs::remove(entry, ignored);
    }
  }
  if (ec) return io_error(ec);

  fs::path library = root / "Library";
  auto library_status = fs::symlink_status(library, ec);
  if (fs::is_symlink(library_status)) {
    // Emptying through the link would delete whatever it points at; the link
    // gives way to an empty folder instead.
    std::error_code ignored;
    fs::remove(library, ignored);
    fs::create_directory(library, ignored);
  } else if (fs::exists(library_status)) {
    if (auto emptied = remove_entries(library); !emptied) return emptied;
  }

  BLOG_INFO(kLogTarget, "Cleared app data container", log::text("container_path", container_path));
  return ok();
}

Result<void> open_url(const std::string& udid, const std::string& url,
                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto span = operation_span("open_url", {log::text("udid", udid), log::text("url", url)});
  auto child = process::Child::spawn(process::Command{.program = "xcrun", .args = {"simctl", "openurl", udid, url}});
  if (!child) return fail(std::move(child.error()).context("Failed to run xcrun simctl openurl"));
  auto output = child->collect(deadline);
  if (!output) {
    if (output.error().kind() == ErrorKind::Timeout) return fail(output.error());
    return fail(std::move(output.error()).context("Failed to run xcrun simctl openurl"));
  }
  if (!output->success()) return fail(fmt::format("Failed to open URL on {}: {}", udid, output->stderr_text()));
  return ok();
}

Result<void> install_ca_cert(const std::string& udid, const std::string& ca_pem_path, const Timings& timings) {
  auto span = operation_span("install_ca_cert", {log::text("udid", udid), log::text("ca_pem_path", ca_pem_path)});
  auto output = run_xcrun({"simctl", "keychain", udid, "add-root-cert", ca_pem_path},
                          "xcrun simctl keychain add-root-cert", timings.simctl_timeout);
  if (!output) return fail(output.error());
  if (!output->success()) {
    return fail(fmt::format("Failed to install CA cert on simulator {}: {}", udid, output->stderr_text()));
  }
  BLOG_INFO(kLogTarget, "CA certificate installed on simulator", log::text("udid", udid));
  return ok();
}

bool is_retryable_open_url_error(std::string_view message) {
  // The patterns are ASCII; no other character lower-cases into one of
  // their letters, so ASCII lower-casing finds exactly what full Unicode
  // lower-casing would.
  std::string lower = to_lower_ascii(message);
  return lower.find("operation timed out") != std::string::npos ||
         lower.find("nsposixerrordomain, code=60") != std::string::npos ||
         lower.find("nsposixerrordomain code=60") != std::string::npos;
}

}  // namespace brevanto::ios::device
