/*
 * Queues alert events and posts each from one worker thread, so the caller of alert() does not
 * wait for the network. An event goes from alert() through the queue to run(), which reads the
 * target, checks it, and has deliver_once() build the body, post it and judge the reply. One mutex
 * guards the queue and the busy and stopping flags; it is released while an event is being sent.
 * The options are settled before the thread starts and are read without the lock after that. A
 * single program-wide sender, built on first use, sits behind its own mutex.
 */
#include "frontend/alert_sender.h"

#include <cctype>
#include <ctime>
#include <exception>
#include <utility>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include "common/bot_config.h"
#include "common/console_log.h"
#include "common/json_util.h"
#include "core/base/proxy_parser.h"
#include "net/http/http_client.h"

namespace alpha {
namespace {

// The switch has no default label, so a compiler that checks enum switches can point out a kind
// left without a text. The return after it serves a value outside the enum.
std::string_view headline(AlertKind kind) {
  switch (kind) {
    case AlertKind::RunSucceeded:
      return "运行已成功结束";
    case AlertKind::FatalStop:
      return "运行因严重错误停止";
    case AlertKind::NetworkStop:
      return "运行因网络问题停止";
    case AlertKind::LossLimitStop:
      return "运行已达到亏损上限并停止";
    case AlertKind::RiskChallengeUnanswered:
      return "风控验证无法完成";
    case AlertKind::RecoveryNeeded:
      return "上次运行未正常结束，需要清理";
    case AlertKind::Test:
      return "测试通知";
    case AlertKind::LoginExpired:
      return "登录已失效，运行已停止";
  }
  return "通知";
}

// The event in the words of the history's endings; the machine's name follows in
// brackets for receivers that filter on it and for searching.
std::string_view event_title(AlertKind kind) {
  switch (kind) {
    case AlertKind::RunSucceeded:
      return "成功完成";
    case AlertKind::FatalStop:
      return "异常终止";
    case AlertKind::NetworkStop:
      return "网络中断";
    case AlertKind::LossLimitStop:
      return "达到亏损上限";
    case AlertKind::RiskChallengeUnanswered:
      return "风控验证未完成";
    case AlertKind::RecoveryNeeded:
      return "上次运行需要清理";
    case AlertKind::Test:
      return "测试";
    case AlertKind::LoginExpired:
      return "登录已失效";
  }
  return "通知";
}

// "2025-01-31 14:05:09 +0800": numbers only, so no locale shows through.
std::string local_time_text(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  // localtime_r fills this local buffer, where localtime would use storage shared with other
  // threads; alert texts are built on the sender's thread.
  std::tm local{};
  ::localtime_r(&t, &local);
  // The format needs 25 characters and a terminator, so 40 bytes leave room to spare.
  char text[40] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
  return text;
}

// The exact result only: a receiver that reads this field takes it for a fact.
std::string result_text(const AlertEvent& event) {
  // An estimate reads as "unknown" here, exactly as a missing result does; alert_body() puts the
  // estimated figure into a member of its own.
  return event.result && !event.result_estimated ? event.result->to_string()
                                                 : std::string("unknown");
}

// A transport's failure text never carries the bot token or the signing secret.
std::string without_secrets(std::string text, const AlertTarget& target) {
  for (const std::string* secret : {&target.telegram_token, &target.secret}) {
    // An empty secret must be skipped: find("") matches at once and replaces nothing, so the loop
    // below would not end.
    if (secret->empty())
      continue;
    for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at))
      text.replace(at, secret->size(), "***");
  }
  return text;
}

bool lower_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i])
      return false;
  }
  return true;
}

}  // namespace

// The one table behind both directions of the conversion. A format without a row here could not be
// chosen by its setting and would be written back as "chat".
constexpr std::pair<AlertFormat, std::string_view> kFormatSettings[] = {
    {AlertFormat::Chat, "chat"},         {AlertFormat::Json, "json"},
    {AlertFormat::Telegram, "telegram"}, {AlertFormat::Feishu, "feishu"},
    {AlertFormat::DingTalk, "dingtalk"},
};

// The comparison is exact, case included: "Telegram" finds no row and so reads as Chat.
AlertFormat alert_format_from_setting(std::string_view setting) {
  for (const auto& [format, name] : kFormatSettings) {
    if (name == setting)
      return format;
  }
  return AlertFormat::Chat;
}

