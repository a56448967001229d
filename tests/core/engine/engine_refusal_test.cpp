// The exchange's refusals beyond one request: a lapsed login (401) in each state, rate
// limits (429, 418) and a refused region (403, 451).

#include <gmock/gmock.h>

#include "engine_harness.h"

namespace alpha::test {
namespace {

using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

const std::string kLoginSentence = "SUMMARY 🚨 请求头授权已过期，请在网站扫码登录后抓取。";
const std::string kRegionSentence =
    "SUMMARY 🚫 交易所拒绝了来自当前地区/IP 的访问，请设置代理后重试。";
const std::string kMayBeLeft = "SUMMARY ⚠️ 账户中可能仍有: ";
const std::vector<std::string> kRequestKinds = {"> place_order", "> cancel_order",
                                                "> get_open_orders", "> query_balance",
                                                "> get_funding_wallet_usdt_balance"};

// A rate-limited placement as the client returns it.
PlaceOrderResult rate_limited(long status, const std::string& retry_after) {
  PlaceOrderResult result;
  result.failed_reply = HttpReply{status, {{"Retry-After", retry_after}}, "{}"};
  result.outcome = PlaceOutcome::Refused;
  result.rate_limited = true;
  return result;
}

// The requests, as "[t] > call".
std::vector<std::string> requests_of(const Trace& trace) {
  std::vector<std::string> out;
  for (const std::string& line : trace.lines()) {
    if (line.find("] > ") != std::string::npos)
      out.push_back(line);
  }
  return out;
}

// Requests of each kind from the first entry containing `first` on.
std::map<std::string, int> requests_from(const Trace& trace, const std::string& first) {
  std::map<std::string, int> counts;
  bool counting = false;
  for (const TraceEntry& e : trace.entries()) {
    counting = counting || e.text.find(first) != std::string::npos;
    if (!counting)
      continue;
    for (const std::string& kind : kRequestKinds)
      counts[kind] += e.text.starts_with(kind) ? 1 : 0;
  }
  return counts;
}

// --- a lapsed login, in each state ---

class LoginLapse;

struct LapseCase {
  std::string name;
  // How the run gets there; the login lapses once the engine logs `lapse_at`.
  std::function<void(LoginLapse&, FakeExchange&)> setup;
  std::string lapse_at;
  // The SUMMARY line naming what may be left.
  std::string left;

