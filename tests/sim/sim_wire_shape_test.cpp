// What the exchange is free to leave out: open orders of "orderId" and "baseAsset"
// only, replies and frames of only the promised members, "s" in another case or not at
// all, "n" per execution, and fills reported before the placement's reply. The frames
// and replies are compared whole, members and their order.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "sim_test_support.h"

namespace alpha::sim::testing {
namespace {

using namespace std::chrono_literals;

// Fixture whose simulator starts in the promised shape. Tests that need another shape swap it with
// set_wire_shape while the simulator is running.
class SimWireShapeTest : public SimTest {
 protected:
  SimOptions options() override {
    SimOptions o = SimTest::options();
    o.account_events = true;  // the promised shape sends none all the same
    o.wire = WireShape::promised();
    return o;
  }

  // Sends the request with the session's headers and returns the parsed body. When there is no
  // JSON to return, a default Json comes back, so the caller's comparison fails instead of an
  // empty result being read.
  Json reply_of(const char* method, const std::string& target, const std::string& body = {}) {
    return sim_->direct_request(method, target, body, session()).json().value_or(Json());
  }
};

// Builds the expected report as text. "i" is a bare number while the amounts are strings with
// eight decimals. The arguments go in unescaped, so they must hold no quotes or backslashes.
std::string report(std::int64_t id, const char* status, const char* side, const char* z,
                   const char* l, const char* q, const char* quote, const char* p, const char* n,
                   const char* asset, const char* symbol = nullptr) {
  std::string r = R"({"e":"executionReport","i":)" + std::to_string(id) + R"(,"X":")" + status +
                  R"(","S":")" + side + R"(","z":")" + z + R"(","l":")" + l + R"(","q":")" + q +
                  R"(","Z":")" + quote + R"(","p":")" + p + R"(","n":")" + n + R"(","N":")" +
                  asset + '"';
  // A null symbol leaves "s" out altogether, which is not the same as an empty "s". When present
  // it comes last, after "N".
  if (symbol)
    r += std::string(R"(,"s":")") + symbol + '"';
  return r + "}";
}

TEST_F(SimWireShapeTest, ExecutionReportsCarryThePromisedMembersAndEachExecutionsCommission) {
  auto c = private_stream();
  auto frame = [&](const std::string& data) {
    return Json::parse(R"({"stream":"alpha@)" + sim_->listen_key() + R"(","data":)" + data + "}");
  };
  // Two executions of 50 at the last price 0.0123: "n" is 0.05 in each, not the
  // order's running total.
  sim_->push_fill_behaviour(FillBehaviour{.executions = 2, .interval = 20ms});
  // The limit of 0.0124 is above the last price, so the order can fill, and it does so at the last
  // price: 50 x 0.0123 = 0.615 in "Z" after the first execution and 1.23 after the second. "z" and
  // "Z" add up over the order, while "l" and "n" belong to one execution.
  auto buy = place("BUY", "100.0", "0.0124");
  EXPECT_EQ(next_json(*c),
            frame(report(buy, "NEW", "BUY", "0.00000000", "0.00000000", "100.00000000",
                         "0.00000000", "0.01240000", "0.00000000", kTokenA)));
  EXPECT_EQ(next_json(*c),
            frame(report(buy, "PARTIALLY_FILLED", "BUY", "50.00000000", "50.00000000",
                         "100.00000000", "0.61500000", "0.01240000", "0.05000000", kTokenA)));
  EXPECT_EQ(next_json(*c),
            frame(report(buy, "FILLED", "BUY", "100.00000000", "50.00000000", "100.00000000",
                         "1.23000000", "0.01240000", "0.05000000", kTokenA)));

  // "s" in lower case, the one member beyond the promised ones; a cancel has no
  // execution and no commission.
  sim_->set_wire_shape(WireShape::promised(WireShape::Symbol::Lower));
  // The buy left 100 - 2 x 0.05 = 99.9 tokens, and all of them are offered here. The price of 0.02
  // lies above the market, so the order rests until the cancel. The commission asset of the SELL
  // is USDT, not the token.
  auto sell = place("SELL", "99.9", "0.02");
  EXPECT_EQ(next_json(*c),
            frame(report(sell, "NEW", "SELL", "0.00000000", "0.00000000", "99.90000000",
                         "0.00000000", "0.02000000", "0.00000000", "USDT", "alpha_101usdt")));
  EXPECT_TRUE(sim_->exchange_cancel(sell));
  EXPECT_EQ(next_json(*c),
            frame(report(sell, "CANCELED", "SELL", "0.00000000", "0.00000000", "99.90000000",
                         "0.00000000", "0.02000000", "0.00000000", "USDT", "alpha_101usdt")));
  // No account event came between or after them.
  EXPECT_EQ(c->read_frame(200ms).status, FrameStatus::Timeout);

  // Public trades: the price alone.
  auto trades = public_stream();
  // The stream was opened first, so that the trade published for this price change reaches it.
  sim_->set_price(kTokenA, Decimal("0.0125"));
  EXPECT_EQ(next_json(*trades),
            Json::parse(R"({"stream":"alpha_101usdt@aggTrade","data":{"p":"0.01250000"}})"));
}

TEST_F(SimWireShapeTest, RepliesCarryThePromisedMembers) {
  sim_->set_token_balance(kTokenA, Decimal("80.5"));
  sim_->push_fill_behaviour(FillBehaviour{.never_fill = true});
  // Ties up 100 x 0.012 = 1.2 USDT, which is why the funding reply below shows 998.8 free (1000
  // less 1.2). The fill behaviour has to be queued before the order it is meant for.
  auto resting = place("BUY", "100", "0.012");
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    std::string want;
  } cases[] = {
      {"GET",
       kOpen,
       {},
       R"({"code":"000000","message":null,"data":[{"orderId":)" + std::to_string(resting) +
           R"(,"baseAsset":"ALPHA_101"}],"success":true})"},
      {"GET",
       kWallet,
       {},
       R"({"code":"000000","message":null,"data":{"list":[{"tokenId":"ALPHA_101",)"
       R"("amount":"80.50000000","free":"80.50000000","locked":"0.00000000"}]},"success":true})"},
      {"GET",
       kFunding,
       {},
       R"({"code":"000000","message":null,"data":[{"accountType":"MAIN","assetBalances":)"
       R"([{"asset":"BNB","free":"0.00000000"}]},{"accountType":"CARD","assetBalances":)"
       R"([{"asset":"USDT","free":"998.80000000"}]}],"success":true})"},
      {"POST", kListenKey, "{}",
       R"({"code":"000000","message":null,"data":")" + sim_->listen_key() + R"(","success":true})"},
      {"POST", kPlace, order_body("SELL", "90", "0.0123"),
       R"({"code":"345005","message":"余额不足","data":null,"success":false})"},
      {"POST", kPlace, order_body("BUY", "10", "0.0124"),
       R"({"code":"000000","message":null,"data":)" + std::to_string(resting + 1) +
           R"(,"success":true})"},
  };
  // The order of the cases matters: open orders and balances are read before the last case places
  // a BUY. The SELL of 90 exceeds the 80.5 tokens held and is refused without using up an id, so
  // the BUY gets resting + 1.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    EXPECT_EQ(reply_of(k.method, k.target, k.body), Json::parse(k.want));
  }
}