std::string_view alert_format_setting(AlertFormat format) {
  for (const auto& [known, name] : kFormatSettings) {
    if (known == format)
      return name;
  }
  return "chat";
}

std::string dingtalk_signature(std::string_view secret, long long timestamp_ms) {
  const std::string message = fmt::format("{}\n{}", timestamp_ms, secret);
  // The buffer has the size of the largest digest OpenSSL produces; HMAC writes the real length,
  // 32 bytes for SHA-256, into `length`.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  // Base64 turns every 3 bytes, or a started group of them, into 4 characters, and EVP_EncodeBlock
  // adds a terminating NUL, hence the + 1. The 32 digest bytes become 11 groups, so `written` is
  // 44 without the NUL.
  unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int written = EVP_EncodeBlock(base64, digest, static_cast<int>(length));
  std::string encoded;
  for (int i = 0; i < written; ++i) {
    const char c = static_cast<char>(base64[i]);
    // Letters and digits pass through and the rest is escaped. A bare '+' in a query is commonly
    // read as a space, which would change the signature; it goes out as %2B, '/' as %2F and '=' as
    // %3D.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      encoded += c;
    else
      encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));  // '+', '/', '='
  }
  return encoded;
}

std::string dingtalk_signed_url(const std::string& url, std::string_view secret,
                                long long timestamp_ms) {
  // The fragment is cut off first, since parameters appended after '#' would not be part of the
  // query. Without a '#', find gives npos and substr keeps the whole address.
  const auto fragment = url.find('#');
  const std::string base = url.substr(0, fragment);
  // Picks what joins the new parameters: '?' when there is no query yet, nothing when the address
  // already ends in '?', else '&'. So "r?a=1#x" becomes "r?a=1&timestamp=...&sign=...". back() is
  // reached only after a '?' was found, so `base` is not empty there.
  const char joint = base.find('?') == std::string::npos ? '?' : (base.back() == '?' ? '\0' : '&');
  std::string signed_url = base;
  if (joint != '\0')
    signed_url += joint;
  // The same timestamp goes into the query and under the signature; the receiver can only
  // recompute the signature if the two agree.
  signed_url +=
      fmt::format("timestamp={}&sign={}", timestamp_ms, dingtalk_signature(secret, timestamp_ms));
  return signed_url;
}

std::optional<std::string> alert_target_problem(const AlertTarget& target) {
  // Checked before the format, so a refused proxy stops every kind of alert instead of letting it
  // go out by a direct connection.
  if (!target.proxy_problem.empty())
    return proxy_refusal_text(target.proxy_problem);
  // Telegram returns before the address checks because deliver_once() builds its address from the
  // API server and the token and does not use `url`.
  if (target.format == AlertFormat::Telegram) {
    if (target.telegram_token.empty() || target.telegram_chat.empty())
      return "未设置 Telegram 机器人令牌或聊天 ID";
    // The token goes into the address's path: nothing in it may change the address.
    for (unsigned char c : target.telegram_token) {
      if (!(std::isalnum(c) || c == ':' || c == '_' || c == '-'))
        return "Telegram 机器人令牌只能包含字母、数字、“:”、“_”和“-”。";
    }
    return std::nullopt;
  }
  // alert_address_problem() accepts an empty address, as a setting may be left blank, so the empty
  // case has to be caught here before sending.
  if (target.url.empty())
    return "未设置通知地址";
  return alert_address_problem(target.url);
}

std::optional<std::string> alert_address_problem(std::string_view url) {
  if (url.empty())
    return std::nullopt;
  // The bytes are read as unsigned, so those of a multi-byte UTF-8 character are 0x80 or more and
  // pass. As signed chars they would be negative and fall under the 0x20 test.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f)
      return "通知地址不能包含空格或控制字符。";
  }
  if (!lower_prefix(url, "https://")) {
    return "通知地址必须以 https:// 开头：http 等其他协议不加密，不能使用。";
  }
  const std::string_view rest = url.substr(8);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty())
    return "通知地址缺少主机名。";
  if (authority.find('@') != std::string_view::npos)
    return "通知地址不能包含用户名或密码。";
  return std::nullopt;
}

