// The program's own wiring of the window: its directories, the token download, the
// engine and the session operations.

#include <fmt/format.h>

#include "common/bot_config.h"
#include "common/console_log.h"
#include "common/file_locations.h"
#include "common/settings.h"
#include "core/base/endpoints.h"
#include "core/base/proxy_parser.h"
#include "core/exchange/api_client.h"
#include "core/journal/sqlite_journal.h"
#include "core/streams/trade_probe.h"
#include "frontend/alert_sender.h"
#include "frontend/exchange_token_list.h"
#include "frontend/frontend_hooks.h"
#include "frontend/run_recovery.h"
#include "frontend/user_messages.h"
#include "gui/app/engine_handle.h"
#include "gui/window/main_window.h"
#include "net/http/http_client.h"

namespace alpha {
namespace {

// A GET of a token list through the proxy in force right now, with no header of ours
// (no session): 5 s to connect, at most 5 s of silence while the reply comes, 30 s in
// all (a server that sends a byte every few seconds is cut off) and at most 8 MiB.
// The parsed body, or the failure in the window's words.
TokenDownload download_list_document(const std::string& url) {
  HttpRequest request;
  request.method = HttpMethod::Get;
  request.url = url;
  request.timeout = std::chrono::seconds(30);
  request.connect_timeout = std::chrono::seconds(5);
  request.idle_timeout = std::chrono::seconds(5);
  request.max_body_bytes = 8u << 20;
  const auto proxy = get_https_proxy(bot_config());
  if (proxy.is_refused())
    return {{}, proxy_refusal_text(proxy.problem())};
  request.proxy = proxy.readable();
  HttpResult result = default_http_client().send(request);
  // The transport's own words go to the log file; the window gets a sentence.
  if (!result) {
    log_warning("下载代币列表失败: " + result.error().description);
    return {{}, network_error_sentence(result.error().description)};
  }
  const HttpReply& reply = result.reply();
  if (reply.status >= 400)
    return {{}, http_status_sentence(reply.status)};
  auto document = parse_json(reply.body);
  if (!document)
    return {{}, "代币列表不是有效的 JSON"};
  return {std::move(document), {}};
}

// The exchange's own Alpha list, as entries of our list's form.
TokenDownload download_exchange_token_list() {
  TokenDownload got = download_list_document(
      https_url(deployment_settings().EXCHANGE_WEB_HOST, endpoints::kAlphaTokenList));
  if (!got.document)
    return got;
  auto list = read_exchange_token_list(*got.document);
  if (!list)
    return {{}, "交易所代币列表的格式无法识别"};
  if (list->skipped > 0)
    log_info(
        fmt::format("交易所代币列表中 {} 项缺少可用的 alphaId 或 symbol，已跳过", list->skipped));
  return {std::move(list->entries), {}};
}

// A server of the deployment's own (TOKEN_LIST_HOST) serves /tokens.json; without one
// the exchange's list is the source.
TokenDownload download_token_list() {
  const std::string host = deployment_settings().TOKEN_LIST_HOST;
  if (!names_token_list_server(host))
    return download_exchange_token_list();
  return download_list_document(https_url(host, "/tokens.json"));
}

// A token added by hand is offered when the exchange's list names it, or else when the
// public stream publishes a trade of it within `wait`.
AddedTokenCheck check_added_token(const std::string& base_asset, std::chrono::milliseconds wait) {
  TokenDownload list = download_exchange_token_list();
  if (list.document) {
    for (const auto& entry : *list.document) {
      if (entry["base_asset"] == base_asset)
        return {true, "交易所代币列表中有此代币"};
    }
  }
  const TradeProbe probe = probe_public_trades(base_asset, wait, bot_config());
  if (probe.trade_seen)
    return {true, "公开行情中有此代币的成交"};
  if (!probe.error.empty())
    log_warning("检查代币时行情连接失败: " + probe.error);
  return {false, fmt::format("交易所代币列表中没有此代币，{:g} 秒内也没有收到它的成交",
                             static_cast<double>(wait.count()) / 1000.0)};
}

// The earlier run's token at the exchange, with the session in force.
ExchangeCheck check_recovery_token(const std::string& token) {
  try {
    BinanceAPIClient client(bot_config().REQUEST_HEADERS());
    return check_against_exchange(client, token);
  } catch (const std::exception&) {
    return {};  // neither read: shown as failed queries
  }
}

}  // namespace

GuiOptions default_gui_options() {
  GuiOptions options;
  const FileLocations locations = file_locations();
  options.program_dir = locations.data_dir;
  options.profile = locations.profile;
  options.resource_dir = locations.resource_dir;
  options.log_file = log_file_path();
  options.download_tokens = download_token_list;
  options.check_added_token = check_added_token;
  options.make_engine = make_real_engine;
  // Without a journal the bot still trades; the window says so.
  auto problem = std::make_shared<JournalWriteProblem>();
  options.journal_write_problem = problem;
  JournalOpenResult journal =
      open_journal(locations.data_dir / "journal.db", [problem](const std::string& error) {
        log_error("交易日志写入失败: " + error);
        problem->report(error);
      });
  if (journal.journal) {
    options.journal = journal.journal;
    options.journal_source = journal.journal;
    options.recovery.read_journal = [source = journal.journal] {
      return what_the_journal_knows(*source);
    };
  } else {
    log_error("交易日志无法打开，本次不记录: " + journal.error);
    options.journal_error = journal.error;
  }
  // What these say in the window also goes to the log file a user sends for help.
  options.session.sync_clock = [](EventSink& sink) {
    ConsoleEcho echo(sink);
    sync_clock_hook(echo);
  };
  options.session.measure_clock = [](EventSink& sink) {
    ConsoleEcho echo(sink);
    measure_clock_hook(echo);
  };
  options.session.load_config = [](EventSink& sink) {
    ConsoleEcho echo(sink);
    load_config_hook(echo);
  };
  options.session.import_headers = [](EventSink& sink, const std::string& text,
                                      const std::string& type, const std::string& proxy) {
    ConsoleEcho echo(sink);
    import_headers_hook(echo, text, type, proxy);
  };
  options.session.check_proxy = [](EventSink& sink, const std::string& proxy,
                                   const std::string& type) {
    ConsoleEcho echo(sink);
    check_proxy_hook(echo, proxy, type);
  };
  options.recovery.check_exchange = check_recovery_token;
  options.alerts = program_alert_sender(bot_config());
  options.recovery.make_engine = make_real_recovery_engine;
  return options;
}

}  // namespace alpha
