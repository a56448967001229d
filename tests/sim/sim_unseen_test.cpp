// What a real exchange does that a client cannot see when it happens: a placement
// answered 200 that was never booked, one booked seconds after its reply was lost, a
// cancel whose final report never comes, the owner's order placed while the private
// stream is cut, and the owner trading while a client looks up a lost placement.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim_test_support.h"

namespace alpha::sim::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Report {
  std::int64_t id = 0;
  std::string status;
  Clock::time_point at;
};

// The execution reports on a private connection until `stop` holds for one or no frame
// comes within `quiet`.
std::vector<Report> reports_until(TlsClient& c, std::chrono::milliseconds quiet,
                                  const std::function<bool(const Report&)>& stop) {
  std::vector<Report> out;
  for (;;) {
    auto f = c.read_frame(quiet);
    if (f.status != FrameStatus::Text)
      return out;
    auto j = parse_json(f.text);
    if (!j || !j->contains("data") || (*j)["data"].value("e", "") != "executionReport")
      continue;
    out.push_back({(*j)["data"]["i"].get<std::int64_t>(), (*j)["data"]["X"].get<std::string>(),
                   Clock::now()});
    if (stop(out.back()))
      return out;
  }
}

bool final_status(const Report& r) {
  return r.status == "FILLED" || r.status == "CANCELED";
}

std::vector<std::string> statuses(const std::vector<Report>& reports, std::int64_t id) {
  std::vector<std::string> out;
  for (const auto& r : reports) {
    if (r.id == id)
      out.push_back(r.status);
  }
  return out;
}

class SimUnseenTest : public SimTest {
 protected:
  std::unique_ptr<TlsClient> warm_client() {
    auto c = client();
    // One answered request first: the TLS session tickets that follow the handshake would
    // otherwise hold the client's first read past a short limit.
    EXPECT_TRUE(c->request("GET", "/?format=json"));
    return c;
  }
};

// Answered 200, as an HTML page or as success without data, and never booked: no
// order, no report, nothing locked, nothing to find later.
TEST_F(SimUnseenTest, PlacementAnswered200ButNeverBooked) {
  struct Case {
    const char* name;
    Fault fault;
    std::function<void(const HttpResult&)> check;
  } cases[] = {
      {"HTML page",
       {.body = kHtml},
       [](const HttpResult& r) {
         EXPECT_NE(r.header("Content-Type").value_or("").find("text/html"), std::string::npos);
         EXPECT_FALSE(parse_json(r.body).has_value());
       }},
      {"success without data",
       {.body = kNoData},
       [](const HttpResult& r) {
         auto j = parse_json(r.body).value();
         EXPECT_EQ(j["success"], true);
         EXPECT_FALSE(j.contains("data"));
       }},
  };
  auto reports = private_stream();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    sim_->inject_fault(Endpoint::PlaceOrder, k.fault);
    auto reply = client()->request("POST", kPlace, order_body("BUY", "100.0", "0.0124"), session());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    k.check(*reply);
    EXPECT_EQ(reports->read_frame(300ms).status, FrameStatus::Timeout);
    auto ledger = sim_->ledger();
    EXPECT_TRUE(ledger.orders.empty());
    EXPECT_EQ(ledger.usdt.free, Decimal(1000));
    EXPECT_TRUE(ledger.usdt.locked.is_zero());
    EXPECT_EQ(sim_->scheduled_events(), 0u);
    auto logged = sim_->requests(Endpoint::PlaceOrder).back();
    EXPECT_TRUE(logged.faulted);
    EXPECT_FALSE(logged.order_id.has_value());
  }
  // The stream was live all along: a plain placement is reported on it.
  auto id = place("BUY", "100.0", "0.0124");
  EXPECT_EQ(statuses(reports_until(*reports, 2s, final_status), id),
            (std::vector<std::string>{"NEW", "FILLED"}));
}