TEST_F(SimWireShapeTest, AFillIsReportedBeforeThePlacementsReply) {
  sim_->set_wire_shape(WireShape{.promised_only = true, .place_reply_delay = 600ms});
  auto c = private_stream();
  std::atomic<bool> replied{false};
  std::optional<HttpResult> reply;
  // The request blocks until the delayed reply comes, so it runs on its own thread while this one
  // reads the stream.
  std::thread placing([&] {
    reply = client()->request("POST", kPlace, order_body("BUY", "100.0", "0.0124"), session());
    replied = true;
  });
  EXPECT_EQ(next_json(*c)["data"]["X"], "NEW");
  auto fill = next_json(*c)["data"];
  EXPECT_EQ(fill["X"], "FILLED");
  EXPECT_FALSE(replied.load());  // the fill is known, the order's id not yet
  // After the join, reply can be read here without a lock. The checks above are EXPECT and not
  // ASSERT: returning before the join would destroy a joinable thread, which terminates the
  // process.
  placing.join();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(parse_json(reply->body).value()["data"], fill["i"]);
}

// Each facet alone, beside the full shape of everything else.
TEST_F(SimWireShapeTest, EachFacetAlone) {
  auto c = private_stream();
  struct Case {
    const char* name;
    WireShape shape;
    std::optional<std::string> symbol;  // "s" of the report; nothing: left out
    bool full_open_orders;
  } cases[] = {
      {"full", {}, "ALPHA_101USDT", true},
      {"minimal open orders", {.minimal_open_orders = true}, "ALPHA_101USDT", false},
      {"s in lower case", {.report_symbol = WireShape::Symbol::Lower}, "alpha_101usdt", true},
      {"no s", {.report_symbol = WireShape::Symbol::Absent}, std::nullopt, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Replaces the whole shape, so nothing of the previous case carries over.
    sim_->set_wire_shape(k.shape);
    sim_->push_fill_behaviour(FillBehaviour{.never_fill = true});
    auto id = place("BUY", "10", "0.012");
    auto fresh = next_json(*c)["data"];
    EXPECT_EQ(fresh["i"], id);
    EXPECT_EQ(fresh["L"], "0.00000000");  // the full report's other members stay
    if (k.symbol) {
      EXPECT_EQ(fresh["s"], *k.symbol);
    } else {
      EXPECT_FALSE(fresh.contains("s"));
    }
    auto outbound = next_json(*c)["data"];  // the account event of the full shape
    EXPECT_EQ(outbound["e"], "outboundAccountPosition");
    auto open = reply_of("GET", kOpen)["data"];
    // There is one open order because the previous case cancelled its own. This is an ASSERT since
    // open[0] is read next.
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].size(), k.full_open_orders ? 14u : 2u);
    EXPECT_EQ(open[0]["orderId"], id);
    EXPECT_EQ(open[0]["baseAsset"], kTokenA);
    EXPECT_TRUE(sim_->exchange_cancel(id));
    // Two frames follow the cancel, as two followed the placement. They are read and dropped so
    // that the next case's first read finds the report of its own order.
    next_json(*c);
    next_json(*c);
  }
}

