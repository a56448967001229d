// A real exchange's faults as a plain client meets them: replies lost after the work was
// done, cancels refused or overtaken by a fill, a private stream that goes quiet or
// drops while an order fills, failing queries, and seeded chances of all of these.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim_test_support.h"

namespace alpha::sim::testing {
namespace {

using namespace std::chrono_literals;

// The reports of one order on a private connection, until its final one or a timeout.
std::vector<std::string> statuses_of(TlsClient& c, std::int64_t id,
                                     std::chrono::milliseconds timeout) {
  // Frames of other orders, and those without data, are read and thrown away, so orders on one
  // connection must be asked for in the order their reports arrive. The timeout applies to each
  // read and not to the whole call. A closed connection ends the list just as silence does.
  std::vector<std::string> out;
  for (;;) {
    auto f = c.read_frame(timeout);
    if (f.status != FrameStatus::Text)
      return out;
    auto j = parse_json(f.text);
    if (!j || !j->contains("data") || (*j)["data"].value("i", std::int64_t{0}) != id)
      continue;
    out.push_back((*j)["data"]["X"].get<std::string>());
    if (out.back() == "FILLED" || out.back() == "CANCELED")
      return out;
  }
}

// Scripts a fault or a fill behaviour in the simulator, makes the call it applies to, and then
// compares three views of the outcome: the client's reply, the reports on the private stream and
// the ledger. The script must be in place before the call, and the private stream must be open
// before the order whose reports are wanted.
class SimFaultTest : public SimTest {
 protected:
  // Returns a reference into the caller's snapshot, so that snapshot must be a named variable that
  // outlives it and must hold at least one order.
  const OrderInfo& last_order(const LedgerSnapshot& ledger) {
    EXPECT_FALSE(ledger.orders.empty());
    return ledger.orders.back();
  }
};

// The order is booked and fills, its reports go out, yet the client never learns its id.
TEST_F(SimFaultTest, PlacementBookedButItsReplyLost) {
  struct Case {
    const char* name;
    Fault fault;
    // How long the client waits for its reply. The late case answers after 1500 ms against a limit
    // of 300 ms, so the client gives up although the order is booked.
    std::chrono::milliseconds client_limit;
    std::function<void(const std::optional<HttpResult>&)> check;
  } cases[] = {
      {"connection closed",
       {.close_connection = true, .booked = true},
       2s,
       [](const auto& r) { EXPECT_FALSE(r.has_value()); }},
      {"late beyond the client's limit",
       {.delay = 1500ms, .booked = true},
       300ms,
       [](const auto& r) { EXPECT_FALSE(r.has_value()); }},
      {"error page",
       {.status = 502, .body = kHtml, .booked = true},
       2s,
       [](const auto& r) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->status, 502);
         EXPECT_FALSE(parse_json(r->body).has_value());
       }},
      {"success without data",
       {.body = kNoData, .booked = true},
       2s,
       [](const auto& r) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->status, 200);
         auto j = parse_json(r->body).value();
         EXPECT_EQ(j["success"], true);
         EXPECT_FALSE(j.contains("data"));
       }},
  };
  // One connection serves all the cases. Each case reads its order up to FILLED, so the next one
  // starts with nothing left over.
  auto reports = private_stream();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    sim_->inject_fault(Endpoint::PlaceOrder, k.fault);
    auto c = client();
    // One answered request first: the TLS session tickets that follow the handshake would
    // otherwise hold the client's first read past its limit.
    ASSERT_TRUE(c->request("GET", "/?format=json"));
    auto reply =
        c->request("POST", kPlace, order_body("BUY", "100.0", "0.0124"), session(), k.client_limit);
    k.check(reply);
    // Kept in a local because the order below refers into it.
    auto ledger = sim_->ledger();
    const auto& order = last_order(ledger);
    EXPECT_EQ(order.status, "FILLED");
    EXPECT_EQ(statuses_of(*reports, order.id, 2s), (std::vector<std::string>{"NEW", "FILLED"}));
    auto logged = sim_->requests(Endpoint::PlaceOrder).back();
    // The simulator's request log ties the faulted call to the order it booked, a link the client
    // itself never receives.
    EXPECT_EQ(logged.order_id, order.id);
    EXPECT_TRUE(logged.faulted);
    // The order and the request draw on one sequence, and the order was opened before its request
    // was logged.
    EXPECT_LT(order.opened_seq, logged.seq);
  }
  // Without `booked` the same fault books nothing.
  auto before = sim_->ledger().orders.size();
  sim_->inject_fault(Endpoint::PlaceOrder, Fault{.status = 502, .body = kHtml});
  EXPECT_EQ(
      client()->request("POST", kPlace, order_body("BUY", "100.0", "0.0124"), session())->status,
      502);
  EXPECT_EQ(sim_->ledger().orders.size(), before);
  EXPECT_FALSE(sim_->requests(Endpoint::PlaceOrder).back().order_id.has_value());
}

