#pragma once

// config.json in the data directory (beside the program, or the per-user data directory
// of an installed program): the session headers, the listen key and the proxy that the
// last successful header import saved. No Qt.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/bot_config.h"
#include "common/json_util.h"

namespace alpha {

class EventSink;

inline constexpr const char* kConfigFileName = "config.json";

// `data_dir`/config.json; the overload without arguments uses the data directory in
// force (file_locations()).
std::filesystem::path _get_config_path(const std::filesystem::path& data_dir);
std::filesystem::path _get_config_path();

// A token the user added by hand in the token box, kept with the profile's settings.
struct AddedToken {
  std::string symbol;
  std::string base_asset;  // "ALPHA_" and digits
  bool operator==(const AddedToken&) const = default;
};

// The members of the file, in file order.
struct LocalConfig {
  HeaderMap request_headers;
  std::string listen_key;
  std::string proxy_type = "none";
  std::string proxy_string;
  // The alert address ("通知地址", https only; it may carry a webhook's key, so it is kept
  // here with the other secrets) and its body form, "chat" or "json".
  std::string alert_url;
  std::string alert_format = "chat";
  std::vector<AddedToken> added_tokens;
  // The other channels' secrets, kept like the address: DingTalk's signing secret, and
  // Telegram's bot token and chat id.
  std::string alert_secret;
  std::string alert_telegram_token;
  std::string alert_telegram_chat;
  // The history's calendar, "utc" (the exchange's day) or "local"; written only when
  // "local".
  std::string history_day = "utc";
};

// The exact bytes of the file: two-space indent, non-ASCII as is, no final line break.
// "alert_url" and "alert_format" are written only when an address or a Telegram bot is
// set, the other alert members only when not empty, "history_day" only when "local",
// "added_tokens" only when there is one.
std::string config_file_text(const LocalConfig& config);

// Replaces the file at `path` with `config` through write_private_file (owner-only,
// whole or not at all, never through a link). Writers in this process are serialised. Returns the
// description of the failure, nothing on success.
std::optional<std::string> write_config_file(const std::filesystem::path& path,
                                             const LocalConfig& config);

// save_local_config: writes the file (keeping the tokens added by hand that it holds) and logs "✅
// 当前配置已自动保存。" or "🚨 保存配置失败: {error}" as a SUMMARY line. True when written.
bool save_local_config(const std::filesystem::path& path, const LocalConfig& config,
                       EventSink& sink);

// What reading the file found.
struct ConfigFileRead {
  enum class Status {
    Missing,  // no file at the path
    Failed,   // unreadable, not JSON, not an object, or a member of the wrong type
    Loaded,
  };
  Status status = Status::Missing;
  std::string error;   // for Failed: the {error} of "🚨 加载本地配置失败: {error}"
  LocalConfig config;  // for Loaded: members as read, defaults where missing
  // The line to log when the file was found readable by others and made owner-only.
  std::optional<std::string> notice;
};

// Reads and checks the file without logging: "request_headers" must be an object of
// strings, "proxy_type" and "proxy_string" strings; missing members take their defaults
// ({}, "none", ""). "listen_key" is taken when it is a string and otherwise ignored (the
// start-up fetches a fresh key); so are "alert_url" and "alert_format". Of
// "added_tokens" only entries with a text "symbol" and a base asset of the form
// "ALPHA_" and digits are taken. A parse error's
// description never quotes the content. The file is refused (Failed) when it is a
// symbolic link or another user owns it; one with group or other access is made 0600
// first (see `notice`).
ConfigFileRead read_config_file(const std::filesystem::path& path);

// Every read-modify-write of the file: reads it, applies `change`, writes the result,
// holding the writers' lock from the read to the rename so that a write finishing
// meanwhile (a header import) is not undone. A missing file starts from the defaults.
// The description of the failure, nothing on success.
std::optional<std::string> update_config_file(const std::filesystem::path& path,
                                              const std::function<void(LocalConfig&)>& change);

// Tests: runs `hook` inside update_config_file between the read and the write (empty:
// none).
void set_config_update_hook_for_tests(std::function<void()> hook);

// Writes the alert address and form into the file at `path`, keeping everything else it
// holds (a missing file is created with them alone). The description of the failure,
// nothing on success.
std::optional<std::string> save_alert_settings(const std::filesystem::path& path,
                                               const std::string& alert_url,
                                               const std::string& alert_format);

// Replaces the tokens added by hand in the file at `path`, keeping everything else.
std::optional<std::string> save_added_tokens(const std::filesystem::path& path,
                                             const std::vector<AddedToken>& tokens);

// The settings kept in the file besides the session (alerts, the history's calendar):
// from the file into `config`, and from `config` into a file about to be written.
void apply_kept_settings(const LocalConfig& file, BotConfig& config);
void copy_kept_settings(const BotConfig& config, LocalConfig& file);

// Writes the alert settings of `from` (address, form, secret, Telegram's token and chat)
// into the file at `path`, keeping everything else.
std::optional<std::string> save_alert_channel(const std::filesystem::path& path,
                                              const LocalConfig& from);

// Writes the history's calendar ("utc" or "local") the same way.
std::optional<std::string> save_history_day(const std::filesystem::path& path,
                                            const std::string& history_day);

}  // namespace alpha
