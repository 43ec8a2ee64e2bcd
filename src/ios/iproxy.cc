// The iproxy USB tunnel: start with a settle window, stray-tunnel clean-up,
// and a handle whose destruction kills and reaps the tunnel.
#include "ios/iproxy.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "ios/validate.h"

namespace brevanto::ios {

namespace iproxy {

namespace {

using Clock = std::chrono::steady_clock;

// A running tunnel's output is read and dropped, so a chatty iproxy never
// blocks on a full pipe. The thread ends when the tunnel's pipes close.
void start_output_drain(process::Child& child) {
  UniqueFd out = std::move(child.stdout_pipe());
  UniqueFd err = std::move(child.stderr_pipe());
  std::thread([out = std::move(out), err = std::move(err)]() mutable {
    char buffer[8192];
    while (out || err) {
      pollfd fds[2];
      UniqueFd* owners[2];
      nfds_t n = 0;
      if (out) owners[n] = &out, fds[n++] = {out.get(), POLLIN, 0};
      if (err) owners[n] = &err, fds[n++] = {err.get(), POLLIN, 0};
      int ready = poll(fds, n, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (nfds_t i = 0; i < n; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) owners[i]->reset();
      }
    }
  }).detach();
}

}  // namespace

bool is_iproxy_available(const Timings& timings) {
  auto output = process::run(process::Command{.program = "which", .args = {"iproxy"}}, timings.command_timeout);
  return output && output->success();
}

std::string read_tail_stderr(process::Child& child, std::chrono::milliseconds limit) {
  UniqueFd& pipe = child.stderr_pipe();
  if (!pipe) return "";
  std::string bytes;
  bytes.reserve(4096);
  char buffer[4096];
  auto deadline = Clock::now() + limit;
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{pipe.get(), POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t got = read(pipe.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  if (bytes.empty()) return "";
  const std::string text = lossy_utf8(bytes);
  std::string joined;
  for (std::string_view line : split_lines(text)) {
    if (!joined.empty()) joined += "\n  ";
    joined += line;
  }
  return "iproxy stderr:\n  " + joined;
}

void kill_stray_iproxy(const std::string& udid, uint16_t host_port, uint16_t device_port, const Timings& timings) {
  if (!is_valid_udid(udid)) {
    // The UDID would go into a pkill pattern; an odd one could match
    // unrelated processes.
    BLOG_DEBUG(kLogTarget, "pkill for stray iproxy skipped: invalid UDID", log::debug_text("udid", udid));
    return;
  }
  std::string pattern = fmt::format("iproxy --udid {} {}:{}", udid, host_port, device_port);
  auto output = process::run(process::Command{.program = "pkill", .args = {"-f", pattern}}, timings.command_timeout);
  if (!output) {
    BLOG_DEBUG(kLogTarget, "pkill for stray iproxy failed", log::display("udid", udid),
               log::display("error", output.error().outer()));
    return;
  }
  if (output->success()) {
    BLOG_WARN(kLogTarget, "Killed stray iproxy tunnel", log::text("udid", udid), log::number("host_port", host_port));
  }
}

}  // namespace iproxy

IproxyHandle::IproxyHandle(process::Child child, std::string udid, uint16_t host_port, uint16_t device_port)
    : child_(std::move(child)), udid_(std::move(udid)), host_port_(host_port), device_port_(device_port) {}

Result<IproxyHandle> IproxyHandle::start(const std::string& udid, uint16_t host_port, uint16_t device_port,
                                         const iproxy::Timings& timings) {
  using iproxy::kLogTarget;
  if (!iproxy::is_iproxy_available(timings)) {
    return fail(
        "iproxy not found on PATH. Install libimobiledevice:\n  brew install libimobiledevice\nThen re-run `brevanto "
        "setup-ios-device` to verify.");
  }
  BLOG_INFO(kLogTarget, "Starting iproxy USB tunnel", log::display("udid", udid), log::number("host_port", host_port),
            log::number("device_port", device_port));
  auto child = process::Child::spawn(
      process::Command{.program = "iproxy", .args = {"--udid", udid, fmt::format("{}:{}", host_port, device_port)}});
  if (!child) return fail(std::move(child.error()).context("Failed to spawn iproxy — libimobiledevice may be broken"));

  // Waiting on the exit (rather than a plain sleep) ends the settle window as
  // soon as a tunnel that cannot start has gone.
  auto status = child->wait_until(std::chrono::steady_clock::now() + timings.settle);
  if (status) {
    std::string stderr_part = iproxy::read_tail_stderr(*child, timings.stderr_read_limit);
    return fail(fmt::format(
        "iproxy exited immediately with {0} for device {1} (host={2}, device={3}). {4}\n  Common causes: the device is "
        "not plugged in, the UDID is wrong, the device is locked, or another iproxy is already using host port {2}",
        exit_status_text(*status), udid, host_port, device_port, stderr_part));
  }
  BLOG_DEBUG(kLogTarget, "iproxy alive after settle window", log::text("udid", udid),
             log::number("host_port", host_port), log::number("device_port", device_port));
  iproxy::start_output_drain(*child);
  return IproxyHandle(std::move(*child), udid, host_port, device_port);
}

IproxyHandle::IproxyHandle(IproxyHandle&& other) noexcept
    : child_(std::move(other.child_)),
      udid_(std::move(other.udid_)),
      host_port_(other.host_port_),
      device_port_(other.device_port_) {}

IproxyHandle& IproxyHandle::operator=(IproxyHandle&& other) noexcept {
  if (this != &other) {
    tear_down();
    child_ = std::move(other.child_);
    udid_ = std::move(other.udid_);
    host_port_ = other.host_port_;
    device_port_ = other.device_port_;
  }
  return *this;
}

IproxyHandle::~IproxyHandle() { tear_down(); }

void IproxyHandle::tear_down() noexcept {
  if (!child_.running()) return;
  auto killed = child_.signal(SIGKILL);
  if (killed) {
    BLOG_DEBUG(iproxy::kLogTarget, "iproxy tunnel torn down", log::display("udid", udid_),
               log::number("host_port", host_port_), log::number("device_port", device_port_));
  } else {
    BLOG_DEBUG(iproxy::kLogTarget, "iproxy kill on drop returned non-fatal error", log::display("udid", udid_),
               log::display("error", killed.error().outer()));
  }
  // Reaping right after SIGKILL is quick and leaves no zombie behind.
  child_.kill_and_reap();
}

}  // namespace brevanto::ios
