#include "frontend/session_import.h"

#include <cctype>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "common/console_log.h"
#include "common/json_util.h"
#include "common/settings.h"
#include "core/base/endpoints.h"
#include "core/base/event_sink.h"
#include "frontend/config_file.h"
#include "frontend/header_parser.h"
#include "frontend/user_messages.h"
#include "net/http/http_client.h"

namespace alpha {
namespace {

constexpr const char* kLapsedLogin = "🚨 请求头授权已过期，请在网站扫码登录后抓取。";
constexpr const char* kImportFailed = "🚨 解析请求头失败，请重新复制请求头后再试。";
constexpr const char* kNoHeadersPasted =
    "🚨 粘贴的内容中没有请求头：请在浏览器开发者工具的“网络”面板中选中一个发往 /bapi/ "
    "的请求，复制它完整的请求头，再点击“解析请求头”粘贴。";
constexpr const char* kFirstStart =
    "▶️ "
    "未找到本地配置文件。首次使用：请在浏览器中登录交易所，打开开发者工具的“网络”面板，"
    "复制已登录页面发往 /bapi/ 的一个请求的请求头，然后点击“解析请求头”并粘贴。";
constexpr const char* kEarlierSessionKept =
    "ℹ️ 之前导入的请求头保持不变，仍在使用。";

// What a failed listen-key request says to the user: the exchange said no, is busy, or
// was not reached. The raw text is logged where the request failed.
enum class KeyFailure { Lapsed, Rejected, Busy, Unreached };

KeyFailure key_failure(const ListenKeyResult& result) {
  if (result.status == 401)
    return KeyFailure::Lapsed;
  if (result.status)
    return *result.status >= 500 || *result.status == 429 || *result.status == 418
               ? KeyFailure::Busy
               : KeyFailure::Rejected;
  return result.transport_failed ? KeyFailure::Unreached : KeyFailure::Rejected;
}

std::string key_failure_detail(const ListenKeyResult& result) {
  if (result.status)
    return http_status_sentence(*result.status);
  if (result.transport_failed)
    return network_error_sentence(result.error);
  return "交易所的回复中没有 KEY";
}

std::string import_failure_text(const ListenKeyResult& result) {
  const std::string detail = key_failure_detail(result);
  switch (key_failure(result)) {
    case KeyFailure::Lapsed:
      return kLapsedLogin;
    case KeyFailure::Rejected:
      return fmt::format(
          "🚨 交易所未接受这些请求头（{}）：请确认浏览器中已登录，复制一个发往 /bapi/ "
          "的请求的完整请求头后重新解析。",
          detail);
    case KeyFailure::Busy:
      return fmt::format("🚨 交易所暂时无法处理（{}）：请稍后重新解析请求头。", detail);
    case KeyFailure::Unreached:
      break;
  }
  return fmt::format("🚨 无法连接交易所（{}）：请检查网络和代理设置后重新解析请求头。", detail);
}

std::string check_failure_text(const ListenKeyResult& result, bool proxy_set) {
  const std::string detail = key_failure_detail(result);
  switch (key_failure(result)) {
    case KeyFailure::Lapsed:
      return kLapsedLogin;
    case KeyFailure::Rejected:
      return fmt::format("🚨 保存的请求头已被交易所拒绝（{}）：请重新复制请求头后点击“解析请求头”。",
                         detail);
    case KeyFailure::Busy:
      return fmt::format("🚨 交易所暂时无法验证保存的请求头（{}）：请稍后重启程序或重新解析请求头。",
                         detail);
    case KeyFailure::Unreached:
      break;
  }
  return proxy_set ? fmt::format(
                         "🚨 无法连接交易所验证保存的请求头（{}）：请检查网络和代理设置后点击"
                         "“检测”，检测成功后将重新加载保存的请求头。",
                         detail)
                   : fmt::format(
                         "🚨 无法连接交易所验证保存的请求头（{}）：请检查网络后重启程序，"
                         "或设置代理后点击“检测”。",
                         detail);
}

void summary(EventSink& sink, std::string text) {
  sink.log_signal({{"SUMMARY", std::move(text)}});
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty())
    return;
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// A transport's message may quote the proxy URL; the credentials in it must not reach
// the log view.
std::string without_credentials(std::string error, const ProxyParts& parts) {
  if (!parts.user)
    return error;
  const std::string& user = *parts.user;
  const std::string& password = parts.password.value_or("");
  replace_all(error, percent_encode_userinfo(user) + ":" + percent_encode_userinfo(password) + "@",
              "***@");
  replace_all(error, user + ":" + password + "@", "***@");
  if (!password.empty()) {
    replace_all(error, percent_encode_userinfo(password), "***");
    replace_all(error, password, "***");
  }
  return error;
}

// The destination is always HTTPS, so the map's "https" entry is the route.
std::optional<std::string> proxy_for_https(const std::optional<ProxyMap>& proxies) {
  if (!proxies)
    return std::nullopt;
  auto it = proxies->find("https");
  if (it == proxies->end())
    return std::nullopt;
  return it->second;
}

}  // namespace

SessionContext default_session_context(EventSink& sink) {
  static std::atomic<bool> session_waits_for_proxy{false};
  const DeploymentSettings settings = deployment_settings();
  SessionContext ctx{bot_config(),
                     sink,
                     default_http_client(),
                     _get_config_path(),
                     settings.EXCHANGE_WEB_HOST,
                     settings.IP_ECHO_HOST};
  ctx.session_waits_for_proxy = &session_waits_for_proxy;
  return ctx;
}

ListenKeyResult request_listen_key(const SessionContext& ctx, const HeaderMap& headers,
                                   const std::optional<ProxyMap>& proxies) {
  // Copied in by construction: the header map type cannot be copy-assigned. The client
  // names the JSON body's type itself unless the pasted headers already do.
  HttpRequest request{.method = HttpMethod::Post,
                      .url = https_url(ctx.web_host, endpoints::kListenKey),
                      .query = {},
                      .headers = HeaderMap(headers),
                      .body = "{}",
                      .timeout = ctx.timeout,
                      .connect_timeout = {},
                      .idle_timeout = {},
                      .proxy = proxy_for_https(proxies),
                      .follow_redirects = false,
                      .max_body_bytes = kSmallReplyBytes};

  ListenKeyResult result;
  HttpResult outcome = ctx.http.send(request);
  if (!outcome) {
    const std::string& error = outcome.error().description;
    result.error = error.empty() ? "请求失败" : error;
    result.transport_failed = true;
    return result;
  }
  const HttpReply& reply = outcome.reply();
  if (is_http_error_status(reply.status)) {
    result.status = reply.status;
    result.error = http_status_error_text(reply.status);
    return result;
  }
  auto body = parse_json(reply.body);
  if (!body) {
    result.error = "响应不是 JSON";
    return result;
  }
  if (!body->is_object()) {
    result.error = "响应不是 JSON 对象";
    return result;
  }
  auto data = body->find("data");
  if (data != body->end() && data->is_string())
    result.listen_key = data->get<std::string>();
  if (result.listen_key.empty())
    result.error = "获取 KEY 失败。";
  return result;
}

void parse_headers_task(const SessionContext& ctx, const std::string& pasted_text,
                        const std::string& proxy_type_name, const std::string& proxy_string) {
  const std::string proxy_type = proxy_type_from_name(proxy_type_name);
  try {
    // The chosen proxy stays in force whatever the import finds.
    ctx.config.set_proxy(proxy_type, proxy_string);
    const auto proxies = get_requests_proxies(ctx.config);
    summary(ctx.sink, "▶️ 正在后台解析请求头...");
    // A proxy chosen but unreadable: nothing goes out, the pasted text is not even read.
    if (proxies.is_refused()) {
      log_error("解析请求头已拒绝: 代理设置无法识别");
      summary(ctx.sink,
              fmt::format("🚨 {}后重新解析请求头。", proxy_refusal_text(proxies.problem())));
      if (!ctx.config.REQUEST_HEADERS().empty())
        summary(ctx.sink, kEarlierSessionKept);
      return;
    }

    HeaderMap headers = _internal_parse_headers(pasted_text);
    // A failed import leaves a session that works in force, and the file as it was.
    const bool had_session = !ctx.config.REQUEST_HEADERS().empty();
    if (headers.empty()) {
      log_error("解析请求头失败: 未找到请求头");
      summary(ctx.sink, kNoHeadersPasted);
      if (had_session)
        summary(ctx.sink, kEarlierSessionKept);
      return;
    }
    ListenKeyResult result = request_listen_key(ctx, headers, proxies.readable());
    if (!result.ok()) {
      log_error(fmt::format("解析请求头失败: {}", result.error));
      summary(ctx.sink, import_failure_text(result));
      if (had_session)
        summary(ctx.sink, kEarlierSessionKept);
      return;
    }

    ctx.config.set_session(headers, result.listen_key);
    if (ctx.session_waits_for_proxy)
      ctx.session_waits_for_proxy->store(false);
    summary(ctx.sink, "✅ KEY 获取完成");
    ctx.sink.session_validated_signal();
    LocalConfig file;
    file.request_headers = std::move(headers);
    file.listen_key = std::move(result.listen_key);
    file.proxy_type = proxy_type;
    file.proxy_string = proxy_string;
    copy_kept_settings(ctx.config, file);
    save_local_config(ctx.config_path, file, ctx.sink);
  } catch (const std::exception& e) {
    // A detached thread must not let anything escape.
    log_error(fmt::format("解析请求头失败: {}", e.what()));
    summary(ctx.sink, kImportFailed);
  }
}

namespace {

constexpr const char* kSuperseded =
    "ℹ️ 请求头已在检查期间重新导入，启动检查的结果不再使用。";

// The check of one session: `session` is what it read, and it writes the outcome only
// while that session is still in force, so that an import finishing meanwhile is
// neither paired with this check's key nor wiped by its failure.
void validate_session(const SessionContext& ctx, const BotConfig::Session& session) {
  try {
    if (session.headers.empty()) {
      summary(ctx.sink, "🚨 本地请求头为空，请重新解析。");
      return;
    }
    const auto proxies = get_requests_proxies(ctx.config);
    if (proxies.is_refused()) {
      // Kept for the next successful "检测", as after a failed proxy check.
      if (ctx.session_waits_for_proxy)
        ctx.session_waits_for_proxy->store(true);
      summary(ctx.sink, fmt::format("🚨 {}后点击“检测”。", proxy_refusal_text(proxies.problem())));
      return;
    }
    ListenKeyResult result = request_listen_key(ctx, session.headers, proxies.readable());
    if (result.ok()) {
      if (!ctx.config.set_LISTEN_KEY_if(session.version, result.listen_key))
        return summary(ctx.sink, kSuperseded);
      summary(ctx.sink, "✅ 请求头验证完成，KEY 有效。");
      ctx.sink.session_validated_signal();
      return;
    }
    if (!ctx.config.set_session_if(session.version, {}, {}))
      return summary(ctx.sink, kSuperseded);
    if (!result.status)
      log_error(fmt::format("验证本地请求头失败: {}", result.error));
    else
      log_error(fmt::format("验证本地请求头失败: HTTP {}", *result.status));
    const bool proxy_set = ctx.config.PROXY_TYPE() != "none" && !ctx.config.PROXY_STRING().empty();
    if (key_failure(result) == KeyFailure::Unreached && ctx.session_waits_for_proxy)
      ctx.session_waits_for_proxy->store(true);
    summary(ctx.sink, check_failure_text(result, proxy_set));
  } catch (const std::exception& e) {
    if (!ctx.config.set_session_if(session.version, {}, {}))
      return summary(ctx.sink, kSuperseded);
    log_error(fmt::format("验证本地请求头失败: {}", e.what()));
    summary(ctx.sink, "🚨 请求头验证失败，请重新解析请求头。");
  }
}

// The stored session, loaded once a connection works again: headers from the file,
// checked through the proxy now in force.
void load_stored_session(const SessionContext& ctx) {
  const std::uint64_t session_at_start = ctx.config.session().version;
  ConfigFileRead read = read_config_file(ctx.config_path);
  if (read.status != ConfigFileRead::Status::Loaded) {
    summary(ctx.sink, read.status == ConfigFileRead::Status::Missing
                          ? std::string(kFirstStart)
                          : fmt::format("🚨 加载本地配置失败: {}", read.error));
    return;
  }
  summary(ctx.sink, "▶️ 连接已恢复，开始加载保存的请求头...");
  BotConfig::Session session;
  session.headers = HeaderMap(read.config.request_headers);
  const auto loaded =
      ctx.config.set_REQUEST_HEADERS_if(session_at_start, std::move(read.config.request_headers));
  if (!loaded)
    return summary(ctx.sink, kSuperseded);
  session.version = *loaded;
  validate_session(ctx, session);
}

}  // namespace

void _validate_headers_task(const SessionContext& ctx) {
  validate_session(ctx, ctx.config.session());
}

std::pair<bool, std::string> _test_proxy_logic(const SessionContext& ctx,
                                               const std::string& proxy_string,
                                               const std::string& proxy_type_name) {
  const auto failure = [](const std::string& error) {
    return std::pair<bool, std::string>{false, fmt::format("🚨 代理连接失败: {}", error)};
  };
  // What is wrong with the string, in words that never quote it.
  const ProxyStringRead read = parse_proxy_string(proxy_string);
  if (!read.parts)
    return failure(read.problem);
  const ProxyParts& parts = *read.parts;
  std::string scheme;
  if (proxy_type_name == "HTTP") {
    scheme = "http";
  } else if (proxy_type_name == "SOCKS5") {
    scheme = "socks5h";
  } else {
    return failure("不支持的代理类型");
  }
  try {
    // Built as the traffic builds it (user name and password percent-encoded), so that
    // the check tests the proxy the way every later request will use it.
    const std::string url = build_proxy_url(scheme, parts);
    HttpRequest request{.method = HttpMethod::Get,
                        .url = https_url(ctx.ip_echo_host, "/"),
                        .query = {{"format", "json"}},
                        .headers = {},
                        .body = {},
                        .timeout = ctx.timeout,
                        .connect_timeout = {},
                        .idle_timeout = {},
                        .proxy = url,
                        .follow_redirects = false,
                        .max_body_bytes = kSmallReplyBytes};
    HttpResult outcome = ctx.http.send(request);
    if (!outcome) {
      // The transport's own words for the log file; a sentence for the window.
      const std::string& error = outcome.error().description;
      log_warning(fmt::format("代理检测失败: {}", without_credentials(error, parts)));
      return failure(network_error_sentence(error));
    }
    const HttpReply& reply = outcome.reply();
    if (is_http_error_status(reply.status))
      return failure(http_status_sentence(reply.status));
    auto body = parse_json(reply.body);
    if (!body)
      return failure("响应不是 JSON");
    if (!body->is_object())
      return failure("响应不是 JSON 对象");
    auto ip = body->find("ip");
    if (ip == body->end() || !ip->is_string())
      return failure("响应中没有 ip");
    return {true, fmt::format("✅ 代理可用。出口 IP: {}", ip->get<std::string>())};
  } catch (const std::exception& e) {
    return failure(without_credentials(e.what(), parts));
  }
}

void store_and_check_proxy(const SessionContext& ctx, const std::string& proxy_string,
                           const std::string& proxy_type_name) {
  try {
    // In force from here on, whatever the check finds.
    ctx.config.set_proxy(proxy_type_from_name(proxy_type_name), proxy_string);
    auto [ok, message] = _test_proxy_logic(ctx, proxy_string, proxy_type_name);
    summary(ctx.sink, std::move(message));
    // The start-up loading stopped for want of a connection: it goes on now.
    if (ok && ctx.session_waits_for_proxy && ctx.session_waits_for_proxy->exchange(false))
      load_stored_session(ctx);
  } catch (const std::exception& e) {
    summary(ctx.sink, fmt::format("🚨 代理连接失败: {}", e.what()));
  }
}

void run_proxy_check_for_button(const SessionContext& ctx, const std::string& proxy_string,
                                const std::string& proxy_type_name) {
  store_and_check_proxy(ctx, proxy_string, proxy_type_name);
  // Always, so that the button is enabled again.
  ctx.sink.proxy_test_finished_signal();
}

void load_and_validate_config_sequence(const SessionContext& ctx) {
  try {
    ConfigFileRead read = read_config_file(ctx.config_path);
    if (read.notice)
      summary(ctx.sink, *read.notice);
    if (read.status == ConfigFileRead::Status::Missing) {
      summary(ctx.sink, kFirstStart);
      return;
    }
    if (read.status == ConfigFileRead::Status::Failed) {
      summary(ctx.sink, fmt::format("🚨 加载本地配置失败: {}", read.error));
      return;
    }
    // A header import that ends while this loading runs (its proxy check can take
    // seconds) is newer than the file: the file's headers then stay unloaded.
    const std::uint64_t session_at_start = ctx.config.session().version;
    const std::string proxy_type = read.config.proxy_type;
    const std::string proxy_string = read.config.proxy_string;
    // Stored before anything below reads them, however late the window shows them.
    ctx.config.set_proxy(proxy_type, proxy_string);
    apply_kept_settings(read.config, ctx.config);
    ctx.sink.update_proxy_ui_signal(proxy_type, proxy_string);

    const auto shown_name = proxy_name_for_type(proxy_type);
    const bool proxy_set = proxy_type != "none" && !proxy_string.empty();
    bool proxy_good = true;
    if (proxy_set) {
      summary(ctx.sink, fmt::format("▶️ 正在加载并检测 {} 代理...",
                                    shown_name.value_or(proxy_type)));
      auto [ok, message] =
          shown_name ? _test_proxy_logic(ctx, proxy_string, *shown_name)
                     : std::pair<bool, std::string>{false, "🚨 代理连接失败: 不支持的代理类型"};
      summary(ctx.sink, std::move(message));
      proxy_good = ok;
    }
    if (!proxy_good) {
      if (ctx.session_waits_for_proxy)
        ctx.session_waits_for_proxy->store(true);
      summary(ctx.sink,
              "🚨 代理验证失败，已停止加载请求头。请修正代理设置后点击“检测”，"
              "检测成功后将自动加载保存的请求头。");
      return;
    }
    summary(ctx.sink, proxy_set ? "▶️ 代理验证成功，开始加载请求头..."
                                : "▶️ 未配置代理，直接加载请求头...");
    BotConfig::Session session;
    session.headers = HeaderMap(read.config.request_headers);
    const auto loaded =
        ctx.config.set_REQUEST_HEADERS_if(session_at_start, std::move(read.config.request_headers));
    if (!loaded) {
      summary(ctx.sink, kSuperseded);
      return;
    }
    session.version = *loaded;
    validate_session(ctx, session);
  } catch (const std::exception& e) {
    summary(ctx.sink, fmt::format("🚨 加载本地配置失败: {}", e.what()));
  }
}

}  // namespace alpha
