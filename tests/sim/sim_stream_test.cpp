// The simulator's streams as a plain WebSocket client sees them: subscriptions, trades,
// execution reports, listen-key rotation, fill behaviours and stream faults.

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "sim_test_support.h"

namespace alpha::sim::testing {
namespace {

using namespace std::chrono_literals;

class SimStreamTest : public SimTest {};

TEST_F(SimStreamTest, PublicTradesFollowTheSubscriptionAnswer) {
  auto c = public_stream();
  sim_->set_price(kTokenA, Decimal("0.01234"));
  auto trade = next_json(*c);
  EXPECT_EQ(trade["stream"], kStreamA);
  ASSERT_TRUE(trade["data"]["p"].is_string());
  EXPECT_EQ(trade["data"]["p"], "0.01234000");
  EXPECT_EQ(trade["data"]["e"], "aggTrade");
  // Other tokens do not reach this subscription.
  sim_->set_price("ALPHA_102", Decimal("0.6"));
  sim_->set_price(kTokenA, Decimal("0.0125"));
  EXPECT_EQ(next_json(*c)["data"]["p"], "0.01250000");
  // After UNSUBSCRIBE only its answer comes.
  c->send_text(subscribe(kStreamA, 3, "UNSUBSCRIBE"));
  EXPECT_EQ(next_json(*c), Json::parse(R"({"result":null,"id":3})"));
  sim_->set_price(kTokenA, Decimal("0.0126"));
  EXPECT_EQ(c->read_frame(300ms).status, FrameStatus::Timeout);
  // What the client sent is on record, verbatim.
  auto frames = sim_->stream_frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].text, subscribe(kStreamA, 1));
}

TEST_F(SimStreamTest, ExecutionReportsCarryTheFieldsTheEngineReads) {
  auto c = private_stream();
  auto id = place("BUY", "100.0", "0.0124");
  auto fresh = next_json(*c)["data"];
  EXPECT_EQ(fresh["e"], "executionReport");
  EXPECT_EQ(fresh["X"], "NEW");
  auto fill = next_json(*c)["data"];
  EXPECT_EQ(fill["i"], id);  // a number, like the order id of the place reply
  EXPECT_EQ(fill["X"], "FILLED");
  EXPECT_EQ(fill["S"], "BUY");
  for (const char* key : {"z", "l", "q", "Z", "p", "n", "N"}) {
    EXPECT_TRUE(fill[key].is_string()) << key;
  }
  EXPECT_EQ(Decimal(fill["z"].get<std::string>()), Decimal(100));
  EXPECT_EQ(Decimal(fill["l"].get<std::string>()), Decimal(100));
  EXPECT_EQ(Decimal(fill["q"].get<std::string>()), Decimal(100));
  EXPECT_EQ(Decimal(fill["p"].get<std::string>()), Decimal("0.0124"));
  EXPECT_EQ(Decimal(fill["Z"].get<std::string>()), Decimal("1.23"));  // at the last price
  EXPECT_EQ(Decimal(fill["n"].get<std::string>()), Decimal("0.1"));
  EXPECT_EQ(fill["N"], kTokenA);

  auto sell = place("SELL", "99.9", "0.0123");
  next_json(*c);
  auto sold = next_json(*c)["data"];
  EXPECT_EQ(sold["i"], sell);
  EXPECT_EQ(sold["X"], "FILLED");
  EXPECT_EQ(sold["N"], "USDT");
}

