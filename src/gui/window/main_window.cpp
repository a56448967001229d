/*
 * Builds the bot's main window and carries events between it, the history window and work on
 * detached threads. The constructor lays out the widgets, restores settings and connects the
 * signals of one SignalEmitter; background tasks get at that emitter through a shared relay, which
 * the destructor detaches. Log text ends in log(), reached from a signal or directly through
 * log_line(). Status values live in labels found through info_labels_, which build_layout() fills
 * and set_info() writes, and update_info() refreshes several of them on a timer. The window is
 * built first and show_and_start() called afterwards, because that call starts the timer.
 */
#include "gui/window/main_window.h"

#include <fmt/format.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSoundEffect>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "common/bot_config.h"
#include "common/console_log.h"
#include "common/settings.h"
#include "frontend/config_file.h"
#include "frontend/run_history.h"
#include "gui/logic/gui_logic.h"
#include "gui/window/history_window.h"
#include "gui/window/proxy_field.h"
#include "gui/window/secret_field_guard.h"

namespace alpha {
namespace {

constexpr const char* kTitle = "Vardel Bot 个人代理版 19.0";

// Status panel rows: key shown in the window, object name for tests and styling.
struct InfoRow {
  // Serves as the visible text (a colon is added) and as the lookup key in info_labels_, so a
  // changed string must change in the set_info() and info() calls too.
  const char* key;
  const char* object_name;
};
// The order fixes the layout: build_layout() lays the history and log links over row 0 and the
// alert link over row 2, now the count of cycles. A row inserted above 完成次数 would put the alert
// link on another value.
constexpr InfoRow kInfoRows[] = {
    {"交易币种", "info_symbol"},  {"启动时间", "info_start_time"}, {"完成次数", "info_completed"},
    {"累计金额", "info_volume"},  {"ALPHA四", "info_alpha_four"},  {"累计盈亏", "info_pnl"},
    {"平均耗时", "info_average"}, {"累计时长", "info_elapsed"},
};

// The box has no parent; it must be added to another layout, which then owns it.
QHBoxLayout* row_box() {
  auto* box = new QHBoxLayout;
  box->setContentsMargins(0, 0, 0, 0);
  return box;
}

QLabel* right_label(const QString& text) {
  auto* label = new QLabel(text);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return label;
}

}  // namespace

// Plain text is forced because a message box otherwise guesses the format, and outside text such
// as an error message could then be rendered as markup. exec() returns once the user has closed
// the box.
void show_plain_warning(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

// The order of the steps matters: build_layout() creates the widgets and labels that the later
// steps use, so nothing that touches a widget may move above it.
BotGUI::BotGUI(GuiOptions options) : options_(std::move(options)) {
  // Several profiles side by side: the title tells their windows apart.
  QString title = QString::fromUtf8(kTitle);
  if (!options_.profile.empty())
    title += " - " + QString::fromStdString(options_.profile);
  setWindowTitle(title);
  setFixedSize(620, 460);

  // Read once at construction; handle_debug_clicked() compares with this member and does not ask
  // the settings again.
  DEBUG_PASSWORD_ = deployment_settings().DEBUG_PASSWORD;
  log_emitter_ = new SignalEmitter(this);
  // Held in a shared pointer because start_background() makes tasks from it for detached threads,
  // and these may still be running when the window goes.
  relay_ = std::make_shared<SinkRelay>(log_emitter_);

  build_layout();
  // Takes the secret's input field, so it can be built only once build_layout() has created that
  // field.
  secret_guard_ = std::make_unique<SecretFieldGuard>(secret_input);
  make_connections();
  // The history reads the journal that the runs write; the options own it.
  if (options_.journal_source)
    set_journal_source(options_.journal_source.get());
  prepare_sounds();
  load_stored_settings();
  load_added_tokens();

  // A signal emitted while nothing is connected to it is lost, so the log connection stands before
  // the first start_background() call below.
  connect(log_emitter_, &SignalEmitter::log_ready, this, &BotGUI::log);
  // The level is SUMMARY because log() drops every other level until debug mode is authorised.
  log_line("SUMMARY", "▶️ 程序启动，正在尝试同步系统时间...");
  if (options_.session.sync_clock)
    start_background(options_.session.sync_clock);
  if (options_.session.measure_clock) {
    // A QTimer first fires after a full interval, so no measurement runs at startup itself; that
    // moment is left to sync_clock above. Without a measure_clock function no timer is created.
    clock_timer_ = new QTimer(this);
    clock_timer_->setInterval(static_cast<int>(options_.clock_measure_interval.count()));
    connect(clock_timer_, &QTimer::timeout, this,
            [this] { start_background(options_.session.measure_clock); });
    clock_timer_->start();
  }

  // Connections to this object use Qt's automatic type: a signal emitted on a worker thread is
  // queued and its slot runs on the GUI thread, where widgets may be touched.
  connect(log_emitter_, &SignalEmitter::cycle_summary_ready, this, &BotGUI::update_summary_data);
  connect(log_emitter_, &SignalEmitter::bot_finished, this, &BotGUI::on_bot_finished);
  connect(log_emitter_, &SignalEmitter::network_error, this, &BotGUI::show_network_error_message);
  connect(btn_test_proxy, &QPushButton::clicked, this, &BotGUI::handle_proxy_test_button_click);
  // Passing `this` as the context makes the lambda run on the GUI thread as well, and ends the
  // connection when the window is destroyed.
  connect(log_emitter_, &SignalEmitter::proxy_test_finished, this, [this] {
    proxy_check_running_ = false;
    btn_test_proxy->setEnabled(!bot_running_);  // a run keeps it off until its end
  });
  connect(log_emitter_, &SignalEmitter::proxy_ui_update, this, &BotGUI::update_proxy_ui);
  connect(log_emitter_, &SignalEmitter::sound_requested, this, &BotGUI::play_sound);
  connect(log_emitter_, &SignalEmitter::session_validated, this, &BotGUI::handle_session_validated);
  connect(log_emitter_, &SignalEmitter::recovery_checked, this, &BotGUI::show_recovery_check);

  // Comes after the connections above, so that whatever it reports through the emitter finds its
  // receiver.
  start_token_download();

  // Created here but not started; show_and_start() starts it, so a window that is only constructed
  // does not refresh its status panel.
  update_timer_ = new QTimer(this);
  connect(update_timer_, &QTimer::timeout, this, &BotGUI::update_info);

  set_info("累计盈亏", "待任务结束后计算");
}

BotGUI::~BotGUI() {
  // Threads that outlive the window find nothing to talk to.
  relay_->detach();
  // Lets go of the bot while the child widgets and other members still exist; these are destroyed
  // only after this body ends.
  bot_.reset();
}

void BotGUI::show_and_start() {
  show();
  // Before anything else: a run that did not end may have left orders and tokens.
  check_unfinished_run();
  if (options_.session.load_config)
    start_background(options_.session.load_config);
  // The first tick comes a second later, so until then the rows that update_info() fills keep the
  // text they were given at construction.
  update_timer_->start(1000);
}

// Creates widgets without a parent and lets the layouts adopt them, which puts them under the
// window's ownership. It must run once, before anything reads the widget pointers or calls
// set_info().
void BotGUI::build_layout() {
  auto* top = new QHBoxLayout(this);

  log_output = new QTextEdit;
  log_output->setObjectName("log_output");
  log_output->setReadOnly(true);
  log_output->setFrameShape(QFrame::Box);
  log_output->setFrameShadow(QFrame::Plain);
  // Caps the memory of a long run: past 1000 blocks the oldest are removed from the top. The empty
  // block after the last newline counts too, so 999 one-line messages stay.
  log_output->document()->setMaximumBlockCount(1000);
  top->addWidget(log_output, 10);

  auto* column = new QVBoxLayout;
  top->addLayout(column, 1);

  auto* controls = new QFrame;
  controls->setObjectName("control_frame");
  controls->setFrameShape(QFrame::NoFrame);
  auto* grid = new QGridLayout(controls);
  grid->setSpacing(10);

  // Row 0: token choice, search, debug switch.
  grid->addWidget(right_label("选择代币:"), 0, 0);
  token_combo = new QComboBox;
  token_combo->setObjectName("token_combo");
  // The list is downloaded once per start; a new download only on the user's word.
  auto* refresh = new QAction("刷新代币列表", token_combo);
  refresh->setObjectName("refresh_tokens_action");
  // This policy shows the combo box's own actions as its context menu, in the order they are
  // added, so the two token actions below join the menu without further code.
  token_combo->addAction(refresh);
  token_combo->setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(refresh, &QAction::triggered, this, [this] { refresh_token_list(); });
  // A token the list does not offer, named by hand; and taken away again.
  auto* add_token = new QAction("添加代币", token_combo);
  add_token->setObjectName("add_token_action");
  token_combo->addAction(add_token);
  connect(add_token, &QAction::triggered, this, [this] { open_add_token_dialog(); });
  auto* remove_token = new QAction("移除代币", token_combo);
  remove_token->setObjectName("remove_token_action");
  token_combo->addAction(remove_token);
  connect(remove_token, &QAction::triggered, this, [this] { remove_current_added_token(); });
  token_search_input = new QLineEdit;
  token_search_input->setObjectName("token_search_input");
  token_search_input->setPlaceholderText("搜索代币");
  auto* token_row = row_box();
  token_row->addWidget(token_combo, 2);
  token_row->addWidget(token_search_input, 1);
  grid->addLayout(token_row, 0, 1);
  debug_checkbox = new QCheckBox("启用调试");
  debug_checkbox->setObjectName("debug_checkbox");
  grid->addWidget(debug_checkbox, 0, 2);

  // Row 1: count, amount, amount float.
  auto* trade_row = row_box();
  trade_row->addWidget(new QLabel("交易次数:"));
  trade_count_input = new QLineEdit;
  trade_count_input->setObjectName("trade_count_input");
  trade_count_input->setPlaceholderText("次数");
  trade_count_input->setFixedWidth(65);
  trade_row->addWidget(trade_count_input);
  trade_row->addWidget(new QLabel("交易金额:"));
  trade_amount_input = new QLineEdit;
  trade_amount_input->setObjectName("trade_amount_input");
  trade_amount_input->setPlaceholderText("金额");
  trade_amount_input->setFixedWidth(65);
  trade_row->addWidget(trade_amount_input);
  amount_float_checkbox = new QCheckBox("浮动5%");
  amount_float_checkbox->setObjectName("amount_float_checkbox");
  amount_float_checkbox->setChecked(true);
  trade_row->addWidget(amount_float_checkbox);
  trade_row->addStretch();
  grid->addLayout(trade_row, 1, 0, 1, 3);

  // Row 2: the optional volume target and loss limit, laid out like row 1.
  auto* goal_row = row_box();
  goal_row->addWidget(new QLabel("目标交易量:"));
  target_volume_input = new QLineEdit;
  target_volume_input->setObjectName("target_volume_input");
  target_volume_input->setPlaceholderText("USDT");
  target_volume_input->setToolTip("达到该交易量（USDT）后，本轮结束即停止；留空为不设目标");
  target_volume_input->setFixedWidth(65);
  goal_row->addWidget(target_volume_input);
  goal_row->addWidget(new QLabel("亏损上限:"));
  loss_limit_input = new QLineEdit;
  loss_limit_input->setObjectName("loss_limit_input");
  loss_limit_input->setPlaceholderText("USDT");
  loss_limit_input->setToolTip("本次运行亏损达到该值（USDT）时清仓停止；留空或 0 为不设上限");
  loss_limit_input->setFixedWidth(65);
  goal_row->addWidget(loss_limit_input);
  goal_row->addStretch();
  grid->addLayout(goal_row, 2, 0, 1, 3);

  // Row 3: pause between cycles.
  grid->addWidget(right_label("轮次间隔:"), 3, 0);
  auto* delay_row = row_box();
  trade_delay_input = new QLineEdit("2");
  trade_delay_input->setObjectName("trade_delay_input");
  trade_delay_input->setFixedWidth(202);
  delay_row->addWidget(trade_delay_input);
  random_delay_checkbox = new QCheckBox("动态随机");
  random_delay_checkbox->setObjectName("random_delay_checkbox");
  random_delay_checkbox->setChecked(true);
  delay_row->addWidget(random_delay_checkbox);
  delay_row->addStretch();
  grid->addLayout(delay_row, 3, 1, 1, 2);

  // Row 4: authenticator secret.
  grid->addWidget(right_label("验证密钥:"), 4, 0);
  auto* secret_row = row_box();
  secret_input = new QLineEdit;
  secret_input->setObjectName("secret_input");
  secret_input->setEchoMode(QLineEdit::Password);
  secret_input->setPlaceholderText("在此输入验证器密钥");
  secret_row->addWidget(secret_input);
  btn_test_secret = new QPushButton("测试");
  btn_test_secret->setObjectName("btn_test_secret");
  btn_test_secret->setFixedWidth(60);
  secret_row->addWidget(btn_test_secret);
  btn_save_secret = new QPushButton("保存");
  btn_save_secret->setObjectName("btn_save_secret");
  btn_save_secret->setFixedWidth(60);
  secret_row->addWidget(btn_save_secret);
  grid->addLayout(secret_row, 4, 1, 1, 2);

  // Row 5: proxy.
  grid->addWidget(right_label("代理设置:"), 5, 0);
  auto* proxy_row = row_box();
  proxy_type_combo = new QComboBox;
  proxy_type_combo->setObjectName("proxy_type_combo");
  proxy_type_combo->addItems({"不使用", "HTTP", "SOCKS5"});
  proxy_type_combo->setFixedWidth(75);
  proxy_row->addWidget(proxy_type_combo);
  // Its password part is masked while the focus is elsewhere.
  proxy_string_input = new ProxyField;
  proxy_string_input->setObjectName("proxy_string_input");
  proxy_string_input->setPlaceholderText("IP:端口:用户名:密码");
  proxy_row->addWidget(proxy_string_input);
  btn_test_proxy = new QPushButton("检测");
  btn_test_proxy->setObjectName("btn_test_proxy");
  btn_test_proxy->setFixedWidth(35);
  proxy_row->addWidget(btn_test_proxy);
  grid->addLayout(proxy_row, 5, 1, 1, 2);

  // Row 6: the four action buttons.
  auto* button_row = row_box();
  // Adds the button to the row as it makes it, so the order of the calls below is the order on
  // screen from left to right.
  const auto make_button = [&](const char* text, const char* name) {
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setFixedHeight(40);
    button_row->addWidget(button);
    return button;
  };
  btn_parse_headers = make_button("解析请求头", "btn_parse_headers");
  btn_start = make_button("启动交易", "btn_start");
  btn_pause = make_button("暂停", "btn_pause");
  // No run exists yet, so there is nothing to pause; the stop button below starts disabled for the
  // same reason.
  btn_pause->setEnabled(false);
  btn_stop = make_button("停止交易", "btn_stop");
  btn_stop->setEnabled(false);
  grid->addLayout(button_row, 6, 0, 1, 3);

  column->addWidget(controls);

  auto* status = new QFrame;
  status->setObjectName("status_frame");
  status->setFrameShape(QFrame::Box);
  status->setFrameShadow(QFrame::Plain);
  auto* status_grid = new QGridLayout(status);
  status_grid->setVerticalSpacing(7);
  int row = 0;
  // `row` counts along with the table and is used again after the loop: eight entries leave it at
  // 8 for the separator, and the cost row then takes 9.
  for (const auto& info_row : kInfoRows) {
    const QString key = QString::fromUtf8(info_row.key);
    status_grid->addWidget(new QLabel(key + ":"), row, 0);
    auto* value = new QLabel("-");
    value->setObjectName(info_row.object_name);
    // The token's symbol comes from the token list: never read as markup.
    value->setTextFormat(Qt::PlainText);
    status_grid->addWidget(value, row, 1);
    if (row == 0) {
      // The history's entry: a link as tall as the row, laid over the right end of the
      // short token symbol's cell, so that no column and no row of the fixed layout moves.
      history_link = new QLabel("<a href=\"history\">历史记录</a>");
      history_link->setObjectName("history_link");
      // Opening external links is off by default in a QLabel, so a click or key press emits
      // linkActivated instead, which make_connections() routes to a handler. The href is thus a
      // mere token and not an address.
      history_link->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                            Qt::LinksAccessibleByKeyboard);
      status_grid->addWidget(history_link, row, 1, Qt::AlignRight | Qt::AlignVCenter);
      // The log file's entry just left of it, laid the same way: its right margin is
      // the history link's width, so neither moves anything else.
      log_link = new QLabel("<a href=\"log\">日志</a>");
      log_link->setObjectName("log_link");
      log_link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
      // The margin reserves the history link's width plus an 8 pixel gap: a hint of 50 pixels
      // gives a margin of 58. It must be computed after the history link has its text, or the hint
      // would be too small.
      log_link->setContentsMargins(0, 0, history_link->sizeHint().width() + 8, 0);
      log_link->setToolTip(options_.log_file.empty()
                               ? QString("日志文件未能打开")
                               : QString::fromStdString(options_.log_file.string()));
      status_grid->addWidget(log_link, row, 1, Qt::AlignRight | Qt::AlignVCenter);
      // The log link was added later and so lies on top, its empty right margin covering the
      // history link. Without raise() that margin would take the clicks meant for the history.
      history_link->raise();
    }
    if (row == 2) {
      // The alert settings' entry, laid the same way over the short count of cycles.
      alert_link = new QLabel("<a href=\"alerts\">通知设置</a>");
      alert_link->setObjectName("alert_link");
      alert_link->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                          Qt::LinksAccessibleByKeyboard);
      status_grid->addWidget(alert_link, row, 1, Qt::AlignRight | Qt::AlignVCenter);
    }
    // Registers the value label under the same text as the row's caption; from here on info() and
    // set_info() can find it.
    info_labels_[key] = value;
    ++row;
  }
  auto* separator = new QFrame;
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);
  status_grid->addWidget(separator, row, 0, 1, 2);
  // Below the line: what the run's volume costs, and how far today has come.
  ++row;
  status_grid->addWidget(new QLabel("每千成本:"), row, 0);
  auto* cost = new QLabel("-");
  cost->setObjectName("info_cost_per_1000");
  cost->setTextFormat(Qt::PlainText);
  cost->setToolTip(
      "本次运行每成交 1000 USDT 的已实现成本（按成交回报计算），及今日所有运行的成交量");
  status_grid->addWidget(cost, row, 1);
  // This row is not in kInfoRows, so its label is registered by hand; otherwise set_info("每千成本",
  // ...) would find no label.
  info_labels_["每千成本"] = cost;
  column->addWidget(status);
  column->addStretch();
}

