// The capture RPCs: StartNetworkCapture (the proxy, the device's trust store,
// the reverse mapping, the redirect or the global proxy setting), the undoing
// of it by StopNetworkCapture, the recorded exchanges as reply entries, and
// GenerateIosNetworkProfile's fixed refusal.
#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <future>
#include <thread>

#include "adb/capture_setup.h"
#include "adb/iptables.h"
#include "adb/operations.h"
#include "adb/runner.h"
#include "base/log.h"
#include "base/memory_release.h"
#include "base/text.h"
#include "grpc_server/service_state.h"
#include "ios/simctl.h"
#include "mitm_ca/mitm_authority.h"
#include "network_proxy/http_codec.h"
#include "network_proxy/network_proxy.h"
#include "rpc/router.h"

namespace brevanto::grpc_server {

namespace {

constexpr size_t kMaxReverseCandidates = 9;
constexpr uint32_t kFallbackPortBase = 41000;
constexpr uint32_t kFallbackPortSpan = 20000;

// What a capture reply may take of the RPC's message limit; the rest is room
// for the reply's own fields.
constexpr size_t kCaptureReplyBudget = rpc::kMessageLimit - 64 * 1024;

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

std::string headers_json(const network_proxy::HeaderList& headers) {
  // nlohmann's object keeps its members sorted by name, and dump() is compact.
  return network_proxy::headers_to_json_object(headers).dump();
}

}  // namespace

std::vector<uint16_t> reverse_port_candidates(uint16_t host_port) {
  std::vector<uint16_t> candidates{host_port};
  uint32_t seed = static_cast<uint32_t>(host_port) * 37u;
  for (int step = 0; step < 8 && candidates.size() < kMaxReverseCandidates; ++step) {
    uint32_t c = seed % kFallbackPortSpan;
    auto candidate = static_cast<uint16_t>(kFallbackPortBase + c);
    if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
      candidates.push_back(candidate);
    }
    seed = c + 997;
  }
  return candidates;
}

