// Text that must not outlive its use, the session token above all: its
// bytes are overwritten before its memory is given back, so a freed block
// never carries the secret on to whatever takes it next.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// Overwrites s's bytes, then frees its memory.
void wipe(std::string& s);

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { korvel::wipe(value_); }

  std::string_view view() const { return value_; }
  bool empty() const { return value_.empty(); }
  // Done with it: overwritten and freed now rather than when the scope ends.
  void wipe() { korvel::wipe(value_); }

 private:
  std::string value_;
};

}  // namespace korvel