// Must be called once only: a second call would connect the same slots again and run each handler
// twice per click. The emitter's signals and the proxy test button are connected in the
// constructor.
void BotGUI::make_connections() {
  connect(token_search_input, &QLineEdit::textChanged, this, &BotGUI::filter_token_list);
  connect(debug_checkbox, &QCheckBox::clicked, this, &BotGUI::handle_debug_clicked);
  connect(btn_parse_headers, &QPushButton::clicked, this, &BotGUI::parse_headers_dialog);
  connect(btn_save_secret, &QPushButton::clicked, this, &BotGUI::save_totp_secret);
  connect(btn_test_secret, &QPushButton::clicked, this, &BotGUI::test_totp_secret);
  connect(btn_start, &QPushButton::clicked, this, &BotGUI::handle_start);
  connect(btn_pause, &QPushButton::clicked, this, &BotGUI::handle_pause_resume);
  connect(btn_stop, &QPushButton::clicked, this, &BotGUI::handle_stop);
  connect(history_link, &QLabel::linkActivated, this, &BotGUI::handle_history);
  connect(log_link, &QLabel::linkActivated, this, &BotGUI::handle_log_link);
  connect(alert_link, &QLabel::linkActivated, this, &BotGUI::open_alert_settings);
}

// The pointer is kept without ownership, so the source must outlive its use here; null means that
// there is no journal. The history window holds a reference to its source, so it is deleted and
// handle_history() builds a new one when next asked.
void BotGUI::set_journal_source(JournalSource* source) {
  journal_source_ = source;
  delete history_window_;  // it reads the source it was built with
  history_window_ = nullptr;
}