  friend std::ostream& operator<<(std::ostream& os, const LapseCase& c) { return os << c.name; }
};

class LoginLapse : public EngineScenario, public ::testing::WithParamInterface<LapseCase> {
 public:
  using EngineScenario::at;
  using EngineScenario::fill_orders_after;
  using EngineScenario::push_price;
  using EngineScenario::push_report;
  TradingBot& engine() { return *bot; }
  BotConfig& settings() { return config; }
};

TEST_P(LoginLapse, EndsWithTheNewEndingAndNamesWhatMayBeLeft) {
  const LapseCase& c = GetParam();
  build();
  c.setup(*this, *exchange);
  bool lapsed = false;
  sink.on_log = [&](const std::string&, const std::string& text) {
    if (!lapsed && text.find(c.lapse_at) != std::string::npos) {
      lapsed = true;
      exchange->refuse_every_request = 401;
    }
  };
  const bool ended = run();
  sink.on_log = nullptr;
  ASSERT_TRUE(ended);
  ASSERT_TRUE(lapsed) << trace.dump();
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_LOGIN_EXPIRED) << trace.dump();
  EXPECT_EQ(trading_state_name(bot->current_state), "STOPPED_LOGIN_EXPIRED");
  // Within one request of each kind after the first 401, and never a placement.
  const auto after = requests_from(trace, "< HTTP 401");
  for (const auto& [kind, count] : after)
    EXPECT_LE(count, kind == "> place_order" ? 0 : 1) << kind << "\n" << trace.dump();
  bool seen_401 = false;
  for (const TraceEntry& e : trace.entries()) {
    EXPECT_FALSE(seen_401 && e.text.starts_with("> place_order")) << trace.dump();
    seen_401 = seen_401 || e.text == "< HTTP 401";
  }
  EXPECT_EQ(trace.count(kLoginSentence), 1u) << trace.dump();
  EXPECT_EQ(trace.grep(kMayBeLeft).size(), 1u) << trace.dump();
  EXPECT_TRUE(trace.contains(kMayBeLeft + c.left)) << trace.dump();
  // The general endings are not said.
  EXPECT_FALSE(trace.contains("网络连接问题")) << trace.dump();
  EXPECT_FALSE(trace.contains("最终清扫失败")) << trace.dump();
  EXPECT_EQ(bot->stop_reason, "请求头授权已过期（HTTP 401）");
}

INSTANTIATE_TEST_SUITE_P(
    Engine, LoginLapse,
    ::testing::Values(
        // The second cycle's buy is the first request refused; the first cycle left
        // nothing.
        LapseCase{"Buying",
                  [](LoginLapse& t, FakeExchange&) {
                    t.settings().set_TOTAL_CYCLES(2);
                    t.fill_orders_after(1);
                    t.push_price("0.1");
                  },
                  "CYCLE_COMPLETE -> ATTEMPTING_BUY",
                  "本次运行持有的 0 ALPHA_1，可能未撤销的挂单: 无"},
        // The buy never fills; its cancel is refused and it may still stand.
        LapseCase{"TrackingABuy", [](LoginLapse& t, FakeExchange&) { t.push_price("0.1"); },
                  "跟踪买单 1", "本次运行持有的最多 99.80 ALPHA_1，可能未撤销的挂单: 1"},
        // The buy filled; the sell is refused, and the tokens are the run's.
        LapseCase{"Selling",
                  [](LoginLapse& t, FakeExchange&) {
                    t.push_price("0.1");
                    t.at(1, [&t] {
                      t.push_report(report("1", "FILLED", "BUY", "99.80", "99.80", "10"));
                    });
                  },
                  "准备使用最新市价", "本次运行持有的 99.80 ALPHA_1，可能未撤销的挂单: 无"},
        // The sweep read the account and cancels the run's order when it is refused.
        LapseCase{"Sweep",
                  [](LoginLapse& t, FakeExchange& ex) {
                    t.push_price("0.1");
                    put_in_ledger(t.engine(), {{"BUY", "5", "0.1", "5", "0.5"}});
                    t.engine().take_as_own("77", false, Decimal(5), Decimal("0.1"));
                    t.engine().order_placed_in_run = true;
                    ex.balance.always(balance_entry("ALPHA_1", "5", "0", "5"));
                    ex.open_orders.always(std::vector<Json>{open_order("77", "ALPHA_1")});
                    t.engine().current_state = TradingState::CHECK_AND_CLEANUP;
                  },
                  "[清扫诊断 1/5]", "本次运行持有的最多 5 ALPHA_1，可能未撤销的挂单: 77"},
        // The user stopped with the sell open: the final cleanup's first read is refused.
        LapseCase{"FinalCleanup",
                  [](LoginLapse& t, FakeExchange&) {
                    t.push_price("0.1");
                    t.at(1, [&t] {
                      t.push_report(report("1", "FILLED", "BUY", "99.80", "99.80", "10"));
                    });
                    t.at(3, [&t] { t.engine().stop(); });
                  },
                  "启动最终清扫流程", "本次运行持有的最多 99.80 ALPHA_1，可能未撤销的挂单: 2"}),
    [](const auto& info) { return info.param.name; });

// A 401 that the listen-key refresh met ends the run at the engine's next request,
// before it goes out.
TEST_F(EngineScenario, ALapseSeenByTheListenKeyRefreshStopsTheNextRequest) {
  push_price("0.1");
  build();
  exchange->open_orders.always(std::vector<Json>{open_order("1", "ALPHA_1")});
  at(2, [this] { ++exchange->refusals.login_lapsed; });
  ASSERT_TRUE(run());
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_LOGIN_EXPIRED) << trace.dump();
  // The buy's cancel at 5 s never went out; the final cleanup's read did, and was
  // answered: the order is cancelled there, and nothing is sold.
  EXPECT_EQ(trace.count("> place_order"), 1u) << trace.dump();
  EXPECT_THAT(trace.grep("> cancel_order"), ElementsAreArray({"[5] > cancel_order 1 ALPHA_1USDT"}))
      << trace.dump();
  EXPECT_TRUE(trace.contains(kLoginSentence));
}