TEST_F(SimFaultTest, CancelRefusedOvertakenByAFillOrItsReplyLost) {
  struct Case {
    const char* name;
    Fault fault;
    std::optional<bool> success;       // nothing: no reply
    std::vector<std::string> reports;  // of the order after NEW
    std::string status;                // in the ledger afterwards
  } cases[] = {
      {"accepted after the fill", {.fill_first = true}, true, {"FILLED"}, "FILLED"},
      {"applied, reply lost",
       {.close_connection = true, .booked = true},
       {},
       {"CANCELED"},
       "CANCELED"},
      {"refused", {.refuse_message = "撤单失败"}, false, {}, "NEW"},  // last: stays open
  };
  auto reports = private_stream();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Applies to the next order only and keeps it open, so the cancel has something to act on.
    sim_->push_fill_behaviour(FillBehaviour{.never_fill = true});
    auto id = place("BUY", "100.0", "0.0124");
    // NEW is not a final status, so this read lasts until its 300 ms of silence. It also takes NEW
    // off the stream, leaving only what the cancel causes for the later read.
    EXPECT_EQ(statuses_of(*reports, id, 300ms), std::vector<std::string>{"NEW"});
    sim_->inject_fault(Endpoint::CancelOrder, k.fault);
    auto reply = client()->request("POST", kCancel, cancel_body(id), session());
    if (k.success) {
      ASSERT_TRUE(reply.has_value());
      // In the fill_first case success is true although the order ends as FILLED: an accepted
      // cancel does not prove that the order was cancelled.
      EXPECT_EQ(parse_json(reply->body).value()["success"], *k.success);
    } else {
      EXPECT_FALSE(reply.has_value());
    }
    // For the refused cancel this waits out the 300 ms and must return nothing.
    EXPECT_EQ(statuses_of(*reports, id, 300ms), k.reports);
    EXPECT_EQ(sim_->ledger().order(id)->status, k.status);
    // An open buy order keeps its USDT locked, so the zero is checked only for orders that have
    // ended. It holds because the refused case, the one that leaves an order open, comes last.
    if (k.status != "NEW") {
      EXPECT_EQ(sim_->ledger().usdt.locked, Decimal(0));
    }
  }
  // The refused order is still there to cancel.
  ASSERT_EQ(sim_->open_orders().size(), 1u);
  // The refusal was used up by the one request it was injected for, so the same cancel now goes
  // through.
  auto ok = client()->request("POST", kCancel, cancel_body(sim_->open_orders()[0].id), session());
  EXPECT_EQ(parse_json(ok->body).value()["success"], true);
}