// Opens the history or says why it cannot. The window is created at the first request and then
// kept, so later requests reload it; a failed or empty read leaves it in place for the next try.
void BotGUI::handle_history() {
  if (!journal_source_) {
    if (!options_.journal_error.empty()) {
      show_plain_warning(this, "提示",
                         QString::fromStdString("交易记录无法打开: " + options_.journal_error));
    } else {
      QMessageBox::information(this, "提示", "暂无交易记录");
    }
    return;
  }
  // Read afresh at every opening: runs may have ended since.
  if (!history_window_) {
    // No reload() follows here, because the constructor reads the journal itself, while the other
    // branch has to ask for it.
    history_window_ = new HistoryWindow(*journal_source_, this,
                                        day_clock_from_setting(bot_config().HISTORY_DAY()));
    history_window_->set_day_clock_listener(
        [this](DayClock clock) { handle_day_clock_changed(clock); });
  } else
    history_window_->reload();
  // Tested before the empty case: a failed read also leaves the window without runs, and the user
  // would be told that there are no records when they merely could not be read.
  if (!history_window_->readable()) {
    QMessageBox::warning(this, "提示", "交易记录读取失败");
    return;
  }
  if (history_window_->history().runs.empty()) {
    QMessageBox::information(this, "提示", "暂无交易记录");
    return;
  }
  if (options_.journal_write_problem && options_.journal_write_problem->error())
    history_window_->setWindowTitle("交易记录（写入曾失败，记录可能不完整）");
  history_window_->show();
  history_window_->raise();
  history_window_->activateWindow();
}

