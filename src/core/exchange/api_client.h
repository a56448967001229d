#pragma once

// The engine's client for the exchange's REST endpoints. Each operation makes one
// blocking request, never retries, and turns every failure into its failure value after
// one console line. No line shows a header value, the listen key or a code.

#include <chrono>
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

  // The headers sent with every request, fixed for the client's life.
  const HeaderMap& headers() const { return headers_; }
  // Limit of place_order and submit_verification_code (15 s unless shortened).
  std::chrono::milliseconds timeout() const { return options_.timeout; }

 private:
  HttpResult send(const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> query, const Json* body,
                  std::chrono::milliseconds limit);
  // `body`: the JSON text, empty for none.
  HttpResult send(const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> query, std::string body,
                  std::chrono::milliseconds limit);

  HeaderMap headers_;
  ApiClientOptions options_;
  std::string web_host_;
};

}  // namespace alpha