// While the order fills the private stream says nothing, or is cut; the order's state
// stays queryable through open orders and the wallet.
TEST_F(SimFaultTest, PrivateStreamQuietOrDroppedWhileAnOrderFills) {
  using Loss = FillBehaviour::StreamLoss;
  for (Loss loss : {Loss::Silent, Loss::Drop}) {
    SCOPED_TRACE(loss == Loss::Silent ? "silent" : "dropped");
    // Opened anew for each kind of loss, because Drop ends the connection.
    auto reports = private_stream();
    sim_->push_fill_behaviour(FillBehaviour{.delay = 100ms, .private_stream = loss});
    auto id = place("BUY", "100.0", "0.0124");
    if (loss == Loss::Silent) {
      // The fill is due after 100 ms, well within these 500 ms, so the silence covers both NEW and
      // FILLED.
      EXPECT_EQ(reports->read_frame(500ms).status, FrameStatus::Timeout);
      // Still connected: the next order's reports come.
      auto next = place("BUY", "10.0", "0.0124");
      EXPECT_EQ(statuses_of(*reports, next, 2s), (std::vector<std::string>{"NEW", "FILLED"}));
    } else {
      // NEW still gets through before the cut; only the final report is lost.
      EXPECT_EQ(statuses_of(*reports, id, 2s), std::vector<std::string>{"NEW"});
      EXPECT_TRUE(reports->wait_closed(2s));
      // A new connection hears nothing of what was lost.
      auto again = private_stream();
      EXPECT_EQ(again->read_frame(300ms).status, FrameStatus::Timeout);
    }
    EXPECT_EQ(sim_->ledger().order(id)->status, "FILLED");
    auto c = client();
    auto open = parse_json(c->request("GET", kOpen, {}, session())->body).value();
    EXPECT_TRUE(open["data"].empty());
    auto wallet = parse_json(c->request("GET", kWallet, {}, session())->body).value();
    // 100.0 was bought, and the bound of 99.9 leaves 0.1 for a commission taken in tokens.
    EXPECT_GE(Decimal(wallet["data"]["list"][0]["free"].get<std::string>()), Decimal("99.9"));
  }
}

TEST_F(SimFaultTest, BalanceAndOpenOrderQueriesFail) {
  struct Failure {
    const char* name;
    Fault fault;
  } failures[] = {
      {"error page", {.status = 503, .body = kHtml}},
      {"connection closed", {.close_connection = true}},
  };
  struct Query {
    Endpoint endpoint;
    const char* target;
  } queries[] = {{Endpoint::OpenOrders, kOpen},
                 {Endpoint::TokenWallet, kWallet},
                 {Endpoint::FundingBalance, kFunding}};
  // Three queries times two failures give six rounds, each starting from a working endpoint
  // because the previous fault has been spent.
  for (const auto& q : queries) {
    for (const auto& f : failures) {
      SCOPED_TRACE(std::string(endpoint_name(q.endpoint)) + ": " + f.name);
      sim_->inject_fault(q.endpoint, f.fault);
      auto failed = client()->request("GET", q.target, {}, session());
      if (f.fault.close_connection) {
        EXPECT_FALSE(failed.has_value());
      } else {
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(failed->status, 503);
        EXPECT_FALSE(parse_json(failed->body).has_value());
      }
      // The same query without a new fault must succeed, which shows that one injection spoils one
      // call.
      auto next = client()->request("GET", q.target, {}, session());
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(parse_json(next->body).value()["success"], true);
    }
  }
}

// Which calls a chance picks depends on the seed alone.
TEST(SimFaultChance, FollowsTheSeed) {
  // Runs a fixed series of calls on a fresh simulator that is never started, so the seed is the
  // only thing that differs between two runs.
  auto pattern = [](std::uint64_t seed) {
    SimOptions o;
    o.seed = seed;
    o.tick_interval = 0ms;
    Simulator sim(o);
    // The count of 40 covers each query of the loop below, and every one of them has an even
    // chance of failing.
    sim.inject_fault(Endpoint::OpenOrders, Fault{.status = 503, .chance_percent = 50}, 40);
    sim.set_fill_behaviour(FillBehaviour{.never_fill = true, .chance_percent = 30});
    std::string out;
    for (int i = 0; i < 40; ++i) {
      out += sim.direct_request("GET", kOpen).status == 503 ? 'F' : '.';
      sim.direct_request("POST", kPlace, order_body("BUY", "10.0", "0.0124"));
    }
    // The result is 40 marks, a slash and the number of orders left open, such as "F..F" and so on
    // followed by "/12". One comparison thus covers the chances of faults and of fills.
    out += '/' + std::to_string(sim.open_orders().size());
    return out;
  };
  auto a = pattern(7);
  EXPECT_EQ(a, pattern(7));
  EXPECT_NE(a, pattern(8));
  EXPECT_NE(a.find('F'), std::string::npos);
  EXPECT_NE(a.find('.'), std::string::npos);
  // Reads the number after the slash. It must lie strictly between 0 and 40, since a 30 percent
  // chance should neither miss nor hit all the orders.
  auto open = std::stoi(a.substr(a.find('/') + 1));
  EXPECT_GT(open, 0);
  EXPECT_LT(open, 40);
}