// Runs when the user picks another calendar in the history window. The choice goes into the
// configuration in memory first and then into the file, so a failed save is logged but the choice
// still holds for this session. The cost row is redrawn only when no run is active and the row has
// been shown.
void BotGUI::handle_day_clock_changed(DayClock clock) {
  const std::string setting(day_clock_setting(clock));
  bot_config().set_HISTORY_DAY(setting);
  if (auto error = save_history_day(_get_config_path(options_.program_dir), setting))
    log_line("SUMMARY", fmt::format("🚨 保存日期设置失败: {}", *error));
  // A run counts on the day it started with; the row names it, so it never misleads.
  if (bot_running_ || !cost_row_shown_ || !journal_source_)
    return;
  // Today's volume is a sum over the journal's runs, and a different calendar can move runs into
  // or out of today, so it is worked out from a fresh read.
  const auto history = load_run_history(*journal_source_);
  if (!history)
    return;
  // Set only after the read has succeeded, so a failed read leaves both this clock and the
  // displayed row as they were.
  run_day_clock_ = clock;
  // The realised result and the run's volume are the figures already on display; just the day's
  // volume and the calendar's name change.
  set_info("每千成本", QString::fromStdString(
                           cost_row_text(shown_realised_, shown_run_volume_,
                                         volume_of_today(history->runs, journal_now_ms(), clock),
                                         day_clock_name(clock), shown_volume_estimated_)));
}