// --- rate limits ---

using RateLimit = EngineScenario;

TEST_F(RateLimit, RetryAfterThreeInTheMiddleOfASellHoldsEveryRequestThenTheSellGoesOn) {
  push_price("0.1");
  fill_orders_after(1);
  exchange->place.then_fallback();  // the buy
  exchange->place.once.push_back([this](const PlaceCall&) {
    exchange->note_rate_limit(3s);
    return rate_limited(429, "3");
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_SUCCESS) << trace.dump();
  const std::string sell = "> place_order SELL ALPHA_1 USDT 99.80 0.1";
  EXPECT_THAT(trace.from(sell, 6),
              ElementsAreArray({
                  "[+0] " + sell,
                  std::string("[+0] < HTTP 429 wait 3"),
                  std::string("[+0] WARNING ⏳ 交易所要求暂停请求（HTTP 429），3 秒后继续。"),
                  std::string("[+0] INFO 准备使用最新市价 0.1 挂出卖单 99.80..."),
                  "[+3] " + sell,
                  std::string("[+3] DEBUG 状态转换: ATTEMPTING_SELL -> TRACKING_SELL"),
              }))
      << trace.dump();
  // Not placed: no lookup, and the journal-free engine counts no unknown placement.
  EXPECT_FALSE(trace.contains("结果未知")) << trace.dump();
}

// The client held the cancel back (another caller met the limit) with 3 s left: the
// engine waits that long and cancels then.
TEST_F(RateLimit, ACancelHeldForTheRateGoesAgainAfterTheWait) {
  push_price("0.1");
  exchange->cancel.once.push_back([this](const std::string&) {
    exchange->note_rate_limit(3s);
    return false;
  });
  ASSERT_TRUE(run([&] { return trace.count("> cancel_order") == 2; }));
  EXPECT_THAT(requests_of(trace),
              ElementsAreArray(
                  {"[0] > get_funding_wallet_usdt_balance", "[0] > query_balance ALPHA_1",
                   "[0] > get_open_orders", "[0] > place_order BUY ALPHA_1 USDT 99.80 0.10020000",
                   "[5] > cancel_order 1 ALPHA_1USDT", "[8] > cancel_order 1 ALPHA_1USDT"}))
      << trace.dump();
}

TEST_F(RateLimit, RateLimitedBuysDoNotCountAsRefusals) {
  push_price("0.1");
  for (int i = 0; i < 12; ++i) {
    exchange->place.once.push_back([this](const PlaceCall&) {
      exchange->note_rate_limit(1s);
      return rate_limited(429, "1");
    });
  }
  ASSERT_TRUE(run([&] { return trace.contains("跟踪买单"); }));
  EXPECT_FALSE(trace.contains("连续")) << trace.dump();
  EXPECT_EQ(trace.count("> place_order BUY"), 13u) << trace.dump();
  EXPECT_TRUE(trace.contains("跟踪买单 1")) << trace.dump();
}

struct LongWaitCase {
  std::string name;
  long status;
  std::vector<int> waits;  // seconds each answer asks for, in a row
  std::string reason;

  friend std::ostream& operator<<(std::ostream& os, const LongWaitCase& c) { return os << c.name; }
};

class LongWait : public EngineScenario, public ::testing::WithParamInterface<LongWaitCase> {};

// In the middle of a sell: the run ends as a network stop with the reason, sends
// nothing more, and names what may be left.
TEST_P(LongWait, EndsTheRunWithTheReason) {
  const LongWaitCase& c = GetParam();
  push_price("0.1");
  fill_orders_after(1);
  exchange->place.then_fallback();  // the buy
  for (int seconds : c.waits) {
    exchange->place.once.push_back([this, seconds, status = c.status](const PlaceCall&) {
      exchange->note_rate_limit(std::chrono::seconds(seconds), status);
      return rate_limited(status, std::to_string(seconds));
    });
  }
  ASSERT_TRUE(run());
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_NETWORK_ERROR) << trace.dump();
  EXPECT_EQ(bot->stop_reason, c.reason);
  EXPECT_TRUE(trace.contains("SUMMARY 🚨 " + c.reason + "，机器人停止。")) << trace.dump();
  EXPECT_TRUE(trace.contains(kMayBeLeft + "本次运行持有的 99.80 ALPHA_1，可能未撤销的挂单: 无"))
      << trace.dump();
  const auto last = requests_from(
      trace, "< HTTP " + std::to_string(c.status) + " wait " + std::to_string(c.waits.back()));
  for (const auto& [kind, count] : last)
    EXPECT_EQ(count, 0) << kind << "\n" << trace.dump();
  EXPECT_EQ(trace.count("> place_order SELL"), c.waits.size()) << trace.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Engine, LongWait,
    ::testing::Values(
        LongWaitCase{"A418BanOfTwoHours", 418, {7200}, "请求过于频繁，交易所要求等待 7200 秒"},
        // 601 s is one second beyond what the run waits.
        LongWaitCase{"JustOverTenMinutes", 429, {601}, "请求过于频繁，交易所要求等待 601 秒"},
        // Waits that add up beyond ten minutes without an answer between them.
        LongWaitCase{"WaitsInARow", 429, {300, 200, 120}, "请求过于频繁，交易所要求等待 620 秒"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RateLimit, TenMinutesExactlyIsWaited) {
  push_price("0.1");
  fill_orders_after(1);
  exchange->place.then_fallback();
  exchange->place.once.push_back([this](const PlaceCall&) {
    exchange->note_rate_limit(600s, 418);
    return rate_limited(418, "600");
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_SUCCESS) << trace.dump();
  EXPECT_THAT(trace.grep("> place_order SELL"),
              ElementsAreArray({"[1.5] > place_order SELL ALPHA_1 USDT 99.80 0.1",
                                "[601.5] > place_order SELL ALPHA_1 USDT 99.80 0.1"}))
      << trace.dump();
}

// --- a refused region ---

struct RegionCase {
  std::string name;
  long status;
  bool at_start;  // else in the middle of the sell
  friend std::ostream& operator<<(std::ostream& os, const RegionCase& c) { return os << c.name; }
};

class RegionRefused : public EngineScenario, public ::testing::WithParamInterface<RegionCase> {};

TEST_P(RegionRefused, SaysItOnceAndStopsWithoutRetrying) {
  const RegionCase& c = GetParam();
  push_price("0.1");
  fill_orders_after(1);
  build();
  if (c.at_start) {
    exchange->refuse_every_request = c.status;
  } else {
    exchange->place.then_fallback();
    exchange->place.once.push_back([this, status = c.status](const PlaceCall&) {
      exchange->refuse_every_request = status;
      ++exchange->refusals.region_refused;
      exchange->refusals.region_status = status;
      return refused("{}", status);
    });
  }
  ASSERT_TRUE(run());
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_NETWORK_ERROR) << trace.dump();
  EXPECT_EQ(trace.count(kRegionSentence), 1u) << trace.dump();
  EXPECT_EQ(bot->stop_reason,
            fmt::format("交易所拒绝了来自当前地区/IP 的访问（HTTP {}）", c.status));
  if (c.at_start) {
    // The first request, and not one more.
    EXPECT_THAT(requests_of(trace), ElementsAreArray({"[0] > get_funding_wallet_usdt_balance"}))
        << trace.dump();
    EXPECT_FALSE(trace.contains("秒后重试")) << trace.dump();
    EXPECT_FALSE(trace.contains(kMayBeLeft)) << trace.dump();
  } else {
    EXPECT_EQ(requests_from(trace, "> place_order SELL")["> place_order"], 1) << trace.dump();
    EXPECT_EQ(requests_of(trace).back(), "[1.5] > place_order SELL ALPHA_1 USDT 99.80 0.1")
        << trace.dump();
    EXPECT_TRUE(trace.contains(kMayBeLeft + "本次运行持有的 99.80 ALPHA_1")) << trace.dump();
  }
  EXPECT_TRUE(trace.contains("SUMMARY ❌ 机器人因网络连接问题已停止。")) << trace.dump();
}

INSTANTIATE_TEST_SUITE_P(Engine, RegionRefused,
                         ::testing::Values(RegionCase{"Status451AtStart", 451, true},
                                           RegionCase{"Status403AtStart", 403, true},
                                           RegionCase{"Status403MidSell", 403, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace alpha::test
