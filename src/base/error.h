// Error values with a chain of context texts, and Result<T>.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevanto {

// What went wrong, when a caller must tell failures apart without parsing text.
enum class ErrorKind {
  Other,
  Timeout,  // a deadline passed before the operation finished
  Spawn,    // a child process could not be started
  NotFound,  // the tool ran and answered that what was asked for does not exist
};

// An error is a stack of texts: the root cause first, each added context after
// it. The outermost text (the last context) is what replies and log fields show.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : chain_{std::move(message)}, kind_(kind) {}

  Error& context(std::string text) & {
    chain_.push_back(std::move(text));
    return *this;
  }
  Error&& context(std::string text) && {
    chain_.push_back(std::move(text));
    return std::move(*this);
  }

  const std::string& outer() const { return chain_.back(); }
  ErrorKind kind() const { return kind_; }
  // Texts from the outermost inward.
  std::vector<std::string> texts() const { return {chain_.rbegin(), chain_.rend()}; }

  // The fatal-error form: "Error: {outer}" and, when there are causes, a blank
  // line, "Caused by:" and one line per cause. Ends with a line break.
  std::string render_fatal() const;

 private:
  std::vector<std::string> chain_{std::string()};
  ErrorKind kind_ = ErrorKind::Other;
};

template <class T>
using Result = std::expected<T, Error>;

// Result<void> success value.
inline Result<void> ok() { return {}; }

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Adds a context text to the error of a failed result; success passes through.
template <class T>
Result<T> with_context(Result<T> result, std::string text) {
  if (!result) result.error().context(std::move(text));
  return result;
}

}  // namespace brevanto
