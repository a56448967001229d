/*
 * Builds a small world for window tests: a temporary directory, a running simulator, settings that
 * send every host name to it, and a config file with the session cookie the simulator expects. A
 * step that fails leaves its message in error_, which callers check before they ask for
 * gui_options().
 */
#include "sim_harness.h"

#include <cstdlib>

#include "common/bot_config.h"
#include "common/settings.h"
#include "core/journal/sqlite_journal.h"
#include "frontend/config_file.h"
#include "frontend/session_import.h"

namespace alpha::testing {

SimHarness::SimHarness(sim::SimOptions options) {
  std::string pattern = (std::filesystem::temp_directory_path() / "gui_sim_XXXXXX").string();
  // mkdtemp writes the final name over the X's in pattern, which is why dir_ is taken from it
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    error_ = "no temporary directory";
    return;
  }
  dir_ = pattern;
  options.session_headers = {{"cookie", kCookie}};
  sim_ = std::make_unique<sim::Simulator>(std::move(options));
  if (!sim_->start(&error_))
    return;

  DeploymentSettings settings;
  settings.EXCHANGE_WEB_HOST = sim_->host();
  settings.EXCHANGE_STREAM_HOST = sim_->host();
  settings.TOKEN_LIST_HOST = sim_->host();
  settings.IP_ECHO_HOST = sim_->host();
  settings.EXTRA_CA_FILE = sim_->ca_file().string();
  settings.DEBUG_PASSWORD = "abcde123";
  install_deployment_settings(settings);

  LocalConfig config;
  config.request_headers["accept"] = "*/*";
  config.request_headers["cookie"] = kCookie;
  if (auto failed = write_config_file(dir_ / kConfigFileName, config))
    error_ = *failed;
}

SimHarness::~SimHarness() {
  sim_.reset();
  // Empty when mkdtemp failed, and then there is no directory to remove.
  if (!dir_.empty())
    std::filesystem::remove_all(dir_);
}

GuiOptions SimHarness::gui_options() const {
  GuiOptions options = default_gui_options();
  options.program_dir = dir_;
  options.session.sync_clock = nullptr;
  // The path is captured by value, so the callback does not depend on the harness object.
  options.session.load_config = [path = dir_ / kConfigFileName](EventSink& sink) {
    SessionContext context = default_session_context(sink);
    context.config_path = path;
    load_and_validate_config_sequence(context);
  };
  options.final_balance_wait = std::chrono::milliseconds(0);
  // Each harness journals into its own directory, beside its config.json.
  auto journal = open_journal(dir_ / "journal.db");
  options.journal = journal.journal;
  options.journal_source = journal.journal;
  return options;
}

}  // namespace alpha::testing
