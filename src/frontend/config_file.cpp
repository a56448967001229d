/*
 * Turns a LocalConfig into JSON text and back, and guards every rewrite of the file with one lock.
 * Reading goes through read_config_file, which checks the opened file before it parses a byte and
 * builds the result member by member. The save functions that change part of the file pass a small
 * lambda to update_config_file, which reads, applies it and writes under g_write_mutex. Since such
 * a rewrite contains only what LocalConfig holds, a new member has to be added to both
 * config_file_text and read_config_file, or the next partial save drops it.
 */
#include "frontend/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "common/file_locations.h"
#include "common/private_file.h"
#include "core/base/event_sink.h"
#include "frontend/exchange_token_list.h"

namespace alpha {
namespace {

// One writer at a time: a second import that finishes while the first is writing waits,
// and a read-modify-write holds it from the read to the rename.
std::mutex g_write_mutex;

// A function-local static, so the hook is built on first use. An empty function means no hook,
// which update_config_file tests before calling.
std::function<void()>& between_read_and_write() {
  static std::function<void()> hook;
  return hook;
}

std::string errno_text(int err) {
  return std::strerror(err);
}

// The parser's message quotes what it last read, which may be part of a cookie: keep the
// position and the reason only.
std::string describe_parse_error(std::string message) {
  // For example "invalid literal; last read: 'abc'" is cut to "invalid literal". A message without
  // that marker is returned whole.
  if (auto pos = message.find("; last read"); pos != std::string::npos)
    message.resize(pos);
  return message;
}

}  // namespace

std::filesystem::path _get_config_path(const std::filesystem::path& data_dir) {
  return data_dir / kConfigFileName;
}

std::filesystem::path _get_config_path() {
  return _get_config_path(file_locations().data_dir);
}

std::string config_file_text(const LocalConfig& config) {
  Json headers = Json::object();
  for (const auto& [name, value] : config.request_headers)
    headers[name] = value;
  Json object = Json::object();
  object["request_headers"] = std::move(headers);
  object["listen_key"] = config.listen_key;
  object["proxy_type"] = config.proxy_type;
  object["proxy_string"] = config.proxy_string;
  // Absent unless set, so that a file without an address reads as it always did.
  if (!config.alert_url.empty() || !config.alert_telegram_token.empty()) {
    // Both members are written together, so with only a Telegram token set the file holds an empty
    // "alert_url" beside the format.
    object["alert_url"] = config.alert_url;
    object["alert_format"] = config.alert_format;
  }
  if (!config.added_tokens.empty()) {
    Json added = Json::array();
    for (const auto& token : config.added_tokens)
      added.push_back(Json{{"symbol", token.symbol}, {"base_asset", token.base_asset}});
    object["added_tokens"] = std::move(added);
  }
  // Each pair joins a member's name to a pointer to its field, which avoids copying the secrets
  // into the list. An empty field leaves no member, and reading then yields the same empty
  // default.
  for (const auto& [name, value] :
       {std::pair{"alert_secret", &config.alert_secret},
        std::pair{"alert_telegram_token", &config.alert_telegram_token},
        std::pair{"alert_telegram_chat", &config.alert_telegram_chat}}) {
    if (!value->empty())
      object[name] = *value;
  }
  // Any other value is left out and comes back as the default "utc" on the next read.
  if (config.history_day == "local")
    object["history_day"] = config.history_day;
  return dump_json(object, JsonStyle::File);
}

std::optional<std::string> write_config_file(const std::filesystem::path& path,
                                             const LocalConfig& config) {
  // The text is built before the lock is taken, so other writers wait only for the write itself.
  const std::string text = config_file_text(config);
  std::lock_guard lock(g_write_mutex);

  return write_private_file(path, text);
}

bool save_local_config(const std::filesystem::path& path, const LocalConfig& config,
                       EventSink& sink) {
  // The tokens added by hand are the window's, not the import's: kept as the file has them.
  auto error = update_config_file(path, [&](LocalConfig& stored) {
    // A copy, because `config` must still be whole for the fallback write if the update fails.
    // Everything except the added tokens comes from `config`, so alert and history settings the
    // caller has not filled in (see copy_kept_settings) return to their defaults.
    LocalConfig fresh = config;
    fresh.added_tokens = std::move(stored.added_tokens);
    stored = std::move(fresh);
  });
  // The update has returned and released g_write_mutex, so write_config_file can take it again. On
  // this path the added tokens are those in `config`, not those in the file.
  if (error)
    error = write_config_file(path, config);  // a file that does not read is replaced
  if (error) {
    sink.log_signal({{"SUMMARY", fmt::format("🚨 保存配置失败: {}", *error)}});
    return false;
  }
  sink.log_signal({{"SUMMARY", "✅ 当前配置已自动保存。"}});
  return true;
}

ConfigFileRead read_config_file(const std::filesystem::path& path) {
  ConfigFileRead out;
  std::error_code ec;
  // A link counts as present (and is then refused), even a dangling one.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    // An error other than "no such file", such as a denied directory, is Failed and not Missing.
    // Missing would let update_config_file start from defaults and write over a file it could not
    // see.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      out.status = ConfigFileRead::Status::Failed;
      out.error = fmt::format("{}: {}", path.string(), ec.message());
    }
    return out;
  }
  // Returns a copy of `out`, so a notice set before a later failure, such as a parse error, still
  // reaches the caller.
  const auto failed = [&](std::string error) {
    out.status = ConfigFileRead::Status::Failed;
    out.error = std::move(error);
    return out;
  };

  // Never through a link: the writer refuses one, and a planted link must not feed
  // another file's content in as the session.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    // With O_NOFOLLOW, open reports ELOOP when the last part of the path is a link.
    if (err == ELOOP)
      return failed(fmt::format("{} 是符号链接，拒绝读取", path.string()));
    return failed(fmt::format("无法读取 {}: {}", path.string(), errno_text(err)));
  }
  struct stat st {};
  // Type, owner and mode are taken from the open descriptor, not the path, so they describe the
  // same file that is read below even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may change errno.
    const int err = errno;
    ::close(fd);
    return failed(fmt::format("无法读取 {}: {}", path.string(), errno_text(err)));
  }
  // O_NONBLOCK lets the open return at once for a FIFO that has no writer; this check then turns
  // it away before the read loop.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return failed(fmt::format("{} 不是普通文件，拒绝读取", path.string()));
  }
  // Another user could have put headers of their choosing in it.
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return failed(fmt::format("{} 属于其他用户 (uid {})，拒绝读取；请删除该文件后重新导入请求头",
                              path.string(), st.st_uid));
  }
  // Mode 0644 has the group and other bits 044 set, so the file becomes 0600 and the notice shows
  // the old mode, 644.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    if (::fchmod(fd, S_IRUSR | S_IWUSR) == 0) {
      out.notice = fmt::format("⚠️ {} 的权限过宽 ({:o})，已改为 600", path.string(),
                               st.st_mode & 07777);
    }
  }
  std::string content;
  char chunk[8192];
  for (;;) {
    // A read may return less than a full chunk, so the loop appends until 0 marks the end; a read
    // interrupted by a signal is repeated.
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      const int err = errno;
      ::close(fd);
      return failed(fmt::format("无法读取 {}: {}", path.string(), errno_text(err)));
    }
    if (n == 0)
      break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);

  Json parsed;
  try {
    // An empty file does not parse either, so it ends as Failed, unlike an absent one.
    parsed = Json::parse(content);
  } catch (const Json::exception& e) {
    return failed(describe_parse_error(e.what()));
  }
  if (!parsed.is_object())
    return failed("顶层不是 JSON 对象");

  LocalConfig config;
  if (auto it = parsed.find("request_headers"); it != parsed.end()) {
    if (!it->is_object())
      return failed("request_headers 不是 JSON 对象");
    // One value that is not text refuses the whole file, so a partial set of headers is never
    // returned.
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string())
        return failed("request_headers 的值必须是文本");
      config.request_headers[name] = value.get<std::string>();
    }
  }
  // True also when the key is absent, which leaves the field at its default; false only for a
  // value of another type.
  const auto take = [&](const char* key, std::string& field) -> bool {
    auto it = parsed.find(key);
    if (it == parsed.end())
      return true;
    if (!it->is_string())
      return false;
    field = it->get<std::string>();
    return true;
  };
  // The stored key is not used at start-up (a fresh one is fetched), so its form does not
  // matter here.
  if (auto it = parsed.find("listen_key"); it != parsed.end() && it->is_string()) {
    config.listen_key = it->get<std::string>();
  }
  if (!take("proxy_type", config.proxy_type))
    return failed("proxy_type 不是文本");
  if (!take("proxy_string", config.proxy_string))
    return failed("proxy_string 不是文本");
  // An unreadable alert setting costs the alerts, not the session.
  if (auto it = parsed.find("alert_url"); it != parsed.end() && it->is_string())
    config.alert_url = it->get<std::string>();
  if (auto it = parsed.find("alert_format"); it != parsed.end() && it->is_string())
    config.alert_format = it->get<std::string>();
  if (auto it = parsed.find("added_tokens"); it != parsed.end() && it->is_array()) {
    // An entry that fails the check is dropped without failing the read, and the next partial save
    // writes the list without it.
    for (const Json& entry : *it) {
      const std::string symbol = string_member(entry, "symbol");
      const std::string base_asset = string_member(entry, "base_asset");
      if (!symbol.empty() && is_alpha_base_asset(base_asset))
        config.added_tokens.push_back({symbol, base_asset});
    }
  }
  for (const auto& [name, value] : {std::pair{"alert_secret", &config.alert_secret},
                                    std::pair{"alert_telegram_token", &config.alert_telegram_token},
                                    std::pair{"alert_telegram_chat", &config.alert_telegram_chat},
                                    std::pair{"history_day", &config.history_day}}) {
    if (auto it = parsed.find(name); it != parsed.end() && it->is_string())
      *value = it->get<std::string>();
  }

  // Reached only after every check has passed. The members were gathered in a local, so a Failed
  // result carries a default config and no half-read one.
  out.status = ConfigFileRead::Status::Loaded;
  out.config = std::move(config);
  return out;
}

