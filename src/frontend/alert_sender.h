#pragma once

// Sends alert events to the user's own address ("通知地址") as a JSON POST, on a thread
// of its own: the engine and the window only queue. A few short tries per event, then
// one WARNING line. Bodies carry the event's own fields and nothing else: no header,
// cookie, listen key, secret, code or proxy credential. No Qt.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/alerts.h"

namespace alpha {

class BotConfig;
class HttpTransport;

// Chat: {"msgtype":"text","text":{"content":...}}, which the chat-group webhooks take.
// Json: the event's fields as members, for a receiver of the user's own.
// Telegram: a bot's sendMessage, {"chat_id":...,"text":...}, to the Bot API server.
// Feishu: {"msg_type":"text","content":{"text":...}}; a refusal is a non-zero "code".
// DingTalk: the chat form to a robot whose address is signed with its secret.
enum class AlertFormat { Chat, Json, Telegram, Feishu, DingTalk };

// The Bot API server when no address of one's own is set.
inline constexpr const char* kTelegramApi = "https://api.telegram.org";

// The setting's text ("chat", "json", "telegram", "feishu", "dingtalk"); anything else
// reads as Chat.
AlertFormat alert_format_from_setting(std::string_view setting);
std::string_view alert_format_setting(AlertFormat format);

// Why an address cannot be used, or nothing for a usable one (or none at all: empty).
// Only https:// with a host and without user name or password.
std::optional<std::string> alert_address_problem(std::string_view url);

// The readable text of an event (several lines); an estimate is marked "≈".
std::string alert_text(const AlertEvent& event);
// The request body in `format`; `telegram_chat` is Telegram's chat id. The JSON form's
// "result" is an exact result or "unknown"; an estimate goes in "result_estimate".
std::string alert_body(const AlertEvent& event, AlertFormat format,
                       std::string_view telegram_chat = {});

// DingTalk's signature of a signed robot: Base64 of HMAC-SHA256 over
// "{timestamp_ms}\n{secret}" keyed with the secret, percent-encoded for the query.
std::string dingtalk_signature(std::string_view secret, long long timestamp_ms);
// The robot's address with "timestamp" and "sign" added to its query.
std::string dingtalk_signed_url(const std::string& url, std::string_view secret,
                                long long timestamp_ms);

struct AlertTarget {
  std::string url;  // empty: alerts are off (Telegram: unused, it has its bot)
  AlertFormat format = AlertFormat::Chat;
  std::optional<std::string> proxy;  // as HttpRequest::proxy
  std::string secret;                // DingTalk's signing secret; empty: not signed
  std::string telegram_token;        // Telegram's bot token
  std::string telegram_chat;         // Telegram's chat id
  std::string proxy_problem;         // a proxy chosen that cannot be read: nothing is sent
};

// Why `target` cannot be sent to (no address, no bot token or chat id, an address that
// is not https), or nothing.
std::optional<std::string> alert_target_problem(const AlertTarget& target);

struct AlertSenderOptions {
  // Read when an event is sent: the address, form and proxy in force at that moment.
  std::function<AlertTarget()> target;
  HttpTransport* transport = nullptr;       // default_http_client() when null
  std::chrono::milliseconds timeout{5000};  // per try
  int tries = 3;
  std::chrono::milliseconds retry_pause{2000};
  std::size_t max_queued = 32;  // events beyond wait for nobody: they are dropped
  // The one line after the last failed try; the console's WARNING when unset.
  std::function<void(const std::string&)> warn;
  // The time a DingTalk signature is made for, in ms since the epoch; the system clock
  // when unset.
  std::function<long long()> now_ms;
  // The Bot API server Telegram's alerts go to (tests: a local receiver).
  std::string telegram_api = kTelegramApi;
};

class AlertSender final : public AlertSink {
 public:
  explicit AlertSender(AlertSenderOptions options);
  // Ends the thread after the try in progress; queued events are dropped.
  ~AlertSender() override;
  AlertSender(const AlertSender&) = delete;
  AlertSender& operator=(const AlertSender&) = delete;

  void alert(AlertEvent event, AlertDone done = {}) override;
  // True once nothing is queued or being sent (tests).
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  struct Item {
    AlertEvent event;
    AlertDone done;
  };
  void run();
  // Nothing when delivered, else why not.
  std::optional<std::string> deliver_once(const AlertEvent& event, const AlertTarget& target);

  AlertSenderOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Item> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// The address, form and proxy of `config` at this moment: ALERT_URL, ALERT_FORMAT,
// ALERT_SECRET, the Telegram bot and the proxy the run's requests take.
AlertTarget alert_target_of(const BotConfig& config);

// The program's sender: address and form from `config` (ALERT_URL, ALERT_FORMAT), through
// its proxy, both read at each event. Built on first use.
std::shared_ptr<AlertSender> program_alert_sender(BotConfig& config);

// At exit: waits until the program's sender has sent (or given up on) every queued event,
// at most `limit`. True when nothing is left (or no sender was ever built).
inline constexpr std::chrono::milliseconds kAlertFlushAtExit{5000};
bool flush_program_alerts(std::chrono::milliseconds limit = kAlertFlushAtExit);

// Tests: drops the program's sender (after its try in progress); the next one is built
// on `transport` (null: the default client).
void reset_program_alert_sender_for_tests(HttpTransport* transport);

}  // namespace alpha
