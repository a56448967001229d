// The program's own window wiring on a first start with the shipped settings, which name
// no token-list server of our own: the list is asked of the exchange, and when the
// exchange cannot be reached it comes from the cache where there is one.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QComboBox>
#include <QTextEdit>
#include <atomic>
#include <fstream>
#include <thread>

#include "common/bot_config.h"
#include "common/console_log.h"
#include "common/file_locations.h"
#include "common/settings.h"
#include "frontend/config_file.h"
#include "frontend/frontend_hooks.h"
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

// Counts TCP connections and UDP datagrams that reach one loopback port, closing each
// connection at once.
class CountingListener {
 public:
  CountingListener() {
    tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(tcp_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(tcp_, 16) != 0 ||
        ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port_ = ntohs(address.sin_port);
    udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (::bind(udp_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      ADD_FAILURE() << "no UDP socket on the same port";
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingListener() {
    stop_ = true;
    thread_.join();
    ::close(tcp_);
    ::close(udp_);
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int contacts() const { return contacts_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd fds[2] = {{tcp_, POLLIN, 0}, {udp_, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0)
        continue;
      if (fds[0].revents & POLLIN) {
        const int client = ::accept(tcp_, nullptr, nullptr);
        if (client >= 0) {
          ++contacts_;
          ::close(client);
        }
      }
      if (fds[1].revents & POLLIN) {
        char buffer[512];
        if (::recv(udp_, buffer, sizeof buffer, 0) >= 0)
          ++contacts_;
      }
    }
  }

  int tcp_ = -1;
  int udp_ = -1;
  int port_ = 0;
  std::atomic<int> contacts_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// With a proxy saved, nothing reaches the network directly from the window's start to
// the end of its start-up loading: not the token list, the clock's queries (SNTP and
// the exchange's Date) nor the session check. A saved proxy that cannot be read sends
// nothing at all, and the token list says why.
TEST_F(FirstStartTest, NothingGoesDirectWhileAProxyIsSaved) {
  for (const bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "readable proxy" : "unreadable proxy");
    CountingListener direct;
    CountingListener proxy;
    DeploymentSettings settings;
    settings.TOKEN_LIST_HOST = "";
    settings.EXCHANGE_WEB_HOST = direct.address();
    settings.EXCHANGE_STREAM_HOST = direct.address();
    settings.IP_ECHO_HOST = direct.address();
    settings.TIME_SERVER_HOST = direct.address();
    install_deployment_settings(settings);
    LocalConfig saved;
    saved.request_headers["cookie"] = "p20t=first-start";
    saved.proxy_type = "http";
    saved.proxy_string = proxy.address() + (readable ? "" : ":user-without-password");
    ASSERT_FALSE(write_config_file(_get_config_path(data_dir_), saved).has_value());

    GuiOptions options = default_gui_options();
    // The clock measured as the program measures it, without asking the system to set it.
    options.session.sync_clock = [](EventSink& sink) {
      configure_clock_offset();
      measure_clock_hook(sink);
    };
    BotGUI window(std::move(options));
    window.show_and_start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.token_list_loading(); }, 20000));
    EXPECT_TRUE(window.wait_for_background_tasks(std::chrono::seconds(30)));
    EXPECT_EQ(direct.contacts(), 0);
    if (readable) {
      EXPECT_GT(proxy.contacts(), 0);
    } else {
      EXPECT_EQ(proxy.contacts(), 0);
      EXPECT_THAT(window.findChild<QTextEdit*>("log_output")->toPlainText().toStdString(),
                  HasSubstr("代理设置无法识别：格式应为 IP:Port 或 IP:Port:User:Pass"));
    }
    bot_config().set_proxy("none", {});
  }
}

}  // namespace
}  // namespace alpha::testing