std::optional<std::string> update_config_file(const std::filesystem::path& path,
                                              const std::function<void(LocalConfig&)>& change) {
  // From the read to the rename: a write in between would be undone by this one.
  std::lock_guard lock(g_write_mutex);
  // read_config_file takes no lock, which is why it can be called with g_write_mutex held.
  // `change` and the hook also run under it and must not call a function here that writes the
  // file: the mutex is not recursive.
  ConfigFileRead read = read_config_file(path);
  // Stops before the write, so a file that could not be read stays as it is. Missing passes on
  // with a default config.
  if (read.status == ConfigFileRead::Status::Failed)
    return read.error;
  LocalConfig config = std::move(read.config);
  change(config);
  if (const auto& hook = between_read_and_write())
    hook();
  auto error = write_private_file(path, config_file_text(config));
  // The header values are wiped from this local copy once they have been written, whether or not
  // the write succeeded.
  for (auto& entry : config.request_headers)
    secure_wipe(entry.second);
  return error;
}

std::optional<std::string> save_alert_settings(const std::filesystem::path& path,
                                               const std::string& alert_url,
                                               const std::string& alert_format) {
  // The captured references are good enough because update_config_file calls the lambda before it
  // returns. The secret and the Telegram members stay as stored; save_alert_channel replaces those
  // too.
  return update_config_file(path, [&](LocalConfig& config) {
    config.alert_url = alert_url;
    config.alert_format = alert_format;
  });
}

