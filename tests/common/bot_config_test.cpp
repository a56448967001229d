#include "common/bot_config.h"

#include <thread>

#include <gtest/gtest.h>

namespace alpha {
namespace {

TEST(BotConfig, Defaults) {
  BotConfig c;
  EXPECT_EQ(c.SYMBOL(), "");
  EXPECT_EQ(c.BASE_ASSET(), "");
  EXPECT_EQ(c.QUOTE_ASSET(), "USDT");
  EXPECT_EQ(c.CANCEL_ID(), "");
  EXPECT_EQ(c.TRADE_AMOUNT_USDT().to_string(), "10");
  EXPECT_EQ(c.TOTAL_CYCLES(), 100);
  EXPECT_TRUE(c.RANDOM_DELAY_ENABLED());
  EXPECT_EQ(c.FIXED_DELAY_SECONDS(), 2.0);
  EXPECT_TRUE(c.AMOUNT_FLOAT_ENABLED());
  EXPECT_TRUE(c.REQUEST_HEADERS().empty());
  EXPECT_EQ(c.LISTEN_KEY(), "");
  EXPECT_EQ(c.PUBLIC_STREAM_NAME(), "");
  EXPECT_EQ(c.PRICE_PRECISION().to_string(), "1E-8");
  EXPECT_EQ(c.QUANTITY_PRECISION().to_string(), "0.01");
  EXPECT_EQ(c.DUST_THRESHOLD().to_string(), "1");
  EXPECT_EQ(c.PROXY_STRING(), "");
  EXPECT_EQ(c.PROXY_TYPE(), "none");
  EXPECT_EQ(c.TOTP_SECRET(), "");
}

TEST(BotConfig, HeaderMapKeepsInsertionOrderAndReplacesInPlace) {
  HeaderMap h;
  h["User-Agent"] = "x";
  h["cookie"] = "a=1";
  h["accept"] = "*/*";
  h["User-Agent"] = "y";
  BotConfig c;
  c.set_session(h, "key");
  auto got = c.REQUEST_HEADERS();
  ASSERT_EQ(got.size(), 3u);
  auto it = got.begin();
  EXPECT_EQ(it->first, "User-Agent");
  EXPECT_EQ(it->second, "y");
  EXPECT_EQ((++it)->first, "cookie");
  EXPECT_EQ((++it)->first, "accept");
  EXPECT_EQ(c.LISTEN_KEY(), "key");
}

TEST(BotConfig, GroupedWritesAreSeenAsPairs) {
  BotConfig c;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      if (i % 2) {
        c.set_proxy("socks5", "1.2.3.4:1080");
      } else {
        c.set_proxy("http", "5.6.7.8:8080");
      }
    }
    done = true;
  });
  int mismatches = 0;
  while (!done) {
    auto [type, str] = c.proxy();
    if ((type == "socks5") != (str == "1.2.3.4:1080") && type != "none")
      ++mismatches;
  }
  writer.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(BotConfig, SetTokenWritesThreeFields) {
  BotConfig c;
  c.set_token("ABC", "ALPHA_123", "ALPHA_123USDT");
  EXPECT_EQ(c.SYMBOL(), "ABC");
  EXPECT_EQ(c.BASE_ASSET(), "ALPHA_123");
  EXPECT_EQ(c.CANCEL_ID(), "ALPHA_123USDT");
}

TEST(SecureWipe, ZeroesAndEmpties) {
  std::string s = "JBSWY3DPEHPK3PXP";
  const char* data = s.data();
  std::size_t n = s.size();
  secure_wipe(s);
  EXPECT_TRUE(s.empty());
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_EQ(data[i], '\0');
}

}  // namespace
}  // namespace alpha
