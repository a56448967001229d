// The program's own wiring of the window: its directories, the token download, the
// engine and the session operations.

#include "common/bot_config.h"
#include "common/console_log.h"
#include "common/file_locations.h"
#include "common/settings.h"
#include "core/base/proxy_parser.h"
#include "core/exchange/api_client.h"
#include "core/journal/sqlite_journal.h"
#include "frontend/alert_sender.h"
#include "frontend/frontend_hooks.h"
#include "frontend/run_recovery.h"
#include "frontend/user_messages.h"
#include "gui/app/engine_handle.h"
#include "gui/window/main_window.h"
#include "net/http/http_client.h"

namespace alpha {
namespace {

// GET https://{TOKEN_LIST_HOST}/tokens.json through the proxy in force right now, with
// 5 s to connect, at most 5 s of silence while the reply comes, 30 s in all (a server
// that sends a byte every few seconds is cut off) and at most 8 MiB of list.
TokenDownload download_token_list() {
  const std::string host = deployment_settings().TOKEN_LIST_HOST;
  // The shipped settings name no server: say what to set where instead of a URL error.
  if (auto missing = missing_token_host_text(host, file_locations().user_settings_file()))
    return {{}, *missing};
  HttpRequest request;
  request.method = HttpMethod::Get;
  request.url = https_url(host, "/tokens.json");
  request.timeout = std::chrono::seconds(30);
  request.connect_timeout = std::chrono::seconds(5);
  request.idle_timeout = std::chrono::seconds(5);
  request.max_body_bytes = 8u << 20;
  if (auto proxies = get_requests_proxies())
    request.proxy = (*proxies)["https"];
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
  options.session.sync_clock = sync_clock_hook;
  options.session.measure_clock = measure_clock_hook;
  options.session.load_config = load_config_hook;
  options.session.import_headers = import_headers_hook;
  options.session.check_proxy = check_proxy_hook;
  options.recovery.check_exchange = check_recovery_token;
  options.alerts = program_alert_sender(bot_config());
  options.recovery.make_engine = make_real_recovery_engine;
  return options;
}

}  // namespace alpha
