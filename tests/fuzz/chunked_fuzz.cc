// Fuzz target for the chunked-coding state machine. The same bytes fed at once
// and in pieces (cut where the input says) must give the same verdict, a body
// that decoded must encode and decode again to the same payload, and nothing
// may crash or read out of bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network_proxy/chunked.h"

using namespace brevanto::network_proxy;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct Verdict {
  ChunkedBodyParser::Status status;
  size_t end;
  std::string payload;
  std::string_view error;
  bool operator==(const Verdict&) const = default;
};

// Feeds `bytes` growing by the given step sizes (cycled), then whole.
Verdict parse(std::string_view bytes, std::string_view steps, size_t limit) {
  ChunkedBodyParser parser(0, limit);
  std::string buffer;
  size_t next = 0;
  for (size_t i = 0; next < bytes.size() && parser.status() == ChunkedBodyParser::Status::NeedMore; ++i) {
    size_t step = steps.empty() ? bytes.size() : static_cast<uint8_t>(steps[i % steps.size()]) + 1;
    buffer.append(bytes.substr(next, step));
    next += std::min(step, bytes.size() - next);
    parser.advance(buffer);
  }
  Verdict verdict{parser.status(), parser.end(), parser.payload(), parser.error()};
  if (parser.status() == ChunkedBodyParser::Status::Done) {
    check(parser.end() <= bytes.size());
    check(parser.payload().size() <= parser.end());
  }
  if (parser.status() != ChunkedBodyParser::Status::Failed) check(parser.error().empty());
  return verdict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte tells how many of the following bytes are step sizes.
  size_t step_count = std::min<size_t>(data[0] % 8, size - 1);
  std::string_view steps(reinterpret_cast<const char*>(data) + 1, step_count);
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1 + step_count, size - 1 - step_count);

  for (size_t limit : {kMaxProxyBody, bytes.size() / 2}) {
    Verdict whole = parse(bytes, {}, limit);
    check(parse(bytes, steps, limit) == whole);
    if (whole.status != ChunkedBodyParser::Status::Done) continue;
    std::string again;
    if (!whole.payload.empty()) {
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", whole.payload.size());
      again = size_line + whole.payload + "\r\n";
    }
    again += "0\r\n\r\n";
    Verdict round_trip = parse(again, {}, kMaxProxyBody);
    check(round_trip.status == ChunkedBodyParser::Status::Done && round_trip.payload == whole.payload);
  }
  return 0;
}
