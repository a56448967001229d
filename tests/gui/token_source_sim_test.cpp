// Where the token list comes from, against the simulator over TLS: the exchange's own
// list when the settings name no server of ours (sorted by volume, with its figures), a
// list that does not parse, a server of our own when named, and a token added by hand:
// checked, kept across a restart, traded in a run, removed.

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>

#include "common/bot_config.h"
#include "common/console_log.h"
#include "common/settings.h"
#include "frontend/config_file.h"
#include "sim_harness.h"
#include "window_test_support.h"

namespace alpha::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A fourth token that trades but that the exchange's list names without "alphaId".
sim::SimOptions options_with_unlisted_token() {
  sim::SimOptions options;
  options.tokens = sim::default_tokens();
  sim::TokenSetup unlisted{"ALPHA_104", "SIMD", "Sim Delta", Decimal("2"), Decimal("0.002"), {}};
  unlisted.listing = Json{{"alphaId", nullptr}};
  options.tokens.push_back(unlisted);
  options.tick_interval = std::chrono::milliseconds(50);
  return options;
}

class TokenSourceSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_console_output_enabled(false);
    BotConfig& config = bot_config();
    config.set_session({}, {});
    config.set_token({}, {}, {});
    config.set_proxy("none", {});
  }

  void TearDown() override {
    close_window();
    harness_.reset();
    set_console_output_enabled(true);
  }

  // The simulator; `own_server` names it as TOKEN_LIST_HOST too, otherwise the settings
  // name none, as the shipped ones.
  void start_sim(sim::SimOptions options, bool own_server) {
    harness_ = std::make_unique<SimHarness>(std::move(options));
    ASSERT_EQ(harness_->error(), "");
    DeploymentSettings settings = deployment_settings();
    settings.TOKEN_LIST_HOST = own_server ? harness_->sim().host() : "";
    install_deployment_settings(settings);
  }

  void open_window(std::chrono::milliseconds trade_wait = std::chrono::seconds(10)) {
    GuiOptions gui = harness_->gui_options();
    gui.resource_dir = ALPHA_RESOURCE_DIR;
    gui.added_token_trade_wait = trade_wait;
    window_ = std::make_unique<BotGUI>(std::move(gui));
    window_->show_and_start();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !window_->token_list_loading(); }, 30000));
  }

  void close_window() {
    if (!window_)
      return;
    EXPECT_TRUE(QTest::qWaitFor([this] { return !window_->bot_running(); }, 60000));
    EXPECT_TRUE(window_->wait_for_background_tasks(std::chrono::seconds(30)));
    QCoreApplication::processEvents();
    window_.reset();
  }

  template <class W>
  W* child(const char* name) const {
    return window_->findChild<W*>(name);
  }
  QString log_text() const { return child<QTextEdit>("log_output")->toPlainText(); }
  QStringList entries() const {
    QStringList texts;
    auto* combo = child<QComboBox>("token_combo");
    for (int i = 0; i < combo->count(); ++i)
      texts << combo->itemText(i);
    return texts;
  }
  std::vector<AddedToken> stored_added_tokens() const {
    const ConfigFileRead read = read_config_file(harness_->program_dir() / kConfigFileName);
    EXPECT_EQ(read.status, ConfigFileRead::Status::Loaded) << read.error;
    return read.config.added_tokens;
  }

  // "添加代币" from the token box's context menu, the dialog filled and accepted.
  void add_by_dialog(const QString& symbol, const QString& base_asset) {
    on_next_modal([&](QWidget* modal) {
      auto* dialog = qobject_cast<QDialog*>(modal);
      ASSERT_NE(dialog, nullptr);
      EXPECT_EQ(dialog->objectName(), "add_token_dialog");
      dialog->findChild<QLineEdit*>("added_symbol_input")->setText(symbol);
      dialog->findChild<QLineEdit*>("added_base_asset_input")->setText(base_asset);
      dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    child<QComboBox>("token_combo")->findChild<QAction*>("add_token_action")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !window_->added_token_check_running(); }, 30000));
  }

  std::unique_ptr<SimHarness> harness_;
  std::unique_ptr<BotGUI> window_;
};

