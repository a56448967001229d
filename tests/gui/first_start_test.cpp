// The program's own window wiring on a first start with the shipped settings, which name
// no token-list server of our own: the list is asked of the exchange, and when the
// exchange cannot be reached it comes from the cache where there is one.

#include <QComboBox>
#include <QTextEdit>
#include <fstream>

#include "common/bot_config.h"
#include "common/console_log.h"
#include "common/file_locations.h"
#include "common/settings.h"
#include "window_test_support.h"

namespace alpha::testing {
namespace {

using ::testing::HasSubstr;

class FirstStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_console_output_enabled(false);
    saved_settings_ = deployment_settings();
    saved_locations_ = file_locations();
    std::string pattern = (std::filesystem::temp_directory_path() / "first_start_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    data_dir_ = pattern;

    DeploymentSettings shipped;  // as resources/settings.json: no token-list server
    shipped.TOKEN_LIST_HOST = "";
    // The exchange out of reach (a closed local port): the test stays off the network.
    shipped.EXCHANGE_WEB_HOST = "127.0.0.1:1";
    install_deployment_settings(shipped);
    FileLocations installed;
    installed.data_dir = data_dir_;
    installed.resource_dir = ALPHA_RESOURCE_DIR;
    installed.beside_program = false;
    installed.settings_candidates = {data_dir_ / kSettingsFileName,
                                     "/usr/share/alpha-bot/resources/settings.json"};
    install_file_locations(installed);
    bot_config().set_proxy("none", {});
  }

  void TearDown() override {
    install_file_locations(saved_locations_);
    install_deployment_settings(saved_settings_);
    std::filesystem::remove_all(data_dir_);
    set_console_output_enabled(true);
  }

  // The window as the program builds it, without clock sync and start-up loading.
  std::unique_ptr<BotGUI> make_window() {
    GuiOptions options = default_gui_options();
    options.session = {};
    auto window = std::make_unique<BotGUI>(std::move(options));
    // The token list arrives from its own thread.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->token_list_loading(); }, 10000));
    return window;
  }

  std::filesystem::path data_dir_;
  DeploymentSettings saved_settings_;
  FileLocations saved_locations_;
};

TEST_F(FirstStartTest, AsksTheExchangeThenUsesTheCache) {
  const std::string line =
      "⚠️ 下载代币列表失败: "
      "无法连接到服务器，请检查网络或代理，尝试加载本地缓存\n";
  {
    auto window = make_window();
    EXPECT_THAT(window->findChild<QTextEdit*>("log_output")->toPlainText().toStdString(),
                HasSubstr(line));
    auto* combo = window->findChild<QComboBox*>("token_combo");
    ASSERT_EQ(combo->count(), 1);
    EXPECT_EQ(combo->itemText(0), "加载失败");
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / kTokenCacheFileName));

  // A cache from an earlier download in the data directory fills the list.
  std::ofstream(data_dir_ / kTokenCacheFileName)
      << R"([{"name": "Cached One", "symbol": "CONE", "base_asset": "ALPHA_1"}])";
  auto window = make_window();
  EXPECT_THAT(window->findChild<QTextEdit*>("log_output")->toPlainText().toStdString(),
              HasSubstr(line));
  auto* combo = window->findChild<QComboBox*>("token_combo");
  ASSERT_EQ(combo->count(), 2);
  EXPECT_EQ(combo->itemText(1), "Cached One");
}

}  // namespace
}  // namespace alpha::testing
