/*
 * Switches the process to a numeric locale with a decimal comma and puts the old one back on
 * destruction. The constructor tries installed locales first, then one built by localedef and
 * found through LOCPATH. Both the locale and the environment belong to the whole process, so other
 * threads see the change too.
 */
#include "support/comma_locale.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "support/temp_files.h"

namespace alpha::test {
namespace {

bool comma_decimal() {
  const std::lconv* conv = std::localeconv();
  return conv != nullptr && std::string(conv->decimal_point) == ",";
}

bool try_locale(const char* name) {
  return std::setlocale(LC_NUMERIC, name) != nullptr && comma_decimal();
}

// The generated locale's directory, made on first use; empty when localedef failed.
const std::filesystem::path& generated_locale_dir() {
  static std::unique_ptr<TempDir> dir;
  static std::filesystem::path result;
  static bool tried = false;
  if (!tried) {
    // Set before the attempt, so a failed localedef is not run again by later objects.
    tried = true;
    dir = std::make_unique<TempDir>();
    const std::filesystem::path target = dir->path() / "de_DE.UTF-8";
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + target.string() + "' >/dev/null 2>&1";
    (void)std::system(command.c_str());  // warnings give a non-zero status, not a failure
    // The result is judged by the file produced, since the exit status also reflects warnings.
    if (std::filesystem::exists(target / "LC_NUMERIC"))
      result = dir->path();
  }
  return result;
}

}  // namespace

CommaDecimalLocale::CommaDecimalLocale() {
  // A null name only queries. The answer is copied because later setlocale calls may overwrite it.
  saved_locale_ = std::setlocale(LC_NUMERIC, nullptr);
  if (const char* locpath = std::getenv("LOCPATH")) {
    had_locpath_ = true;
    saved_locpath_ = locpath;
  }
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
    if (try_locale(name)) {
      active_ = true;
      return;
    }
  }
  const std::filesystem::path& dir = generated_locale_dir();
  if (dir.empty()) {
    problem_ =
        "no comma-decimal locale is installed and localedef could not generate de_DE.UTF-8 "
        "(Debian package \"locales\")";
    return;
  }
  ::setenv("LOCPATH", dir.c_str(), 1);
  active_ = try_locale("de_DE.UTF-8");
  if (!active_)
    problem_ = "the generated de_DE.UTF-8 locale could not be selected";
}

CommaDecimalLocale::~CommaDecimalLocale() {
  if (had_locpath_)
    ::setenv("LOCPATH", saved_locpath_.c_str(), 1);
  else
    ::unsetenv("LOCPATH");
  std::setlocale(LC_NUMERIC, saved_locale_.c_str());
}

}  // namespace alpha::test
