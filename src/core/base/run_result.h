#pragma once

// What a run's own fills realised, in USDT. The engine (its loss limit and the cost row)
// and the history window compute the figures here, so that the two always agree.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/decimal.h"

namespace alpha {

// One fill, or one order's cumulative figures.
struct FillLine {
  bool buy = false;
  Decimal quantity;  // token traded
  Decimal quote;     // USDT paid or received
  Decimal price;     // what a commission in the token is valued at
  Decimal commission;
  std::string commission_asset;
};

struct FillSums {
  Decimal bought;  // token, net of commissions taken in the token
  Decimal sold;    // token, commissions taken in the token on sells included
  Decimal buy_quote;
  Decimal sell_quote;
  Decimal usdt_fees;
  Decimal token_fee_value;  // commissions in the token at their fill's price
  // Commission assets that are neither USDT nor the token: left out of every figure.
  std::set<std::string> unvalued_fee_assets;
};

// Adds (sign 1) or takes back (sign -1) one line; `token` is the run's base asset.
void add_fill_line(FillSums& sums, const FillLine& line, std::string_view token, int sign = 1);

// Sells minus buys minus USDT commissions; the tokens still held left out.
Decimal realised_result(const FillSums& sums);
// What the fills leave held of the token.
Decimal tokens_held(const FillSums& sums);
// The result if what is held were sold at `price`.
Decimal result_at_price(const FillSums& sums, const Decimal& price);
// Every commission in USDT: USDT ones as they are, the token's at their fill's price.
Decimal fees_in_usdt(const FillSums& sums);
// -result / volume * 1000; nothing when volume is 0.
std::optional<Decimal> cost_per_1000(const Decimal& result, const Decimal& volume);

// A loss limit of `limit` USDT (0: none) is reached by `result`.
bool loss_limit_reached(const Decimal& result, const Decimal& limit);

}  // namespace alpha
