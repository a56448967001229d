#include "window_test_support.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>

#include "common/bot_config.h"
#include "common/console_log.h"
#include "common/settings.h"

namespace alpha::testing {

void on_next_modal(std::function<void(QWidget*)> act, int timeout_ms) {
  auto* timer = new QTimer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  QObject::connect(timer, &QTimer::timeout, [timer, act = std::move(act), deadline] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      timer->stop();
      timer->deleteLater();
      act(modal);
    } else if (std::chrono::steady_clock::now() > deadline) {
      timer->stop();
      timer->deleteLater();
      ADD_FAILURE() << "no modal dialog appeared";
    }
  });
  timer->start(5);
}

void answer_next_box(SeenBox& seen, const QString& button_text) {
  on_next_modal([&seen, button_text](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (box == nullptr) {
      ADD_FAILURE() << "expected a message box, got " << modal->metaObject()->className();
      modal->close();
      return;
    }
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.icon = box->icon();
    seen.parent = box->parentWidget();
    seen.buttons.clear();
    QAbstractButton* target = nullptr;
    for (QAbstractButton* b : box->buttons()) {
      seen.buttons << b->text();
      if (target == nullptr && (button_text.isEmpty() || b->text() == button_text))
        target = b;
    }
    if (target == nullptr) {
      ADD_FAILURE() << "no button " << button_text.toStdString();
      box->close();
      return;
    }
    target->click();
  });
}

void answer_next_input(const QString& text, bool accept) {
  on_next_modal([text, accept](QWidget* modal) {
    auto* dialog = qobject_cast<QInputDialog*>(modal);
    if (dialog == nullptr) {
      ADD_FAILURE() << "expected an input dialog, got " << modal->metaObject()->className();
      modal->close();
      return;
    }
    if (!accept) {
      dialog->reject();
      return;
    }
    dialog->setTextValue(text);
    dialog->accept();
  });
}

namespace {

class FakeEngine : public EngineHandle {
 public:
  FakeEngine(std::shared_ptr<FakeEngineState> state, EventSink& sink)
      : state_(std::move(state)), sink_(sink) {}

  boost::asio::awaitable<void> start() override {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer tick(executor);
    sink_.log_signal({{"SUMMARY", "fake run started"}, {"INFO", "fake detail"}});
    sink_.cycle_summary_signal({1, 3, Decimal("10.005")});
    state_->started = true;
    while (!(state_->stop_requested && !state_->ignore_stop) && !state_->finish_by_itself) {
      tick.expires_after(std::chrono::milliseconds(5));
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
  }
  boost::asio::awaitable<void> shutdown() override { co_return; }
  void pause() override { ++state_->pauses; }
  void resume() override { ++state_->resumes; }
  void stop() override { state_->stop_requested = true; }
  RunEnd run_end() const override { return state_->end; }
  Decimal initial_usdt_balance() const override { return state_->initial; }
  void set_final_usdt_balance(const Decimal&) override {}
  std::optional<Decimal> get_funding_wallet_usdt_balance() override { return state_->final; }
  bool cleanup_succeeded() const override { return state_->cleanup_succeeded; }
  std::string stop_reason() const override { return state_->reason; }
  std::optional<Decimal> own_fill_result() const override {
    return state_->own_exact ? state_->own : std::nullopt;
  }
  std::optional<Decimal> own_fill_estimate() const override { return state_->own; }

 private:
  std::shared_ptr<FakeEngineState> state_;
  EventSink& sink_;
};

}  // namespace

EngineFactory fake_engine_factory(std::shared_ptr<FakeEngineState> state) {
  return [state](EventSink& sink, boost::asio::any_io_executor, BotConfig& config) {
    state->symbol = config.SYMBOL();
    return std::make_unique<FakeEngine>(state, sink);
  };
}

void WindowTest::SetUp() {
  set_console_output_enabled(false);
  std::string pattern = (std::filesystem::temp_directory_path() / "window_test_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  DeploymentSettings settings;
  settings.DEBUG_PASSWORD = "abcde123";
  install_deployment_settings(settings);
  // One record per process: start every test from its defaults.
  BotConfig& config = bot_config();
  config.set_session({}, {});
  config.set_token({}, {}, {});
  config.set_TOTP_SECRET({});
  config.set_proxy("none", {});
  config.set_ALERT_URL({});
  config.set_ALERT_FORMAT("chat");
  config.set_ALERT_SECRET({});
  config.set_ALERT_TELEGRAM_TOKEN({});
  config.set_ALERT_TELEGRAM_CHAT({});
  config.set_HISTORY_DAY("utc");
  config.set_TARGET_VOLUME_USDT(Decimal(0));
  config.set_LOSS_LIMIT_USDT(Decimal(0));
}

void WindowTest::TearDown() {
  if (window_) {
    EXPECT_TRUE(QTest::qWaitFor([this] { return !window_->bot_running(); }, 10000));
    EXPECT_TRUE(window_->wait_for_background_tasks(std::chrono::seconds(10)));
    QCoreApplication::processEvents();
    window_.reset();
  }
  std::filesystem::remove_all(dir_);
  set_console_output_enabled(true);
}

GuiOptions WindowTest::options() {
  GuiOptions options;
  options.program_dir = dir_;
  options.resource_dir = ALPHA_RESOURCE_DIR;
  options.download_tokens = [this] {
    ++downloads_;
    if (!server_up_)
      return TokenDownload{{}, "Connection refused"};
    Json list = Json::array();
    for (const char* symbol : {"ABC", "ABCD", "XYZ"}) {
      const std::string s = symbol;
      list.push_back(Json{{"name", s + " Token"}, {"symbol", s}, {"base_asset", "ALPHA_" + s}});
    }
    return TokenDownload{list, {}};
  };
  options.make_engine = fake_engine_factory(engine_);
  options.final_balance_wait = std::chrono::milliseconds(0);
  return options;
}

void WindowTest::make_window(GuiOptions options) {
  window_ = std::make_unique<BotGUI>(std::move(options));
  window_->show_and_start();
  // The token list arrives from its own thread.
  EXPECT_TRUE(QTest::qWaitFor([this] { return !window_->token_list_loading(); }, 10000));
}

void WindowTest::choose_token(const QString& symbol) {
  auto* combo = child<QComboBox>("token_combo");
  const int index = combo->findText(symbol + " Token");
  ASSERT_GE(index, 0) << symbol.toStdString();
  combo->setCurrentIndex(index);
}

void WindowTest::make_startable() {
  HeaderMap headers;
  headers["cookie"] = "session=abc";
  bot_config().set_session(headers, "listen-key");
  choose_token("ABC");
  field("trade_count_input")->setText("3");
  field("trade_amount_input")->setText("10");
}

}  // namespace alpha::testing