TEST_F(TokenSourceSimTest, WithoutAServerOfOurOwnTheExchangesListIsOfferedByVolume) {
  sim::SimOptions options;
  options.tick_interval = std::chrono::milliseconds(0);  // prices stay as set
  start_sim(options, /*own_server=*/false);
  open_window();
  // The entry without "alphaId" (SIMX) is skipped; markup in a name is shown as text.
  EXPECT_EQ(entries(),
            (QStringList{"---请选择代币---", "Sim Beta · BSC · 价格 0.5 · 24h成交额 880.00万",
                         "Sim Alpha · BSC · 价格 0.0123 · 24h成交额 152.00万",
                         "<b>Sim</b> Gamma · BSC · 价格 3.2 · 24h成交额 35.00万"}));
  ASSERT_EQ(window_->tokens().size(), 3u);
  EXPECT_EQ(window_->tokens()[0]["base_asset"], "ALPHA_102");
  EXPECT_TRUE(harness_->sim().requests(sim::Endpoint::TokenList).empty());
  const auto asked = harness_->sim().requests(sim::Endpoint::AlphaTokenList);
  ASSERT_EQ(asked.size(), 1u);
  // A public list: no session goes with the request.
  EXPECT_FALSE(asked[0].header("cookie"));
  EXPECT_FALSE(asked[0].header("csrftoken"));
  EXPECT_THAT(log_text().toStdString(), Not(HasSubstr("下载代币列表失败")));

  // The search works on the symbols as before; the chain goes into the confirmation.
  child<QLineEdit>("token_search_input")->setText("simc");
  EXPECT_EQ(bot_config().SYMBOL(), "SIMC");
  EXPECT_EQ(window_->chain_of_token("SIMC", "ALPHA_103"), "BSC");
}

TEST_F(TokenSourceSimTest, AListThatDoesNotParseLeavesTheCacheAndSaysSo) {
  start_sim({}, /*own_server=*/false);
  open_window();
  const QStringList first = entries();
  ASSERT_EQ(first.size(), 4);

  sim::Fault no_list;
  no_list.body = R"({"code":"000000","message":null,"data":null,"success":true})";
  harness_->sim().inject_fault(sim::Endpoint::AlphaTokenList, no_list);
  child<QComboBox>("token_combo")->findChild<QAction*>("refresh_tokens_action")->trigger();
  ASSERT_TRUE(QTest::qWaitFor([this] { return !window_->token_list_loading(); }, 30000));
  EXPECT_THAT(log_text().toStdString(),
              HasSubstr("⚠️ 下载代币列表失败: "
                        "交易所代币列表的格式无法识别，尝试加载本地缓存\n"));
  EXPECT_EQ(entries().size(), 4);
  EXPECT_EQ(entries()[1].left(8), "Sim Beta");
  const auto cached = read_token_cache(harness_->program_dir() / kTokenCacheFileName);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->size(), 3u);
}

TEST_F(TokenSourceSimTest, AServerOfOurOwnIsStillUsedWhenNamed) {
  start_sim({}, /*own_server=*/true);
  open_window();
  EXPECT_EQ(entries(), (QStringList{"---请选择代币---", "Sim Alpha", "Sim Beta", "Sim Gamma"}));
  EXPECT_EQ(harness_->sim().requests(sim::Endpoint::TokenList).size(), 1u);
  EXPECT_TRUE(harness_->sim().requests(sim::Endpoint::AlphaTokenList).empty());
}

TEST_F(TokenSourceSimTest, ATokenWithoutTradesIsRefused) {
  start_sim(options_with_unlisted_token(), /*own_server=*/false);
  open_window(std::chrono::milliseconds(500));
  add_by_dialog("NOPE", "alpha_999");
  EXPECT_THAT(log_text().toStdString(), HasSubstr("⚠️ 未添加代币 NOPE（ALPHA_999）: "
                                                  "交易所代币列表中没有此代币，0.5 "
                                                  "秒内也没有收到它的成交\n"));
  EXPECT_EQ(entries().size(), 4);
  EXPECT_TRUE(stored_added_tokens().empty());
  // It was looked for on the public stream.
  EXPECT_FALSE(harness_->sim().requests(sim::Endpoint::PublicStream).empty());
}

