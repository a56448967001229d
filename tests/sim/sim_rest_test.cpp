// The simulator's REST side as a plain client sees it: TLS, session check, reply shapes,
// scripted faults, risk challenges and the verification endpoint.

#include <liboath/oath.h>

#include <chrono>
#include <ctime>
#include <fstream>

#include "sim_test_support.h"

namespace alpha::sim::testing {
namespace {

using namespace std::chrono_literals;

// A missing reply or a body that is not JSON is recorded as a failure and answered with an empty
// Json, so the calling test runs on. EXPECT is used because gtest's ASSERT macros need a function
// returning void.
Json json_of(const std::optional<HttpResult>& r) {
  EXPECT_TRUE(r.has_value());
  if (!r)
    return Json();
  auto j = parse_json(r->body);
  EXPECT_TRUE(j.has_value()) << r->body;
  return j ? *j : Json();
}

// Works out the code with liboath from the shared secret instead of asking the simulator. The
// offset moves the clock by whole 30-second steps: -10 gives the code of 300 seconds ago.
std::string totp_now(int step_offset = 0) {
  char* raw = nullptr;
  // The decoded secret is raw bytes and may contain zeros, so its length has to travel with the
  // pointer.
  size_t len = 0;
  oath_init();
  EXPECT_EQ(oath_base32_decode(kSecret, std::strlen(kSecret), &raw, &len), OATH_OK);
  // Must hold the six digits and the terminating zero that liboath writes.
  char code[16] = {0};
  oath_totp_generate(raw, len, std::time(nullptr) + step_offset * 30, 30, 0, 6, code);
  free(raw);  // NOLINT: liboath allocates with malloc
  return code;
}

class SimRestTest : public SimTest {};

TEST_F(SimRestTest, CurlAcceptsTheAuthorityAndRefusesWithoutIt) {
  // The port is read from the running simulator, so no fixed number is assumed.
  auto base = "https://127.0.0.1:" + std::to_string(sim_->port());
  auto ca = sim_->ca_file().string();
  // The --noproxy option keeps a proxy set in the environment from catching the loopback request,
  // and --max-time bounds a hang to ten seconds.
  auto [ok_code, body] = run_command("curl -sS --noproxy '*' --max-time 10 --cacert '" + ca +
                                     "' '" + base + "/tokens.json'");
  ASSERT_EQ(ok_code, 0);
  auto list = parse_json(body);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_TRUE(list && list->is_array() && !list->empty());
  for (const auto& token : *list) {
    EXPECT_TRUE(token.contains("name") && token.contains("symbol") && token.contains("base_asset"));
    EXPECT_GT(token.size(), 3u);  // extra keys ride along
  }
  // By name as well as by address.
  auto [name_code, ignored] =
      run_command("curl -sS --noproxy '*' --max-time 10 --cacert '" + ca +
                  "' 'https://localhost:" + std::to_string(sim_->port()) + "/?format=json'");
  // curl compares the host name with the certificate, so this passes only if the certificate
  // covers "localhost" as well as 127.0.0.1.
  EXPECT_EQ(name_code, 0);
  // Without the authority the chain cannot be verified: curl's exit code 60.
  auto [plain_code, plain_out] =
      run_command("curl -s --noproxy '*' --max-time 10 '" + base + "/tokens.json'");
  EXPECT_EQ(plain_code, 60);
  // Verification fails before the request is sent, so there is no body. With -s and no -S, curl
  // also keeps its own error text to itself.
  EXPECT_TRUE(plain_out.empty());
}

TEST_F(SimRestTest, IpEchoAnswersWithThePeerAddress) {
  auto c = client();
  auto j = json_of(c->request("GET", "/?format=json"));
  // Comparing parsed values leaves spacing in the reply out of the test.
  EXPECT_EQ(j, Json::parse(R"({"ip":"127.0.0.1"})"));
}

// The exchange's own list, asked without a session: every token with its last price and
// figures as texts, the listing's changes over them, and one entry without "alphaId".
TEST_F(SimRestTest, AlphaTokenListWithoutASession) {
  auto c = client();
  const auto j = json_of(
      c->request("GET", "/bapi/defi/v1/public/wallet-direct/buw/wallet/cex/alpha/all/token/list"));
  EXPECT_EQ(j["success"], true);
  ASSERT_TRUE(j["data"].is_array());
  // The exact size also guards the indexes 1 to 3 used below.
  ASSERT_EQ(j["data"].size(), 4u);
  const Json& beta = j["data"][1];
  EXPECT_EQ(beta["alphaId"], "ALPHA_102");
  EXPECT_EQ(beta["symbol"], "SIMB");
  EXPECT_EQ(beta["chainName"], "BSC");
  EXPECT_EQ(beta["volume24h"], "8800000");
  // Compared as a number, so the count of trailing zeros in the text does not matter. A token
  // without a last price would fail here.
  EXPECT_EQ(Decimal(beta["price"].get<std::string>()), sim_->last_price("ALPHA_102"));
  // The markup comes through unescaped; a client that displays names has to cope with it.
  EXPECT_EQ(j["data"][2]["name"], "<b>Sim</b> Gamma");
  // The key itself is missing, which differs from a key holding null.
  EXPECT_FALSE(j["data"][3].contains("alphaId"));
}

// First shows that the right cookie is accepted, so that the 401 replies below can be put down to
// the session and not to a broken endpoint.
TEST_F(SimRestTest, SessionCheckGuardsEveryPrivateEndpoint) {
  auto c = client();
  auto key = c->request("POST", kListenKey, "{}", session());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->status, 200);
  EXPECT_EQ(json_of(key)["data"], sim_->listen_key());

