#pragma once

// The engine's client for the exchange's REST endpoints. Each operation makes one
// blocking request, never retries, and turns every failure into its failure value after
// one console line. No line shows a header value, the listen key or a code.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bot_config.h"
#include "common/decimal.h"
#include "common/json_util.h"
#include "core/base/exchange_api.h"

namespace alpha {

class HttpTransport;
struct HttpRequest;
class HttpResult;

struct ApiClientOptions {
  // Host (and port) of the REST endpoints; nothing: the setting EXCHANGE_WEB_HOST.
  std::optional<std::string> web_host;
  // Where requests go; nothing: the process-wide HTTP client.
  HttpTransport* transport = nullptr;
  // Whose proxy settings apply, read at every request; nothing: bot_config().
  const BotConfig* config = nullptr;
  // Limit of place_order and submit_verification_code, and of every other operation.
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds fixed_timeout{std::chrono::seconds(10)};
  // The clock of the rate-limit hold; nothing: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class BinanceAPIClient final : public ExchangeApi {
 public:
  // Throws std::invalid_argument for an empty header map.
  explicit BinanceAPIClient(HeaderMap headers, ApiClientOptions options = {});
  ~BinanceAPIClient() override;
  BinanceAPIClient(const BinanceAPIClient&) = delete;
  BinanceAPIClient& operator=(const BinanceAPIClient&) = delete;

  PlaceOrderResult place_order(const std::string& side, const std::string& base_asset,
                               const std::string& quote_asset, const Decimal& quantity,
                               const Decimal& price) override;
  bool cancel_order(const std::string& order_id, const std::string& symbol) override;
  std::optional<std::vector<Json>> get_open_orders() override;
  std::optional<std::string> get_new_listen_key() override;
  std::optional<Json> query_balance(const std::string& token_id, bool* failed = nullptr) override;
  std::optional<Decimal> get_funding_wallet_usdt_balance() override;
  bool submit_verification_code(const std::string& biz_no, const std::string& verify_code) override;
  ExchangeRefusal refusal() const override;

  // The headers sent with every request, fixed for the client's life.
  const HeaderMap& headers() const { return headers_; }
  // Limit of place_order and submit_verification_code (15 s unless shortened).
  std::chrono::milliseconds timeout() const { return options_.timeout; }

 private:
  // `held`, when given, is set when the request was not sent: a rate limit's wait lasts.
  HttpResult send(const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> query, const Json* body,
                  std::chrono::milliseconds limit, bool* held = nullptr);
  // `body`: the JSON text, empty for none.
  HttpResult send(const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> query, std::string body,
                  std::chrono::milliseconds limit, bool* held = nullptr);
  std::chrono::steady_clock::time_point now() const;
  // True when a rate limit's wait still lasts: the request is not sent, and counts as
  // held back.
  bool hold_request();
  // Notes what a reply's status says of the session, the address or the rate.
  void note_status(const HttpReply& reply);

  HeaderMap headers_;
  ApiClientOptions options_;
  std::string web_host_;

  mutable std::mutex refusal_mutex_;
  ExchangeRefusal refusal_;
  std::chrono::steady_clock::time_point hold_until_{};
  // The wait of the next rate limit that names none; doubles up to a minute.
  std::chrono::milliseconds next_backoff_{std::chrono::seconds(5)};
};

}  // namespace alpha