void BotGUI::handle_log_link() {
  if (options_.log_file.empty()) {
    show_plain_warning(this, "日志文件", "日志文件未能打开，本次日志只输出到控制台。");
    return;
  }
  const QString path = QString::fromStdString(options_.log_file.string());
  // A function given in the options takes the place of the desktop's file opener, and its result
  // is treated the same way: false leads to the dialog with the path.
  const bool opened = options_.open_log_file ? options_.open_log_file(options_.log_file)
                                             : QDesktopServices::openUrl(QUrl::fromLocalFile(path));
  if (opened)
    return;
  // No viewer on this desktop: the path, to open or send by hand.
  QMessageBox box(
      QMessageBox::Information, "日志文件",
      "日志文件位于:\n" + path + "\n\n出现问题时可将此文件发给技术支持（不含登录信息）。",
      QMessageBox::Ok, this);
  box.setObjectName("log_file_dialog");
  box.setTextFormat(Qt::PlainText);
  // Lets the user mark and copy the path, which a message box does not offer on every platform.
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  box.exec();
}

// Creates one effect for each name that play_sound() accepts. A single empty source turns off all
// sounds, since the flag is shared by the three.
void BotGUI::prepare_sounds() {
  is_sound_available_ = true;
  for (const char* name : {"success", "error", "gogo"}) {
    const auto path = get_resource_path(std::string(name) + ".wav");
    auto* effect = new QSoundEffect(this);
    // Setting the source starts loading, which may finish later; whether the file could be loaded
    // is therefore asked in play_sound() and not here.
    effect->setSource(QUrl::fromLocalFile(QString::fromStdString(path.string())));
    if (effect->source().isEmpty())
      is_sound_available_ = false;
    sounds_[QString::fromUtf8(name)] = effect;
  }
}