// The reply is lost (closed, an error page, held past the client's limit) and the order
// is booked only later, on the exchange's own clock: its reports come then, and the
// request log names it from then on.
TEST_F(SimUnseenTest, PlacementBookedSecondsAfterItsReplyWasLost) {
  struct Case {
    const char* name;
    Fault fault;
    std::chrono::milliseconds client_limit;
    std::optional<int> status;  // nothing: no reply
    std::optional<FillBehaviour> fill;
    std::vector<std::string> reports;
  } cases[] = {
      {"connection closed",
       {.close_connection = true, .book_after = 400ms},
       2s,
       std::nullopt,
       std::nullopt,
       {"NEW", "FILLED"}},
      {"error page",
       {.status = 502, .body = kHtml, .book_after = 400ms},
       2s,
       502,
       std::nullopt,
       {"NEW", "FILLED"}},
      {"held past the client's limit",
       {.delay = 500ms, .book_after = 700ms},
       200ms,
       std::nullopt,
       std::nullopt,
       {"NEW", "FILLED"}},
      {"resting once booked",
       {.close_connection = true, .book_after = 400ms},
       2s,
       std::nullopt,
       FillBehaviour{.never_fill = true},
       {"NEW"}},
  };
  auto reports = private_stream();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.fill)
      sim_->push_fill_behaviour(*k.fill);
    sim_->inject_fault(Endpoint::PlaceOrder, k.fault);
    const auto orders_before = sim_->ledger().orders.size();
    auto c = warm_client();
    const auto sent = Clock::now();
    auto reply =
        c->request("POST", kPlace, order_body("BUY", "100.0", "0.0124"), session(), k.client_limit);
    EXPECT_EQ(reply.has_value(), k.status.has_value());
    if (reply && k.status) {
      EXPECT_EQ(reply->status, *k.status);
    }
    // Taken in, not booked: nothing locked, nothing reported yet (as seen before the
    // booking is due, however slow the machine).
    const auto scheduled = sim_->scheduled_events();
    const auto ledger_then = sim_->ledger();
    if (Clock::now() - sent < *k.fault.book_after) {
      EXPECT_EQ(ledger_then.orders.size(), orders_before);
      EXPECT_TRUE(ledger_then.usdt.locked.is_zero());
      EXPECT_EQ(scheduled, 1u);
    }

    auto seen = reports_until(*reports, 2s, [&](const Report& r) {
      return final_status(r) || (k.reports.size() == 1 && r.status == k.reports.back());
    });
    ASSERT_FALSE(seen.empty());
    EXPECT_GE(seen.front().at - sent, *k.fault.book_after);
    auto ledger = sim_->ledger();
    ASSERT_EQ(ledger.orders.size(), orders_before + 1);
    const auto& order = ledger.orders.back();
    EXPECT_FALSE(order.user);
    EXPECT_EQ(statuses(seen, order.id), k.reports);
    EXPECT_EQ(order.status, k.reports.back());
    auto logged = sim_->requests(Endpoint::PlaceOrder).back();
    EXPECT_TRUE(logged.faulted);
    EXPECT_EQ(logged.order_id, order.id);
    EXPECT_LT(logged.seq, order.opened_seq);
    EXPECT_EQ(sim_->scheduled_events(), 0u);
  }
  ASSERT_EQ(sim_->open_orders().size(), 1u);  // the resting one
  EXPECT_TRUE(sim_->exchange_cancel(sim_->open_orders()[0].id));
  reports_until(*reports, 300ms, final_status);

  // Booked late only if the balance still covers it then.
  sim_->inject_fault(Endpoint::PlaceOrder, Fault{.close_connection = true, .book_after = 300ms});
  const auto orders_before = sim_->ledger().orders.size();
  EXPECT_FALSE(client()->request("POST", kPlace, order_body("BUY", "100.0", "0.0124"), session()));
  sim_->set_funding_usdt(Decimal(0));
  EXPECT_EQ(reports->read_frame(700ms).status, FrameStatus::Timeout);
  EXPECT_EQ(sim_->scheduled_events(), 0u);
  EXPECT_EQ(sim_->ledger().orders.size(), orders_before);
  EXPECT_FALSE(sim_->requests(Endpoint::PlaceOrder).back().order_id.has_value());
}

// The order's cancel is applied and answered success, but its CANCELED report never
// goes out; the reports before it (a part fill) did. The stream itself stays up.
TEST_F(SimUnseenTest, CancelAppliedButItsFinalReportNeverSent) {
  struct Case {
    const char* name;
    FillBehaviour fill;
    std::vector<std::string> before_cancel;
    bool part_filled;
  } cases[] = {
      {"part-filled, the rest open",
       {.executions = 3, .interval = 60s, .cancel_report_lost = true},
       {"NEW", "PARTIALLY_FILLED"},
       true},
      {"resting", {.never_fill = true, .cancel_report_lost = true}, {"NEW"}, false},
  };
  auto reports = private_stream();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    sim_->push_fill_behaviour(k.fill);
    auto id = place("BUY", "100.0", "0.0124");
    EXPECT_EQ(statuses(reports_until(*reports, 300ms, final_status), id), k.before_cancel);
    auto reply = client()->request("POST", kCancel, cancel_body(id), session());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(parse_json(reply->body).value()["success"], true);
    EXPECT_EQ(reports->read_frame(400ms).status, FrameStatus::Timeout);
    auto order = sim_->ledger().order(id).value();
    EXPECT_EQ(order.status, "CANCELED");
    EXPECT_EQ(order.filled.is_zero(), !k.part_filled);
    EXPECT_LT(order.filled, order.quantity);
    EXPECT_TRUE(sim_->ledger().usdt.locked.is_zero());
    // The next order is reported as ever.
    auto next = place("BUY", "10.0", "0.0124");
    EXPECT_EQ(statuses(reports_until(*reports, 2s, final_status), next),
              (std::vector<std::string>{"NEW", "FILLED"}));
  }
}