TEST_F(SimStreamTest, FillBehaviours) {
  auto c = private_stream();
  struct Case {
    const char* name;
    FillBehaviour behaviour;
    std::vector<std::string> statuses;  // after NEW
  } cases[] = {
      {"instant", {}, {"FILLED"}},
      {"three executions",
       {.executions = 3, .interval = 20ms},
       {"PARTIALLY_FILLED", "PARTIALLY_FILLED", "FILLED"}},
      {"delayed", {.delay = 150ms}, {"FILLED"}},
      {"exchange cancel", {.never_fill = true, .exchange_cancel_after = 100ms}, {"CANCELED"}},
      {"partial then cancel",
       {.executions = 4, .interval = 200ms, .exchange_cancel_after = 300ms},
       {"PARTIALLY_FILLED", "PARTIALLY_FILLED", "CANCELED"}},
  };
  for (const auto& k : cases) {
    sim_->push_fill_behaviour(k.behaviour);
    auto t0 = std::chrono::steady_clock::now();
    auto id = place("BUY", "90.0", "0.0124");
    EXPECT_EQ(next_json(*c)["data"]["X"], "NEW") << k.name;
    Decimal sum_l;
    for (const auto& want : k.statuses) {
      auto r = next_json(*c)["data"];
      EXPECT_EQ(r["i"], id) << k.name;
      EXPECT_EQ(r["X"], want) << k.name;
      sum_l += Decimal(r["l"].get<std::string>());
      EXPECT_EQ(Decimal(r["z"].get<std::string>()), sum_l) << k.name;
    }
    if (k.behaviour.delay > 0ms) {
      EXPECT_GE(std::chrono::steady_clock::now() - t0, k.behaviour.delay);
    }
    EXPECT_EQ(sim_->ledger().usdt.locked, Decimal(0)) << k.name;
  }
  // Never-fill stays open until the exchange cancels it.
  sim_->push_fill_behaviour(FillBehaviour{.never_fill = true});
  auto id = place("BUY", "90.0", "0.0124");
  next_json(*c);
  EXPECT_EQ(c->read_frame(300ms).status, FrameStatus::Timeout);
  EXPECT_EQ(sim_->ledger().open_orders().size(), 1u);
  EXPECT_TRUE(sim_->exchange_cancel(id));
  EXPECT_EQ(next_json(*c)["data"]["X"], "CANCELED");
  EXPECT_FALSE(sim_->exchange_cancel(id));
}

TEST_F(SimStreamTest, RestingOrdersFillWhenThePriceCrosses) {
  auto c = private_stream();
  auto id = place("BUY", "100.0", "0.0120");  // below the last price 0.0123
  EXPECT_EQ(next_json(*c)["data"]["X"], "NEW");
  sim_->set_price(kTokenA, Decimal("0.0121"));
  EXPECT_EQ(c->read_frame(200ms).status, FrameStatus::Timeout);
  sim_->set_price(kTokenA, Decimal("0.0119"));
  auto fill = next_json(*c)["data"];
  EXPECT_EQ(fill["i"], id);
  EXPECT_EQ(fill["X"], "FILLED");
  EXPECT_EQ(Decimal(fill["Z"].get<std::string>()), Decimal("1.2"));  // at its own limit
}

TEST_F(SimStreamTest, PrivateStreamDeliversOnlyForTheCurrentKey) {
  auto old_key = sim_->listen_key();
  auto c = private_stream();
  auto stranger = stream(kPrivate);
  stranger->send_text(subscribe("alpha@not-a-key", 2));
  next_json(*stranger);

  auto new_key = sim_->rotate_listen_key(false);
  EXPECT_NE(new_key, old_key);
  place("BUY", "10.0", "0.0124");
  EXPECT_EQ(c->read_frame(300ms).status, FrameStatus::Timeout);
  EXPECT_EQ(stranger->read_frame(50ms).status, FrameStatus::Timeout);

  // The client's listen-key check: unsubscribe the old key, subscribe the new one.
  c->send_text(subscribe("alpha@" + old_key, 3, "UNSUBSCRIBE"));
  EXPECT_EQ(next_json(*c)["id"], 3);
  c->send_text(subscribe("alpha@" + new_key, 2));
  EXPECT_EQ(next_json(*c)["id"], 2);
  ASSERT_TRUE(sim_->wait_for_subscription(StreamKind::Private, new_key, 2s));
  place("BUY", "10.0", "0.0124");
  EXPECT_EQ(next_json(*c)["data"]["X"], "NEW");

  // Rotation with a closed connection.
  sim_->rotate_listen_key(true);
  EXPECT_TRUE(c->wait_closed(3s));
}

