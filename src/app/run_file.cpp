/*
 * Turns a JSON run file, and the one-secret file it may point to, into values a run can start
 * from. Reading and applying are separate steps: read_run_file checks types and names and keeps
 * numbers as text, then apply_run_file writes them into a BotConfig, where apply_start_fields
 * judges them. The same RunFile can therefore be applied first to a scratch config and later to
 * the run's own. Refusals come back as finished messages that name the file. The secret is read
 * last, from the path the run file gave.
 */
#include "app/run_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

#include <fmt/format.h>

#include "common/console_log.h"
#include "common/file_trust.h"
#include "common/json_util.h"
#include "gui/logic/token_list.h"
#include "gui/logic/totp_code.h"

namespace alpha {
namespace {

constexpr std::size_t kMaxRunFileBytes = 64 * 1024;
constexpr std::size_t kMaxSecretFileBytes = 4 * 1024;

// Members and what they hold.
enum class Kind { Text, Number, Switch };
struct Member {
  const char* name;
  Kind kind;
};
// A name listed here also needs its branch in read_run_file; without one the member would be
// accepted and its value dropped. The array size must equal the number of rows, since a spare slot
// has a null name that the key comparison would dereference.
constexpr std::array<Member, 10> kMembers = {{
    {"symbol", Kind::Text},
    {"base_asset", Kind::Text},
    {"cycles", Kind::Number},
    {"amount_usdt", Kind::Number},
    {"pause_seconds", Kind::Number},
    {"target_volume_usdt", Kind::Number},
    {"loss_limit_usdt", Kind::Number},
    {"random_pause", Kind::Switch},
    {"amount_float", Kind::Switch},
    {"totp_secret_file", Kind::Text},
}};

// In place: the secret is never copied into a buffer that is freed unwiped.
void trim_in_place(std::string& text) {
  // isspace is undefined for negative values, so bytes above 127, as in UTF-8 text, go in as
  // unsigned char.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.back())))
    text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(static_cast<unsigned char>(text[start])))
    ++start;
  // With " ab" start is 1: the copy gives "abb", the fill turns the stale last byte into a zero,
  // and the resize leaves "ab". Shrinking alone would leave that byte in the buffer.
  std::copy(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), text.begin());
  std::fill(text.end() - static_cast<std::ptrdiff_t>(start), text.end(), '\0');
  text.resize(text.size() - start);
}

std::string trimmed(std::string text) {
  trim_in_place(text);
  return text;
}

// The parser's reason and place, without what it last read: the file's own bytes, which
// may be a secret typed into the wrong file.
std::string parse_place(std::string message) {
  if (const auto at = message.find("; last read"); at != std::string::npos)
    message.resize(at);
  return escape_log_text(message);
}

// Maps a refused start field back to the JSON member, so the message names what the user has to
// edit.
const char* field_member(StartField field) {
  switch (field) {
    case StartField::Cycles:
      return "cycles";
    case StartField::Amount:
      return "amount_usdt";
    case StartField::Delay:
      return "pause_seconds";
    case StartField::TargetVolume:
      return "target_volume_usdt";
    case StartField::LossLimit:
      return "loss_limit_usdt";
  }
  return "?";
}

std::string octal_mode(mode_t mode) {
  // The mask drops the file type bits: 0100640 prints as 0640.
  return fmt::format("{:04o}", mode & 07777);
}

}  // namespace