TEST_F(SimWireShapeTest, ControlEndpointSetsTheShape) {
  auto post = [&](const std::string& body) {
    return sim_->direct_request("POST", "/__sim/shape", body).json().value_or(Json());
  };
  // "promised" also switches on minimal_open_orders and commission_per_execution, which the body
  // does not name.
  EXPECT_EQ(post(R"({"promised":true,"report_symbol":"lower","place_reply_delay_ms":50})")["ok"],
            true);
  auto w = sim_->wire_shape();
  EXPECT_TRUE(w.promised_only);
  EXPECT_TRUE(w.minimal_open_orders);
  EXPECT_TRUE(w.commission_per_execution);
  EXPECT_EQ(w.report_symbol, WireShape::Symbol::Lower);
  EXPECT_EQ(w.place_reply_delay, 50ms);
  // A post describes the shape from scratch and is not merged into the current one: members left
  // out return to their defaults, so promised_only goes back to false and the symbol to Exact.
  EXPECT_EQ(post(R"({"minimal_open_orders":true})")["ok"], true);
  w = sim_->wire_shape();
  EXPECT_FALSE(w.promised_only);
  EXPECT_TRUE(w.minimal_open_orders);
  EXPECT_EQ(w.report_symbol, WireShape::Symbol::Exact);
  // An unknown symbol name or a negative delay is turned down with "ok" false in the reply.
  EXPECT_EQ(post(R"({"report_symbol":"upper"})")["ok"], false);
  EXPECT_EQ(post(R"({"place_reply_delay_ms":-1})")["ok"], false);
}

}  // namespace
}  // namespace alpha::sim::testing