// The signal emitted first is this window's own, not the emitter's signal of the same name that is
// connected to this slot, so there is no loop. It goes out even when no sound can be played.
void BotGUI::play_sound(const QString& sound_type) {
  emit sound_requested(sound_type);
  if (!is_sound_available_)
    return;
  // A name without an effect is ignored silently, whereas a known one that has not loaded is
  // logged below.
  auto it = sounds_.find(sound_type);
  if (it == sounds_.end())
    return;
  if (it->second->isLoaded()) {
    it->second->play();
  } else {
    log_line("INFO",
             "提示：音效文件 " + sound_type.toStdString() + ".wav 未能成功加载或路径错误。");
  }
}

// Appends entries to the log view and drops those below the user's level: without debug mode a
// SUMMARY entry is shown and an INFO entry is not. Dropped entries are not kept, so enabling debug
// mode later does not bring them back.
void BotGUI::log(const LogEntries& messages) {
  QScrollBar* bar = log_output->verticalScrollBar();
  // Must be asked before inserting, because new lines raise the maximum. A reader at the bottom is
  // kept there; one who has scrolled up keeps their place. An unfilled view counts as the bottom,
  // with value and maximum both 0.
  const bool follow = bar->value() == bar->maximum();
  // textCursor() returns a copy, so moving it to the end leaves the user's own cursor and
  // selection alone.
  QTextCursor cursor = log_output->textCursor();
  cursor.movePosition(QTextCursor::End);
  for (const auto& [level, text] : messages) {
    if (!debug_mode_authorized_ && level != "SUMMARY")
      continue;
    // Lines from every source are escaped and cut as the console and the log file do,
    // so that outside text can neither forge a line nor reorder one.
    cursor.insertText(QString::fromStdString(clip_log_message(escape_log_text(text))) + "\n");
  }
  if (follow)
    bar->setValue(bar->maximum());
}