RunFileRead read_run_file(const std::filesystem::path& path, uid_t user) {
  RunFileRead out;
  const std::string where = escape_log_text(path.string());
  // Returns a copy of out with only the error set. out.run is assigned after the last check, so a
  // refused file never yields a partly filled run.
  const auto fail = [&](std::string_view member, std::string why) {
    out.error = member.empty() ? fmt::format("运行文件 {}: {}", where, why)
                               : fmt::format("运行文件 {}: {}: {}", where, member, why);
    return out;
  };
  // It decides what is traded and where the secret is read from.
  const SmallFile file = read_small_file(path, kMaxRunFileBytes, [&](int fd) {
    // Judges the open descriptor, so the file that is checked is the one that is read, even if the
    // path is replaced meanwhile.
    return untrusted_fd_problem(fd, path, TrustedOwner::User, user);
  });
  if (!file.text)
    return fail("", file.error);
  std::string parse_error;
  const auto document = parse_json(*file.text, &parse_error);
  if (!document || !document->is_object())
    return fail("", document ? "不是 JSON 对象" : "不是有效的 JSON: " + parse_place(parse_error));

  RunFile run;
  for (const auto& [key, value] : document->items()) {
    const Member* member = nullptr;
    for (const Member& known : kMembers) {
      if (key == known.name)
        member = &known;
    }
    // Skipping an unknown name would be dangerous: with loss_limit_usdt misspelt, the run would
    // start without the limit the user wrote.
    if (member == nullptr)
      return fail(escape_log_text(key), "未知的设置（拼写错误？）");
    std::string textual;
    switch (member->kind) {
      case Kind::Switch:
        if (!value.is_boolean())
          return fail(key, "必须是 true 或 false");
        break;
      // Only the JSON type is checked here; whether the text is a usable number is left to
      // apply_start_fields. The string " 12.5 " becomes "12.5", and null passes on as empty text.
      case Kind::Number:
        // A JSON number keeps the digits it was written with; a string is taken as typed.
        if (value.is_number())
          textual = value.dump();
        else if (value.is_string())
          textual = trimmed(value.get<std::string>());
        else if (!value.is_null())
          return fail(key, "交易参数格式不正确，必须是数字。");
        break;
      case Kind::Text:
        if (!value.is_string())
          return fail(key, "必须是字符串");
        textual = trimmed(value.get<std::string>());
        break;
    }
    // A relative totp_secret_file is taken from the run file's directory, not the working
    // directory: "key.txt" beside conf/run.json becomes conf/key.txt. An absolute path replaces
    // the directory, and an empty text leaves the field unset.
    const std::string_view name = member->name;
    if (name == "symbol")
      run.symbol = textual;
    else if (name == "base_asset")
      run.base_asset = textual;
    else if (name == "cycles")
      run.fields.cycles = textual;
    else if (name == "amount_usdt")
      run.fields.amount = textual;
    else if (name == "pause_seconds")
      run.fields.delay = textual;
    else if (name == "target_volume_usdt")
      run.fields.target_volume = textual;
    else if (name == "loss_limit_usdt")
      run.fields.loss_limit = textual;
    else if (name == "random_pause")
      run.fields.random_delay = value.get<bool>();
    else if (name == "amount_float")
      run.fields.amount_float = value.get<bool>();
    else if (name == "totp_secret_file" && !textual.empty())
      run.totp_secret_file = path.parent_path() / textual;
  }
  // Checked after the loop so that an omitted member is refused just like an empty one.
  for (const char* member : {"symbol", "base_asset"}) {
    const std::string& value = std::string_view(member) == "symbol" ? run.symbol : run.base_asset;
    if (value.empty())
      return fail(member, "请选择要交易的代币。");
    // As the token list would refuse it: the lines and the stream name carry it.
    if (!is_plain_display_text(value))
      return fail(member, "含有控制字符或方向标记");
  }
  out.run = std::move(run);
  return out;
}

std::optional<std::string> apply_run_file(const RunFile& run, BotConfig& config,
                                          const std::filesystem::path& path) {
  // The token is set before the fields are checked, so a refusal leaves config partly changed;
  // callers must discard it then. Base asset "ABC" gives the pair "ABCUSDT".
  config.set_token(run.symbol, run.base_asset, run.base_asset + "USDT");
  if (auto error = apply_start_fields(run.fields, config)) {
    return fmt::format("运行文件 {}: {}: {}", escape_log_text(path.string()),
                       field_member(error->field), error->text);
  }
  set_run_stream_names(config);
  return std::nullopt;
}

// Fills either the error or the secret, never both.
SecretFileRead read_secret_file(const std::filesystem::path& path, uid_t user) {
  SecretFileRead out;
  const std::string where = escape_log_text(path.string());
  SmallFile file = read_small_file(path, kMaxSecretFileBytes);
  if (!file.text) {
    out.error = fmt::format("验证密钥文件 {}: {}", where, file.error);
    return out;
  }
  std::string secret = std::move(*file.text);
  trim_in_place(secret);
  // Owner and mode come from the stat returned with the text, not from a second look at the path.
  // Any group or other bit refuses the file: 0600 passes, 0640 does not.
  const struct stat& st = file.st;
  if (st.st_uid != user) {
    out.error =
        fmt::format("验证密钥文件 {} 不属于当前用户（属于 uid {}），不予使用。", where, st.st_uid);
  } else if ((st.st_mode & 077) != 0) {
    out.error =
        fmt::format("验证密钥文件 {} 的权限是 {}，其他用户可以读取或修改；请执行 chmod 600 {}。",
                    where, octal_mode(st.st_mode), where);
  } else {
    // Base32 is written in capitals, so a secret typed in lower case is raised, in place, before
    // it is checked.
    for (char& c : secret)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!is_valid_totp_secret(secret) || !totp_secret_decodes(secret))
      out.error = fmt::format("验证密钥文件 {} 中不是有效的验证器密钥（base32）。", where);
  }
  // Text that was read but refused is wiped before the string is freed.
  if (out.error.empty())
    out.secret = std::move(secret);
  else
    secure_wipe(secret);
  return out;
}

}  // namespace alpha