TEST_F(SimStreamTest, StreamFaults) {
  // Dropped with a close frame, and abruptly.
  for (bool abrupt : {false, true}) {
    auto pub = public_stream();
    auto priv = private_stream();
    ASSERT_EQ(sim_->stream_connections(StreamKind::Both), 2);
    sim_->drop_streams(StreamKind::Both, abrupt);
    EXPECT_TRUE(pub->wait_closed(3s));
    EXPECT_TRUE(priv->wait_closed(3s));
  }
  // Silence: nothing at all, the connection stays; then trades again.
  auto pub = public_stream();
  sim_->set_silent(StreamKind::Public, true);
  sim_->set_price(kTokenA, Decimal("0.013"));
  EXPECT_EQ(pub->read_frame(300ms).status, FrameStatus::Timeout);
  sim_->set_silent(StreamKind::Public, false);
  sim_->set_price(kTokenA, Decimal("0.014"));
  EXPECT_EQ(next_json(*pub)["data"]["p"], "0.01400000");
  // Frames that are not JSON, or JSON but not an object.
  for (const char* raw : {"this is not json", "[1, 2, 3]", "42", R"({"data": {"p": 7}})"}) {
    sim_->send_raw_frame(StreamKind::Public, raw);
    auto f = pub->read_frame(3s);
    EXPECT_EQ(f.status, FrameStatus::Text);
    EXPECT_EQ(f.text, raw);
  }
  // Upgrade refused, then accepted again.
  sim_->inject_fault(Endpoint::PublicStream, Fault{.status = 503});
  TlsClient refused;
  ASSERT_TRUE(refused.connect("127.0.0.1", sim_->port(), sim_->ca_file().string()));
  HttpResult reply;
  EXPECT_FALSE(refused.upgrade(kPublic, &reply));
  EXPECT_EQ(reply.status, 503);
  public_stream();
  EXPECT_EQ(sim_->requests(Endpoint::PublicStream).front().status, 101);
  // A slow upgrade: accepted after the delay.
  sim_->inject_fault(Endpoint::PrivateStream, Fault{.delay = 300ms});
  auto t0 = std::chrono::steady_clock::now();
  private_stream();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

TEST_F(SimStreamTest, MalformedStreamInputIsAnsweredOrDropped) {
  auto c = stream(kPublic);
  for (const char* bad : {"{", "[]", R"({"method": "SUBSCRIBE", "params": "x", "id": 1})"}) {
    c->send_text(bad);
    auto j = next_json(*c);
    EXPECT_TRUE(j.contains("error")) << bad;
  }
  c->send_binary_garbage();  // unmasked client frame: a protocol violation
  EXPECT_TRUE(c->wait_closed(3s));
  auto fine = public_stream();
  ASSERT_TRUE(fine);
  auto wrong_path = client();
  HttpResult reply;
  EXPECT_FALSE(wrong_path->upgrade("/w3w/other", &reply));
  EXPECT_EQ(reply.status, 404);
}

class SimAccountEventTest : public SimStreamTest {
 protected:
  SimOptions options() override {
    auto o = SimStreamTest::options();
    o.account_events = true;
    return o;
  }
};

// Like the exchange, balance updates follow the execution reports on the private stream.
TEST_F(SimAccountEventTest, BalanceUpdatesFollowTheReports) {
  auto c = private_stream();
  place("BUY", "100.0", "0.0124");
  std::vector<std::string> events;
  Json last_update;
  for (int i = 0; i < 4; ++i) {
    auto data = next_json(*c)["data"];
    events.push_back(data["e"]);
    if (data["e"] == "outboundAccountPosition")
      last_update = data;
  }
  EXPECT_EQ(events, (std::vector<std::string>{"executionReport", "outboundAccountPosition",
                                              "executionReport", "outboundAccountPosition"}));
  EXPECT_EQ(last_update["B"][0]["a"], "USDT");
  EXPECT_EQ(last_update["B"][0]["f"], "998.77000000");
  EXPECT_EQ(last_update["B"][1]["a"], kTokenA);
  EXPECT_EQ(last_update["B"][1]["f"], "99.90000000");
}

// Stopping with live streams, a reply held back by a delay and other threads still
// calling the API: stop returns promptly and the clients see the connections end.
TEST_F(SimStreamTest, StopsPromptlyUnderLoad) {
  auto pub = public_stream();
  auto priv = private_stream();
  sim_->inject_fault(Endpoint::OpenOrders, Fault{.delay = 10s});
  std::thread slow([&, port = sim_->port(), ca = sim_->ca_file().string()] {
    TlsClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", port, ca));
    EXPECT_FALSE(c.request("GET", "/bapi/defi/v1/private/alpha-trade/order/get-open-order", {},
                           session(), 20s));
  });
  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        switch ((i + t) % 4) {
          case 0:
            sim_->set_price(kTokenA, Decimal(120 + i % 10) * Decimal("0.0001"));
            break;
          case 1:
            place("BUY", "1.0", "0.0135");
            break;
          case 2:
            sim_->ledger();
            break;
          case 3:
            sim_->send_raw_frame(StreamKind::Both, "{}");
            break;
        }
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  sim_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  done = true;
  for (auto& c : callers)
    c.join();
  slow.join();
  EXPECT_TRUE(pub->wait_closed(3s));
  EXPECT_TRUE(priv->wait_closed(3s));
  EXPECT_FALSE(sim_->running());
  // The ledger survives a stop and a new start serves it on a new port.
  ASSERT_TRUE(sim_->start());
  EXPECT_FALSE(sim_->ledger().orders.empty());
  EXPECT_EQ(client()->request("GET", "/?format=json")->status, 200);
}

// Same seed, same walk, step by step; the running clock publishes on its own.
TEST(SimDeterminism, SeededPriceWalk) {
  auto walk = [](std::uint64_t seed) {
    SimOptions o;
    o.seed = seed;
    o.tick_interval = 0ms;
    Simulator sim(o);
    std::vector<std::string> prices;
    for (int i = 0; i < 50; ++i) {
      sim.step_market();
      prices.push_back(sim.last_price(kTokenA).value().to_string());
    }
    return prices;
  };
  auto a = walk(7);
  EXPECT_EQ(a, walk(7));
  EXPECT_NE(a, walk(8));
  EXPECT_NE(a.front(), a.back());

  SimOptions o;
  o.tick_interval = 5ms;
  Simulator sim(o);
  ASSERT_TRUE(sim.start());
  TlsClient c;
  ASSERT_TRUE(c.connect("127.0.0.1", sim.port(), sim.ca_file().string()));
  ASSERT_TRUE(c.upgrade(kPublic));
  c.send_text(subscribe(kStreamA, 1));
  next_json(c);
  std::int64_t last_id = 0;
  for (int i = 0; i < 5; ++i) {
    auto trade = next_json(c)["data"];
    EXPECT_GT(trade["a"].get<std::int64_t>(), last_id);
    last_id = trade["a"].get<std::int64_t>();
  }
}

// A drift moves the price the same way every tick; with no walk it only falls. A value
// of -1 or beyond (a price that would vanish) is refused.
TEST(SimDeterminism, DriftFallsEveryTick) {
  SimOptions o;
  o.tick_interval = 0ms;
  TokenSetup token;
  token.base_asset = "ALPHA_9";
  token.symbol = "SIM9";
  token.price = Decimal("0.5");
  token.volatility = Decimal(0);
  token.drift = Decimal("-0.01");
  o.tokens = {token};
  Simulator sim(o);
  std::vector<std::string> prices;
  for (int i = 0; i < 3; ++i) {
    sim.step_market();
    prices.push_back(sim.last_price("ALPHA_9").value().to_string());
  }
  // 0.5 x 0.99, then each step from the price before, to 8 places.
  EXPECT_EQ(prices, (std::vector<std::string>{"0.49500000", "0.49005000", "0.48514950"}));

  for (const char* drift : {"-1", "1", "-1.5"}) {
    token.drift = Decimal(drift);
    o.tokens = {token};
    Simulator refused(o);
    EXPECT_FALSE(refused.start()) << drift;
  }
}

}  // namespace
}  // namespace alpha::sim::testing
