#include "core/base/proxy_parser.h"

#include <gtest/gtest.h>

#include "common/bot_config.h"

namespace alpha {
namespace {

struct ProxyCase {
  const char* type;
  const char* proxy_string;
  const char* requests_url;  // nullptr: no proxy
  const char* stream_url;
};

class ProxyAddresses : public testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyAddresses, BothForms) {
  const auto& c = GetParam();
  BotConfig config;
  config.set_proxy(c.type, c.proxy_string);
  auto map = get_requests_proxies(config);
  auto stream = get_stream_proxy(config);
  if (c.requests_url == nullptr) {
    EXPECT_FALSE(map.has_value());
    EXPECT_FALSE(stream.has_value());
    return;
  }
  ASSERT_TRUE(map.has_value());
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->begin()->first, "http");
  EXPECT_EQ(map->at("http"), c.requests_url);
  EXPECT_EQ(map->at("https"), c.requests_url);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(*stream, c.stream_url);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyAddresses,
    testing::Values(
        ProxyCase{"http", "192.0.2.10:8080", "http://192.0.2.10:8080", "http://192.0.2.10:8080"},
        ProxyCase{"socks5", "10.0.0.1:1080:user:p@ss", "socks5h://user:p%40ss@10.0.0.1:1080",
                  "socks5://user:p%40ss@10.0.0.1:1080"},
        ProxyCase{"socks5", "", nullptr, nullptr},
        ProxyCase{"none", "192.0.2.10:8080", nullptr, nullptr},
        ProxyCase{"http", "h:1:user", nullptr, nullptr},
        ProxyCase{"http", "hostonly", nullptr, nullptr},
        ProxyCase{"http", ":8080", "http://:8080", "http://:8080"},
        ProxyCase{"SOCKS5", "h:1", "http://h:1", "http://h:1"},
        ProxyCase{"weird", "h:1", "http://h:1", "http://h:1"},
        ProxyCase{"http", "h:1:a b/ä:x", "http://a%20b/%C3%A4:x@h:1", "http://a%20b/%C3%A4:x@h:1"}),
    [](const testing::TestParamInfo<ProxyCase>& info) {
      return "case" + std::to_string(info.index);
    });

TEST(ProxyAddresses, ReadsTheSettingsAtEachCall) {
  BotConfig config;
  config.set_proxy("http", "h:1");
  EXPECT_EQ(*get_stream_proxy(config), "http://h:1");
  config.set_proxy("socks5", "h:2");
  EXPECT_EQ(*get_stream_proxy(config), "socks5://h:2");
}

TEST(PercentEncode, KeepsUnreservedAndSlash) {
  EXPECT_EQ(percent_encode_userinfo("aZ09_.-~/"), "aZ09_.-~/");
  EXPECT_EQ(percent_encode_userinfo("@ :%"), "%40%20%3A%25");
}

}  // namespace
}  // namespace alpha