// Lays out one labelled line per field. Each line but the time ends in a newline, and the detail
// brings its own in front, so the text does not end in a blank line when there is no detail.
std::string alert_text(const AlertEvent& event) {
  std::string text = fmt::format("[Alpha Bot] {}\n", headline(event.kind));
  text += fmt::format("事件: {}（{}）\n", event_title(event.kind), alert_event_name(event.kind));
  text += fmt::format("代币: {}\n", event.token.empty() ? std::string("-") : event.token);
  text += fmt::format("完成次数: {}\n", event.cycles);
  const std::string_view volume_mark = event.volume_estimated ? "≈" : "";
  text += fmt::format("交易量: {}{} USDT\n", volume_mark, event.volume.to_fixed(2));
  // Three cases are kept apart: no result at all, an estimate marked twice (sign and word), and an
  // exact figure. A change to one must not let an estimate pass for an exact result.
  if (!event.result)
    text += "盈亏: 未知 (unknown)\n";
  else if (event.result_estimated)
    text += fmt::format("盈亏: ≈{} USDT（估算）\n", event.result->to_fixed(4));
  else
    text += fmt::format("盈亏: {} USDT\n", event.result->to_fixed(4));
  if (event.account_change) {
    text += fmt::format("账户资金变化（含其他交易）: {} USDT\n", event.account_change->to_fixed(4));
  }
  text += fmt::format("时间: {}", local_time_text(event.when));
  if (!event.detail.empty())
    text += "\n" + event.detail;
  return text;
}

// The formats differ in small ways that matter to the receiver: Feishu spells the key "msg_type"
// and nests under "content", while Chat and DingTalk use "msgtype" and nest under "text". The last
// branch serves Json, which carries the fields singly and the readable text besides.
std::string alert_body(const AlertEvent& event, AlertFormat format,
                       std::string_view telegram_chat) {
  Json body = Json::object();
  if (format == AlertFormat::Telegram) {
    body["chat_id"] = std::string(telegram_chat);
    body["text"] = alert_text(event);
  } else if (format == AlertFormat::Feishu) {
    Json content = Json::object();
    content["text"] = alert_text(event);
    body["msg_type"] = "text";
    body["content"] = std::move(content);
  } else if (format == AlertFormat::Chat || format == AlertFormat::DingTalk) {
    Json text = Json::object();
    text["content"] = alert_text(event);
    body["msgtype"] = "text";
    body["text"] = std::move(text);
  } else {
    body["event"] = std::string(alert_event_name(event.kind));
    body["token"] = event.token;
    body["cycles"] = event.cycles;
    body["volume"] = event.volume.to_string();  // exact: money is no float
    body["result"] = result_text(event);
    body["volume_estimated"] = event.volume_estimated;
    // The member exists only for an estimate; with an exact or a missing result it is left out
    // rather than set to null.
    if (event.result && event.result_estimated)
      body["result_estimate"] = event.result->to_string();
    body["account_change"] =
        event.account_change ? event.account_change->to_string() : std::string("unknown");
    body["local_time"] = local_time_text(event.when);
    body["text"] = alert_text(event);
  }
  return body.dump();
}

// Fills in the defaults before the thread starts, because run() uses the options without a lock.
// Starting the thread must stay the last step.
AlertSender::AlertSender(AlertSenderOptions options) : options_(std::move(options)) {
  if (options_.transport == nullptr)
    options_.transport = &default_http_client();
  if (!options_.warn)
    options_.warn = [](const std::string& line) { log_warning(line); };
  // With no tries at all the loop in run() would be skipped and an event reported as failed
  // without a reason.
  if (options_.tries < 1)
    options_.tries = 1;
  thread_ = std::thread([this] { run(); });
}

// The flag is set under the mutex so that the worker cannot check its condition, miss the change
// and then sleep through the notification. join() waits for a request in progress and for the
// callback after it. The destructor must not run on the worker itself, for instance from a `done`
// callback, as a thread cannot join itself.
AlertSender::~AlertSender() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