  struct Case {
    const char* method;
    const char* target;
  } cases[] = {{"POST", kListenKey}, {"GET", kOpen},    {"GET", kWallet}, {"GET", kFunding},
               {"POST", kPlace},     {"POST", kCancel}, {"POST", kVerify}};
  for (const auto& k : cases) {
    // The cookie has the right name and a wrong value, so a check for the name alone would fail
    // this test.
    auto without = c->request(k.method, k.target, "{}", {{"Cookie", "p20t=someone-else"}});
    ASSERT_TRUE(without) << k.target;
    EXPECT_EQ(without->status, 401) << k.target;
    EXPECT_EQ(json_of(without)["success"], false);
  }
  // The required cookie may sit among others, in any order.
  auto mixed =
      c->request("POST", kListenKey, "{}", {{"cookie", "a=1; p20t=web.test-session; b=2"}});
  // The header name is in lower case here too, so the lookup must ignore case and the cookie must
  // be found between its neighbours.
  EXPECT_EQ(mixed->status, 200);
  // A lapsed login: the same headers now answer 401.
  sim_->set_session_valid(false);
  EXPECT_EQ(c->request("POST", kListenKey, "{}", session())->status, 401);
  sim_->set_session_valid(true);
  // Validity is a switch in the simulator: the same cookie works again without a new login.
  EXPECT_EQ(c->request("POST", kListenKey, "{}", session())->status, 200);
}

TEST_F(SimRestTest, OrderLifecycleHasTheShapesTheClientReads) {
  // The limit below equals the last price, so the order would fill at once and could be neither
  // listed nor cancelled. Never filling keeps it open.
  sim_->set_fill_behaviour(FillBehaviour{.never_fill = true});
  auto c = client();
  auto placed =
      json_of(c->request("POST", kPlace, order_body("BUY", "100.0", "0.0123"), session()));
  ASSERT_EQ(placed["success"], true) << placed.dump();
  // The id is a JSON number here, while the cancel request below sends it as a text.
  ASSERT_TRUE(placed["data"].is_number_integer());
  auto id = placed["data"].get<std::int64_t>();

  auto open = json_of(c->request("GET", kOpen, {}, session()));
  ASSERT_EQ(open["success"], true);
  ASSERT_EQ(open["data"].size(), 1u);
  EXPECT_EQ(open["data"][0]["orderId"], id);
  EXPECT_EQ(open["data"][0]["baseAsset"], kTokenA);

  auto funding = json_of(c->request("GET", kFunding, {}, session()));
  EXPECT_EQ(funding["code"], "000000");
  // Without this flag, a reply with no CARD account would skip the checks in the loop and still
  // pass.
  bool seen_card = false;
  for (const auto& account : funding["data"]) {
    if (account["accountType"] != "CARD")
      continue;
    seen_card = true;
    EXPECT_EQ(account["assetBalances"][0]["asset"], "USDT");
    // Nothing has been filled yet: an open buy already takes its cost of 1.23 out of the free
    // balance.
    EXPECT_EQ(account["assetBalances"][0]["free"], "998.77000000");  // 1000 - 100 * 0.0123
  }
  EXPECT_TRUE(seen_card);

  auto cancel = json_of(c->request(
      "POST", kCancel, R"({"orderId": ")" + std::to_string(id) + R"(", "symbol": "ALPHA_101USDT"})",
      session()));
  EXPECT_EQ(cancel["success"], true);
  auto again = json_of(c->request(
      "POST", kCancel, R"({"orderId": ")" + std::to_string(id) + R"(", "symbol": "ALPHA_101USDT"})",
      session()));
  // Cancelling is not repeatable: the order is no longer open, so the second call is refused.
  EXPECT_EQ(again["success"], false);
  // The first cancel gave back the 1.23 held for the order, and the refused second one did not
  // credit it again.
  EXPECT_EQ(sim_->ledger().usdt.free, Decimal(1000));

  // A filled buy credits the token, less the commission taken in the token.
  sim_->set_fill_behaviour(FillBehaviour{});
  json_of(c->request("POST", kPlace, order_body("BUY", "100.0", "0.0124"), session()));
  // Read straight after the order's reply with no wait, so the fill must be booked by then.
  auto wallet = json_of(c->request("GET", kWallet, {}, session()));
  EXPECT_EQ(wallet["code"], "000000");
  const auto& entry = wallet["data"]["list"][0];
  EXPECT_EQ(entry["tokenId"], kTokenA);
  // 100 bought less a commission of 0.1, which is 0.1 percent, leaves 99.9.
  EXPECT_EQ(entry["amount"], "99.90000000");
  EXPECT_EQ(entry["free"], "99.90000000");
  EXPECT_EQ(entry["locked"], "0.00000000");
  // Filled at the last price (0.0123), below the limit.
  EXPECT_EQ(sim_->ledger().usdt.free, Decimal("998.77"));
}

TEST_F(SimRestTest, RefusalsForBalanceAndBadInput) {
  auto c = client();
  // 1000000 x 0.0123 = 12300 USDT, against a balance of 1000.
  auto broke =
      json_of(c->request("POST", kPlace, order_body("BUY", "1000000.0", "0.0123"), session()));
  EXPECT_EQ(broke["success"], false);
  EXPECT_EQ(broke["message"], "余额不足");
  // The account holds no tokens yet, and a sell is refused with the same text as a buy without
  // money.
  auto no_tokens =
      json_of(c->request("POST", kPlace, order_body("SELL", "1.0", "0.0123"), session()));
  EXPECT_EQ(no_tokens["message"], "余额不足");
  auto zero = json_of(c->request("POST", kPlace, order_body("BUY", "0.0", "0.0123"), session()));
  EXPECT_EQ(zero["success"], false);

  // From broken JSON through wrong top-level types and missing or mistyped fields to extreme
  // numbers. 9E+999999 x 1e-999999 is just 9, so a check of the order value alone would miss it;
  // 0.000000001 has nine decimal places.
  std::vector<std::string> bad_bodies = {
      "", "{", "[]", "null", "42", R"({"side": "BUY"})",
      R"({"baseAsset": 1, "quoteAsset": "USDT", "side": "BUY", "price": "x",
          "quantity": 1, "paymentDetails": []})",
      // magnitudes and precisions that the exchange refuses
      order_body("BUY", "1.0", "1e30"), order_body("BUY", "1.0", R"("1E+999999")"),
      order_body("BUY", "1e-999999", "0.0123"), order_body("BUY", R"("9E+999999")", "1e-999999"),
      order_body("BUY", "1.0", "0.000000001"), order_body("SELL", "-5.0", "0.0123")};
  for (const auto& body : bad_bodies) {
    auto r = c->request("POST", kPlace, body, session());
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(json_of(r)["success"], false) << body;
  }
  // Checked once after the loop: a single booked order or held amount from any of the bodies would
  // show here.
  EXPECT_EQ(sim_->ledger().usdt.free, Decimal(1000));
  EXPECT_TRUE(sim_->ledger().orders.empty());
}