// Calls log() directly instead of going through the emitter, so it may be used on the GUI thread
// only.
void BotGUI::log_line(const std::string& level, const std::string& text) {
  log({{level, text}});
}

// Turning debug mode off needs no password and leaves the lines already shown; turning it on asks
// for one. Cancelling unticks the box quietly, while a wrong entry also brings a warning.
void BotGUI::handle_debug_clicked(bool checked) {
  if (!checked) {
    debug_mode_authorized_ = false;
    return;
  }
  bool confirmed = false;
  const QString text = QInputDialog::getText(
      this, "需要授权", "请输入调试模式密码:", QLineEdit::Password, QString(), &confirmed);
  // Without a password in the settings debug mode cannot be entered.
  if (confirmed && !DEBUG_PASSWORD_.empty() && text.toStdString() == DEBUG_PASSWORD_) {
    // Set before the line below is logged: as an INFO entry it would otherwise be dropped by
    // log().
    debug_mode_authorized_ = true;
    log_line("INFO", "调试模式已开启。");
    return;
  }
  debug_checkbox->setChecked(false);  // not a click: handle_debug_clicked is not called again
  if (confirmed)
    QMessageBox::warning(this, "错误", "密码不正确！");
}

void BotGUI::update_info() {
  if (options_.journal_write_problem) {
    if (const auto error = options_.journal_write_problem->take_unseen()) {
      log_line("SUMMARY",
               fmt::format(
                   "⚠️ 交易记录写入失败（{}），订单可能没有被完整记录。",
                   *error));
    }
  }
  // Outside a run this block leaves elapsed_time_ as it stands, so the total and average durations
  // do not keep growing after a run has ended.
  if (bot_running_ && start_time_) {
    // A clock set back by the synchronisation shows as zero, not as a negative time.
    const qint64 ms = start_time_->msecsTo(QDateTime::currentDateTime());
    // Milliseconds become seconds with their fraction: 1500 gives 1.5, and -200 gives 0.
    elapsed_time_ = ms > 0 ? static_cast<double>(ms) / 1000.0 : 0.0;
  }
  // The count is read back from the label, so the text written to that row must stay in a form
  // that parse_completed_count() understands, including the initial \"-\".
  const int completed = parse_completed_count(info("完成次数")->text().toStdString());
  // During a run, the token it trades.
  const std::string symbol =
      bot_running_ && bot_ && bot_->config ? bot_->config->SYMBOL() : bot_config().SYMBOL();
  set_info("交易币种", symbol.empty() ? QString("-") : QString::fromStdString(symbol));
  set_info("启动时间", start_time_ ? start_time_->toString("yyyy-MM-dd HH:mm:ss") : QString("-"));
  set_info("平均耗时", QString::fromStdString(format_average_duration(elapsed_time_, completed)));
  set_info("累计时长", format_duration(elapsed_time_));
}