bool is_device_level_reverse_error(std::string_view message) {
  std::string lower = to_lower_ascii(message);
  for (std::string_view phrase : {"device offline", "device not found", "no devices/emulators found",
                                  "more than one device/emulator", "multiple devices"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return lower.find("device '") != std::string::npos && lower.find("' not found") != std::string::npos;
}

Result<uint16_t> setup_android_reverse_with_fallback(const std::string& serial, uint16_t host_port,
                                                     std::chrono::nanoseconds stale_removal_timeout,
                                                     adb::ChangeJournal& journal) {
  auto candidates = reverse_port_candidates(host_port);
  std::vector<std::string> errors;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const uint16_t device_port = candidates[i];
    const adb::DeviceChange mapping = adb::reverse_change(device_port, host_port);
    if (auto recorded = journal.record(serial, mapping); !recorded) {
      return fail(fmt::format("Failed to set up adb reverse for network capture: {}", recorded.error().outer()));
    }
    // A mapping that failed may still have taken (a command its deadline
    // cut short): it is struck out once the device's list shows it gone,
    // and otherwise left for the capture's revert to report.
    auto not_mapped = [&] { (void)journal.undo(serial, mapping, stale_removal_timeout); };
    auto first = adb::reverse_port(serial, device_port, host_port);
    if (first) {
      if (i > 0) BLOG_INFO(kLogTarget, "adb reverse configured on fallback device port", log::text("serial", serial), log::number("device_port", device_port), log::number("host_port", host_port));
      return device_port;
    }
    std::string message = first.error().outer();
    // No other port helps a device that is gone, nor a shutdown that ended device calls.
    if (is_device_level_reverse_error(message) || adb::device_calls_ended()) {
      not_mapped();
      return fail(message);
    }
    BLOG_WARN(kLogTarget,
              fmt::format("adb reverse setup failed; removing any stale reverse mapping and retrying: {}", message),
              log::text("serial", serial), log::number("device_port", device_port), log::number("host_port", host_port));
    errors.push_back(fmt::format("tcp:{}: {}", device_port, message));
    if (auto removed = adb::remove_reverse_with_timeout(serial, device_port, stale_removal_timeout); !removed) {
      BLOG_WARN(kLogTarget,
                fmt::format("Failed to remove stale adb reverse mapping before retry: {}", removed.error().outer()),
                log::text("serial", serial), log::number("device_port", device_port));
    }
    auto retry = adb::reverse_port(serial, device_port, host_port);
    if (retry) {
      if (i > 0) BLOG_INFO(kLogTarget, "adb reverse configured on fallback device port after cleanup", log::text("serial", serial), log::number("device_port", device_port), log::number("host_port", host_port));
      return device_port;
    }
    BLOG_WARN(kLogTarget, fmt::format("adb reverse retry failed: {}", retry.error().outer()), log::text("serial", serial), log::number("device_port", device_port), log::number("host_port", host_port));
    not_mapped();
    errors.push_back(fmt::format("tcp:{} after cleanup: {}", device_port, retry.error().outer()));
  }
  std::vector<std::string> ports;
  for (uint16_t port : candidates) ports.push_back(std::to_string(port));
  return fail(fmt::format("Failed to set up adb reverse for network capture after trying device ports {}: {}",
                          joined(ports, ", "), joined(errors, "; ")));
}

CapturedNetworkEntry to_rpc_entry(network_proxy::CapturedEntry&& entry) {
  CapturedNetworkEntry out;
  out.set_method(std::move(entry.method));
  out.set_url(std::move(entry.url));
  out.set_status_code(entry.status_code);
  out.set_content_type(std::move(entry.content_type));
  out.set_request_body_size(entry.request_body_size);
  out.set_response_body_size(entry.response_body_size);
  out.set_start_time_ms(entry.started_at_ms);
  out.set_duration_ms(entry.duration_ms);
  out.set_request_headers(headers_json(entry.request_headers));
  out.set_response_headers(headers_json(entry.response_headers));
  out.set_request_body(std::move(entry.request_body));
  out.set_response_body(std::move(entry.response_body));
  out.set_is_https(entry.is_https);
  out.set_disposition(std::string(network_proxy::disposition_text(entry.disposition)));
  out.set_note(std::move(entry.note));
  return out;
}

namespace {

// "... left out: the reply would pass the 64 MiB message limit", in the note
// of each entry concerned.
std::string over_reply_limit(std::string_view part) {
  return fmt::format("{} left out: the reply would pass the {} MiB message limit", part,
                     rpc::kMessageLimit / (1024 * 1024));
}

// While the reply passes `budget`, clears one part of its entries, the
// entries with the largest such part first, and says so in their notes;
// `size` follows the reply's size from above. A part no larger than the note
// would make the reply larger, so it stays. Gives how many entries changed.
template <class PartSize, class Clear>
uint32_t leave_out_largest(StopNetworkCaptureResponse& reply, size_t& size, size_t budget, PartSize part_size,
                           Clear clear, const std::string& reason) {
  if (size <= budget) return 0;
  // The note's text, its separator, and its field's tag and length.
  const size_t note_cost = reason.size() + 2 + 1 + 5;
  std::vector<int> order(static_cast<size_t>(reply.entries_size()));
  for (int i = 0; i < reply.entries_size(); ++i) order[static_cast<size_t>(i)] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return part_size(reply.entries(a)) > part_size(reply.entries(b)); });
  uint32_t changed = 0;
  for (int i : order) {
    if (size <= budget || part_size(reply.entries(i)) <= note_cost) break;
    CapturedNetworkEntry& entry = *reply.mutable_entries(i);
    const size_t before = entry.ByteSizeLong();
    clear(entry);
    entry.set_note(entry.note().empty() ? reason : entry.note() + "; " + reason);
    // The entry's length prefix can only shrink with it, so `size` stays an upper bound.
    size -= before - entry.ByteSizeLong();
    ++changed;
  }
  return changed;
}

}  // namespace

