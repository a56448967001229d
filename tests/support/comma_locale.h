#pragma once

// The C numeric locale switched to one that writes decimals with a comma, as the
// window's toolkit does for a German user: numbers on the wire must not follow it.

#include <string>

namespace alpha::test {

// For its lifetime LC_NUMERIC is de_DE.UTF-8 (or another comma-decimal locale). When
// none is installed, de_DE.UTF-8 is generated with localedef into a private directory
// (once per process) and found through LOCPATH. `active()` is false when neither
// works; `problem()` then says why.
class CommaDecimalLocale {
 public:
  CommaDecimalLocale();
  ~CommaDecimalLocale();
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  bool active() const { return active_; }
  const std::string& problem() const { return problem_; }

 private:
  std::string saved_locale_;
  bool had_locpath_ = false;
  std::string saved_locpath_;
  bool active_ = false;
  std::string problem_;
};

}  // namespace alpha::test