TEST_F(TokenSourceSimTest, ADialogThatRefusesWhatIsNoBaseAsset) {
  start_sim({}, /*own_server=*/false);
  open_window();
  SeenBox refusal;
  on_next_modal([&](QWidget* modal) {
    modal->findChild<QLineEdit*>("added_symbol_input")->setText("KOGE");
    modal->findChild<QLineEdit*>("added_base_asset_input")->setText("KOGEUSDT");
    answer_next_box(refusal);
    modal->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    // The dialog stays open for a correction.
    EXPECT_TRUE(modal->isVisible());
    qobject_cast<QDialog*>(modal)->reject();
  });
  child<QComboBox>("token_combo")->findChild<QAction*>("add_token_action")->trigger();
  EXPECT_EQ(refusal.text, "基础资产须为 ALPHA_ 加数字，例如 ALPHA_118。");
  EXPECT_FALSE(window_->added_token_check_running());
  EXPECT_EQ(entries().size(), 4);
}

TEST_F(TokenSourceSimTest, ATokenAddedByHandIsKeptAcrossARestartTradedAndRemoved) {
  start_sim(options_with_unlisted_token(), /*own_server=*/false);
  open_window();
  ASSERT_EQ(entries().size(), 4);  // SIMD is in the list without "alphaId": not offered
  add_by_dialog("SIMD", "ALPHA_104");
  EXPECT_THAT(log_text().toStdString(),
              HasSubstr("✅ 已添加代币 SIMD（ALPHA_104）: 公开行情中有此代币的成交\n"));
  EXPECT_EQ(entries().value(1), "SIMD [手动添加]");
  EXPECT_EQ(stored_added_tokens(), (std::vector<AddedToken>{{"SIMD", "ALPHA_104"}}));

  // A new start of the program: the token is offered again, with its mark.
  close_window();
  open_window();
  ASSERT_EQ(entries().size(), 5);
  EXPECT_EQ(entries()[1], "SIMD [手动添加]");

  // Chosen by its symbol and traded.
  ASSERT_TRUE(window_->wait_for_background_tasks(std::chrono::seconds(30)));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return log_text().contains("✅ 请求头验证完成，KEY 有效。"); }, 10000))
      << log_text().toStdString();
  child<QLineEdit>("token_search_input")->setText("simd");
  ASSERT_EQ(bot_config().BASE_ASSET(), "ALPHA_104");
  child<QLineEdit>("trade_count_input")->setText("1");
  child<QLineEdit>("trade_amount_input")->setText("10");
  child<QLineEdit>("trade_delay_input")->setText("0");
  child<QCheckBox>("random_delay_checkbox")->setChecked(false);
  child<QCheckBox>("amount_float_checkbox")->setChecked(false);
  SeenBox confirm;
  answer_next_box(confirm, "确认 (继续执行)");
  child<QPushButton>("btn_start")->click();
  EXPECT_THAT(confirm.text.toStdString(), Not(HasSubstr("所在链")));  // the hand names none
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->bot_running(); }, 60000))
      << log_text().toStdString();
  EXPECT_THAT(log_text().toStdString(), HasSubstr("✅ 已完成所有任务并成功停止。\n"));
  int filled = 0;
  for (const auto& order : harness_->sim().ledger().orders)
    filled += order.base_asset == "ALPHA_104" && order.status == "FILLED" ? 1 : 0;
  EXPECT_EQ(filled, 2);  // its buy and its sell

  // Removed from the context menu while it is the one shown.
  child<QLineEdit>("token_search_input")->clear();
  auto* combo = child<QComboBox>("token_combo");
  combo->setCurrentIndex(1);
  combo->findChild<QAction*>("remove_token_action")->trigger();
  EXPECT_EQ(entries().size(), 4);
  EXPECT_FALSE(entries().join("|").contains("SIMD"));
  EXPECT_TRUE(stored_added_tokens().empty());
  EXPECT_EQ(bot_config().SYMBOL(), "");
}

}  // namespace
}  // namespace alpha::testing