void fill_capture_entries(StopNetworkCaptureResponse& reply, std::vector<network_proxy::CapturedEntry> entries,
                          size_t budget) {
  CaptureOmissions left_out;
  for (auto& entry : entries) {
    if (entry.bodies_left_out) left_out.set_bodies(left_out.bodies() + 1);
    *reply.add_entries() = to_rpc_entry(std::move(entry));
  }
  std::vector<network_proxy::CapturedEntry>().swap(entries);
  // Rather every exchange without its bodies than an RPC error and none:
  // the largest bodies go first, the sizes stay. Should the rest still not
  // fit, the headers go next, and last the oldest exchanges whole. Room is
  // kept for the counts: three numbers, each with its tag, in a field.
  constexpr size_t kLeftOutRoom = 2 + 3 * (1 + 5);
  budget = budget > kLeftOutRoom ? budget - kLeftOutRoom : 0;
  size_t size = reply.ByteSizeLong();
  const uint32_t bodies = leave_out_largest(
      reply, size, budget,
      [](const CapturedNetworkEntry& entry) { return entry.request_body().size() + entry.response_body().size(); },
      [](CapturedNetworkEntry& entry) {
        entry.clear_request_body();
        entry.clear_response_body();
      },
      over_reply_limit("bodies"));
  const uint32_t headers = leave_out_largest(
      reply, size, budget,
      [](const CapturedNetworkEntry& entry) {
        return entry.request_headers().size() + entry.response_headers().size();
      },
      [](CapturedNetworkEntry& entry) {
        entry.clear_request_headers();
        entry.clear_response_headers();
      },
      over_reply_limit("headers"));
  int whole = 0;
  while (size > budget && whole < reply.entries_size()) {
    // The entry, its field's tag and its length prefix.
    const size_t entry_size = reply.entries(whole).ByteSizeLong();
    size -= 1 + google::protobuf::io::CodedOutputStream::VarintSize64(entry_size) + entry_size;
    ++whole;
  }
  reply.mutable_entries()->DeleteSubrange(0, whole);
  if (bodies != 0) {
    left_out.set_bodies(left_out.bodies() + bodies);
    BLOG_WARN(kLogTarget, "Captured bodies left out to keep the reply within the message limit",
              log::number("entries", bodies));
  }
  if (headers != 0) {
    left_out.set_headers(headers);
    BLOG_WARN(kLogTarget, "Captured headers left out to keep the reply within the message limit",
              log::number("entries", headers));
  }
  if (whole != 0) {
    left_out.set_entries(static_cast<uint32_t>(whole));
    BLOG_WARN(kLogTarget, "Oldest captured exchanges left out whole to keep the reply within the message limit",
              log::number("entries", whole));
  }
  if (left_out.ByteSizeLong() != 0) *reply.mutable_left_out() = std::move(left_out);
  // The entries' memory is free now: it goes back to the system a moment
  // later rather than staying with the daemon (the reply's goes once its call
  // has ended, which the router asks for).
  MemoryRelease::process().request();
}

BrevantoServiceImpl::RevertOutcome BrevantoServiceImpl::revert_android_capture(const std::string& serial,
                                                                             std::chrono::nanoseconds timeout) {
  // What the journal holds for the device is what a capture may have left
  // there, a part made only in part included: the traffic first, then the
  // reverse mapping, then the CA, the three side by side. Each is struck out
  // once the device shows it gone. A recording or a restore is not the capture's.
  std::vector<adb::DeviceChange> traffic, reverse, trust;
  for (auto& change : journal->held(serial)) {
    switch (change.kind) {
      case adb::ChangeKind::Redirect:
      case adb::ChangeKind::HttpProxy: traffic.push_back(std::move(change)); break;
      case adb::ChangeKind::Reverse: reverse.push_back(std::move(change)); break;
      case adb::ChangeKind::CaOverlay:
      case adb::ChangeKind::CaFile: trust.push_back(std::move(change)); break;
      case adb::ChangeKind::Recording:
      case adb::ChangeKind::AppStateArchive:
      case adb::ChangeKind::AppStateRestore: break;
    }
  }
  auto undo_all = [this, &serial, timeout](const std::vector<adb::DeviceChange>& changes) {
    std::vector<std::string> left;
    for (const auto& change : changes) {
      if (auto undone = journal->undo(serial, change, timeout); !undone) {
        BLOG_WARN(kLogTarget, undone.error().outer(), log::text("serial", serial));
        left.push_back(undone.error().outer());
      }
    }
    return left;
  };
  auto traffic_left = std::async(std::launch::async, undo_all, std::cref(traffic));
  auto reverse_left = std::async(std::launch::async, undo_all, std::cref(reverse));
  auto trust_left = undo_all(trust);
  RevertOutcome outcome{.left = traffic_left.get()};
  for (auto&& left : {reverse_left.get(), std::move(trust_left)}) {
    outcome.left.insert(outcome.left.end(), left.begin(), left.end());
  }
  // The capture is over: what it left is tried again when the device is seen.
  journal->leave_for_retry(serial);
  return outcome;
}