std::optional<std::string> save_added_tokens(const std::filesystem::path& path,
                                             const std::vector<AddedToken>& tokens) {
  return update_config_file(path, [&](LocalConfig& config) { config.added_tokens = tokens; });
}

void apply_kept_settings(const LocalConfig& file, BotConfig& config) {
  config.set_ALERT_URL(file.alert_url);
  config.set_ALERT_FORMAT(file.alert_format);
  config.set_ALERT_SECRET(file.alert_secret);
  config.set_ALERT_TELEGRAM_TOKEN(file.alert_telegram_token);
  config.set_ALERT_TELEGRAM_CHAT(file.alert_telegram_chat);
  config.set_HISTORY_DAY(file.history_day);
}

// Leaves the headers, listen key, proxy and added tokens of `file` untouched. It mirrors
// apply_kept_settings, so a setting added to one belongs in the other.
void copy_kept_settings(const BotConfig& config, LocalConfig& file) {
  file.alert_url = config.ALERT_URL();
  file.alert_format = config.ALERT_FORMAT();
  file.alert_secret = config.ALERT_SECRET();
  file.alert_telegram_token = config.ALERT_TELEGRAM_TOKEN();
  file.alert_telegram_chat = config.ALERT_TELEGRAM_CHAT();
  file.history_day = config.HISTORY_DAY();
}

std::optional<std::string> save_alert_channel(const std::filesystem::path& path,
                                              const LocalConfig& from) {
  return update_config_file(path, [&](LocalConfig& config) {
    config.alert_url = from.alert_url;
    config.alert_format = from.alert_format;
    config.alert_secret = from.alert_secret;
    config.alert_telegram_token = from.alert_telegram_token;
    config.alert_telegram_chat = from.alert_telegram_chat;
  });
}

std::optional<std::string> save_history_day(const std::filesystem::path& path,
                                            const std::string& history_day) {
  return update_config_file(path, [&](LocalConfig& config) { config.history_day = history_day; });
}

// Assigned without g_write_mutex, so call it while no update is running on another thread.
void set_config_update_hook_for_tests(std::function<void()> hook) {
  between_read_and_write() = std::move(hook);
}

}  // namespace alpha