// The owner places a resting order while the private stream is cut: the connections
// close first and the order's NEW report is never sent, so a client that reconnects
// knows nothing of it; open orders and balances show it.
TEST_F(SimUnseenTest, OwnersOrderPlacedWhileThePrivateStreamIsCut) {
  struct Case {
    const char* name;
    const char* side;
    const char* price;
    const char* quantity;
    bool control;  // through /__sim/order, else in-process
  } cases[] = {
      {"BUY below the market, in-process", "BUY", "0.002", "1000", false},
      {"SELL above the market, control call", "SELL", "0.06", "300", true},
  };
  sim_->set_token_balance(kTokenA, Decimal(1000));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto before = private_stream();
    std::optional<std::int64_t> id;
    if (k.control) {
      auto r = sim_->direct_request(
          "POST", "/__sim/order",
          std::string(R"({"stream_gap":true,"base_asset":"ALPHA_101","side":")") + k.side +
              R"(","price":")" + k.price + R"(","quantity":")" + k.quantity + R"("})");
      ASSERT_EQ(r.status, 200) << r.body;
      id = r.json().value()["order_id"].get<std::int64_t>();
    } else {
      std::string error;
      id = sim_->place_user_order_in_gap(kTokenA, k.side, Decimal(k.price), Decimal(k.quantity),
                                         &error);
      ASSERT_TRUE(id.has_value()) << error;
    }
    EXPECT_TRUE(before->wait_closed(2s));
    auto after = private_stream();
    EXPECT_EQ(after->read_frame(300ms).status, FrameStatus::Timeout);
    auto open = parse_json(client()->request("GET", kOpen, {}, session())->body).value();
    bool listed = false;
    for (const auto& o : open["data"])
      listed = listed || o["orderId"] == *id;
    EXPECT_TRUE(listed);
    auto order = sim_->ledger().order(*id).value();
    EXPECT_TRUE(order.user);
    EXPECT_EQ(order.status, "NEW");
  }
  auto l = sim_->ledger();
  EXPECT_EQ(l.usdt.locked, Decimal(2));
  EXPECT_EQ(l.tokens[kTokenA].locked, Decimal(300));
}

