// Stream frames end to end: each line of the input is one frame of the public or the
// private stream (first byte 'P' for public), read as the stream manager reads it and
// queued for a whole engine run (funds check, buy, sell, cleanup) against a quiet
// scripted exchange in virtual time. Whatever the frames hold, the run ends by itself or
// after a stop (the sell phase, which reposts until sold, only when cancelled): no crash,
// no undefined behaviour, no exception out of the engine.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/console_log.h"
#include "core/engine/trading_bot.h"
#include "core/streams/stream_frames.h"

namespace {

namespace asio = boost::asio;
using namespace alpha;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Accepts every order with the next id, holds 100 USDT and a little of the token.
class QuietExchange final : public ExchangeApi {
 public:
  PlaceOrderResult place_order(const std::string&, const std::string&, const std::string&,
                               const Decimal&, const Decimal&) override {
    return {std::to_string(++next_id_), std::nullopt, PlaceOutcome::Placed};
  }
  bool cancel_order(const std::string&, const std::string&) override { return true; }
  std::optional<std::vector<Json>> get_open_orders() override { return std::vector<Json>{}; }
  std::optional<std::string> get_new_listen_key() override { return "key"; }
  std::optional<Json> query_balance(const std::string& token_id, bool* failed) override {
    if (failed)
      *failed = false;
    return Json{{"tokenId", token_id}, {"amount", "0.5"}, {"free", "0.5"}, {"locked", "0"}};
  }
  std::optional<Decimal> get_funding_wallet_usdt_balance() override { return Decimal(100); }
  bool submit_verification_code(const std::string&, const std::string&) override { return true; }

 private:
  int next_id_ = 0;
};

class FrameStreams final : public StreamManager {
 public:
  explicit FrameStreams(asio::any_io_executor executor) : prices_(executor), reports_(executor) {}
  asio::awaitable<void> start() override { co_return; }
  void stop() override {}
  AsyncQueue<Decimal>& price_queue() override { return prices_; }
  AsyncQueue<ExecutionReport>& execution_report_queue() override { return reports_; }

 private:
  AsyncQueue<Decimal> prices_;
  AsyncQueue<ExecutionReport> reports_;
};

class MidRandom final : public RandomSource {
 public:
  double gauss(double mean, double) override { return mean; }
  double uniform(double a, double b) override { return a + (b - a) / 2; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    set_console_output_enabled(false);
    return true;
  }();
  (void)quiet;
  asio::io_context ctx;
  auto clock = std::make_shared<VirtualClock>();
  BotConfig config;
  config.set_token("ALPHA_1", "ALPHA_1", "ALPHA_1USDT");
  config.set_TOTAL_CYCLES(1);
  config.set_RANDOM_DELAY_ENABLED(false);
  config.set_AMOUNT_FLOAT_ENABLED(false);

  auto streams = std::make_unique<FrameStreams>(ctx.get_executor());
  FrameStreams* queues = streams.get();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; start <= input.size();) {
    auto end = input.find('\n', start);
    if (end == std::string_view::npos)
      end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (line.empty())
      continue;
    // As the stream manager delivers: items are queued, everything else is dropped.
    if (line.front() == 'P') {
      auto frame = parse_public_frame(line.substr(1));
      if (frame.kind == FrameKind::Item)
        queues->price_queue().push(std::move(*frame.price));
    } else {
      auto frame = parse_private_frame(line);
      if (frame.kind == FrameKind::Item)
        queues->execution_report_queue().push(std::move(*frame.report));
    }
  }

  TradingBotParts parts;
  parts.api_client = std::make_unique<QuietExchange>();
  parts.make_websocket_manager = [&](ExchangeApi&) -> std::unique_ptr<StreamManager> {
    return std::move(streams);
  };
  parts.clock = clock;
  parts.executor = std::make_shared<InlineExecutor>();
  parts.random = std::make_shared<MidRandom>();
  parts.config = &config;
  TradingBot bot(nullptr, std::move(parts));

  bool finished = false;
  bool cancelled = false;
  asio::cancellation_signal cancel;
  asio::co_spawn(ctx, bot.start(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   if (e && !cancelled)
                     fail("an exception escaped the engine's run");
                   finished = true;
                 }));
  const auto done = [&] { return finished; };
  // Without further frames every wait runs out; a few virtual minutes end the run.
  using std::chrono::minutes;
  clock->run(ctx, done, minutes(10));
  if (!finished) {
    bot.stop();
    clock->run(ctx, done, minutes(20));
  }
  if (!finished) {
    // Only the sell phase may outlast a stop: it reposts until the token is sold, and
    // this exchange never fills.
    const auto state = bot.current_state;
    if (state != TradingState::ATTEMPTING_SELL && state != TradingState::TRACKING_SELL &&
        state != TradingState::CANCELLING_SELL) {
      fail("the run did not end after a stop");
    }
    cancelled = true;
    cancel.emit(asio::cancellation_type::terminal);
    clock->run(ctx, done, minutes(30));
    if (!finished)
      fail("the run did not end when cancelled");
  }
  bool down = false;
  asio::co_spawn(ctx, bot.shutdown(), [&](std::exception_ptr) { down = true; });
  const auto shut = [&] { return down; };
  clock->run(ctx, shut, minutes(40));
  return 0;
}
