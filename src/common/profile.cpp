/*
 * Turns the command line into a ProgramOptions and maps a profile name to its own data directory.
 * The arguments are read once from left to right; checks that involve several options come after
 * that pass, so their order on the line does not matter. Problems are not thrown: the first one
 * found stays in `error`, and the caller must look there before using the rest. A profile name is
 * checked before it is stored, and the path functions at the end rely on that.
 */
#include "common/profile.h"

#include <fmt/format.h>

namespace alpha {
namespace {

// Compares with ASCII ranges by hand, so the locale has no say. The bytes of a multi-byte UTF-8
// character are all 0x80 or above and fail.
bool name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Shown in messages as the user typed it, but with control characters escaped so that a
// crafted argument cannot rewrite the terminal.
std::string printable(std::string_view text) {
  std::string out;
  // The unsigned type matters: as negative chars, UTF-8 bytes would fall below 0x20 and Chinese
  // text would come out escaped. ESC (0x1b) becomes the four characters \x1b.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

std::optional<std::string> profile_name_problem(std::string_view name) {
  if (name.empty())
    return std::string("配置档名称为空");
  // Tested before the characters, so an overlong name is reported by its length and not echoed
  // back.
  if (name.size() > kMaxProfileNameLength) {
    return fmt::format("配置档名称有 {} 个字符，最多 {} 个", name.size(), kMaxProfileNameLength);
  }
  for (unsigned char c : name) {
    if (!name_char(c)) {
      return fmt::format("配置档名称“{}”只能包含字母 A-Z、a-z，数字 0-9，以及 '-' 和 '_'",
                         printable(name));
    }
  }
  return std::nullopt;
}

namespace {

// WithValue means the following argument belongs to the option; Flag means the argument is
// complete by itself.
enum class QtOption { Flag, WithValue };

// The options QApplication reads itself, with one dash or two, "-name value" or
// "-name=value".
std::optional<QtOption> qt_option(std::string_view arg) {
  if (!arg.starts_with('-'))
    return std::nullopt;
  // A lone "-" or "--" leaves an empty name here, which matches nothing below.
  arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
  const auto equals = arg.find('=');
  const bool joined = equals != std::string_view::npos;
  const std::string_view name = arg.substr(0, equals);
  constexpr std::string_view kWithValue[] = {
      "platform",    "platformpluginpath", "platformtheme", "plugin",  "qwindowgeometry",
      "qwindowicon", "qwindowtitle",       "session",       "display", "geometry",
      "style",       "stylesheet",         "title",         "name",    "qmljsdebugger"};
  constexpr std::string_view kFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};
  for (std::string_view known : kWithValue) {
    // "-platform offscreen" makes the caller skip the next argument; "-platform=offscreen" already
    // carries its value, so it counts as a Flag.
    if (name == known)
      return joined ? QtOption::Flag : QtOption::WithValue;
  }
  for (std::string_view known : kFlags) {
    // These take no value, so "-sync=1" is not recognised and ends up refused as unknown.
    if (name == known && !joined)
      return QtOption::Flag;
  }
  return std::nullopt;
}

}  // namespace

ProgramOptions parse_program_options(const std::vector<std::string>& args) {
  ProgramOptions out;
  // Repeating the same name is accepted; "a" followed by "b" is an error. Nothing is stored once
  // an error stands.
  const auto take_profile = [&](const std::string& value) {
    if (!out.error.empty())
      return;
    if (auto problem = profile_name_problem(value)) {
      out.error = *problem;
      return;
    }
    if (out.profile && *out.profile != value) {
      out.error = fmt::format("给出了两个不同的配置档：“{}”和“{}”", *out.profile, value);
      return;
    }
    out.profile = value;
  };
  constexpr std::string_view kOption = "--profile";
  const auto fail = [&](std::string why) {
    if (out.error.empty())
      out.error = std::move(why);
  };
  // "--name VALUE" or "--name=VALUE"; false when `arg` is not that option.
  const auto valued = [&](std::string_view name, std::size_t& i, std::optional<std::string>& into) {
    const std::string& arg = args[i];
    // The separate form takes the next argument whatever it looks like and moves the caller's `i`
    // onto it. With no argument left it still returns true, so the option is not reported a second
    // time as unknown.
    if (arg == name) {
      if (i + 1 >= args.size())
        fail(fmt::format("{} 后面需要一个文件", name));
      else
        into = args[++i];
      return true;
    }
    // The '=' test keeps a longer word such as "--runner" from matching "--run". "--run=" stores
    // an empty string, which the checks after the loop refuse.
    if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
      into = arg.substr(name.size() + 1);
      return true;
    }
    return false;
  };
  // Kept as text until the loop ends, since only its last value is judged.
  std::optional<std::string> recover;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (valued("--run", i, out.run_file) || valued("--import-headers", i, out.import_headers) ||
        valued("--recover", i, recover)) {
      continue;
    }
    if (arg == "--headless") {
      out.headless = true;
    } else if (arg == "--help" || arg == "-h") {
      out.help = true;
    } else if (arg == "--version") {
      out.version = true;
    } else if (arg == kOption) {
      if (i + 1 >= args.size()) {
        if (out.error.empty())
          out.error = "--profile 后面需要一个名称";
      } else {
        take_profile(args[++i]);
      }
    } else if (arg.starts_with("--profile=")) {
      // "--profile=" hands over an empty name, which profile_name_problem refuses.
      take_profile(arg.substr(kOption.size() + 1));
    } else if (const auto qt = qt_option(arg)) {
      if (*qt == QtOption::WithValue)
        ++i;  // its value, whatever it looks like
    } else if (out.error.empty()) {
      // A mistyped option ("--profle work") must not start the default account.
      out.error = arg.starts_with('-') ? fmt::format("未知选项“{}”", printable(arg))
                                       : fmt::format("多余的参数“{}”", printable(arg));
    }
  }
  // From here on `fail` keeps an error already found while reading, so the user sees the earliest
  // problem.
  if (recover) {
    if (*recover == "keep")
      out.keep_unfinished = true;
    else if (*recover != "clean")
      fail(fmt::format("--recover 只能是 keep 或 clean，不能是“{}”", printable(*recover)));
  }
  if ((out.run_file || recover) && !out.headless)
    fail(fmt::format("{} 只能与 --headless 一起使用", out.run_file ? "--run" : "--recover"));
  // An absent run file is allowed; only one given as empty text is refused.
  if (out.run_file && out.run_file->empty())
    fail("--run 后面需要一个文件");
  if (out.import_headers && out.import_headers->empty())
    fail("--import-headers 后面需要一个文件（或用 - 表示标准输入）");
  if (out.import_headers && out.headless)
    fail("--import-headers 和 --headless 是两种不同的启动方式，不能同时使用");
  return out;
}

// `name` must have passed profile_name_problem: joining an absolute path would discard the base
// directory, and ".." would climb out of it.
std::filesystem::path profile_data_dir(const FileLocations& base, const std::string& name) {
  return base.data_dir / kProfilesDirName / name;
}

// Only the data directory and the profile name change, so the settings and resource paths stay
// those of `base`. Call it once per base: a second call would nest one profile inside another.
FileLocations with_profile(FileLocations base, const std::string& name) {
  base.data_dir = profile_data_dir(base, name);
  base.profile = name;
  return base;
}

}  // namespace alpha
