#include "common/settings.h"

#include <fstream>

#include <gtest/gtest.h>

#include "common/console_log.h"

namespace alpha {
namespace {

class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("alpha_settings_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& text) {
    std::ofstream(dir_ / kSettingsFileName, std::ios::binary) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(SettingsTest, MissingFileGivesDefaultsWithoutDebugPassword) {
  auto s = load_deployment_settings(dir_);
  EXPECT_EQ(s.EXCHANGE_WEB_HOST, DeploymentSettings{}.EXCHANGE_WEB_HOST);
  EXPECT_TRUE(s.DEBUG_PASSWORD.empty());
  EXPECT_TRUE(s.EXTRA_CA_FILE.empty());
}

TEST_F(SettingsTest, FileOverridesDefaultsAndResolvesCaFile) {
  write(R"({"EXCHANGE_WEB_HOST": "127.0.0.1:8443", "DEBUG_PASSWORD": "abcde123",
            "EXTRA_CA_FILE": "ca.pem", "TOKEN_LIST_HOTS": "x", "SOMETHING_ELSE": 1})");
  std::vector<std::string> warnings;
  ScopedLogObserver obs([&](LogLevel l, const std::string& m) {
    if (l == LogLevel::Warning)
      warnings.push_back(m);
  });
  set_console_output_enabled(false);
  auto s = load_deployment_settings(dir_);
  set_console_output_enabled(true);
  // Each unknown key (a misspelt one above all) is named; the known ones are not.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].find("部署设置 TOKEN_LIST_HOTS 无法识别"), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].find("部署设置 SOMETHING_ELSE 无法识别"), 0u) << warnings[1];
  EXPECT_EQ(s.EXCHANGE_WEB_HOST, "127.0.0.1:8443");
  EXPECT_EQ(s.DEBUG_PASSWORD, "abcde123");
  EXPECT_EQ(s.EXTRA_CA_FILE, (dir_ / "ca.pem").string());
  EXPECT_EQ(s.EXCHANGE_STREAM_HOST, DeploymentSettings{}.EXCHANGE_STREAM_HOST);
}

TEST_F(SettingsTest, MalformedFileIsReportedAndDefaultsStand) {
  std::vector<std::string> errors;
  ScopedLogObserver obs([&](LogLevel l, const std::string& m) {
    if (l == LogLevel::Error)
      errors.push_back(m);
  });
  for (const char* text : {"{not json", "[1, 2]"}) {
    errors.clear();
    write(text);
    set_console_output_enabled(false);
    auto s = load_deployment_settings(dir_);
    set_console_output_enabled(true);
    EXPECT_EQ(s.EXCHANGE_WEB_HOST, DeploymentSettings{}.EXCHANGE_WEB_HOST) << text;
    EXPECT_EQ(errors.size(), 1u) << text;
  }
}

TEST_F(SettingsTest, WrongTypeIsSkipped) {
  write(R"({"DEBUG_PASSWORD": 12345, "TOKEN_LIST_HOST": "127.0.0.1:9000"})");
  set_console_output_enabled(false);
  auto s = load_deployment_settings(dir_);
  set_console_output_enabled(true);
  EXPECT_TRUE(s.DEBUG_PASSWORD.empty());
  EXPECT_EQ(s.TOKEN_LIST_HOST, "127.0.0.1:9000");
}

}  // namespace
}  // namespace alpha
