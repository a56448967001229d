#pragma once

// Recovery at start: what the trade journal knows of a run that did not end (the program
// crashed, was killed or lost power mid-run), what the exchange shows of it once the
// session is valid, and the texts the window shows. No Qt.

#include <optional>
#include <string>
#include <vector>

#include "common/bot_config.h"
#include "common/decimal.h"
#include "common/json_util.h"
#include "core/base/cleanup_only.h"
#include "core/base/exchange_api.h"
#include "core/base/trade_journal.h"

namespace alpha {

// The ending written for an earlier run once a recovery run has cleaned up after it.
inline constexpr std::string_view RECOVERED_ENDING = "RECOVERED";

struct UnfinishedRun {
  JournalRun run;
  // Orders that may still stand on the exchange: placed, found, of unknown outcome or
  // without a written outcome, whose last status is not final.
  std::vector<JournalOrder> maybe_open;
  // Filled buys minus filled sells minus commissions paid in the token.
  Decimal tokens_left;
};

struct JournalKnowledge {
  bool readable = true;
  std::optional<UnfinishedRun> unfinished;  // the newest run without an end
};

JournalKnowledge what_the_journal_knows(JournalSource& journal);

// True for an order that may be open by what the journal holds.
bool may_be_open(const JournalOrder& order);

// The lines shown at start (console and dialog).
std::vector<std::string> unfinished_run_lines(const JournalKnowledge& knowledge);

// What the exchange shows for the unfinished run's token.
struct ExchangeCheck {
  bool orders_read = false;
  std::vector<Json> token_orders;  // open orders of the token
  bool balance_read = false;
  Decimal free;
  Decimal locked;
};

// Something of the unfinished run's to clean up (an order it placed or may have placed,
// tokens it bought above what the account held before it), or something that could not
// be read. The account owner's own holding and orders are not the run's.
bool needs_cleanup(const UnfinishedRun& unfinished, const ExchangeCheck& check);

ExchangeCheck check_against_exchange(ExchangeApi& api, const std::string& token);

std::vector<std::string> exchange_check_lines(const UnfinishedRun& unfinished,
                                              const ExchangeCheck& check);

// What the clean-up run is given of the earlier run: its orders that may stand (by id, or
// by side, quantity and price when the id stayed unknown), what the account held before
// it, and its position by its fills.
CleanupOnlyRun cleanup_run_for(const UnfinishedRun& unfinished);

// The settings of the clean-up run: the session, proxy and secret in force now, the
// token of the earlier run.
void apply_recovery_token(BotConfig& config, const std::string& token);

}  // namespace alpha
