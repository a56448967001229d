/*
 * Adapts a TradingBot to the EngineHandle interface that a run drives, forwarding control calls
 * and reading results straight from the bot. On wrapping, an event relay is put between the bot
 * and its sink, so that a volume estimate seen in any cycle summary can be asked for after the
 * run. The factories at the end build the bot, optionally restrict it to cleaning up, and then
 * wrap it; a null bot becomes a null handle.
 */
#include "gui/app/engine_handle.h"

#include <atomic>

#include "core/factory/trading_bot_factory.h"
#include "frontend/alert_sender.h"

namespace alpha {
namespace {

// Passes the engine's events on, noting whether a cycle's volume was an estimate: the
// run's end says so with the volume.
class VolumeWatch final : public EventSink {
 public:
  // Keeps a reference only, so the inner sink must outlive this object.
  explicit VolumeWatch(EventSink& inner) : inner_(inner) {}
  void log_signal(const LogEntries& entries) override { inner_.log_signal(entries); }
  // The flag is set before forwarding and is never cleared: one estimated cycle marks the whole
  // run's volume as estimated, even if later cycles are exact.
  void cycle_summary_signal(const CycleSummary& s) override {
    if (s.volume_estimated)
      estimated_ = true;
    inner_.cycle_summary_signal(s);
  }
  void bot_finished_signal(const Decimal& result) override { inner_.bot_finished_signal(result); }
  void network_error_signal() override { inner_.network_error_signal(); }
  void proxy_test_finished_signal() override { inner_.proxy_test_finished_signal(); }
  void update_proxy_ui_signal(const std::string& type, const std::string& text) override {
    inner_.update_proxy_ui_signal(type, text);
  }
  void play_sound_signal(const std::string& sound) override { inner_.play_sound_signal(sound); }
  void session_validated_signal() override { inner_.session_validated_signal(); }
  void recovery_check_signal(const std::vector<std::string>& lines, bool offers) override {
    inner_.recovery_check_signal(lines, offers);
  }
  bool estimated() const { return estimated_; }

 private:
  EventSink& inner_;
  // Atomic, so estimated() may be read on a different thread from the one delivering events.
  std::atomic<bool> estimated_{false};
};

class TradingBotHandle final : public EngineHandle {
 public:
  // Needs a non-null bot, which wrap_trading_bot checks first. The relay takes the original
  // emitter before replacing it, so events still reach that sink. A bot without an emitter gets no
  // relay.
  explicit TradingBotHandle(std::unique_ptr<TradingBot> bot) : bot_(std::move(bot)) {
    if (bot_->gui_emitter != nullptr) {
      watch_ = std::make_unique<VolumeWatch>(*bot_->gui_emitter);
      bot_->gui_emitter = watch_.get();
    }
  }

  boost::asio::awaitable<void> start() override { return bot_->start(); }
  boost::asio::awaitable<void> shutdown() override { return bot_->shutdown(); }
  void pause() override { bot_->pause(); }
  void resume() override { bot_->resume(); }
  void stop() override { bot_->stop(); }
  // Derived from the bot's state at each call, so the answer can change between the end of start()
  // and the end of shutdown().
  RunEnd run_end() const override { return run_end_for(bot_->current_state); }
  Decimal initial_usdt_balance() const override { return bot_->initial_usdt_balance; }
  void set_final_usdt_balance(const Decimal& balance) override {
    bot_->final_usdt_balance = balance;
  }
  std::optional<Decimal> get_funding_wallet_usdt_balance() override {
    // Nothing when the query failed: the window shows the result as unknown.
    return bot_->api_client->get_funding_wallet_usdt_balance();
  }
  // run_bot_async calls this before start(), once the journal has issued the run's id.
  void attach_journal(std::shared_ptr<TradeJournal> journal, JournalId run_id) override {
    bot_->set_journal(std::move(journal), run_id);
  }
  // Gives the bot's precise state name, where the base class version would fold every state
  // without its own RunEnd into one fatal-error name.
  std::string final_state_name() const override {
    return std::string(trading_state_name(bot_->current_state));
  }
  int completed_cycles() const override { return bot_->completed_cycles; }
  std::string stop_reason() const override { return bot_->stop_reason; }
  Decimal traded_volume() const override { return bot_->total_trade_usdt; }
  bool cleanup_succeeded() const override { return bot_->cleanup_succeeded(); }
  // Empty unless the ledger is exact and every fee could be valued; run_bot_async then falls back
  // to own_fill_estimate() and marks the result as estimated.
  std::optional<Decimal> own_fill_result() const override {
    const FillSums sums = bot_->ledger.sums();
    if (!bot_->ledger.exact() || !sums.unvalued_fee_assets.empty())
      return std::nullopt;
    return realised_result(sums);
  }
  // The same calculation without those two conditions, so the figure may miss fills or fees.
  std::optional<Decimal> own_fill_estimate() const override {
    return realised_result(bot_->ledger.sums());
  }
  bool volume_estimated() const override { return watch_ && watch_->estimated(); }

 private:
  // Members are destroyed in reverse order of declaration, so bot_ goes first and can still emit
  // through the relay while being torn down. Swapping these two lines would leave it a dangling
  // pointer.
  std::unique_ptr<VolumeWatch> watch_;  // outlives the engine that calls it
  std::unique_ptr<TradingBot> bot_;
};

}  // namespace

// Any state not listed, including one of a bot that has not stopped, becomes Other, which
// run_bot_async treats as a failure.
RunEnd run_end_for(TradingState state) {
  switch (state) {
    case TradingState::STOPPED_SUCCESS:
      return RunEnd::Success;
    case TradingState::STOPPED_NETWORK_ERROR:
      return RunEnd::NetworkError;
    case TradingState::STOPPED_AWAITING_FUNDS:
      return RunEnd::AwaitingFunds;
    case TradingState::STOPPED_LOSS_LIMIT:
      return RunEnd::LossLimit;
    case TradingState::STOPPED_LOGIN_EXPIRED:
      return RunEnd::LoginExpired;
    default:
      return RunEnd::Other;
  }
}

std::unique_ptr<EngineHandle> wrap_trading_bot(std::unique_ptr<TradingBot> bot) {
  if (!bot)
    return nullptr;
  return std::make_unique<TradingBotHandle>(std::move(bot));
}

// The bot works from the run's own config, while the alert sender is built from the process-wide
// settings.
std::unique_ptr<EngineHandle> make_real_engine(EventSink& emitter,
                                               boost::asio::any_io_executor loop,
                                               BotConfig& config) {
  return wrap_trading_bot(make_trading_bot(&emitter, std::move(loop), config, {},
                                           std::chrono::seconds(15),
                                           program_alert_sender(bot_config())));
}

std::unique_ptr<EngineHandle> make_real_recovery_engine(EventSink& emitter,
                                                        boost::asio::any_io_executor loop,
                                                        BotConfig& config,
                                                        const CleanupOnlyRun& cleanup) {
  std::unique_ptr<TradingBot> bot =
      make_trading_bot(&emitter, std::move(loop), config, {}, std::chrono::seconds(15),
                       program_alert_sender(bot_config()));
  // Done before wrapping because the handle offers no way to set it later.
  if (bot)
    bot->set_cleanup_only(cleanup);
  return wrap_trading_bot(std::move(bot));
}

}  // namespace alpha