TEST_F(SimRestTest, RefusalTextAndMinimumOrderValueAreConfigurable) {
  auto o = options();
  o.insufficient_balance_message = "Insufficient balance";
  o.min_order_value = Decimal("0.2");
  // A second simulator with its own options, never started: direct_request reaches it without the
  // network, and the fixture's simulator stays as it was.
  Simulator sim(o);
  auto r = sim.direct_request("POST", kPlace, order_body("BUY", "1000000.0", "0.0123"), session());
  EXPECT_EQ(r.json().value()["message"], "Insufficient balance");
  auto tiny = sim.direct_request("POST", kPlace, order_body("BUY", "16.0", "0.0123"), session());
  EXPECT_EQ(tiny.json().value()["success"], false);  // 0.1968 USDT
  // 17 x 0.0123 = 0.2091 USDT, just over the minimum of 0.2.
  auto enough = sim.direct_request("POST", kPlace, order_body("BUY", "17.0", "0.0123"), session());
  EXPECT_EQ(enough.json().value()["success"], true);
}

TEST_F(SimRestTest, ScriptedFaultsApplyToTheNextCallsOnly) {
  auto c = client();
  // status with the default JSON body
  sim_->inject_fault(Endpoint::OpenOrders, Fault{.status = 503}, 2);
  EXPECT_EQ(c->request("GET", kOpen, {}, session())->status, 503);
  EXPECT_EQ(c->request("GET", kOpen, {}, session())->status, 503);
  // The count of 2 is used up by the two calls above.
  EXPECT_EQ(c->request("GET", kOpen, {}, session())->status, 200);

  // non-JSON body
  sim_->inject_fault(Endpoint::PlaceOrder,
                     Fault{.status = 502, .body = "<html><body>Bad Gateway</body></html>"});
  auto html = c->request("POST", kPlace, order_body("BUY", "1.0", "0.0123"), session());
  EXPECT_EQ(html->status, 502);
  EXPECT_FALSE(parse_json(html->body).has_value());
  // The fault named no content type, so a scripted body goes out as HTML unless told otherwise, as
  // the JSON body further down is.
  EXPECT_NE(html->header("Content-Type")->find("text/html"), std::string::npos);
  EXPECT_TRUE(sim_->ledger().orders.empty());  // nothing booked

  // refusal with a chosen message and a JSON body behind an error status
  sim_->inject_fault(Endpoint::CancelOrder, Fault{.refuse_message = "撤单失败"});
  auto refused = json_of(c->request("POST", kCancel, R"({"orderId": "1"})", session()));
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["message"], "撤单失败");
  sim_->inject_fault(Endpoint::CancelOrder, Fault{.status = 500,
                                                  .body = R"({"code":"000000","success":true})",
                                                  .content_type = "application/json"});
  auto odd = c->request("POST", kCancel, R"({"orderId": "1"})", session());
  EXPECT_EQ(odd->status, 500);
  // Status and body contradict each other on purpose, and both reach the client unchanged.
  EXPECT_EQ(json_of(odd)["success"], true);

  // delay, then the normal answer
  sim_->inject_fault(Endpoint::ListenKey, Fault{.delay = 300ms});
  auto t0 = std::chrono::steady_clock::now();
  auto slow = c->request("POST", kListenKey, "{}", session());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  // A fault with just a delay does not replace the answer.
  EXPECT_EQ(json_of(slow)["data"], sim_->listen_key());

  // a client with a shorter time limit gives up; the simulator keeps serving others
  sim_->inject_fault(Endpoint::TokenWallet, Fault{.delay = 2s});
  EXPECT_FALSE(c->request("GET", kWallet, {}, session(), 200ms).has_value());
  // The call that gave up has already drawn the fault, so this one is not delayed.
  EXPECT_EQ(client()->request("GET", kWallet, {}, session())->status, 200);

  // dropped connection
  auto d = client();
  sim_->inject_fault(Endpoint::FundingBalance, Fault{.close_connection = true});
  EXPECT_FALSE(d->request("GET", kFunding, {}, session()).has_value());

  // every call was logged with what the simulator answered
  EXPECT_TRUE(sim_->wait_for_requests(Endpoint::FundingBalance, 1, 2s));
  // The wait gives up after its time limit and reports false, since a second call never comes.
  EXPECT_FALSE(sim_->wait_for_requests(Endpoint::FundingBalance, 2, 10ms));
  auto funding_calls = sim_->requests(Endpoint::FundingBalance);
  ASSERT_EQ(funding_calls.size(), 1u);
  // Status 0 in the log stands for a call that got no HTTP reply.
  EXPECT_EQ(funding_calls[0].status, 0);
  EXPECT_EQ(funding_calls[0].query, "quoteAsset=USDT&needBalanceDetail=true");
  // Sent as "Cookie" and looked up in capitals: the log ignores case in header names.
  EXPECT_EQ(funding_calls[0].header("COOKIE"), kCookie);
}

