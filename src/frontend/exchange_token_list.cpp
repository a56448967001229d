/*
 * Converts the exchange's reply into token entries with this program's own keys.
 * read_exchange_token_list walks the "data" array, requires a symbol and a base asset that
 * is_alpha_base_asset accepts, and then adds the optional figures that can be read. A bad entry
 * costs only itself, while a wrong envelope gives no list at all. The base asset check also
 * filters the stored tokens in config_file.cpp.
 */
#include "frontend/exchange_token_list.h"

#include "common/decimal.h"

namespace alpha {
namespace {

namespace from = exchange_token_fields;
namespace to = token_figure_keys;

// Counts bytes, not characters: a symbol in three-byte UTF-8 characters may have at most 21.
constexpr std::size_t kMaxSymbolBytes = 64;

// The pointer refers into `entry` and is valid only as long as that is. Absent, not text and empty
// all give null.
const Json* text_member(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return nullptr;
  return &*it;
}

// A figure as decimal text; nothing for anything that is not a finite number, and for a
// negative one where only zero and above make sense.
std::optional<std::string> figure(const Json& entry, const char* key, bool signed_value) {
  auto it = entry.find(key);
  if (it == entry.end())
    return std::nullopt;
  auto value = Decimal::from_json(*it);
  if (!value || (!signed_value && value->is_negative()))
    return std::nullopt;
  return value->to_string();
}

}  // namespace

bool is_alpha_base_asset(std::string_view text) {
  constexpr std::string_view prefix = "ALPHA_";
  if (!text.starts_with(prefix))
    return false;
  const std::string_view digits = text.substr(prefix.size());
  // "ALPHA_118" leaves "118" and passes; "ALPHA_" alone leaves nothing and fails.
  if (digits.empty() || digits.size() > 9)
    return false;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return false;
  }
  return true;
}

std::optional<ExchangeTokenList> read_exchange_token_list(const Json& envelope) {
  if (!envelope.is_object())
    return std::nullopt;
  auto data = envelope.find(from::kData);
  if (data == envelope.end() || !data->is_array())
    return std::nullopt;
  ExchangeTokenList list;
  for (const Json& entry : *data) {
    // The object test comes first, so an entry of another kind gives two nulls and is counted as
    // skipped once.
    const Json* symbol = entry.is_object() ? text_member(entry, from::kSymbol) : nullptr;
    const Json* alpha_id = entry.is_object() ? text_member(entry, from::kAlphaId) : nullptr;
    if (symbol == nullptr || alpha_id == nullptr ||
        symbol->get_ref<const std::string&>().size() > kMaxSymbolBytes ||
        !is_alpha_base_asset(alpha_id->get_ref<const std::string&>())) {
      ++list.skipped;
      continue;
    }
    Json token = Json::object();
    const Json* name = text_member(entry, from::kName);
    token["name"] = name != nullptr ? *name : *symbol;
    token["symbol"] = *symbol;
    token["base_asset"] = *alpha_id;
    if (const Json* chain = text_member(entry, from::kChain))
      token[to::kChain] = *chain;
    if (auto price = figure(entry, from::kPrice, false))
      token[to::kPrice] = *price;
    if (auto volume = figure(entry, from::kVolume24h, false))
      token[to::kVolume24h] = *volume;
    // The one figure that may be below zero: a change of -1 is kept, a price of -1 is left out.
    if (auto change = figure(entry, from::kChange24h, true))
      token[to::kChange24h] = *change;
    if (auto liquidity = figure(entry, from::kLiquidity, false))
      token[to::kLiquidity] = *liquidity;
    list.entries.push_back(std::move(token));
  }
  return list;
}

}  // namespace alpha
