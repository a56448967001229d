#pragma once

// The narrow interfaces through which the engine reaches the exchange. The real
// implementations are BinanceAPIClient, VerificationHandler and WebSocketManager;
// engine tests substitute scripted fakes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/decimal.h"
#include "common/json_util.h"
#include "net/http/http_reply.h"

namespace alpha {

template <class T>
class AsyncQueue;

// One "executionReport" event of the private stream, unchanged.
using ExecutionReport = Json;

// What became of a placement. Unknown: the order may stand on the exchange although
// no id came back (no reply in time, connection lost after sending, a 5xx status, or
// an acceptance without a usable id); it must be looked for before placing again.
enum class PlaceOutcome { Placed, Refused, Unknown };

// Result of place_order: an id on success; the refusing reply when the exchange refused
// with a JSON body (also kept for a 5xx reply with a JSON body, whose outcome is
// unknown); neither when there was no usable reply.
struct PlaceOrderResult {
  std::optional<std::string> order_id;
  std::optional<HttpReply> failed_reply;
  PlaceOutcome outcome = PlaceOutcome::Unknown;
  // Refused for the rate (HTTP 429 or 418), or held back while such a wait lasted.
  bool rate_limited = false;
};

// What the exchange said of the session and of the address, beyond one request's answer.
// The REST client keeps it for all its callers (the engine's calls, the listen-key
// refresh); the engine reads it after each call. The counts only grow, so a reader tells
// a new refusal from one it has already acted on.
struct ExchangeRefusal {
  // HTTP 401 to a request made with the session: the browser login behind it has ended.
  std::uint64_t login_lapsed = 0;
  // HTTP 403 or 451: the exchange refuses the address the requests come from.
  std::uint64_t region_refused = 0;
  long region_status = 0;
  // HTTP 429 or 418, and requests the client held back while such a wait lasted; `wait`
  // is what the latest of them leaves to wait from its moment, `rate_status` its status.
  std::uint64_t rate_limited = 0;
  std::chrono::milliseconds wait{0};
  long rate_status = 0;
};

// The statuses above: a request answered so was not carried out.
inline bool is_refusal_status(long status) {
  return status == 401 || status == 403 || status == 451 || status == 429 || status == 418;
}

class ExchangeApi {
 public:
  virtual ~ExchangeApi() = default;
  // Safe to call from any thread, also while a request is in flight.
  virtual ExchangeRefusal refusal() const { return {}; }
  virtual PlaceOrderResult place_order(const std::string& side, const std::string& base_asset,
                                       const std::string& quote_asset, const Decimal& quantity,
                                       const Decimal& price) = 0;
  virtual bool cancel_order(const std::string& order_id, const std::string& symbol) = 0;
  // Nothing when the query failed; an empty list when there are no open orders.
  virtual std::optional<std::vector<Json>> get_open_orders() = 0;
  virtual std::optional<std::string> get_new_listen_key() = 0;
  // Nothing both when the wallet has no entry for the token and when the query failed;
  // `failed`, when given, tells the two apart.
  virtual std::optional<Json> query_balance(const std::string& token_id,
                                            bool* failed = nullptr) = 0;
  // Nothing when the query failed; 0 when the account holds no USDT.
  virtual std::optional<Decimal> get_funding_wallet_usdt_balance() = 0;
  virtual bool submit_verification_code(const std::string& biz_no,
                                        const std::string& verify_code) = 0;
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  // Makes the current code and submits it; true when accepted. May throw when the
  // secret cannot make a code (the engine treats that as a serious error).
  virtual bool submit_google_auth_code(const std::string& biz_no) = 0;
};

class StreamManager {
 public:
  virtual ~StreamManager() = default;
  // Starts the two stream tasks on the calling loop and returns at once.
  virtual boost::asio::awaitable<void> start() = 0;
  // Cancels the stream tasks without waiting for them.
  virtual void stop() = 0;
  virtual AsyncQueue<Decimal>& price_queue() = 0;
  virtual AsyncQueue<ExecutionReport>& execution_report_queue() = 0;
};

}  // namespace alpha