grpc::Status BrevantoServiceImpl::start_network_capture(const rpc::CallContext&,
                                                        const StartNetworkCaptureRequest& request,
                                                        StartNetworkCaptureResponse& reply) {
  const std::string id = request_id(request.request_id());
  reply.set_request_id(id);
  std::lock_guard turn(capture_turn);
  // Held for the whole run: starts never overlap, and a stop waits for one.
  auto proxy_slot = network_proxy.write();
  if (proxy_slot->has_value()) {
    auto& running = **proxy_slot;
    (void)running.drain_entries();
    auto serial = active_serial();
    BLOG_INFO(kLogTarget, "Reusing pre-started proxy for network capture", log::text("serial", serial ? *serial : ""),
              log::number("port", running.port()));
    reply.set_success(true);
    reply.set_proxy_port(running.port());
    return grpc::Status::OK;
  }

  auto authority = mitm_ca::MitmAuthority::load_or_create();
  if (!authority) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        fmt::format("Failed to create MITM CA: {}", authority.error().outer()));
  }
  auto serial = active_serial();
  if (!serial) return serial.error();
  auto platform = require_platform();
  if (!platform) return platform.error();
  const std::string ca_pem_path = lossy_utf8((*authority)->ca_cert_path().native());
  std::vector<std::string> warnings;

  if (*platform == device::Platform::Ios) {
    if (is_active_ios_physical()) {
      reply.set_message("Physical iOS network capture requires macOS");
      return grpc::Status::OK;
    }
    if (auto installed = ios::device::install_ca_cert(*serial, ca_pem_path); !installed) {
      std::string warning = fmt::format(
          "Failed to install CA cert on simulator: {} \u2014 HTTPS traffic will not be captured",
          installed.error().outer());
      BLOG_ERROR(kLogTarget, warning);
      warnings.push_back(std::move(warning));
    }
    auto started = start_proxy(*authority);
    if (!started) {
      return grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("Failed to start proxy: {}", started.error().outer()));
    }
    (void)std::move(*started).stop();
    reply.set_message("iOS network capture requires macOS");
    return grpc::Status::OK;
  }

  auto cert_filename = (*authority)->device_cert_filename();
  if (!cert_filename) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        fmt::format("Failed to compute CA cert hash: {}", cert_filename.error().outer()));
  }
  // What an earlier run left on the device goes before this run changes
  // anything, and what another running daemon changed there stays its own.
  if (auto claimed = journal->claim(*serial); !claimed) {
    BLOG_ERROR(kLogTarget, claimed.error().outer(), log::text("serial", *serial));
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, claimed.error().outer());
  }
  struct Release {
    adb::ChangeJournal& journal;
    const std::string& serial;
    ~Release() { journal.release(serial); }
  } release{*journal, *serial};
  if (auto installed = adb::install_ca_cert(*serial, ca_pem_path, *cert_filename, *journal); !installed) {
    std::string warning = fmt::format(
        "Failed to install CA cert on device: {} \u2014 HTTPS traffic will not be captured", installed.error().outer());
    BLOG_ERROR(kLogTarget, warning);
    warnings.push_back(std::move(warning));
  }
  // Puts back what a failed start changed, in one revert: whatever the
  // journal holds, the global proxy setting included once it was tried (a
  // command that timed out or lost its transport may still have taken). The
  // reply's message then says what could not be put back.
  auto failed = [&](std::string message) {
    // Once the shutdown has ended device calls, its clean-up undoes what the
    // journal holds, at once: this handler must not hold the capture for it.
    if (adb::device_calls_ended()) {
      message += "\nThe daemon is shutting down: its clean-up undoes what the capture changed";
      return message;
    }
    for (const auto& left : revert_android_capture(*serial, timings.capture_revert_timeout).left) {
      message += "\n" + left;
    }
    return message;
  };

  auto started = start_proxy(*authority);
  if (!started) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        failed(fmt::format("Failed to start proxy: {}", started.error().outer())));
  }
  const uint16_t host_port = started->port();

  auto device_port = setup_android_reverse_with_fallback(*serial, host_port, timings.capture_revert_timeout, *journal);
  if (!device_port) {
    BLOG_ERROR(kLogTarget, device_port.error().outer());
    reply.set_message(failed(device_port.error().outer()));
    return grpc::Status::OK;
  }
  BLOG_INFO(kLogTarget, "Configuring Android proxy", log::text("serial", *serial),
            log::number("device_port", *device_port), log::number("host_port", host_port));
  // A redirect whose undo cannot be written is not made, and neither is the
  // proxy setting: that journal refuses every later change as well.
  const adb::DeviceChange redirect_entry = adb::redirect_change(*device_port);
  if (auto recorded = journal->record(*serial, redirect_entry); !recorded) {
    std::string message = fmt::format("Failed to configure Android proxy: {}", recorded.error().outer());
    BLOG_ERROR(kLogTarget, message);
    reply.set_message(failed(std::move(message)));
    return grpc::Status::OK;
  }
  const auto redirect = adb::setup_iptables_redirect(*serial, *device_port);
  if (redirect == adb::RedirectSetup::Refused) {
    // Refused before anything was made: there is nothing to undo.
    journal->forget(*serial, redirect_entry);
  } else if (redirect == adb::RedirectSetup::Failed) {
    // A set-up that failed part-way may have left the jump: it stays in the
    // journal, for the stop to try again, unless the device shows it gone.
    if (auto undone = journal->undo(*serial, redirect_entry, timings.capture_revert_timeout); !undone) {
      BLOG_WARN(kLogTarget, undone.error().outer(), log::text("serial", *serial));
      warnings.push_back(undone.error().outer());
    }
  }
  if (redirect != adb::RedirectSetup::Configured) {
    BLOG_WARN(kLogTarget, "iptables redirect unavailable, falling back to system HTTP proxy",
              log::text("serial", *serial));
    // The device's own setting is read first, so that the undo puts it back.
    auto earlier = adb::read_global_http_proxy(*serial, *journal);
    auto recorded = earlier ? journal->record(*serial, adb::http_proxy_change(*device_port, *earlier))
                            : Result<void>(fail(std::move(earlier.error())));
    if (!recorded) {
      std::string message = fmt::format("Failed to configure Android HTTP proxy: {}", recorded.error().outer());
      BLOG_ERROR(kLogTarget, message);
      reply.set_message(failed(std::move(message)));
      return grpc::Status::OK;
    }
    if (auto set = adb::set_global_http_proxy(*serial, *device_port); !set) {
      std::string message = fmt::format("Failed to configure Android HTTP proxy: {}", set.error().outer());
      BLOG_ERROR(kLogTarget, message);
      reply.set_message(failed(std::move(message)));
      return grpc::Status::OK;
    }
    warnings.push_back("iptables redirect unavailable; using Android system HTTP proxy fallback");
  }
  proxy_slot->emplace(std::move(*started));
  {
    auto handler = route_handler.read();
    if (*handler) (*proxy_slot)->set_handler(*handler);
  }
  *proxy_serial.write() = *serial;
  *proxy_is_ios.write() = false;
  reply.set_success(true);
  reply.set_proxy_port(host_port);
  reply.set_message(joined(warnings, "\n"));
  return grpc::Status::OK;
}