TEST_F(SimRestTest, RiskChallengeHeaderVariants) {
  struct Case {
    RiskChallenge::BizNo mode;
    int status;
  } cases[] = {{RiskChallenge::BizNo::Present, 200},
               {RiskChallenge::BizNo::Empty, 200},
               {RiskChallenge::BizNo::Absent, 200},
               {RiskChallenge::BizNo::Present, 403}};
  auto c = client();
  for (const auto& k : cases) {
    // A challenge serves one order, so it is armed anew for each case.
    sim_->challenge_orders(RiskChallenge{.biz_no = k.mode, .status = k.status});
    auto r = c->request("POST", kPlace, order_body("BUY", "1.0", "0.0123"), session());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    auto j = json_of(r);
    EXPECT_EQ(j["success"], false);
    EXPECT_NE(j["message"].get<std::string>().find("认证"), std::string::npos);
    // The optional keeps a missing header apart from one that is present but empty, which the
    // switch relies on.
    auto biz = r->header("risk_challenge_biz_no");
    switch (k.mode) {
      case RiskChallenge::BizNo::Present:
        ASSERT_TRUE(biz);
        EXPECT_FALSE(biz->empty());
        // The list grows with the cases, so the number just sent is the last one.
        EXPECT_EQ(*biz, sim_->issued_biz_numbers().back());
        break;
      case RiskChallenge::BizNo::Empty:
        ASSERT_TRUE(biz);
        EXPECT_TRUE(biz->empty());
        break;
      case RiskChallenge::BizNo::Absent:
        EXPECT_FALSE(biz);
        break;
    }
  }
  // The challenge is used up: the next order goes through.
  EXPECT_EQ(
      json_of(c->request("POST", kPlace, order_body("BUY", "1.0", "0.0123"), session()))["success"],
      true);
  // An injected refusal can carry the header too (e.g. an English text without "认证").
  sim_->inject_fault(Endpoint::PlaceOrder,
                     Fault{.refuse_message = "Risk control", .biz_no_header = "abc"});
  auto english = c->request("POST", kPlace, order_body("BUY", "1.0", "0.0123"), session());
  EXPECT_EQ(english->header("risk_challenge_biz_no"), "abc");
}