void AlertSender::alert(AlertEvent event, AlertDone done) {
  {
    std::lock_guard lock(mutex_);
    // An event turned away here is gone without a word: its `done` is not called. The limit counts
    // waiting events only, so with the default of 32 one more may be in the middle of being sent.
    if (stopping_ || queue_.size() >= options_.max_queued)
      return;
    queue_.push_back({std::move(event), std::move(done)});
  }
  wake_.notify_one();
}

bool AlertSender::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Both conditions are needed, since run() takes an event off the queue before sending it.
  // `busy_` falls only after `done` has returned, so calling this from `done` can only run into
  // the timeout.
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

std::optional<std::string> AlertSender::deliver_once(const AlertEvent& event,
                                                     const AlertTarget& target) {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = target.url;
  if (target.format == AlertFormat::Telegram) {
    std::string api = options_.telegram_api;
    // Trailing slashes are removed so that the path joined below does not start with a double
    // slash.
    while (!api.empty() && api.back() == '/')
      api.pop_back();
    request.url = api + "/bot" + target.telegram_token + "/sendMessage";
  } else if (target.format == AlertFormat::DingTalk && !target.secret.empty()) {
    // Signed afresh for each try: the robot refuses a timestamp an hour old.
    const long long now = options_.now_ms ? options_.now_ms()
                                          : std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count();
    request.url = dingtalk_signed_url(target.url, target.secret, now);
  }
  request.headers["Content-Type"] = "application/json; charset=utf-8";
  request.body = alert_body(event, target.format, target.telegram_chat);
  request.timeout = options_.timeout;
  request.proxy = target.proxy;
  // Only the status and one field are read.
  request.max_body_bytes = kSmallReplyBytes;
  // One request, no retry; run() does the repeating. Transport failures, statuses outside 200 to
  // 299 and refusals in the body all come back as a text.
  const HttpResult result = options_.transport->send(request);
  if (!result)
    return without_secrets(result.error().description, target);
  const HttpReply& reply = result.reply();
  if (reply.status < 200 || reply.status > 299)
    return http_status_error_text(reply.status);
  const auto parsed = parse_json(reply.body);
  // Telegram answers {"ok":true,...}; anything else is a refusal.
  if (target.format == AlertFormat::Telegram) {
    // Strict on purpose of the protocol: a body that is no JSON object, lacks "ok", or has
    // anything but the boolean true there counts as a failure even with status 200.
    if (!parsed || !parsed->is_object() || parsed->value("ok", Json(false)) != Json(true))
      return "Telegram ok=false";
    return std::nullopt;
  }
  // The chat webhooks answer 200 and tell a refusal in the body: "errcode" in one
  // family, "code" in the other (Feishu); a receiver of the user's own is read as before.
  if (parsed && parsed->is_object()) {
    // A body that is not a JSON object falls through to success, and so does a code that is zero
    // or no integer. "errcode" is read for each format that gets here, "code" only for Chat and
    // Feishu: {"code":7} fails with "code 7" for Chat but counts as delivered for Json, where the
    // member may mean something else.
    for (const char* name : {"errcode", "code"}) {
      const bool reads_code =
          target.format == AlertFormat::Chat || target.format == AlertFormat::Feishu;
      if (!reads_code && std::string_view(name) == "code")
        continue;
      auto code = parsed->find(name);
      if (code != parsed->end() && code->is_number_integer() && code->get<long long>() != 0)
        return fmt::format("{} {}", name, code->get<long long>());
    }
  }
  return std::nullopt;
}

