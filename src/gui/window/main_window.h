#pragma once

// The program's one window: controls, log view, status panel, sounds, debug mode, and the
// wiring of run control, token list, secret panel and session import. The operations
// behind the controls live in run_control.cpp, token_panel.cpp, secret_panel.cpp and
// session_panel.cpp.

#include <QDateTime>
#include <QMap>
#include <QMetaObject>
#include <QString>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/alerts.h"
#include "core/base/event_sink.h"
#include "core/base/trade_journal.h"
#include "frontend/config_file.h"
#include "frontend/run_history.h"
#include "frontend/run_recovery.h"
#include "gui/logic/bot_run.h"
#include "gui/logic/token_list.h"
#include "gui/window/signal_emitter.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSoundEffect;
class QTextEdit;
class QTimer;

namespace alpha {

class HistoryWindow;
class SecretFieldGuard;

// A modal warning whose text is shown as plain text: it may quote what came from outside.
void show_plain_warning(QWidget* parent, const QString& title, const QString& text);

// The session front end's plain operations, each run on a detached thread with the
// window's event sink.
struct SessionHooks {
  std::function<void(EventSink&)> sync_clock;     // clock synchronisation and first offset
  std::function<void(EventSink&)> measure_clock;  // a later measurement of the offset
  std::function<void(EventSink&)> load_config;    // start-up loading of config.json
  // Header import: pasted text, shown proxy type name, proxy string (trimmed).
  std::function<void(EventSink&, const std::string&, const std::string&, const std::string&)>
      import_headers;
  // "检测": proxy string (trimmed), shown proxy type name.
  std::function<void(EventSink&, const std::string&, const std::string&)> check_proxy;
};

// Recovery at start after a run that did not end.
struct RecoveryHooks {
  // What the journal knows; unset without a journal.
  std::function<JournalKnowledge()> read_journal;
  // Blocking, on a detached thread: the token's open orders and balance with the session
  // in force.
  std::function<ExchangeCheck(const std::string& token)> check_exchange;
  RecoveryEngineFactory make_engine;
};

// Everything the window takes from outside. `default_gui_options` gives the program's
// own: its directories, the real token download, engine and session operations (defined
// in alpha_gui_app, so that tests and benchmarks link without them).
struct GuiOptions {
  std::filesystem::path program_dir;   // config.json, tokens_cache.json
  std::string profile;                 // shown in the title; empty without one
  std::filesystem::path resource_dir;  // the three WAV files
  TokenDownloader download_tokens;
  // Checks a token added by hand, blocking, on a thread of its own; unset: every token
  // is refused. The wait for a trade on the public stream is `added_token_trade_wait`.
  AddedTokenChecker check_added_token;
  std::chrono::milliseconds added_token_trade_wait{10'000};
  EngineFactory make_engine;
  // The trade journal that each run writes to, and the same journal for reading; null
  // when it could not be opened (the bot then runs without one).
  std::shared_ptr<TradeJournal> journal;
  std::shared_ptr<JournalSource> journal_source;
  // Why the journal could not be opened ("" when it was), and its failed writes: both
  // are shown in the window and the history.
  std::string journal_error;
  std::shared_ptr<JournalWriteProblem> journal_write_problem;
  SessionHooks session;
  RecoveryHooks recovery;
  // The log file (empty when none could be opened) and how the link beside "历史记录"
  // opens it; unset: the desktop's viewer.
  std::filesystem::path log_file;
  std::function<bool(const std::filesystem::path&)> open_log_file;
  // Where alert events go (run ends, recovery needed at start, "测试通知"); null: none.
  std::shared_ptr<AlertSink> alerts;
  std::chrono::milliseconds final_balance_wait{10'000};
  // How long a close confirmed during a run waits for the final cleanup before the
  // window closes anyway.
  std::chrono::milliseconds close_timeout{120'000};
  // How often the clock offset is measured again after the start.
  std::chrono::milliseconds clock_measure_interval{30 * 60'000};
};
GuiOptions default_gui_options();

class BotGUI : public QWidget {
  Q_OBJECT

 public:
  // The program passes default_gui_options().
  explicit BotGUI(GuiOptions options);
  ~BotGUI() override;

  void show_and_start();

  // Log view (receiver of log_signal); lines below SUMMARY pass only in debug mode.
  void log(const LogEntries& messages);
  void play_sound(const QString& sound_type);
  void update_info();
  static QString format_duration(double seconds);
  void handle_debug_clicked(bool checked);
  std::filesystem::path get_app_base_path() const { return options_.program_dir; }
  std::filesystem::path get_resource_path(const std::string& name) const {
    return options_.resource_dir / name;
  }

  // Run control.
  void handle_start();
  void handle_pause_resume();
  void handle_stop();
  void on_bot_finished(const Decimal& result);
  void update_summary_data(const CycleSummary& summary);
  void show_network_error_message();

  // Token list.
  std::vector<TokenEntry> load_tokens_from_web();
  // Says a failed download and refused entries in the log view; the list to show.
  std::vector<TokenEntry> report_token_load(TokenLoad& loaded);
  void load_and_populate_tokens();
  void filter_token_list();
  // The explicit refresh (the token box's context menu "刷新代币列表"): downloads again.
  void refresh_token_list();
  // The download runs on a thread of its own, so that a slow server never holds up the
  // window; the list (downloaded, else cached) comes back to apply_token_load.
  void start_token_download();
  void apply_token_load(TokenLoad loaded);
  bool token_list_loading() const { return token_load_running_; }
  void handle_token_selected(int index);
  // Tokens added by hand (context menu "添加代币"): the dialog, then the check on a thread
  // of its own; an accepted token is kept in config.json and offered with a mark.
  void open_add_token_dialog();
  void add_token_by_hand(const std::string& symbol, const std::string& base_asset);
  bool added_token_check_running() const { return added_token_check_running_; }
  // Removes the token added by hand that the token box shows now ("移除代币").
  void remove_current_added_token();
  // The chain the list names for the token, "" when it names none.
  std::string chain_of_token(const std::string& symbol, const std::string& base_asset) const;

  // Secret panel.
  void save_totp_secret();
  void test_totp_secret();

  // Alert settings: the dialog behind the link "通知设置" (address, body form, "保存",
  // "测试通知"); the address is kept in config.json.
  void open_alert_settings();
  // Keeps every field of a channel (address, form, DingTalk's secret, Telegram's bot
  // token and chat id). True when saved (or cleared); a refused address or token shows a
  // warning box over `parent`.
  bool save_alert_channel_from(QWidget* parent, LocalConfig channel);
  // Queues a test event; its outcome comes back as a log line.
  void send_test_alert();

  // Session import and proxy.
  void parse_headers_dialog();
  void handle_proxy_test_button_click();
  void update_proxy_ui(const QString& proxy_type, const QString& proxy_string);

  // Run history: the journal it reads (not owned; it must outlive the window), and the
  // receiver of the "历史记录" link in the status panel.
  void set_journal_source(JournalSource* source);
  void handle_history();
  // The receiver of the log file's link beside "历史记录".
  void handle_log_link();
  HistoryWindow* history_window() const { return history_window_; }
  // The history's calendar chosen: kept in config.json, and the "每千成本" row counts
  // "今日" on it from the next Start (at once when no run is going on).
  void handle_day_clock_changed(DayClock clock);
  // Recovery at start: the journal read before anything else, the exchange checked once
  // the session is valid, and the clean-up run on the user's word.
  void check_unfinished_run();
  void handle_session_validated();
  void show_recovery_check(const QStringList& lines, bool offers_cleanup);
  void start_recovery_run();
  bool recovery_pending() const { return unfinished_run_.has_value(); }

  // For tests: run state, and a wait for the detached background threads.
  bool bot_running() const { return bot_running_; }
  bool is_paused() const { return is_paused_; }
  bool debug_mode_authorized() const { return debug_mode_authorized_; }
  double elapsed_time() const { return elapsed_time_; }
  const std::vector<TokenEntry>& tokens() const { return tokens_; }
  bool wait_for_background_tasks(std::chrono::milliseconds timeout);
  // A close was confirmed during the run: the window closes when the run has ended.
  bool close_pending() const { return close_pending_; }

 signals:
  // Every call of play_sound, whether or not a sound can be heard.
  void sound_requested(const QString& sound_type);

 protected:
  // During a run: asks, stops the run, and closes when its final cleanup has ended.
  void closeEvent(QCloseEvent* event) override;

 private:
  void build_layout();
  void make_connections();
  void prepare_sounds();
  void log_line(const std::string& level, const std::string& text);
  void start_background(std::function<void(EventSink&)> work);
  void set_info(const QString& key, const QString& text);
  QLabel* info(const QString& key) const;
  void connect_token_selection();
  void populate_token_combo();
  void select_chosen_token();
  void disconnect_token_selection();
  void handle_start_checked();
  // Widgets that would change what a run trades or how it connects: off during a run.
  void set_run_widgets_enabled(bool enabled);
  void show_run_end(const RunOutcome& outcome);
  // A run of `config` with its loop and the engine `make` builds on it; nothing, the
  // failure logged, when no engine could be built.
  std::shared_ptr<BotRun> prepare_run(
      std::shared_ptr<BotConfig> config,
      const std::function<std::unique_ptr<EngineHandle>(BotRun&)>& make);
  // Locks the widgets, starts the bot thread.
  void launch_run(std::shared_ptr<BotRun> run);
  void close_with_warning();
  // The alert address and form and the proxy stored in config.json, read before anything
  // may alert or connect.
  void load_stored_settings();
  void load_added_tokens();
  // tokens_ anew from the list and the tokens added by hand.
  void merge_token_lists();

  GuiOptions options_;
  std::string DEBUG_PASSWORD_;
  bool debug_mode_authorized_ = false;
  std::optional<std::thread::id> bot_thread_;
  bool bot_running_ = false;
  bool is_paused_ = false;
  std::shared_ptr<BotRun> bot_;
  std::optional<QDateTime> start_time_;
  double elapsed_time_ = 0;
  std::vector<TokenEntry> tokens_;         // the list and the tokens added by hand
  std::vector<TokenEntry> listed_tokens_;  // the list alone
  std::vector<AddedToken> added_tokens_;
  bool added_token_check_running_ = false;
  SignalEmitter* log_emitter_ = nullptr;
  std::shared_ptr<SinkRelay> relay_;
  std::map<QString, QSoundEffect*> sounds_;
  bool is_sound_available_ = false;
  QTimer* update_timer_ = nullptr;
  QMap<QString, QLabel*> info_labels_;
  QMetaObject::Connection token_selection_;
  std::unique_ptr<SecretFieldGuard> secret_guard_;
  bool proxy_check_running_ = false;
  bool token_load_running_ = false;
  bool close_pending_ = false;
  bool close_now_ = false;
  std::optional<UnfinishedRun> unfinished_run_;
  bool recovery_check_running_ = false;
  bool recovery_run_active_ = false;
  QTimer* close_timer_ = nullptr;
  QTimer* clock_timer_ = nullptr;
  JournalSource* journal_source_ = nullptr;
  // Volume of today's earlier runs, read from the journal at Start, on the calendar of
  // that moment; the last run's figures as the "每千成本" row shows them.
  Decimal today_volume_before_run_;
  DayClock run_day_clock_ = DayClock::Exchange;
  std::optional<Decimal> shown_realised_;
  Decimal shown_run_volume_;
  bool shown_volume_estimated_ = false;
  bool cost_row_shown_ = false;
  HistoryWindow* history_window_ = nullptr;

  QTextEdit* log_output = nullptr;
  QComboBox* token_combo = nullptr;
  QLineEdit* token_search_input = nullptr;
  QCheckBox* debug_checkbox = nullptr;
  QLineEdit* trade_count_input = nullptr;
  QLineEdit* trade_amount_input = nullptr;
  QLineEdit* target_volume_input = nullptr;
  QLineEdit* loss_limit_input = nullptr;
  QCheckBox* amount_float_checkbox = nullptr;
  QLineEdit* trade_delay_input = nullptr;
  QCheckBox* random_delay_checkbox = nullptr;
  QLineEdit* secret_input = nullptr;
  QPushButton* btn_test_secret = nullptr;
  QPushButton* btn_save_secret = nullptr;
  QComboBox* proxy_type_combo = nullptr;
  QLineEdit* proxy_string_input = nullptr;
  QPushButton* btn_test_proxy = nullptr;
  QPushButton* btn_parse_headers = nullptr;
  QPushButton* btn_start = nullptr;
  QPushButton* btn_pause = nullptr;
  QPushButton* btn_stop = nullptr;
  QLabel* history_link = nullptr;
  QLabel* log_link = nullptr;
  QLabel* alert_link = nullptr;
};

}  // namespace alpha
