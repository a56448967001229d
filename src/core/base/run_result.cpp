/*
 * Keeps a run's running sums of fills and derives its USDT figures from them. add_fill_line does
 * the bookkeeping; the other functions compute from the sums and change nothing, so they may be
 * called at any point between fills.
 */
#include "core/base/run_result.h"

namespace alpha {
namespace {

void add_signed(Decimal& total, const Decimal& value, int sign) {
  if (sign >= 0)
    total += value;
  else
    total -= value;
}

}  // namespace

// Taking a line back needs the same values and token it was added with, or a remainder stays in
// the sums.
void add_fill_line(FillSums& sums, const FillLine& line, std::string_view token, int sign) {
  if (line.buy) {
    add_signed(sums.bought, line.quantity, sign);
    add_signed(sums.buy_quote, line.quote, sign);
  } else {
    add_signed(sums.sold, line.quantity, sign);
    add_signed(sums.sell_quote, line.quote, sign);
  }
  if (line.commission.is_zero())
    return;
  if (line.commission_asset == "USDT") {
    add_signed(sums.usdt_fees, line.commission, sign);
  } else if (!token.empty() && line.commission_asset == token) {
    // Taken from the token: that much less of it is held; its value is a cost already
    // counted by what the rest sells for.
    if (line.buy)
      add_signed(sums.bought, line.commission, -sign);
    else
      add_signed(sums.sold, line.commission, sign);
    // A buy of 10 at 2 with 0.01 token commission leaves bought 9.99 and adds 0.02 here;
    // realised_result does not subtract it.
    add_signed(sums.token_fee_value, line.commission * line.price, sign);
  } else if (sign > 0) {
    sums.unvalued_fee_assets.insert(line.commission_asset);
  }
}

Decimal realised_result(const FillSums& sums) {
  return sums.sell_quote - sums.buy_quote - sums.usdt_fees;
}

Decimal tokens_held(const FillSums& sums) {
  return sums.bought - sums.sold;
}

Decimal result_at_price(const FillSums& sums, const Decimal& price) {
  return realised_result(sums) + tokens_held(sums) * price;
}

Decimal fees_in_usdt(const FillSums& sums) {
  return sums.usdt_fees + sums.token_fee_value;
}

std::optional<Decimal> cost_per_1000(const Decimal& result, const Decimal& volume) {
  if (volume.is_zero())
    return std::nullopt;
  // A result of -0.5 on a volume of 2000 costs 0.25 per 1000; a profit gives a negative cost.
  return -result / volume * Decimal(1000);
}

bool loss_limit_reached(const Decimal& result, const Decimal& limit) {
  return limit > Decimal(0) && -result >= limit;
}

}  // namespace alpha
