// VerificationHandler: RFC 6238 codes from an injected clock, the secret's form, and
// the submission through a real BinanceAPIClient over a scripted transport.

#include "core/exchange/verification_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/exchange/api_client.h"
#include "rest_test_util.h"

namespace alpha {
namespace {

using test::LogLine;
using test::LogRecorder;
using test::StubTransport;
using ::testing::HasSubstr;
using ::testing::Not;

// base32 of the RFC 6238 SHA-1 test key "12345678901234567890".
const std::string kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

std::chrono::sys_seconds at(std::int64_t unix_seconds) {
  return std::chrono::sys_seconds(std::chrono::seconds(unix_seconds));
}

class VerificationHandlerTest : public ::testing::Test {
 protected:
  VerificationHandlerTest()
      : client_(
            HeaderMap{{"csrftoken", "t"}},
            ApiClientOptions{.web_host = "ex.test", .transport = &transport_, .config = &config_}) {
  }

  // transport_ and config_ come before client_, which is given their addresses, so they are built
  // first and destroyed last.
  StubTransport transport_;
  BotConfig config_;
  LogRecorder log_;
  BinanceAPIClient client_;
};

// 1111111109 and 1111111111 lie on either side of a step boundary: divided by 30 they give steps
// 37037036 and 37037037, hence two different codes only two seconds apart.
TEST_F(VerificationHandlerTest, Rfc6238Sha1Vectors) {
  // Test times of RFC 6238 appendix B; the codes are the last six digits of its
  // eight-digit values.
  const std::vector<std::pair<std::int64_t, std::string>> vectors = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  for (const auto& [time, code] : vectors) {
    VerificationHandler handler(kRfcSecret, client_, [t = time] { return at(t); });
    EXPECT_EQ(handler._get_current_code(), code) << time;
  }
}

TEST_F(VerificationHandlerTest, CodeChangesAtThirtySecondSteps) {
  // 1111111080 is 37037036 times 30, so adding 29 stays inside the step and one more second enters
  // the next.
  std::int64_t now = 1111111080;  // start of a step
  VerificationHandler handler(kRfcSecret, client_, [&] { return at(now); });
  auto first = handler._get_current_code();
  now += 29;
  EXPECT_EQ(handler._get_current_code(), first);
  now += 1;
  EXPECT_NE(handler._get_current_code(), first);
}

// The code depends on the moment the test runs, so only its form can be checked: six characters,
// all digits.
TEST_F(VerificationHandlerTest, SystemClockByDefault) {
  VerificationHandler handler(kRfcSecret, client_);
  auto code = handler._get_current_code();
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
}

// An empty secret is refused by the constructor, whereas a malformed one, as the next test shows,
// is refused only when a code is needed.
TEST_F(VerificationHandlerTest, RefusesAnEmptySecret) {
  try {
    VerificationHandler handler("", client_);
    FAIL() << "constructed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Google Authenticator secret 不能为空。");
  }
}

// The refused forms are lower case, blanks, the digit 1 (not in the base32 alphabet), padding
// inside, short of a block or alone, and lengths of 1, 3 or 6 past a block of eight. Such lengths
// cannot come from whole bytes: 3 characters carry 15 bits, one short of two bytes.
TEST_F(VerificationHandlerTest, SecretMustBePlainBase32) {
  // liboath alone would accept the lower-case and blank forms.
  for (std::string bad :
       {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "GEZD GNBV GY3T QOJQ GEZD GNBV", "GEZDGNBVGY3TQOJ1",
        "GEZDGNBVGY3TQOJQG", "GEZDGNBVGY3TQOJQGEZ", "GEZDGNBVGY3TQOJQGEZDGN", "GEZDGNBV=Y3TQOJQ",
        "GEZDGNBVGY3TQOJQGE=", "========"}) {
    VerificationHandler handler(bad, client_, [] { return at(59); });
    try {
      handler._get_current_code();
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::invalid_argument& e) {
      // The message may end up in a log, so it must not quote the secret.
      EXPECT_THAT(e.what(), Not(HasSubstr(bad)));
    }
    // A malformed secret throws here too, instead of returning false like a rejected code, and
    // nothing may have been sent by then.
    EXPECT_THROW(handler.submit_google_auth_code("B-1"), std::invalid_argument);
  }
  EXPECT_TRUE(transport_.requests().empty());
  // Padding to a whole block is allowed; lengths 2, 4, 5 and 7 past a block are whole bytes.
  for (std::string good :
       {"GEZDGNBVGY3TQOJQGE======", "GEZDGNBVGY3TQOJQ", "GEZDGNBVGY3TQOJQGE",
        "GEZDGNBVGY3TQOJQGEZD", "GEZDGNBVGY3TQOJQGEZDG", "GEZDGNBVGY3TQOJQGEZDGNB"}) {
    VerificationHandler handler(good, client_, [] { return at(59); });
    EXPECT_NO_THROW(handler._get_current_code()) << good;
  }
}

TEST_F(VerificationHandlerTest, SubmitsAFreshCodeWithLeadingZeros) {
  std::int64_t now = 1234567890;  // code 005924
  // The clock captures now by reference, so the later assignment moves the handler's time without
  // building a new handler.
  VerificationHandler handler(kRfcSecret, client_, [&] { return at(now); });
  transport_.reply(200, R"({"success": true})");

  EXPECT_TRUE(handler.submit_google_auth_code("biz-7"));
  EXPECT_THAT(transport_.last().body, HasSubstr(R"("verifyCode": "005924")"));
  // The whole sequence is compared, so an added, dropped or reordered console line on this path
  // fails the test, DEBUG lines included.
  EXPECT_EQ(log_.lines(),
            (std::vector<LogLine>{{LogLevel::Info, "正在为业务ID biz-7 自动提交谷歌验证码"},
                                  {LogLevel::Debug, "正在为 bizNo=biz-7 提交最终验证码..."},
                                  {LogLevel::Info, "✅ 验证码提交成功。"},
                                  {LogLevel::Info, "✅ 业务ID biz-7 验证码提交成功。"}}));

  now = 2000000000;  // a retry later carries the code of its own moment
  EXPECT_TRUE(handler.submit_google_auth_code("biz-7"));
  EXPECT_THAT(transport_.last().body, HasSubstr(R"("verifyCode": "279037")"));
  // Neither code nor the secret may appear at any log level.
  EXPECT_FALSE(log_.mentions("005924"));
  EXPECT_FALSE(log_.mentions("279037"));
  EXPECT_FALSE(log_.mentions(kRfcSecret));
}

TEST_F(VerificationHandlerTest, RejectedCodeIsFalse) {
  VerificationHandler handler(kRfcSecret, client_, [] { return at(59); });
  transport_.reply(200, R"({"success": false})");
  EXPECT_FALSE(handler.submit_google_auth_code("biz-8"));
  EXPECT_EQ(log_.lines().back(), (LogLine{LogLevel::Error, "🚨 业务ID biz-8 验证码提交失败。"}));

  // Here no reply arrives at all, and the caller sees the same false as for a refusal by the
  // exchange.
  transport_.fail("Connection reset by peer");
  EXPECT_FALSE(handler.submit_google_auth_code("biz-8"));
  // 287082 is the code for second 59, the one both attempts used.
  EXPECT_FALSE(log_.mentions("287082"));
}

}  // namespace
}  // namespace alpha
