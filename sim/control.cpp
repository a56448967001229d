// The HTTP control interface under /__sim/: the same operations as the in-process API,
// with JSON bodies, for the demo script and tests that drive a separate alpha-sim process.
//
//   GET    /__sim/ledger                 balances and every order
//   GET    /__sim/state                  port, listen key, prices, stream connections, TOTP
//   GET    /__sim/requests[?endpoint=N]  the request log;  DELETE clears it (and frames)
//   GET    /__sim/frames                 text frames received from stream clients
//   POST   /__sim/fault          {"endpoint","count","status","body","content_type",
//                                 "delay_ms","refuse_message","biz_no_header","close_connection",
//                                 "booked","fill_first","chance_percent","retry_after",
//                                 "book_after_ms","owner_trade":{"after_ms","order_id",
//                                 "side","quantity","price"}}
//   POST   /__sim/challenge      {"count","message","biz_no":"present|empty|absent","status"}
//   POST   /__sim/clear-faults
//   POST   /__sim/fill           {"never_fill","delay_ms","executions","interval_ms",
//                                 "exchange_cancel_after_ms","private_stream":"none|silent|drop",
//                                 "cancel_report_lost","chance_percent","count"}  (no count:
//                                 the default)
//   POST   /__sim/cancel         {"order_id"}
//   POST   /__sim/order          {"base_asset","side","price","quantity"}: an order of the
//                                 account's owner that rests until cancelled; {"order_id"}.
//                                 With "manual":true the owner trades by hand: it fills like
//                                 a plain order (no "price": at the last price, at once);
//                                 with "stream_gap":true the resting order is placed while
//                                 the private stream is cut, its NEW report never sent
//   POST   /__sim/order/fill     {"order_id","quantity"}: the owner's resting order fills
//                                 now at its price (no "quantity": all of it); {"status",
//                                 "filled"}
//   POST   /__sim/shape          {"promised","minimal_open_orders","promised_only",
//                                 "report_symbol":"exact|lower|absent",
//                                 "commission_per_execution","place_reply_delay_ms"}: what
//                                 replies and frames carry ("promised": all of it as the
//                                 exchange promises, the other keys then change that)
//   POST   /__sim/price          {"base_asset","price"}
//   POST   /__sim/trades         {"base_asset","count"}
//   POST   /__sim/market         {"frozen"}
//   POST   /__sim/balance        {"usdt"} or {"base_asset","free"}
//   POST   /__sim/session        {"valid"}, or {"lapse_after": N}: the login lapses after
//                                 N more requests with the session (then every one 401)
//   POST   /__sim/rotate-listen-key {"close_private"}
//   POST   /__sim/streams/drop   {"kind":"public|private|both","abrupt"}
//   POST   /__sim/streams/silent {"kind","silent"}
//   POST   /__sim/streams/raw    {"kind","text"}

#include <chrono>

#include "sim/alpha_sim.h"
#include "sim/wire.h"

