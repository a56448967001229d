// Whatever the exchange answers, over REST or on a stream, the client must come back
// with a value: no crash, no undefined behaviour, no exception.
// Input: byte 0 picks the HTTP status, byte 1 the operation, the rest is the body (and
// the stream frame).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "common/console_log.h"
#include "common/decimal.h"
#include "core/exchange/api_client.h"
#include "core/streams/stream_frames.h"
#include "net/http/http_client.h"

namespace {

using namespace alpha;

class ScriptedTransport final : public HttpTransport {
 public:
  explicit ScriptedTransport(HttpResult result) : result_(std::move(result)) {}
  HttpResult send(const HttpRequest&) override { return result_; }

 private:
  HttpResult result_;
};

constexpr long kStatuses[] = {200, 200, 200, 400, 401, 403, 429, 500, 502};

void call(BinanceAPIClient& client, std::uint8_t op) {
  switch (op % 8) {
    case 0:
      client.place_order("BUY", "ALPHA_1", "USDT", Decimal("812.34"), Decimal("0.01231"));
      break;
    case 1:
      client.place_order("SELL", "ALPHA_1", "USDT", Decimal("812.34"), Decimal("0.01231"));
      break;
    case 2:
      client.cancel_order("123", "ALPHA_1USDT");
      break;
    case 3:
      client.get_open_orders();
      break;
    case 4:
      client.get_new_listen_key();
      break;
    case 5:
      client.query_balance("ALPHA_1");
      break;
    case 6:
      client.get_funding_wallet_usdt_balance();
      break;
    case 7:
      client.submit_verification_code("biz", "123456");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    set_console_output_enabled(false);
    return true;
  }();
  (void)quiet;
  if (size < 2)
    return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);

  HttpReply reply;
  reply.status = kStatuses[data[0] % std::size(kStatuses)];
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = body;
  ScriptedTransport transport(std::move(reply));
  BotConfig config;
  HeaderMap headers;
  headers["clienttype"] = "web";
  BinanceAPIClient client(
      headers,
      ApiClientOptions{.web_host = "exchange.test", .transport = &transport, .config = &config});
  try {
    call(client, data[1]);
  } catch (const std::exception& e) {
    // Every operation turns its failures into values: anything thrown is a finding.
    std::fprintf(stderr, "operation %d threw: %s\n", data[1] % 8, e.what());
    std::abort();
  }

  // The same bytes as stream frames: the parsers report, they never throw.
  (void)parse_public_frame(body);
  (void)parse_private_frame(body);
  return 0;
}