// The owner trades a moment after a placement the client cannot see the outcome of,
// on the exchange's own clock: while the client is still looking the order up, its
// own reports and the owner's arrive on the same stream.
TEST_F(SimUnseenTest, OwnerTradesWhileAClientLooksUpALostPlacement) {
  struct Case {
    const char* name;
    Fault fault;
    bool fill_resting;   // the owner's resting BUY fills, else the owner trades by hand
    bool client_booked;  // the client's placement is on the book
    const char* owner_status;
    const char* owner_filled;
  } cases[] = {
      {"reply lost, the owner buys at the market",
       {.close_connection = true,
        .booked = true,
        .owner_trade = OwnerTrade{.after = 300ms, .side = "BUY", .quantity = Decimal(500)}},
       false,
       true,
       "FILLED",
       "500"},
      {"never booked, the owner's resting BUY fills in part",
       {.body = kNoData, .owner_trade = OwnerTrade{.after = 300ms, .quantity = Decimal(200)}},
       true,
       false,
       "PARTIALLY_FILLED",
       "200"},
      {"booked late, the owner sells by hand after it",
       {.close_connection = true,
        .book_after = 200ms,
        .owner_trade = OwnerTrade{.after = 400ms, .side = "SELL", .quantity = Decimal(50)}},
       false,
       true,
       "FILLED",
       "50"},
  };
  sim_->set_token_balance(kTokenA, Decimal(1000));
  auto reports = private_stream();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fault fault = k.fault;
    std::optional<std::int64_t> resting;
    if (k.fill_resting) {
      resting = sim_->place_user_order(kTokenA, "BUY", Decimal("0.01"), Decimal(1000));
      ASSERT_TRUE(resting.has_value());
      reports_until(*reports, 300ms, [](const Report&) { return true; });
      fault.owner_trade->fill_order_id = resting;
    }
    sim_->inject_fault(Endpoint::PlaceOrder, fault);
    std::set<std::int64_t> known;
    for (const auto& o : sim_->ledger().orders)
      known.insert(o.id);
    const auto sent = Clock::now();
    auto reply = client()->request("POST", kPlace, order_body("BUY", "100.0", "0.0124"), session());
    EXPECT_EQ(reply.has_value(), fault.body.has_value());
    const auto scheduled = sim_->scheduled_events();
    if (Clock::now() - sent < std::min(fault.book_after.value_or(1s), fault.owner_trade->after)) {
      EXPECT_EQ(scheduled, fault.book_after ? 2u : 1u);
    }

    auto seen = reports_until(*reports, 2s, [&](const Report& r) {
      auto o = sim_->ledger().order(r.id);
      return o && o->user && r.status == k.owner_status;
    });
    auto ledger = sim_->ledger();
    std::optional<OrderInfo> owner = resting ? ledger.order(*resting) : std::nullopt;
    std::optional<OrderInfo> clients;
    for (const auto& o : ledger.orders) {
      if (known.count(o.id) != 0)
        continue;
      (o.user ? owner : clients) = o;
    }
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->status, k.owner_status);
    EXPECT_EQ(owner->filled, Decimal(k.owner_filled));
    EXPECT_EQ(clients.has_value(), k.client_booked);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().id, owner->id);
    EXPECT_GE(seen.back().at - sent, fault.owner_trade->after);
    if (clients) {
      EXPECT_EQ(statuses(seen, clients->id), (std::vector<std::string>{"NEW", "FILLED"}));
    }
    EXPECT_EQ(sim_->scheduled_events(), 0u);
    if (resting) {
      EXPECT_TRUE(sim_->exchange_cancel(*resting));
    }
    reports_until(*reports, 200ms, final_status);
  }
}

// The control interface scripts the same, and refuses what cannot be meant.
TEST_F(SimUnseenTest, ControlCallsScriptTheseFaults) {
  auto post = [&](const std::string& path, const std::string& body) {
    auto r = sim_->direct_request("POST", path, body);
    return r.status;
  };
  EXPECT_EQ(
      post("/__sim/fault", R"({"endpoint":"place_order","close_connection":true,"book_after_ms":0,)"
                           R"("owner_trade":{"after_ms":0,"side":"BUY","quantity":"10"}})"),
      200);
  EXPECT_EQ(post("/__sim/fill", R"({"never_fill":true,"cancel_report_lost":true,"count":1})"), 200);
  auto placed =
      sim_->direct_request("POST", kPlace, order_body("BUY", "100.0", "0.0124"), session());
  EXPECT_EQ(placed.status, 0);  // the connection closed
  sim_->process_due_events();
  auto ledger = sim_->ledger();
  ASSERT_EQ(ledger.orders.size(), 2u);
  EXPECT_FALSE(ledger.orders[0].user);
  EXPECT_EQ(ledger.orders[0].status, "NEW");
  EXPECT_TRUE(ledger.orders[1].user);
  EXPECT_EQ(ledger.orders[1].status, "FILLED");
  EXPECT_EQ(sim_->requests(Endpoint::PlaceOrder).back().order_id, ledger.orders[0].id);

  struct Refused {
    const char* path;
    const char* body;
  } refused[] = {
      {"/__sim/fault", R"({"endpoint":"place_order","book_after_ms":-1})"},
      {"/__sim/fault", R"({"endpoint":"place_order","owner_trade":{"after_ms":10}})"},
      {"/__sim/fault",
       R"({"endpoint":"place_order","owner_trade":{"side":"HOLD","quantity":"1"}})"},
      {"/__sim/fault", R"({"endpoint":"place_order","owner_trade":"soon"})"},
      {"/__sim/fill", R"({"cancel_report_lost":"yes"})"},
      {"/__sim/order", R"({"stream_gap":1,"base_asset":"ALPHA_101","side":"BUY",)"
                       R"("price":"0.001","quantity":"1"})"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.body);
    EXPECT_EQ(post(r.path, r.body), 400);
  }
  EXPECT_EQ(sim_->pending_faults(Endpoint::PlaceOrder), 0u);
}

}  // namespace
}  // namespace alpha::sim::testing
