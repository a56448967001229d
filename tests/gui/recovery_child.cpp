// A trading run that the recovery test kills: the real engine with the journal, through
// the window's run path, against the simulator named in the session file of the directory
// given as the only argument. The session file (mode 0600) carries the test session, so
// nothing of it is on the command line. Prints nothing.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "common/bot_config.h"
#include "common/console_log.h"
#include "common/json_util.h"
#include "common/settings.h"
#include "core/journal/sqlite_journal.h"
#include "gui/app/engine_handle.h"
#include "gui/logic/bot_run.h"

namespace {

class Silent : public alpha::EventSink {
 public:
  void log_signal(const alpha::LogEntries&) override {}
  void cycle_summary_signal(const alpha::CycleSummary&) override {}
  void bot_finished_signal(const alpha::Decimal&) override {}
  void network_error_signal() override {}
  void proxy_test_finished_signal() override {}
  void update_proxy_ui_signal(const std::string&, const std::string&) override {}
  void play_sound_signal(const std::string&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  using namespace alpha;
  if (argc != 2)
    return 2;
  const std::filesystem::path dir = argv[1];
  std::ifstream in(dir / "session.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::optional<Json> session = parse_json(text);
  if (!session || !session->is_object())
    return 3;
  set_console_output_enabled(false);
  DeploymentSettings settings;
  settings.EXCHANGE_WEB_HOST = session->at("host").get<std::string>();
  settings.EXCHANGE_STREAM_HOST = settings.EXCHANGE_WEB_HOST;
  settings.EXTRA_CA_FILE = session->at("ca_file").get<std::string>();
  install_deployment_settings(settings);

  HeaderMap headers;
  for (const auto& [name, value] : session->at("headers").items())
    headers[name] = value.get<std::string>();
  const std::string base = session->at("token").get<std::string>();

  auto config = std::make_shared<BotConfig>();
  config->set_session(headers, session->at("listen_key").get<std::string>());
  config->set_token(base, base, base + "USDT");
  config->set_PUBLIC_STREAM_NAME(session->at("stream").get<std::string>());
  config->set_TRADE_AMOUNT_USDT(Decimal(10));
  config->set_TOTAL_CYCLES(3);
  config->set_FIXED_DELAY_SECONDS(0);
  config->set_RANDOM_DELAY_ENABLED(false);
  config->set_AMOUNT_FLOAT_ENABLED(false);
  config->set_proxy("none", "");

  JournalOpenResult journal = open_journal(dir / "journal.db");
  if (!journal.journal)
    return 4;
  Silent sink;
  BotRun run;
  run.journal = journal.journal;
  run.config = config;
  run.loop = std::make_unique<boost::asio::io_context>(1);
  run.engine = make_real_engine(sink, run.loop->get_executor(), *config);
  if (!run.engine)
    return 5;
  run_bot_async(run, sink, std::chrono::milliseconds(0));
  return 0;
}
