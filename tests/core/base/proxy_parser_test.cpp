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
        ProxyCase{"SOCKS5", "h:1", "http://h:1", "http://h:1"},
        ProxyCase{"weird", "h:1", "http://h:1", "http://h:1"},
        ProxyCase{"http", "h:1:a b/ä:x", "http://a%20b/%C3%A4:x@h:1", "http://a%20b/%C3%A4:x@h:1"},
        // The password is the rest of the string; "%XX" writes any byte.
        ProxyCase{"http", "h:1:u:pa:ss", "http://u:pa%3Ass@h:1", "http://u:pa%3Ass@h:1"},
        ProxyCase{"socks5", "h:1:a%3Ab:p%25%20", "socks5h://a%3Ab:p%25%20@h:1",
                  "socks5://a%3Ab:p%25%20@h:1"},
        ProxyCase{"http", "h:1:u:100%", "http://u:100%25@h:1", "http://u:100%25@h:1"},
        ProxyCase{"socks5", "[2001:db8::1]:1080:u:p", "socks5h://u:p@[2001:db8::1]:1080",
                  "socks5://u:p@[2001:db8::1]:1080"}),
    [](const testing::TestParamInfo<ProxyCase>& info) {
      return "case" + std::to_string(info.index);
    });

// A proxy chosen whose string cannot be read gives no address and no direct connection:
// both clients are refused, with what is wrong and never the password.
struct RefusedCase {
  const char* proxy_string;
  const char* problem;
};

class RefusedProxy : public testing::TestWithParam<RefusedCase> {};

constexpr const char* kForm = "格式应为 IP:Port 或 IP:Port:User:Pass";
constexpr const char* kPort =
    "端口应为 1 到 65535 之间的数字（IPv6 地址请写在方括号中，如 [2001:db8::1]:1080）";

TEST_P(RefusedProxy, NeitherClientGoesDirect) {
  const auto& c = GetParam();
  for (const char* type : {"http", "socks5"}) {
    BotConfig config;
    config.set_proxy(type, c.proxy_string);
    const auto map = get_requests_proxies(config);
    const auto stream = get_stream_proxy(config);
    EXPECT_TRUE(map.is_refused());
    EXPECT_TRUE(stream.is_refused());
    EXPECT_TRUE(map.has_value()) << "a refused proxy reads as a direct connection";
    EXPECT_EQ(stream.problem(), c.problem);
    try {
      (void)stream.readable();
      ADD_FAILURE() << "a refused proxy was read";
    } catch (const ProxyRefused& e) {
      EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos);
      EXPECT_EQ(std::string(e.what()).find("pw-secret"), std::string::npos);
    }
    EXPECT_THROW((void)map->size(), ProxyRefused);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedProxy,
    testing::Values(RefusedCase{"h:1:user", kForm}, RefusedCase{"hostonly", kForm},
                    RefusedCase{":8080", "缺少代理的 IP 或主机名"},
                    RefusedCase{"2001:db8::1:1080", kPort}, RefusedCase{"h:0", kPort},
                    RefusedCase{"h:65536:user:pw-secret", kPort},
                    RefusedCase{"h:1::pw-secret", "用户名为空"},
                    RefusedCase{"h o:1", "IP 或主机名中有不允许的字符"},
                    RefusedCase{"u:pw-secret@h:1", kPort},
                    RefusedCase{"user@h:1", "IP 或主机名中有不允许的字符"},
                    RefusedCase{"[2001:db8::1:1080", "IPv6 地址缺少右方括号“]”"},
                    RefusedCase{"[h]:1080", "方括号中不是有效的 IPv6 地址"},
                    RefusedCase{"[::1]1080",
                                "格式应为 IP:Port 或 IP:Port:User:Pass（IPv6 "
                                "地址写作 [地址]:端口）"}),
    [](const testing::TestParamInfo<RefusedCase>& info) {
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