// The alpha:: prefix is needed: inside the class the plain name would mean this member and not the
// free function it wraps.
QString BotGUI::format_duration(double seconds) {
  return QString::fromStdString(alpha::format_duration(seconds));
}

// An unknown key yields a null pointer, so callers must use a key that build_layout() has
// registered, spelled exactly as there.
QLabel* BotGUI::info(const QString& key) const {
  return info_labels_.value(key);
}

void BotGUI::set_info(const QString& key, const QString& text) {
  info(key)->setText(text);
}

// Runs `work` on a thread of its own and returns at once. The task is built in the capture list,
// on the calling thread, so it exists before this function returns even if the new thread has not
// yet run.
void BotGUI::start_background(std::function<void(EventSink&)> work) {
  std::thread([task = SinkRelay::Task(relay_), work = std::move(work)] {
    // Nothing may escape a detached thread; the tasks report their own failures.
    try {
      // An empty function would throw here and be logged as an error, which is why callers test
      // the optional ones before starting them.
      work(task.sink());
    } catch (const std::exception& e) {
      // Reports through the logging function and not through log_line(), which touches widgets and
      // so must not be called from this thread. An exception leaving the thread would end the
      // whole program.
      log_error(std::string("后台任务异常: ") + e.what());
    } catch (...) {
      log_error("后台任务异常");
    }
  }).detach();
}

// Detached threads cannot be joined, so waiting goes through the relay from which their tasks were
// made.
bool BotGUI::wait_for_background_tasks(std::chrono::milliseconds timeout) {
  return relay_->wait_idle(timeout);
}

}  // namespace alpha