namespace alpha::sim {

namespace {

using std::chrono::milliseconds;

// Thrown by the field readers and by both request handlers as soon as a request can't be carried
// out. handle_control catches it and sends the message as the "error" of a 400 reply, so the code
// that follows a check can rely on it and needs no error path of its own.
struct BadRequest {
  std::string message;
};

// The text comes from wire_text, which replaces invalid UTF-8 instead of throwing, so a logged
// request body with broken bytes can still be listed.
WireResponse reply(int status, const Json& j) {
  WireResponse r;
  r.status = status;
  r.body = wire_text(j);
  return r;
}

// Copies the members of extra in beside "ok": {"order_id":7} goes out as {"ok":true,"order_id":7}.
// The copy runs after "ok" is set, so a member of that name in extra would replace it.
WireResponse done(Json extra = Json::object()) {
  Json j = Json::object();
  j["ok"] = true;
  for (auto it = extra.begin(); it != extra.end(); ++it)
    j[it.key()] = it.value();
  return reply(200, j);
}

// A missing key and a JSON null both give nullptr, so {"price":null} counts as no price. The
// pointer leads into body and is good only while body lives unchanged.
const Json* get(const Json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

// The fallback is for a missing key only. A value of another type throws, and an empty text that
// was sent is returned as it is.
std::string str(const Json& body, const char* key, std::string fallback = {}) {
  const Json* v = get(body, key);
  if (!v)
    return fallback;
  if (!v->is_string())
    throw BadRequest{std::string(key) + " must be text"};
  return v->get<std::string>();
}

// Takes JSON integers only: 3 passes, while 3.0 and "3" throw. The range is left to the caller,
// since each field has its own.
std::int64_t num(const Json& body, const char* key, std::int64_t fallback) {
  const Json* v = get(body, key);
  if (!v)
    return fallback;
  if (!v->is_number_integer())
    throw BadRequest{std::string(key) + " must be a whole number"};
  return v->get<std::int64_t>();
}

// Only the JSON literals count; 1 and "true" are refused rather than converted.
bool flag(const Json& body, const char* key, bool fallback) {
  const Json* v = get(body, key);
  if (!v)
    return fallback;
  if (!v->is_boolean())
    throw BadRequest{std::string(key) + " must be true or false"};
  return v->get<bool>();
}

// There is no fallback: a missing key throws just like an unreadable value. For an optional
// decimal the caller has to test get() first.
Decimal dec(const Json& body, const char* key) {
  const Json* v = get(body, key);
  auto d = v ? Decimal::from_json(*v) : std::nullopt;
  if (!d)
    throw BadRequest{std::string(key) + " must be a decimal"};
  return *d;
}

// A wait of the exchange's own clock: 0 to 10 minutes.
std::int64_t ms_of(const Json& body, const char* key) {
  auto n = num(body, key, 0);
  if (n < 0 || n > 600000)
    throw BadRequest{std::string(key) + " must be 0 to 600000"};
  return n;
}

// A missing value means 100. The range is checked on the 64-bit number before the cast, because
// 4294967346 would shrink to 50 in a 32-bit int and pass.
int percent_of(const Json& body) {
  auto n = num(body, "chance_percent", 100);
  if (n < 0 || n > 100)
    throw BadRequest{"chance_percent must be 0 to 100"};
  return static_cast<int>(n);
}

// A missing count means 1, and 0 is accepted. Where a missing count has a meaning of its own, as
// in /__sim/fill, the caller must test for the key before calling this.
int count_of(const Json& body) {
  auto n = num(body, "count", 1);
  if (n < 0 || n > 1000000)
    throw BadRequest{"count out of range"};
  return static_cast<int>(n);
}

// A missing kind selects both streams; an unknown word throws rather than falling back to that.
StreamKind kind_of(const Json& body) {
  auto k = str(body, "kind", "both");
  if (k == "public")
    return StreamKind::Public;
  if (k == "private")
    return StreamKind::Private;
  if (k == "both")
    return StreamKind::Both;
  throw BadRequest{"kind must be public, private or both"};
}

// Amounts go out as text, so a client's JSON reader can't round them through a floating-point
// number.
Json balance_json(const Balance& b) {
  Json j = Json::object();
  j["free"] = b.free.to_string();
  j["locked"] = b.locked.to_string();
  j["amount"] = b.amount().to_string();
  return j;
}

Json order_json(const OrderInfo& o) {
  Json j = Json::object();
  j["id"] = o.id;
  j["base_asset"] = o.base_asset;
  j["side"] = o.side;
  j["price"] = o.price.to_string();
  j["quantity"] = o.quantity.to_string();
  j["filled"] = o.filled.to_string();
  j["quote"] = o.quote.to_string();
  j["commission"] = o.commission.to_string();
  j["commission_asset"] = o.commission_asset;
  j["status"] = o.status;
  j["opened_seq"] = o.opened_seq;
  j["closed_seq"] = o.closed_seq;
  j["user"] = o.user;
  return j;
}

// Paths are compared whole, with the query already cut off by handle_control. A path that matches
// nothing, even for a trailing slash, reaches the throw at the end and is answered with 400, not
// 404.
WireResponse get_request(Simulator& sim, const std::string& path, const std::string& query) {
  if (path == "/__sim/ledger") {
    // One call supplies both the balances and the orders, so the reply doesn't mix two separate
    // reads.
    auto l = sim.ledger();
    Json j = Json::object();
    j["usdt"] = balance_json(l.usdt);
    Json tokens = Json::object();
    for (const auto& [asset, b] : l.tokens)
      tokens[asset] = balance_json(b);
    j["tokens"] = tokens;
    Json orders = Json::array();
    for (const auto& o : l.orders)
      orders.push_back(order_json(o));
    j["orders"] = orders;
    return reply(200, j);
  }
  if (path == "/__sim/state") {
    // Each value here is a separate call, so the members may belong to slightly different moments
    // while the simulator is running.
    Json j = Json::object();
    j["port"] = sim.port();
    j["host"] = sim.host();
    j["ca_file"] = sim.ca_file().string();
    j["listen_key"] = sim.listen_key();
    Json streams = Json::object();
    streams["public"] = sim.stream_connections(StreamKind::Public);
    streams["private"] = sim.stream_connections(StreamKind::Private);
    j["stream_connections"] = streams;
    j["frames_sent"] = sim.frames_sent();
    j["totp_code"] = sim.current_totp_code();
    return reply(200, j);
  }
  if (path == "/__sim/requests") {
    // Stays empty without an "endpoint=" in the query, and then the whole log is listed.
    std::optional<Endpoint> filter;
    auto pos = query.find("endpoint=");
    if (pos != std::string::npos) {
      // The 9 is the length of "endpoint=". For "endpoint=abc&x=1" pos is 0 and the '&' is at 12,
      // which leaves 12 - 0 - 9 = 3 characters, "abc". Without an '&' the length comes out huge
      // and substr stops at the end of the query.
      auto name = query.substr(pos + 9, query.find('&', pos) - pos - 9);
      filter = endpoint_from_name(name);
      // A misspelt name is refused, because an empty filter would list every request instead.
      if (!filter)
        throw BadRequest{"unknown endpoint"};
    }
    Json list = Json::array();
    for (const auto& r : filter ? sim.requests(*filter) : sim.requests()) {
      Json e = Json::object();
      e["endpoint"] = std::string(endpoint_name(r.endpoint));
      e["method"] = r.method;
      e["path"] = r.path;
      e["query"] = r.query;
      e["body"] = r.body;
      // An array of [name, value] pairs rather than an object, so headers that repeat a name are
      // all kept, in their logged order.
      Json headers = Json::array();
      for (const auto& [n, v] : r.headers)
        headers.push_back(Json::array({n, v}));
      e["headers"] = headers;
      e["status"] = r.status;
      e["seq"] = r.seq;
      // Null marks a request with no order tied to it, so the key is present in every entry.
      e["order_id"] = r.order_id ? Json(*r.order_id) : Json(nullptr);
      e["faulted"] = r.faulted;
      list.push_back(e);
    }
    return reply(200, list);
  }
  if (path == "/__sim/frames") {
    Json list = Json::array();
    for (const auto& f : sim.stream_frames()) {
      Json e = Json::object();
      e["kind"] = f.kind == StreamKind::Private ? "private" : "public";
      e["text"] = f.text;
      list.push_back(e);
    }
    return reply(200, list);
  }
  throw BadRequest{"unknown control path"};
}

// Values are read through the helpers above, which look only for the keys they are asked for. An
// unknown key is therefore not noticed, and a misspelt one leaves its default in force.
WireResponse post_request(Simulator& sim, const std::string& path, const Json& b) {
  if (path == "/__sim/fault") {
    auto endpoint = endpoint_from_name(str(b, "endpoint"));
    if (!endpoint)
      throw BadRequest{"unknown endpoint"};
    Fault f;
    // 0 stands for no status given and skips the range check; any other value must be 100 to 599.
    f.status = static_cast<int>(num(b, "status", 0));
    if (f.status != 0 && (f.status < 100 || f.status > 599))
      throw BadRequest{"bad status"};
    // Assigned only when the key is there. Reading it with an empty fallback would overwrite the
    // default that Fault starts with.
    if (get(b, "body"))
      f.body = str(b, "body");
    // The fallback is the value the struct already holds, so the default is kept in one place, in
    // Fault.
    f.content_type = str(b, "content_type", f.content_type);
    f.delay = milliseconds(num(b, "delay_ms", 0));
    if (get(b, "refuse_message"))
      f.refuse_message = str(b, "refuse_message");
    if (get(b, "biz_no_header"))
      f.biz_no_header = str(b, "biz_no_header");
    f.close_connection = flag(b, "close_connection", false);
    f.booked = flag(b, "booked", false);
    f.fill_first = flag(b, "fill_first", false);
    if (get(b, "retry_after"))
      f.retry_after = str(b, "retry_after");
    // The presence of the key matters, not only its value: an explicit 0 still sets book_after,
    // while leaving the key out doesn't.
    if (get(b, "book_after_ms"))
      f.book_after = milliseconds(ms_of(b, "book_after_ms"));
    // The nested object is read with the same helpers, applied to *t instead of b. Their messages
    // name the inner key alone, such as "after_ms must be 0 to 600000".
    if (const Json* t = get(b, "owner_trade")) {
      if (!t->is_object())
        throw BadRequest{"owner_trade must be an object"};
      OwnerTrade trade;
      trade.after = milliseconds(ms_of(*t, "after_ms"));
      if (get(*t, "order_id"))
        trade.fill_order_id = num(*t, "order_id", 0);
      // The side is checked even when an order_id is given; if it is left out, the default of
      // OwnerTrade is what gets checked.
      trade.side = str(*t, "side", trade.side);
      if (trade.side != "BUY" && trade.side != "SELL")
        throw BadRequest{"side must be BUY or SELL"};
      if (get(*t, "quantity"))
        trade.quantity = dec(*t, "quantity");
      if (get(*t, "price"))
        trade.price = dec(*t, "price");
      // {"order_id":12} is enough to fill an existing order, and {"quantity":"5"} is enough for a
      // new trade. With neither there is nothing to do, so the request is refused.
      if (!trade.fill_order_id && !trade.quantity)
        throw BadRequest{"owner_trade needs an order_id to fill or a quantity to trade"};
      f.owner_trade = trade;
    }
    f.chance_percent = percent_of(b);
    // Called last, after every field has been read, so a refused body leaves no half-filled fault
    // behind.
    sim.inject_fault(*endpoint, f, count_of(b));
    return done();
  }
  if (path == "/__sim/challenge") {
    RiskChallenge c;
    c.message = str(b, "message", c.message);
    auto mode = str(b, "biz_no", "present");
    if (mode == "present") {
      c.biz_no = RiskChallenge::BizNo::Present;
    } else if (mode == "empty") {
      c.biz_no = RiskChallenge::BizNo::Empty;
    } else if (mode == "absent") {
      c.biz_no = RiskChallenge::BizNo::Absent;
    } else {
      throw BadRequest{"biz_no must be present, empty or absent"};
    }
    // Unlike the status of a fault, this one defaults to 200, and an explicit 0 is refused.
    c.status = static_cast<int>(num(b, "status", 200));
    if (c.status < 100 || c.status > 599)
      throw BadRequest{"bad status"};
    sim.challenge_orders(c, count_of(b));
    return done();
  }
  if (path == "/__sim/clear-faults") {
    sim.clear_faults();
    return done();
  }
  if (path == "/__sim/fill") {
    FillBehaviour f;
    f.never_fill = flag(b, "never_fill", false);
    f.delay = milliseconds(num(b, "delay_ms", 0));
    f.executions = static_cast<int>(num(b, "executions", 1));
    // 0 executions are refused; never_fill is the way to ask for an order that doesn't fill.
    if (f.executions < 1 || f.executions > 1000)
      throw BadRequest{"executions out of range"};
    f.interval = milliseconds(num(b, "interval_ms", 0));
    // Set only when given, since a fallback of 0 couldn't be told from a requested cancel after 0
    // ms.
    if (get(b, "exchange_cancel_after_ms")) {
      f.exchange_cancel_after = milliseconds(num(b, "exchange_cancel_after_ms", 0));
    }
    // "none" assigns nothing and keeps the default of FillBehaviour; the last branch only catches
    // unknown words.
    auto loss = str(b, "private_stream", "none");
    if (loss == "silent") {
      f.private_stream = FillBehaviour::StreamLoss::Silent;
    } else if (loss == "drop") {
      f.private_stream = FillBehaviour::StreamLoss::Drop;
    } else if (loss != "none") {
      throw BadRequest{"private_stream must be none, silent or drop"};
    }
    f.cancel_report_lost = flag(b, "cancel_report_lost", false);
    f.chance_percent = percent_of(b);
    // The presence of "count" picks the call, not its value: {"count":1} queues the behaviour once
    // and leaves the default alone, while a body without it replaces the default.
    if (get(b, "count")) {
      sim.push_fill_behaviour(f, count_of(b));
    } else {
      sim.set_fill_behaviour(f);
    }
    return done();
  }
  if (path == "/__sim/cancel") {
    Json j = Json::object();
    // When nothing was cancelled the reply is still 200 with "ok":true, so a script has to look at
    // "cancelled".
    j["cancelled"] = sim.exchange_cancel(num(b, "order_id", 0));
    return done(j);
  }
  if (path == "/__sim/order") {
    std::string error;
    std::optional<std::int64_t> id;
    // "manual" is tested first and wins if "stream_gap" is true as well. Only this branch may go
    // without a price; the other two call dec directly, which throws when it is missing.
    if (flag(b, "manual", false)) {
      std::optional<Decimal> price;
      if (get(b, "price"))
        price = dec(b, "price");
      id = sim.place_manual_order(str(b, "base_asset"), str(b, "side"), price, dec(b, "quantity"),
                                  &error);
    } else if (flag(b, "stream_gap", false)) {
      id = sim.place_user_order_in_gap(str(b, "base_asset"), str(b, "side"), dec(b, "price"),
                                       dec(b, "quantity"), &error);
    } else {
      id = sim.place_user_order(str(b, "base_asset"), str(b, "side"), dec(b, "price"),
                                dec(b, "quantity"), &error);
    }
    // An empty id means the order was refused, and the reason written to error becomes the text of
    // the 400 reply.
    if (!id)
      throw BadRequest{error};
    Json j = Json::object();
    j["order_id"] = *id;
    return done(j);
  }
  if (path == "/__sim/order/fill") {
    // Left empty when the key is missing, which is how the call is told to fill all that remains.
    std::optional<Decimal> quantity;
    if (get(b, "quantity"))
      quantity = dec(b, "quantity");
    std::string error;
    auto order = sim.fill_user_order(num(b, "order_id", 0), quantity, &error);
    if (!order)
      throw BadRequest{error};
    // Built from the order the call returned; a second look at the ledger could already show a
    // later change.
    Json j = Json::object();
    j["status"] = order->status;
    j["filled"] = order->filled.to_string();
    return done(j);
  }
  if (path == "/__sim/shape") {
    // Each request starts from a fresh shape, not from the one in force. Sending
    // {"promised_only":true} and later {"minimal_open_orders":true} leaves promised_only at its
    // default again, so a script must send all the keys it wants together.
    WireShape w = flag(b, "promised", false) ? WireShape::promised() : WireShape{};
    w.minimal_open_orders = flag(b, "minimal_open_orders", w.minimal_open_orders);
    w.promised_only = flag(b, "promised_only", w.promised_only);
    // The empty text serves as "not given" and keeps the symbol of the base shape chosen above.
    auto symbol = str(b, "report_symbol", "");
    if (symbol == "exact") {
      w.report_symbol = WireShape::Symbol::Exact;
    } else if (symbol == "lower") {
      w.report_symbol = WireShape::Symbol::Lower;
    } else if (symbol == "absent") {
      w.report_symbol = WireShape::Symbol::Absent;
    } else if (!symbol.empty()) {
      throw BadRequest{"report_symbol must be exact, lower or absent"};
    }
    w.commission_per_execution = flag(b, "commission_per_execution", w.commission_per_execution);
    // The range is that of ms_of, but ms_of falls back to 0 and would wipe out the delay of the
    // base shape when the key is missing.
    auto delay = num(b, "place_reply_delay_ms", w.place_reply_delay.count());
    if (delay < 0 || delay > 600000)
      throw BadRequest{"place_reply_delay_ms out of range"};
    w.place_reply_delay = milliseconds(delay);
    sim.set_wire_shape(w);
    return done();
  }
  if (path == "/__sim/price") {
    auto asset = str(b, "base_asset");
    // The price itself isn't used; having one is the test that the token exists.
    if (!sim.last_price(asset))
      throw BadRequest{"unknown token"};
    sim.set_price(asset, dec(b, "price"));
    return done();
  }
  if (path == "/__sim/trades") {
    auto asset = str(b, "base_asset");
    if (!sim.last_price(asset))
      throw BadRequest{"unknown token"};
    sim.publish_trades(asset, count_of(b));
    return done();
  }
  if (path == "/__sim/market") {
    // An empty body freezes the market; {"frozen":false} is needed to let it run again.
    sim.set_market_frozen(flag(b, "frozen", true));
    return done();
  }
  if (path == "/__sim/balance") {
    // The two parts are independent: one body may set both, and a body with neither changes
    // nothing and still gets "ok".
    if (get(b, "usdt"))
      sim.set_funding_usdt(dec(b, "usdt"));
    if (get(b, "base_asset")) {
      auto asset = str(b, "base_asset");
      if (!sim.last_price(asset))
        throw BadRequest{"unknown token"};
      sim.set_token_balance(asset, dec(b, "free"));
    }
    return done();
  }
  if (path == "/__sim/session") {
    // This form returns before "valid" is read, so a body with both keys only schedules the lapse.
    if (get(b, "lapse_after")) {
      const auto after = num(b, "lapse_after", 0);
      // Has to come before the cast to the unsigned size_t, where -1 would turn into an enormous
      // number of requests.
      if (after < 0)
        throw BadRequest{"lapse_after must not be negative"};
      sim.lapse_session_after(static_cast<std::size_t>(after));
      return done();
    }
    sim.set_session_valid(flag(b, "valid", true));
    return done();
  }
  if (path == "/__sim/rotate-listen-key") {
    Json j = Json::object();
    j["listen_key"] = sim.rotate_listen_key(flag(b, "close_private", true));
    return done(j);
  }
  if (path == "/__sim/streams/drop") {
    sim.drop_streams(kind_of(b), flag(b, "abrupt", false));
    return done();
  }
  if (path == "/__sim/streams/silent") {
    // "silent" defaults to true, so ending the silence takes an explicit false.
    sim.set_silent(kind_of(b), flag(b, "silent", true));
    return done();
  }
  if (path == "/__sim/streams/raw") {
    // The text only has to be a JSON string; what it contains isn't parsed here, so a test can
    // send a frame that is malformed.
    sim.send_raw_frame(kind_of(b), str(b, "text"));
    return done();
  }
  throw BadRequest{"unknown control path"};
}

}  // namespace

// Splits the target into path and query, picks the handler by method and turns exceptions into a
// 400 reply with "ok":false, so a bad request reaches the caller as an ordinary response.
WireResponse handle_control(Simulator& sim, const WireRequest& request) {
  auto q = request.target.find('?');
  // Without a '?' q is npos, and substr then takes the whole target.
  std::string path = request.target.substr(0, q);
  std::string query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
  try {
    if (request.method == "GET")
      return get_request(sim, path, query);
    if (request.method == "DELETE" && path == "/__sim/requests") {
      sim.clear_requests();
      return done();
    }
    if (request.method == "POST") {
      // An empty body counts as {}, so commands whose fields all have defaults can be posted
      // without one.
      Json body = Json::object();
      if (!request.body.empty()) {
        auto parsed = parse_json(request.body);
        // Valid JSON such as [1] is refused too, because the readers look values up by key.
        if (!parsed || !parsed->is_object())
          throw BadRequest{"body must be a JSON object"};
        body = std::move(*parsed);
      }
      return post_request(sim, path, body);
    }
    // Reached by other methods and also by a DELETE of any path but the request log.
    throw BadRequest{"method not allowed"};
  } catch (const BadRequest& e) {
    // BadRequest doesn't derive from std::exception, so it needs this handler of its own; the one
    // below wouldn't catch it.
    Json j = Json::object();
    j["ok"] = false;
    j["error"] = e.message;
    return reply(400, j);
  } catch (const std::exception& e) {
    Json j = Json::object();
    j["ok"] = false;
    j["error"] = e.what();
    return reply(400, j);
  }
}

}  // namespace alpha::sim