// The worker's loop. The lock is held at the top of each round, given up for the sending and taken
// again before `busy_` changes, so alert() can queue meanwhile, even from within `done`.
void AlertSender::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_)
      return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    // Set before the lock is released; otherwise wait_idle() could see an empty queue and report
    // idle while this event is still unsent.
    busy_ = true;
    lock.unlock();

    bool delivered = false;
    std::string error;
    // Nothing may leave this thread: a failure is a value like any other.
    try {
      // Read once per event, so its tries share one target, and a changed setting takes effect
      // from the next event on. Without a reader, the empty target is refused by the check below.
      const AlertTarget target = options_.target ? options_.target() : AlertTarget{};
      // Alerts off, or an address that cannot be used: nothing is sent.
      if (auto problem = alert_target_problem(target)) {
        error = *problem;
      } else {
        for (int attempt = 1; attempt <= options_.tries; ++attempt) {
          auto failure = deliver_once(item.event, target);
          if (!failure) {
            delivered = true;
            break;
          }
          error = std::move(*failure);
          if (attempt < options_.tries) {
            std::unique_lock pause(mutex_);
            // Waits on the same condition as the queue, so the destructor can cut the pause short.
            // A new alert also wakes it, but the predicate sends it back to waiting, and the event
            // is found later because the outer wait checks the queue itself. With the defaults,
            // three tries of 5 s and two pauses of 2 s come to about 19 s.
            if (wake_.wait_for(pause, options_.retry_pause, [this] { return stopping_; }))
              break;
          }
        }
        if (!delivered) {
          options_.warn(fmt::format("⚠️ 通知发送失败（{}，已尝试 {} 次）: {}",
                                    alert_event_name(item.event.kind), options_.tries, error));
        }
      }
      if (item.done)
        item.done(delivered, error);
    } catch (const std::exception& e) {
      options_.warn(fmt::format("⚠️ 通知发送异常: {}", e.what()));
    } catch (...) {
      options_.warn("⚠️ 通知发送异常");
    }

    lock.lock();
    busy_ = false;
    // Waiters are told only when no further event is queued; with more to send, the next round
    // sets `busy_` again under the same hold of the lock.
    if (queue_.empty())
      idle_.notify_all();
  }
}

// Takes a snapshot by value, so the sending does not touch the configuration again.
AlertTarget alert_target_of(const BotConfig& config) {
  AlertTarget target;
  target.url = config.ALERT_URL();
  target.format = alert_format_from_setting(config.ALERT_FORMAT());
  target.secret = config.ALERT_SECRET();
  if (target.format == AlertFormat::Telegram) {
    target.telegram_token = config.ALERT_TELEGRAM_TOKEN();
    target.telegram_chat = config.ALERT_TELEGRAM_CHAT();
  }
  // The run's proxy: where direct connections do not pass, alerts still do.
  const auto proxy = get_https_proxy(config);
  // A refused proxy is recorded as a problem rather than left out, because an empty `proxy` alone
  // would not stop the sending.
  if (proxy.is_refused())
    target.proxy_problem = proxy.problem();
  else
    target.proxy = proxy.readable();
  return target;
}

namespace {

// `transport` stays set after a reset and goes into the sender built next; `mutex` guards both
// pointers.
struct ProgramSender {
  std::mutex mutex;
  std::shared_ptr<AlertSender> sender;
  HttpTransport* transport = nullptr;
};

ProgramSender& program_sender() {
  // A function-local static is built on the first call, and C++ makes that safe when several
  // threads arrive at once.
  static ProgramSender state;
  return state;
}

}  // namespace

// The first call decides: later calls return the same sender, whatever `config` they pass. The
// reader holds a reference to that first `config`, which therefore has to outlive the sender.
std::shared_ptr<AlertSender> program_alert_sender(BotConfig& config) {
  ProgramSender& state = program_sender();
  std::lock_guard lock(state.mutex);
  if (!state.sender) {
    AlertSenderOptions options;
    options.target = [&config] { return alert_target_of(config); };
    options.transport = state.transport;
    state.sender = std::make_shared<AlertSender>(std::move(options));
  }
  return state.sender;
}

bool flush_program_alerts(std::chrono::milliseconds limit) {
  // The pointer is copied under the lock and the wait happens outside it, so other threads can
  // still get the sender meanwhile. The copy also keeps the sender alive if a reset drops it
  // during the wait.
  std::shared_ptr<AlertSender> sender;
  {
    ProgramSender& state = program_sender();
    std::lock_guard lock(state.mutex);
    sender = state.sender;
  }
  return !sender || sender->wait_idle(limit);
}

void reset_program_alert_sender_for_tests(HttpTransport* transport) {
  // Declared outside the locked block so that the sender is destroyed after the mutex is released.
  // Its destructor waits for the worker, which would hang if a callback there asked for the
  // program's sender while the lock was held.
  std::shared_ptr<AlertSender> old;
  {
    ProgramSender& state = program_sender();
    std::lock_guard lock(state.mutex);
    old = std::move(state.sender);
    state.transport = transport;
  }
}

}  // namespace alpha