TEST_F(SimRestTest, VerificationAcceptsOnlyTheCurrentCodeForAnIssuedChallenge) {
  auto c = client();
  sim_->challenge_orders(RiskChallenge{});
  auto r = c->request("POST", kPlace, order_body("BUY", "1.0", "0.0123"), session());
  // Relies on the default challenge carrying a number; value() throws if the header is missing.
  auto biz = r->header("risk_challenge_biz_no").value();
  auto body = [&](const std::string& biz_no, const std::string& code) {
    return R"({"bizNo": ")" + biz_no +
           R"(", "bizType": "DEX_ALPHA_LIMIT", "verifyType": "GOOGLE", "verifyCode": ")" + code +
           R"("})";
  };
  std::string now = totp_now();
  std::string stale = totp_now(-10);
  // Picks a code sure to differ from the current one, even if that happens to be all zeros.
  std::string wrong = now == "000000" ? "111111" : "000000";
  EXPECT_EQ(json_of(c->request("POST", kVerify, body(biz, wrong), session()))["success"], false);
  EXPECT_EQ(json_of(c->request("POST", kVerify, body(biz, stale), session()))["success"], false);
  EXPECT_EQ(json_of(c->request("POST", kVerify, body("unknown", now), session()))["success"],
            false);
  // Succeeds after three refusals, so failed attempts do not use up the challenge.
  auto okay = json_of(c->request("POST", kVerify, body(biz, now), session()));
  EXPECT_EQ(okay["success"], true);
  // Exact equality also shows that the refused attempts left no entry.
  EXPECT_EQ(sim_->verified_biz_numbers(), std::vector<std::string>{biz});
  EXPECT_EQ(sim_->current_totp_code().size(), 6u);
  // Faults script the verification endpoint like any other.
  sim_->inject_fault(Endpoint::Verify, Fault{.refuse_message = "验证失败"});
  // The same number and code passed a moment ago, so the message shows that the fault answered.
  EXPECT_EQ(json_of(c->request("POST", kVerify, body(biz, now), session()))["message"], "验证失败");
}

