// BinanceAPIClient over a scripted transport: what each operation sends, and what it
// returns and logs for every kind of reply.

#include "core/exchange/api_client.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rest_test_util.h"
#include "support/comma_locale.h"

namespace alpha {
namespace {

using test::LogLine;
using test::LogRecorder;
using test::StubTransport;
constexpr LogLevel D = LogLevel::Debug;
constexpr LogLevel I = LogLevel::Info;
constexpr LogLevel W = LogLevel::Warning;
constexpr LogLevel E = LogLevel::Error;

HeaderMap session_headers() {
  HeaderMap headers;
  headers["csrftoken"] = "csrf-secret-value";
  headers["Cookie"] = "p20t=cookie-secret-value";
  headers["clienttype"] = "web";
  return headers;
}

class ApiClientTest : public ::testing::Test {
 protected:
  BinanceAPIClient make_client() {
    return BinanceAPIClient(
        session_headers(),
        ApiClientOptions{.web_host = "ex.test:8443", .transport = &transport_, .config = &config_});
  }

  StubTransport transport_;
  BotConfig config_;
  LogRecorder log_;
};

TEST_F(ApiClientTest, RefusesEmptyHeaders) {
  try {
    BinanceAPIClient client(HeaderMap{}, ApiClientOptions{.transport = &transport_});
    FAIL() << "constructed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "API客户端初始化时必须提供请求头(headers)。");
  }
  auto client = make_client();
  EXPECT_EQ(client.timeout(), std::chrono::seconds(15));
  EXPECT_EQ(client.headers(), session_headers());
}

// What goes on the wire for each operation.
TEST_F(ApiClientTest, RequestsCarryPathBodyHeadersAndLimits) {
  auto client = make_client();
  struct Expected {
    HttpMethod method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> query;
    std::string body;
    std::chrono::milliseconds timeout;
  };
  const std::string base = "https://ex.test:8443/bapi";
  auto check = [&](const Expected& expected) {
    auto sent = transport_.last();
    EXPECT_EQ(sent.method, expected.method) << expected.url;
    EXPECT_EQ(sent.url, expected.url);
    EXPECT_EQ(sent.query, expected.query) << expected.url;
    EXPECT_EQ(sent.body, expected.body) << expected.url;
    EXPECT_EQ(sent.timeout, expected.timeout) << expected.url;
    EXPECT_EQ(sent.headers, session_headers()) << expected.url;
    EXPECT_FALSE(sent.proxy.has_value());
    EXPECT_FALSE(sent.follow_redirects);
  };

  client.place_order("BUY", "ALPHA_1", "USDT", Decimal("812.34"), Decimal("0.01231"));
  check({HttpMethod::Post,
         base + "/asset/v1/private/alpha-trade/order/place",
         {},
         R"({"baseAsset": "ALPHA_1", "quoteAsset": "USDT", "side": "BUY", "price": 0.01231, )"
         R"("quantity": 812.34, "paymentDetails": [{"amount": 9.9999054, )"
         R"("paymentWalletType": "CARD"}]})",
         std::chrono::seconds(15)});

  client.place_order("SELL", "ALPHA_1", "USDT", Decimal("812.34"), Decimal("0.01231"));
  check({HttpMethod::Post,
         base + "/asset/v1/private/alpha-trade/order/place",
         {},
         R"({"baseAsset": "ALPHA_1", "quoteAsset": "USDT", "side": "SELL", "price": 0.01231, )"
         R"("quantity": 812.34, "paymentDetails": [{"amount": 812.34, )"
         R"("paymentWalletType": "ALPHA"}]})",
         std::chrono::seconds(15)});

  // Python's float text: exponent form below 1e-4, a ".0" on whole numbers.
  client.place_order("SELL", "ALPHA_1", "USDT", Decimal("10"), Decimal("0.00001234"));
  check({HttpMethod::Post,
         base + "/asset/v1/private/alpha-trade/order/place",
         {},
         R"({"baseAsset": "ALPHA_1", "quoteAsset": "USDT", "side": "SELL", "price": 1.234e-05, )"
         R"("quantity": 10.0, "paymentDetails": [{"amount": 10.0, )"
         R"("paymentWalletType": "ALPHA"}]})",
         std::chrono::seconds(15)});

  client.cancel_order("123456789", "ALPHA_1USDT");
  check({HttpMethod::Post,
         base + "/defi/v1/private/alpha-trade/order/cancel",
         {},
         R"({"orderId": "123456789", "symbol": "ALPHA_1USDT"})",
         std::chrono::seconds(10)});

  client.get_open_orders();
  check({HttpMethod::Get,
         base + "/defi/v1/private/alpha-trade/order/get-open-order",
         {},
         "",
         std::chrono::seconds(10)});

  client.get_new_listen_key();
  check({HttpMethod::Post,
         base + "/defi/v1/private/alpha-trade/get-listen-key",
         {},
         "{}",
         std::chrono::seconds(10)});

  client.query_balance("ALPHA_1");
  check({HttpMethod::Get,
         base + "/defi/v1/private/wallet-direct/cloud-wallet/alpha",
         {},
         "",
         std::chrono::seconds(10)});

  client.get_funding_wallet_usdt_balance();
  check({HttpMethod::Get,
         base + "/asset/v2/private/asset-service/wallet/balance",
         {{"quoteAsset", "USDT"}, {"needBalanceDetail", "true"}},
         "",
         std::chrono::seconds(10)});

  client.submit_verification_code("biz-1", "012345");
  check({HttpMethod::Post,
         base + "/accounts/v1/private/risk/challenge/verifySingleFactor",
         {},
         R"({"bizNo": "biz-1", "bizType": "DEX_ALPHA_LIMIT", "verifyType": "GOOGLE", )"
         R"("verifyCode": "012345"})",
         std::chrono::seconds(15)});
}

// The window's toolkit sets the C numeric locale to the user's; under a comma-decimal
// locale the order body still carries 0.01231, not 0.0.
TEST_F(ApiClientTest, OrderBodyDoesNotFollowACommaDecimalLocale) {
  test::CommaDecimalLocale locale;
  if (!locale.active())
    GTEST_SKIP() << locale.problem();
  ASSERT_EQ(std::strtod("0.5", nullptr), 0.0) << "the locale reads decimals with a comma";
  auto client = make_client();
  const std::vector<std::pair<std::string, std::string>> cases{
      {"BUY", R"({"baseAsset": "ALPHA_1", "quoteAsset": "USDT", "side": "BUY", "price": 0.01231, )"
              R"("quantity": 812.34, "paymentDetails": [{"amount": 9.9999054, )"
              R"("paymentWalletType": "CARD"}]})"},
      {"SELL", R"({"baseAsset": "ALPHA_1", "quoteAsset": "USDT", "side": "SELL", )"
               R"("price": 0.01231, "quantity": 812.34, "paymentDetails": [{"amount": 812.34, )"
               R"("paymentWalletType": "ALPHA"}]})"},
  };
  for (const auto& [side, body] : cases) {
    client.place_order(side, "ALPHA_1", "USDT", Decimal("812.34"), Decimal("0.01231"));
    EXPECT_EQ(transport_.last().body, body) << side;
  }
  EXPECT_EQ(Decimal("0.00001234").to_double(), 1.234e-05);
}

TEST_F(ApiClientTest, ProxyIsReadFromTheSettingsAtEveryRequest) {
  auto client = make_client();
  config_.set_proxy("socks5", "127.0.0.1:1080:user:p@ss word");
  client.get_open_orders();
  EXPECT_EQ(transport_.last().proxy, "socks5h://user:p%40ss%20word@127.0.0.1:1080");

  config_.set_proxy("http", "192.0.2.10:8080");
  client.cancel_order("1", "XUSDT");
  EXPECT_EQ(transport_.last().proxy, "http://192.0.2.10:8080");

  // Unreadable: nothing is sent, neither through a proxy nor directly.
  const std::size_t sent = transport_.requests().size();
  config_.set_proxy("http", "192.0.2.10:8080:only-user");
  EXPECT_EQ(client.get_new_listen_key(), std::nullopt);
  EXPECT_EQ(transport_.requests().size(), sent);
}

TEST_F(ApiClientTest, TimeLimitsCanBeShortenedForTests) {
  BinanceAPIClient client(session_headers(),
                          ApiClientOptions{.transport = &transport_,
                                           .config = &config_,
                                           .timeout = std::chrono::milliseconds(150),
                                           .fixed_timeout = std::chrono::milliseconds(100)});
  client.place_order("BUY", "A", "USDT", Decimal(1), Decimal(1));
  EXPECT_EQ(transport_.last().timeout, std::chrono::milliseconds(150));
  client.get_open_orders();
  EXPECT_EQ(transport_.last().timeout, std::chrono::milliseconds(100));
}

// ---- Failure tables -------------------------------------------------------------------

enum class Op { Place, Cancel, OpenOrders, ListenKey, Balance, Funding, Verify };

struct Row {
  const char* name;
  Op op;
  long status;  // 0: the transport fails with `body` as its description
  std::string body;
  std::string expected;  // summary of the result
  std::vector<LogLine> logs;
  friend void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }
};

std::string summarize(Op op, BinanceAPIClient& client) {
  switch (op) {
    case Op::Place: {
      auto r = client.place_order("BUY", "ALPHA_1", "USDT", Decimal("100"), Decimal("0.1"));
      std::string s = "id=" + r.order_id.value_or("none");
      s += r.failed_reply ? " reply=" + std::to_string(r.failed_reply->status) : " reply=none";
      switch (r.outcome) {
        case PlaceOutcome::Placed:
          return s + " placed";
        case PlaceOutcome::Refused:
          return s + " refused";
        case PlaceOutcome::Unknown:
          return s + " unknown";
      }
      return s;
    }
    case Op::Cancel:
      return client.cancel_order("42", "ALPHA_1USDT") ? "true" : "false";
    case Op::OpenOrders: {
      const auto orders = client.get_open_orders();
      if (!orders)
        return "failed";
      std::string s = "[";
      for (const auto& order : *orders)
        s += dump_json(order, JsonStyle::Inline);
      return s + "]";
    }
    case Op::ListenKey:
      return client.get_new_listen_key().value_or("none");
    case Op::Balance: {
      bool failed = false;
      auto entry = client.query_balance("ALPHA_1", &failed);
      if (entry)
        return dump_json(*entry, JsonStyle::Inline);
      return failed ? "failed" : "none";
    }
    case Op::Funding: {
      const auto free = client.get_funding_wallet_usdt_balance();
      return free ? free->to_string() : "failed";
    }
    case Op::Verify:
      return client.submit_verification_code("B-1", "123456") ? "true" : "false";
  }
  return {};
}

class FailureTable : public ApiClientTest, public ::testing::WithParamInterface<Row> {};

TEST_P(FailureTable, ResultAndConsoleLines) {
  const Row& row = GetParam();
  if (row.status == 0) {
    transport_.fail(row.body);
  } else {
    transport_.reply(row.status, row.body);
  }
  auto client = make_client();
  EXPECT_EQ(summarize(row.op, client), row.expected);
  EXPECT_EQ(log_.lines(), row.logs);
  EXPECT_FALSE(log_.mentions("secret-value"));
}

const std::string kPlaceDebug = "正在下单 BUY -> 价格=0.1, 数量=100";
const std::string kHtml = "<html><body>502 Bad Gateway</body></html>";

INSTANTIATE_TEST_SUITE_P(
    PlaceOrder, FailureTable,
    ::testing::Values(Row{"accepted_numeric_id",
                          Op::Place,
                          200,
                          R"({"success": true, "data": 123456789})",
                          "id=123456789 reply=none placed",
                          {{D, kPlaceDebug}, {I, "✅ BUY 订单提交成功, ID: 123456789"}}},
                      Row{"accepted_text_id",
                          Op::Place,
                          200,
                          R"({"success": true, "data": "A-77"})",
                          "id=A-77 reply=none placed",
                          {{D, kPlaceDebug}, {I, "✅ BUY 订单提交成功, ID: A-77"}}},
                      Row{"refused_with_message",
                          Op::Place,
                          200,
                          R"({"success": false, "message": "余额不足"})",
                          "id=none reply=200 refused",
                          {{D, kPlaceDebug}, {E, "🚨 BUY 下单失败: 余额不足"}}},
                      Row{"refused_without_message",
                          Op::Place,
                          200,
                          R"({"success": false})",
                          "id=none reply=200 refused",
                          {{D, kPlaceDebug}, {E, "🚨 BUY 下单失败: 未知错误"}}},
                      Row{"status_400_with_json",
                          Op::Place,
                          400,
                          R"({"success": false, "code": "X", "message": "need verification"})",
                          "id=none reply=400 refused",
                          {{D, kPlaceDebug}, {E, "🚨 BUY 下单失败: need verification"}}},
                      Row{"success_but_status_202",
                          Op::Place,
                          202,
                          R"({"success": true, "data": 5})",
                          "id=none reply=202 unknown",
                          {{D, kPlaceDebug}, {E, "🚨 BUY 下单失败: 未知错误"}}},
                      // A server error may have placed the order all the same.
                      Row{"status_503_with_json",
                          Op::Place,
                          503,
                          R"({"success": false, "message": "busy"})",
                          "id=none reply=503 unknown",
                          {{D, kPlaceDebug}, {E, "🚨 BUY 下单失败: busy"}}},
                      Row{"status_502_with_html",
                          Op::Place,
                          502,
                          kHtml,
                          "id=none reply=none unknown",
                          {{D, kPlaceDebug},
                           {E, "🚨 下单请求异常: reply is not JSON (HTTP status 502)"}}},
                      Row{"json_but_not_an_object",
                          Op::Place,
                          200,
                          "[1, 2]",
                          "id=none reply=none unknown",
                          {{D, kPlaceDebug},
                           {E, "🚨 下单请求异常: reply is not a JSON object (HTTP status 200)"}}},
                      Row{"accepted_without_id",
                          Op::Place,
                          200,
                          R"({"success": true, "data": null})",
                          "id=none reply=none unknown",
                          {{D, kPlaceDebug},
                           {E, "🚨 下单请求异常: reply accepted the order without an order id"}}},
                      Row{"transport_failure",
                          Op::Place,
                          0,
                          "Operation timed out after 15000 milliseconds",
                          "id=none reply=none unknown",
                          {{D, kPlaceDebug},
                           {E, "🚨 下单请求异常: Operation timed out after 15000 milliseconds"}}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    CancelOrder, FailureTable,
    ::testing::Values(
        Row{"success",
            Op::Cancel,
            200,
            R"({"success": true})",
            "true",
            {{D, "请求撤销订单 orderId=42, symbol=ALPHA_1USDT"},
             {D, R"(撤单请求的响应: {"success": true})"},
             {I, "❌ 订单 42 撤销成功。"}}},
        Row{"status_500_but_success",
            Op::Cancel,
            500,
            R"({"success": true})",
            "true",
            {{D, "请求撤销订单 orderId=42, symbol=ALPHA_1USDT"},
             {D, R"(撤单请求的响应: {"success": true})"},
             {I, "❌ 订单 42 撤销成功。"}}},
        Row{"refused",
            Op::Cancel,
            200,
            R"({"success": false, "message": "no such order"})",
            "false",
            {{D, "请求撤销订单 orderId=42, symbol=ALPHA_1USDT"},
             {D, R"(撤单请求的响应: {"success": false, "message": "no such order"})"},
             {E, R"(🚨 撤销订单 42 失败: {"success": false, "message": "no such order"})"}}},
        Row{"status_502_with_html",
            Op::Cancel,
            502,
            kHtml,
            "false",
            {{D, "请求撤销订单 orderId=42, symbol=ALPHA_1USDT"},
             {E, "🚨 撤单请求异常: reply is not JSON (HTTP status 502)"}}},
        Row{"transport_failure",
            Op::Cancel,
            0,
            "Could not resolve host: ex.test",
            "false",
            {{D, "请求撤销订单 orderId=42, symbol=ALPHA_1USDT"},
             {E, "🚨 撤单请求异常: Could not resolve host: ex.test"}}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    OpenOrders, FailureTable,
    ::testing::Values(
        Row{"two_orders_in_order",
            Op::OpenOrders,
            200,
            R"({"success": true, "data": [{"orderId": 2, "baseAsset": "B"}, {"orderId": 1}]})",
            R"([{"orderId": 2, "baseAsset": "B"}{"orderId": 1}])",
            {{D, "正在查询所有挂单..."}}},
        Row{"no_data",
            Op::OpenOrders,
            200,
            R"({"success": true})",
            "failed",
            {{D, "正在查询所有挂单..."},
             {W, R"(查询挂单API返回成功但没有挂单列表: {"success": true})"}}},
        Row{"null_data",
            Op::OpenOrders,
            200,
            R"({"success": true, "data": null})",
            "failed",
            {{D, "正在查询所有挂单..."},
             {W, R"(查询挂单API返回成功但没有挂单列表: {"success": true, "data": null})"}}},
        Row{"refused",
            Op::OpenOrders,
            200,
            R"({"success": false, "message": "busy"})",
            "failed",
            {{D, "正在查询所有挂单..."},
             {W, R"(查询挂单API返回失败: {"success": false, "message": "busy"})"}}},
        Row{"status_401",
            Op::OpenOrders,
            401,
            R"({"success": false})",
            "failed",
            {{D, "正在查询所有挂单..."}, {E, "🚨 获取挂单列表异常: HTTP error status 401"}}},
        Row{"data_not_a_list",
            Op::OpenOrders,
            200,
            R"({"success": true, "data": {"a": 1}})",
            "failed",
            {{D, "正在查询所有挂单..."},
             {E, R"(🚨 获取挂单列表异常: "data" of the open orders reply is not a list)"}}},
        Row{"not_json",
            Op::OpenOrders,
            200,
            "OK",
            "failed",
            {{D, "正在查询所有挂单..."},
             {E, "🚨 获取挂单列表异常: reply is not JSON (HTTP status 200)"}}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    ListenKey, FailureTable,
    ::testing::Values(
        Row{"new_key",
            Op::ListenKey,
            200,
            R"({"success": true, "data": "lk-123"})",
            "lk-123",
            {{I, "正在请求新的 listen key..."}, {I, "成功获取到新的 listen key。"}}},
        Row{"empty_data",
            Op::ListenKey,
            200,
            R"({"success": true, "data": ""})",
            "none",
            {{I, "正在请求新的 listen key..."},
             {E, R"(获取 listen key 失败，收到的数据为空: {"success": true, "data": ""})"}}},
        Row{"missing_data",
            Op::ListenKey,
            200,
            R"({"success": false})",
            "none",
            {{I, "正在请求新的 listen key..."},
             {E, R"(获取 listen key 失败，收到的数据为空: {"success": false})"}}},
        Row{"status_401",
            Op::ListenKey,
            401,
            R"({"data": "lk-stale"})",
            "none",
            {{I, "正在请求新的 listen key..."},
             {E, "请求 listen key 时发生异常: HTTP error status 401"}}},
        Row{"transport_failure",
            Op::ListenKey,
            0,
            "Connection refused",
            "none",
            {{I, "正在请求新的 listen key..."},
             {E, "请求 listen key 时发生异常: Connection refused"}}}),
    [](const auto& info) { return std::string(info.param.name); });

const std::string kBalanceDebug = "正在查询 ALPHA_1 余额...";

INSTANTIATE_TEST_SUITE_P(
    QueryBalance, FailureTable,
    ::testing::Values(
        Row{"first_match_in_list_order",
            Op::Balance,
            200,
            R"({"code": "000000", "data": {"list": [{"tokenId": "ALPHA_2", "free": "1"},)"
            R"( {"tokenId": "ALPHA_1", "amount": "5", "free": "4", "locked": "1"},)"
            R"( {"tokenId": "ALPHA_1", "free": "9"}]}})",
            R"({"tokenId": "ALPHA_1", "amount": "5", "free": "4", "locked": "1"})",
            {{D, kBalanceDebug},
             {I, R"(查询到 ALPHA_1 余额详情: {"tokenId": "ALPHA_1", "amount": "5", "free": "4", )"
                 R"("locked": "1"})"}}},
        Row{"code_not_success",
            Op::Balance,
            200,
            R"({"code": "100001", "message": "session expired", "data": null})",
            "failed",
            {{D, kBalanceDebug}, {E, "🚨 查询余额接口返回异常: session expired"}}},
        Row{"code_as_number",
            Op::Balance,
            200,
            R"({"code": 0, "message": "odd", "data": {"list": [{"tokenId": "ALPHA_1"}]}})",
            "failed",
            {{D, kBalanceDebug}, {E, "🚨 查询余额接口返回异常: odd"}}},
        // "success" without the wallet's list says nothing of the holding.
        Row{"data_without_list",
            Op::Balance,
            200,
            R"({"code": "000000", "data": {}})",
            "failed",
            {{D, kBalanceDebug},
             {E, R"(🚨 查询余额接口返回成功但没有余额列表: {"code": "000000", "data": {}})"}}},
        Row{"null_data",
            Op::Balance,
            200,
            R"({"code": "000000", "data": null})",
            "failed",
            {{D, kBalanceDebug},
             {E, R"(🚨 查询余额接口返回成功但没有余额列表: {"code": "000000", "data": null})"}}},
        Row{"case_sensitive_id",
            Op::Balance,
            200,
            R"({"code": "000000", "data": {"list": [{"tokenId": "alpha_1"}]}})",
            "none",
            {{D, kBalanceDebug}, {W, "未在余额列表中找到 tokenId ALPHA_1。"}}},
        Row{"status_401",
            Op::Balance,
            401,
            R"({"code": "000000"})",
            "failed",
            {{D, kBalanceDebug}, {E, "🚨 查询余额网络异常或请求失败: HTTP error status 401"}}},
        Row{"list_not_a_list",
            Op::Balance,
            200,
            R"({"code": "000000", "data": {"list": 3}})",
            "failed",
            {{D, kBalanceDebug},
             {E, R"(🚨 查询余额时发生未知异常: "list" of the token wallet is not a list)"}}}),
    [](const auto& info) { return std::string(info.param.name); });

const std::string kFundingDebug = "正在查询资金账户USDT余额...";

INSTANTIATE_TEST_SUITE_P(
    FundingBalance, FailureTable,
    ::testing::Values(
        Row{"second_card_account_text_free",
            Op::Funding,
            200,
            R"({"code": "000000", "data": [)"
            R"({"accountType": "SPOT", "assetBalances": [{"asset": "USDT", "free": "99"}]},)"
            R"({"accountType": "CARD", "assetBalances": [{"asset": "BNB", "free": "1"}]},)"
            R"({"accountType": "CARD"},)"
            R"({"accountType": "CARD", "assetBalances": [{"asset": "USDT", "free": "25.5"}]}]})",
            "25.5",
            {{D, kFundingDebug}, {I, "查询到资金账户USDT余额: 25.5"}}},
        Row{"free_as_number",
            Op::Funding,
            200,
            R"({"code": "000000", "data": [{"accountType": "CARD", "assetBalances": [)"
            R"({"asset": "USDT", "free": 12.34}]}]})",
            "12.34",
            {{D, kFundingDebug}, {I, "查询到资金账户USDT余额: 12.34"}}},
        Row{"free_missing",
            Op::Funding,
            200,
            R"({"code": "000000", "data": [{"accountType": "CARD", "assetBalances": [)"
            R"({"asset": "USDT"}]}]})",
            "0",
            {{D, kFundingDebug}, {I, "查询到资金账户USDT余额: 0"}}},
        Row{"no_usdt",
            Op::Funding,
            200,
            R"({"code": "000000", "data": [{"accountType": "CARD", "assetBalances": []}]})",
            "0",
            {{D, kFundingDebug}, {W, "未能在资金账户中找到USDT余额。"}}},
        Row{"code_not_success",
            Op::Funding,
            200,
            R"({"code": "1", "data": [{"accountType": "CARD", "assetBalances": [)"
            R"({"asset": "USDT", "free": "5"}]}]})",
            "failed",
            {{D, kFundingDebug}, {W, "未能在资金账户中找到USDT余额。"}}},
        Row{"empty_data",
            Op::Funding,
            200,
            R"({"code": "000000", "data": []})",
            "0",
            {{D, kFundingDebug}, {W, "未能在资金账户中找到USDT余额。"}}},
        Row{"status_401",
            Op::Funding,
            401,
            R"({"code": "000000"})",
            "failed",
            {{D, kFundingDebug}, {E, "🚨 查询资金账户余额时发生异常: HTTP error status 401"}}},
        Row{"free_not_a_number",
            Op::Funding,
            200,
            R"({"code": "000000", "data": [{"accountType": "CARD", "assetBalances": [)"
            R"({"asset": "USDT", "free": "NaN"}]}]})",
            "failed",
            {{D, kFundingDebug},
             {E, R"(🚨 查询资金账户余额时发生异常: USDT "free" is not a decimal number: "NaN")"}}},
        // More digits than any amount: refused like any other non-number.
        Row{"free_with_65_digits",
            Op::Funding,
            200,
            R"({"code": "000000", "data": [{"accountType": "CARD", "assetBalances": [)"
            R"({"asset": "USDT", "free": "10000000000000000000000000000000000000000000000000000000000000000"}]}]})",
            "failed",
            {{D, kFundingDebug},
             {E, R"(🚨 查询资金账户余额时发生异常: USDT "free" is not a decimal number: )"
                 R"("10000000000000000000000000000000000000000000000000000000000000000")"}}},
        Row{"transport_failure",
            Op::Funding,
            0,
            "Failed to connect",
            "failed",
            {{D, kFundingDebug}, {E, "🚨 查询资金账户余额时发生异常: Failed to connect"}}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    VerificationCode, FailureTable,
    ::testing::Values(
        Row{"accepted",
            Op::Verify,
            200,
            R"({"success": true})",
            "true",
            {{D, "正在为 bizNo=B-1 提交最终验证码..."}, {I, "✅ 验证码提交成功。"}}},
        Row{"error_status_with_json_success",
            Op::Verify,
            400,
            R"({"success": true})",
            "true",
            {{D, "正在为 bizNo=B-1 提交最终验证码..."}, {I, "✅ 验证码提交成功。"}}},
        Row{"rejected_without_message",
            Op::Verify,
            200,
            R"({"success": false})",
            "false",
            {{D, "正在为 bizNo=B-1 提交最终验证码..."}, {E, "🚨 提交验证码失败: 未知错误"}}},
        Row{"rejected_with_message",
            Op::Verify,
            403,
            R"({"success": false, "message": "验证码错误"})",
            "false",
            {{D, "正在为 bizNo=B-1 提交最终验证码..."}, {E, "🚨 提交验证码失败: 验证码错误"}}},
        Row{"status_502_with_html",
            Op::Verify,
            502,
            kHtml,
            "false",
            {{D, "正在为 bizNo=B-1 提交最终验证码..."},
             {E, "🚨 提交验证码请求异常: reply is not JSON (HTTP status 502)"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiClientTest, FailedReplyKeepsStatusHeadersAndBody) {
  transport_.reply(400, R"({"success": false, "message": "risk"})",
                   {{"Risk_Challenge_Biz_No", "biz-9"}, {"Content-Type", "application/json"}});
  auto client = make_client();
  auto result = client.place_order("BUY", "A", "USDT", Decimal(1), Decimal(1));
  ASSERT_TRUE(result.failed_reply.has_value());
  EXPECT_EQ(result.failed_reply->status, 400);
  EXPECT_EQ(result.failed_reply->header("risk_challenge_biz_no"), "biz-9");
  EXPECT_EQ(result.failed_reply->body, R"({"success": false, "message": "risk"})");
}

TEST_F(ApiClientTest, FreeAsNumberIsExactlyTheDecimal) {
  transport_.reply(200, R"({"code": "000000", "data": [{"accountType": "CARD", )"
                        R"("assetBalances": [{"asset": "USDT", "free": 12.34}]}]})");
  auto client = make_client();
  auto free = client.get_funding_wallet_usdt_balance().value();
  EXPECT_EQ(free, Decimal("12.34"));
  EXPECT_EQ(free.to_string(), "12.34");
  EXPECT_EQ(free - Decimal("12.34"), Decimal(0));
}

// A reply that says success but carries no list is a failed query, not a wallet without
// the token or an account without open orders: a holding or an order it hides would be
// taken for the run's, or for gone.
TEST_F(ApiClientTest, ASuccessWithoutItsListIsAFailedQuery) {
  for (const char* body : {R"({"success": true, "data": null})", R"({"success": true, "data": {}})",
                           R"({"code": "000000", "success": true, "data": null})",
                           R"({"code": "000000", "success": true, "data": {}})"}) {
    transport_.reply(200, body);
    auto client = make_client();
    bool failed = false;
    EXPECT_FALSE(client.query_balance("ALPHA_1", &failed)) << body;
    EXPECT_TRUE(failed) << body;
  }
  for (const char* body : {R"({"success": true, "data": null})", R"({"success": true})"}) {
    transport_.reply(200, body);
    auto client = make_client();
    EXPECT_FALSE(client.get_open_orders()) << body;
  }
}

TEST_F(ApiClientTest, ListenKeyNeverReachesTheLog) {
  transport_.reply(200, R"({"success": true, "data": "listen-key-abcdef"})");
  auto client = make_client();
  EXPECT_EQ(client.get_new_listen_key(), "listen-key-abcdef");
  EXPECT_FALSE(log_.mentions("listen-key-abcdef"));
}

// ---- The exchange's refusals ------------------------------------------------------------

// A client on a clock the test moves.
class RefusalTest : public ApiClientTest {
 protected:
  BinanceAPIClient make_timed_client() {
    return BinanceAPIClient(session_headers(), ApiClientOptions{.web_host = "ex.test:8443",
                                                                .transport = &transport_,
                                                                .config = &config_,
                                                                .now = [this] { return now_; }});
  }
  std::chrono::steady_clock::time_point now_{};
};

struct RefusalRow {
  const char* name;
  Op op;
  long status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string expected;  // the operation's result
  // The refusal state after the one request: login, region (status), rate (wait ms).
  std::uint64_t login;
  long region_status;
  std::optional<long long> wait_ms;
  friend void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }
};

class RefusalTable : public RefusalTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(RefusalTable, EachStatusIsNotedForEveryCaller) {
  const RefusalRow& row = GetParam();
  transport_.reply(row.status, "<html>refused</html>", row.headers);
  auto client = make_timed_client();
  EXPECT_EQ(summarize(row.op, client), row.expected);
  const ExchangeRefusal refusal = client.refusal();
  EXPECT_EQ(refusal.login_lapsed, row.login);
  EXPECT_EQ(refusal.region_refused, row.region_status != 0 ? 1u : 0u);
  EXPECT_EQ(refusal.region_status, row.region_status);
  EXPECT_EQ(refusal.rate_limited, row.wait_ms ? 1u : 0u);
  if (row.wait_ms) {
    EXPECT_EQ(refusal.wait.count(), *row.wait_ms);
    EXPECT_EQ(refusal.rate_status, row.status);
  }
  EXPECT_FALSE(log_.mentions("secret-value"));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RefusalTable,
    ::testing::Values(
        // A placement answered so was not placed, whatever its body: no lookup follows.
        RefusalRow{"place_401", Op::Place, 401, {}, "id=none reply=401 refused", 1, 0, {}},
        RefusalRow{"place_403", Op::Place, 403, {}, "id=none reply=403 refused", 0, 403, {}},
        RefusalRow{"place_451", Op::Place, 451, {}, "id=none reply=451 refused", 0, 451, {}},
        RefusalRow{"place_429_retry_after",
                   Op::Place,
                   429,
                   {{"Retry-After", " 3 "}},
                   "id=none reply=429 refused",
                   0,
                   0,
                   3000},
        RefusalRow{"place_418_long",
                   Op::Place,
                   418,
                   {{"retry-after", "7200"}},
                   "id=none reply=418 refused",
                   0,
                   0,
                   7200000},
        RefusalRow{"place_429_without_header",
                   Op::Place,
                   429,
                   {},
                   "id=none reply=429 refused",
                   0,
                   0,
                   5000},
        // A date instead of seconds names no wait the client reads: the first backoff.
        RefusalRow{"place_429_with_a_date",
                   Op::Place,
                   429,
                   {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}},
                   "id=none reply=429 refused",
                   0,
                   0,
                   5000},
        RefusalRow{"cancel_401", Op::Cancel, 401, {}, "false", 1, 0, {}},
        RefusalRow{"open_orders_401", Op::OpenOrders, 401, {}, "failed", 1, 0, {}},
        RefusalRow{"listen_key_401", Op::ListenKey, 401, {}, "none", 1, 0, {}},
        RefusalRow{
            "listen_key_429", Op::ListenKey, 429, {{"Retry-After", "2"}}, "none", 0, 0, 2000},
        RefusalRow{"balance_451", Op::Balance, 451, {}, "failed", 0, 451, {}},
        RefusalRow{"funding_403", Op::Funding, 403, {}, "failed", 0, 403, {}},
        // Other error statuses say nothing of the session, the address or the rate.
        RefusalRow{"open_orders_500", Op::OpenOrders, 500, {}, "failed", 0, 0, {}},
        RefusalRow{"place_400", Op::Place, 400, {}, "id=none reply=none unknown", 0, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A rate limit met by one caller (the listen-key refresh) holds every request until its
// moment: nothing is sent, a placement comes back as not placed, and the hold counts as
// one more rate limit with what is left of the wait.
TEST_F(RefusalTest, ARateLimitHoldsEveryRequestUntilItsMoment) {
  auto client = make_timed_client();
  transport_.reply(429, "", {{"Retry-After", "3"}});
  EXPECT_EQ(client.get_new_listen_key(), std::nullopt);
  ASSERT_EQ(transport_.requests().size(), 1u);
  transport_.reply(200, R"({"success": true, "data": 77})");

  now_ += std::chrono::milliseconds(1200);
  const PlaceOrderResult held =
      client.place_order("BUY", "ALPHA_1", "USDT", Decimal("100"), Decimal("0.1"));
  EXPECT_EQ(held.outcome, PlaceOutcome::Refused);
  EXPECT_TRUE(held.rate_limited);
  EXPECT_FALSE(held.failed_reply);
  EXPECT_FALSE(client.cancel_order("42", "ALPHA_1USDT"));
  EXPECT_EQ(transport_.requests().size(), 1u);
  EXPECT_EQ(client.refusal().rate_limited, 3u);
  EXPECT_EQ(client.refusal().wait, std::chrono::milliseconds(1800));

  now_ += std::chrono::milliseconds(1800);
  const PlaceOrderResult placed =
      client.place_order("BUY", "ALPHA_1", "USDT", Decimal("100"), Decimal("0.1"));
  EXPECT_EQ(placed.order_id, "77");
  EXPECT_EQ(transport_.requests().size(), 2u);
  EXPECT_EQ(client.refusal().rate_limited, 3u);
}

// Without "Retry-After": 5 s, doubling to a minute; an answered request starts again
// at 5 s.
TEST_F(RefusalTest, WithoutTheHeaderTheWaitDoublesToAMinute) {
  auto client = make_timed_client();
  std::vector<long long> waits;
  const auto refused_once = [&] {
    transport_.reply(429, "");
    client.get_open_orders();
    waits.push_back(client.refusal().wait.count() / 1000);
    now_ += client.refusal().wait;
  };
  for (int i = 0; i < 6; ++i)
    refused_once();
  EXPECT_EQ(waits, (std::vector<long long>{5, 10, 20, 40, 60, 60}));
  transport_.reply(200, R"({"success": true, "data": []})");
  EXPECT_TRUE(client.get_open_orders());
  refused_once();
  EXPECT_EQ(waits.back(), 5);
  EXPECT_EQ(transport_.requests().size(), 8u);
}

}  // namespace
}  // namespace alpha