TEST_F(SimFaultTest, SequenceNumbersTellWhatWasOpenWhen) {
  // Holds for the first order alone; the second finds no script and fills at once.
  sim_->push_fill_behaviour(FillBehaviour{.never_fill = true});
  auto first = place("BUY", "10.0", "0.0124");
  auto second = place("BUY", "10.0", "0.0124");
  EXPECT_TRUE(sim_->exchange_cancel(first));
  auto ledger = sim_->ledger();
  auto a = *ledger.order(first);
  auto b = *ledger.order(second);
  // The four events share one order: first opened, second opened, second closed, first closed.
  // Numbered 1 to 4, the first order spans 1 to 4 and encloses the second's 2 to 3.
  EXPECT_LT(a.opened_seq, b.opened_seq);
  EXPECT_GT(b.closed_seq, b.opened_seq);  // filled at once
  EXPECT_GT(a.closed_seq, b.closed_seq);  // open while the second was placed and filled
}

TEST_F(SimFaultTest, ControlEndpointScriptsTheSameFaults) {
  auto base = "https://127.0.0.1:" + std::to_string(sim_->port());
  // The --noproxy option keeps proxy settings in the environment from diverting a loopback call,
  // and the simulator's own authority makes its certificate acceptable.
  auto curl = "curl -sS --noproxy '*' --max-time 10 --cacert '" + sim_->ca_file().string() + "' ";
  auto post = [&](const std::string& path, const std::string& body) {
    // The body is wrapped in single quotes for the shell, so it must not contain one. Without -f,
    // curl exits with 0 even on an HTTP error status, which is why a rejected script is recognised
    // by "ok" and not by rc.
    auto [rc, out] = run_command(curl + "-X POST -d '" + body + "' '" + base + path + "'");
    EXPECT_EQ(rc, 0);
    return parse_json(out).value_or(Json());
  };
  auto get = [&](const std::string& path) {
    auto [rc, out] = run_command(curl + "'" + base + path + "'");
    EXPECT_EQ(rc, 0);
    return parse_json(out).value_or(Json());
  };
  EXPECT_EQ(post("/__sim/fault",
                 R"({"endpoint":"place_order","booked":true,"close_connection":true})")["ok"],
            true);
  EXPECT_EQ(post("/__sim/fill", R"({"private_stream":"drop","count":1})")["ok"], true);
  // Opened before the order is placed, so the scripted drop has a connection to cut.
  auto reports = private_stream();
  EXPECT_FALSE(client()->request("POST", kPlace, order_body("BUY", "10.0", "0.0124"), session()));
  EXPECT_TRUE(reports->wait_closed(2s));
  auto logged = get("/__sim/requests?endpoint=place_order");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["faulted"], true);
  auto order = get("/__sim/ledger")["orders"][0];
  EXPECT_EQ(logged[0]["order_id"], order["id"]);
  EXPECT_EQ(order["status"], "FILLED");
  EXPECT_GT(order["closed_seq"].get<std::uint64_t>(), order["opened_seq"].get<std::uint64_t>());

  EXPECT_EQ(post("/__sim/fault", R"({"endpoint":"cancel_order","fill_first":true})")["ok"], true);
  // A chance above 100 percent must be turned down, as must the unknown stream word below.
  EXPECT_EQ(post("/__sim/fault", R"({"endpoint":"open_orders","chance_percent":101})")["ok"],
            false);
  EXPECT_EQ(post("/__sim/fill", R"({"private_stream":"loud"})")["ok"], false);
}

}  // namespace
}  // namespace alpha::sim::testing
