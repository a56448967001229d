/*
 * Checks the defaults, grouped setters, copying and version-guarded writes of BotConfig, and the
 * wiping of a string. Tests write through a setter and read the single getters back, so a field
 * the setter missed shows up there. The threaded test reads two fields in one call while another
 * thread keeps replacing both. The session test takes a version from session() and hands it to the
 * _if setters, which must refuse once another session write has come between.
 */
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
  // At exponent -8 the text form turns scientific, while 0.01 below, at -2, stays positional.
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
  // Overwrites the first entry: after four writes three entries remain, and this key keeps its
  // place at the front.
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
      // Odd rounds write one pair and even rounds the other. The pairs share neither type nor
      // address, so a half-done write differs from both.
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
  std::string s = "JBFHX9CSUMMI2IFV";
  const char* data = s.data();
  // The length is saved first because size() is 0 after the wipe, and the loop below would then
  // check nothing.
  std::size_t n = s.size();
  secure_wipe(s);
  EXPECT_TRUE(s.empty());
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_EQ(data[i], '\0');
}

TEST(BotConfig, CopyTakesEveryFieldAndStaysApart) {
  BotConfig global;
  global.set_token("ABC", "ALPHA_1", "ALPHA_1USDT");
  global.set_TRADE_AMOUNT_USDT(Decimal("12.5"));
  global.set_TOTAL_CYCLES(7);
  global.set_RANDOM_DELAY_ENABLED(false);
  global.set_FIXED_DELAY_SECONDS(3.5);
  global.set_AMOUNT_FLOAT_ENABLED(false);
  global.set_PUBLIC_STREAM_NAME("alpha_1usdt@aggTrade");
  global.set_DUST_THRESHOLD(Decimal(2));
  HeaderMap headers;
  headers["cookie"] = "a=1";
  global.set_session(headers, "key-1");
  global.set_proxy("socks5", "1.2.3.4:1080");
  global.set_TOTP_SECRET("JBFHX9CSUMMI2IFV");

  BotConfig run;
  // The fields set above differ from their defaults (7 cycles against 100, dust 2 against 1), so
  // one that copy_from skipped would show its default in run.
  run.copy_from(global);
  // Later writes to the global record do not reach the copy.
  global.set_token("XYZ", "ALPHA_9", "ALPHA_9USDT");
  global.set_session({}, {});
  global.set_proxy("http", "5.6.7.8:8080");
  global.set_TOTP_SECRET({});
  EXPECT_EQ(run.SYMBOL(), "ABC");
  EXPECT_EQ(run.BASE_ASSET(), "ALPHA_1");
  EXPECT_EQ(run.CANCEL_ID(), "ALPHA_1USDT");
  EXPECT_EQ(run.TRADE_AMOUNT_USDT(), Decimal("12.5"));
  EXPECT_EQ(run.TOTAL_CYCLES(), 7);
  EXPECT_FALSE(run.RANDOM_DELAY_ENABLED());
  EXPECT_EQ(run.FIXED_DELAY_SECONDS(), 3.5);
  EXPECT_FALSE(run.AMOUNT_FLOAT_ENABLED());
  EXPECT_EQ(run.PUBLIC_STREAM_NAME(), "alpha_1usdt@aggTrade");
  EXPECT_EQ(run.DUST_THRESHOLD(), Decimal(2));
  EXPECT_EQ(run.REQUEST_HEADERS().at("cookie"), "a=1");
  EXPECT_EQ(run.LISTEN_KEY(), "key-1");
  EXPECT_EQ(run.proxy(), (std::pair<std::string, std::string>{"socks5", "1.2.3.4:1080"}));
  EXPECT_EQ(run.TOTP_SECRET(), "JBFHX9CSUMMI2IFV");
}

TEST(BotConfig, ConditionalSessionWritesLoseToAnyWriteBetween) {
  BotConfig c;
  HeaderMap old_login;
  old_login["cookie"] = "old";
  c.set_session(old_login, "old-key");
  // The snapshot keeps the version of this moment; the late writes below present it as proof of
  // what they last saw.
  const BotConfig::Session checked = c.session();
  EXPECT_EQ(checked.listen_key, "old-key");

  HeaderMap new_login;
  new_login["cookie"] = "new";
  c.set_session(new_login, "new-key");  // an import ends in between
  // All three present the version from before new_login, so each must return false and leave
  // headers and key as the import set them.
  EXPECT_FALSE(c.set_LISTEN_KEY_if(checked.version, "late-key"));
  EXPECT_FALSE(c.set_session_if(checked.version, {}, {}));
  EXPECT_FALSE(c.set_REQUEST_HEADERS_if(checked.version, old_login));
  EXPECT_EQ(c.REQUEST_HEADERS().at("cookie"), "new");
  EXPECT_EQ(c.LISTEN_KEY(), "new-key");

  // Without a write between, each goes through and moves the version on.
  auto now = c.session().version;
  EXPECT_TRUE(c.set_LISTEN_KEY_if(now, "fresh"));
  EXPECT_EQ(c.LISTEN_KEY(), "fresh");
  // On success the result holds the new version, so the next guarded write can use it directly.
  // Asking session() again could pick up a foreign write and hide it.
  const auto loaded = c.set_REQUEST_HEADERS_if(c.session().version, old_login);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, c.session().version);
  EXPECT_TRUE(c.set_session_if(*loaded, {}, {}));
  EXPECT_TRUE(c.REQUEST_HEADERS().empty());
  // The plus turns each lambda into a function pointer, which gives the list one element type.
  // Unconditional setters must move the version too, or a guarded write could overwrite their
  // result unnoticed.
  for (auto write : {+[](BotConfig& b) { b.set_LISTEN_KEY("k"); },
                     +[](BotConfig& b) { b.set_REQUEST_HEADERS({}); },
                     +[](BotConfig& b) { b.set_session({}, {}); }}) {
    now = c.session().version;
    write(c);
    EXPECT_GT(c.session().version, now);
  }
}

}  // namespace
}  // namespace alpha
