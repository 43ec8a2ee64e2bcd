// ScopedEnv: one environment variable set for an object's lifetime.
#pragma once

#include <optional>
#include <string>

namespace brevanto::testing {

// Sets the variable; the destructor restores the earlier value or unsets it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace brevanto::testing