TEST_F(SimRestTest, MalformedInputNeverStopsTheServer) {
  // A line that is not HTTP, a negative length, a huge length with no body behind it, and control
  // bytes with an unknown version.
  const char* garbage[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
      "POST /bapi/x HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
      "GET /\x01\x02 HTTP/9.9\r\n\r\n",
  };
  for (const char* g : garbage) {
    auto c = client();
    c->send_raw(g);
    // The result is ignored: the connection may stay open, and the wait merely gives the server up
    // to two seconds to react.
    c->wait_closed(2s);
  }
  // Huge header block
  {
    auto c = client();
    c->send_raw("GET / HTTP/1.1\r\nX: " + std::string(200000, 'a') + "\r\n\r\n");
    c->wait_closed(2s);
  }
  // Plain TCP to the TLS port (no handshake) and an abandoned handshake.
  run_command("timeout 3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(sim_->port()) +
              "; printf \"GET / HTTP/1.0\\r\\n\\r\\n\" >&3; cat <&3' >/dev/null 2>&1");
  auto c = client();
  auto r = c->request("GET", "/?format=json");
  ASSERT_TRUE(r);
  // The real check of this test: after all that input a normal request is still served.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(c->request("GET", "/no/such/path")->status, 404);
  // A known path with the wrong method gives 405, unlike the 404 for an unknown path.
  EXPECT_EQ(c->request("GET", kPlace, {}, session())->status, 405);
}

TEST_F(SimRestTest, ControlEndpointDrivesTheSameFaults) {
  auto ca = sim_->ca_file().string();
  auto base = "https://127.0.0.1:" + std::to_string(sim_->port());
  auto curl = "curl -sS --noproxy '*' --max-time 10 --cacert '" + ca + "' ";
  auto [rc, out] =
      run_command(curl + "-X POST -d '{\"endpoint\":\"open_orders\",\"status\":503}' '" + base +
                  "/__sim/fault'");
  ASSERT_EQ(rc, 0);
  // Without -f, curl exits with 0 on HTTP errors too, so the outcome has to be read from the body.
  EXPECT_EQ(parse_json(out).value()["ok"], true);
  auto c = client();
  EXPECT_EQ(c->request("GET", kOpen, {}, session())->status, 503);

  auto [rc2, ledger] = run_command(curl + "'" + base + "/__sim/ledger'");
  ASSERT_EQ(rc2, 0);
  // Written plainly here, not padded to eight places as in the funding reply.
  EXPECT_EQ(parse_json(ledger).value()["usdt"]["free"], "1000");

  auto [rc3, requests] = run_command(curl + "'" + base + "/__sim/requests?endpoint=open_orders'");
  auto list = parse_json(requests).value();
  // The filter leaves the one exchange call; the control calls made with curl are not counted
  // under this endpoint.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], 503);

  auto [rc4, bad] =
      run_command(curl + "-X POST -d '{\"endpoint\":\"nope\"}' '" + base + "/__sim/fault'");
  EXPECT_EQ(parse_json(bad).value()["ok"], false);
}

}  // namespace
}  // namespace alpha::sim::testing