grpc::Status BrevantoServiceImpl::stop_network_capture(const rpc::CallContext&,
                                                       const StopNetworkCaptureRequest& request,
                                                       StopNetworkCaptureResponse& reply) {
  const std::string id = request_id(request.request_id());
  reply.set_request_id(id);
  if (request.keep_running()) {
    std::this_thread::sleep_for(timings.capture_drain_pause);
    auto proxy = network_proxy.read();
    if (!proxy->has_value()) {
      reply.set_error_message("Network capture is not running");
      return grpc::Status::OK;
    }
    fill_capture_entries(reply, (*proxy)->drain_entries(), kCaptureReplyBudget);
    reply.set_success(true);
    return grpc::Status::OK;
  }

  // Counted before the capture is taken: a shutdown clean-up that finds it
  // gone waits for this revert instead.
  RevertsUnderWay::Scope reverting(capture_reverts);
  std::lock_guard turn(capture_turn);
  auto proxy = network_proxy.take();
  if (!proxy) {
    reply.set_error_message("Network capture is not running");
    return grpc::Status::OK;
  }
  auto serial = proxy_serial.take();
  proxy_is_ios.take();
  if (serial) {
    BLOG_INFO(kLogTarget, "Reverting Android proxy configuration", log::text("serial", *serial));
    auto outcome = revert_android_capture(*serial, timings.capture_revert_timeout);
    reverting.set_undone(outcome.left.empty());
    // The entries are still the caller's: the stop succeeds, and says what
    // it left on the device, each change a line.
    reply.set_revert_error(joined(outcome.left, "\n"));
  }
  fill_capture_entries(reply, std::move(*proxy).stop(), kCaptureReplyBudget);
  reply.set_success(true);
  return grpc::Status::OK;
}

grpc::Status BrevantoServiceImpl::generate_ios_network_profile(const rpc::CallContext&,
                                                               const GenerateIosNetworkProfileRequest& request,
                                                               GenerateIosNetworkProfileResponse& reply) {
  reply.set_request_id(request_id(request.request_id()));
  reply.set_success(false);
  reply.set_error_message("Physical iOS network profile generation is macOS-only");
  return grpc::Status::OK;
}

}  // namespace brevanto::grpc_server
