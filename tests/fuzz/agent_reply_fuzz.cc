// Fuzz target for the agent reply path: the input arrives over a socket pair
// in chunks and is read line by line as the persistent stream reads it, and
// each line is checked and decoded as the reply to a command. The first byte
// picks the line limit, the second the chunk size. Lines must come back whole
// and in order, a refused line must really be over the limit, and nothing may
// crash or grow without bound.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "agent_comms/agent_command.h"
#include "base/fd.h"
#include "base/socket_io.h"
#include "base/text.h"

namespace {

using brevanto::UniqueFd;
using brevanto::agent_comms::parse_agent_reply;
using namespace brevanto::net;

// The id the fuzzed replies answer; the seeds carry it.
constexpr std::string_view kId = "6f1d7a52-1b7e-4c53-9a42-0c8e2b1f3d10";
// Small limits reach the refusal quickly; the real one is there too.
constexpr size_t kMaxRounds = 64;
constexpr size_t kLineLimits[] = {1, 16, 300, kReadBufferSize - 1, kReadBufferSize, kReadBufferSize + 1, kMaxLineBytes};

[[noreturn]] void broken(const char* what) {
  fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

size_t chunk_size(uint8_t selector) {
  if (selector < 128) return size_t{1} + selector;   // 1..128 bytes
  return size_t{selector - 127u} * 128;              // 128..16384 bytes, across the read buffer's size
}

// What the persistent stream does with a line before it is an answer.
void handle_reply(const std::string& line) {
  if (!brevanto::is_valid_utf8(line)) return;
  std::string_view text = brevanto::trim(line);
  if (text.empty()) return;
  auto reply = parse_agent_reply(text, kId);
  if (!reply) {
    if (reply.error().outer().empty()) broken("an error without a text");
    return;
  }
  if (!reply->success && !reply->result.is_null()) broken("a failure with a result");
  if (reply->success && (reply->message || reply->error_type)) broken("a success with error details");
  (void)reply->result.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t max_line = kLineLimits[data[0] % std::size(kLineLimits)];
  const std::string_view feed(reinterpret_cast<const char*>(data) + 2, size - 2);
  // At most kMaxRounds writes, so a long input costs a bounded number of system calls.
  const size_t chunk = std::max(chunk_size(data[1]), feed.size() / kMaxRounds + 1);

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return 0;
  UniqueFd writer(ends[0]);
  UniqueFd reader(ends[1]);

  std::string buffered;
  std::string received;  // every line handed out, in order
  bool ended = false;
  bool refused = false;
  // Reads what has arrived; a deadline already past ends the round once the
  // socket is empty, as a reply deadline would.
  auto read_available = [&] {
    while (!ended && !refused) {
      auto line = read_line(reader.get(), buffered, Clock::now(), max_line);
      if (!line) {
        if (line.error().timed_out) return;
        if (line.error().line_limit != max_line) broken("a socket pair failed");
        refused = true;
        return;
      }
      if (line->empty()) {
        ended = true;
        return;
      }
      size_t content = line->back() == '\n' ? line->size() - 1 : line->size();
      if (content > max_line) broken("a line over the limit was handed out");
      if (line->back() != '\n' && received.size() + line->size() != feed.size()) broken("a line cut short");
      received += *line;
      handle_reply(*line);
    }
  };

  for (size_t offset = 0; offset < feed.size() && !refused; offset += chunk) {
    std::string_view part = feed.substr(offset, chunk);
    if (::write(writer.get(), part.data(), part.size()) != static_cast<ssize_t>(part.size())) return 0;
    read_available();
  }
  ::shutdown(writer.get(), SHUT_WR);
  read_available();

  if (feed.substr(0, received.size()) != received) broken("lines out of order or altered");
  if (refused) {
    // The refused line really is longer than the limit.
    std::string_view rest = feed.substr(received.size());
    size_t newline = rest.find('\n');
    size_t length = newline == std::string_view::npos ? rest.size() : newline;
    if (length <= max_line) broken("a line within the limit was refused");
  } else {
    if (!ended) broken("the stream did not end");
    if (received.size() != feed.size()) broken("bytes were lost");
  }
  return 0;
}
