#pragma once

// The exchange's own Alpha token list, the public one its web page loads without a login,
// turned into entries of the token list's own form. Every name the client reads of that
// reply is here. No Qt.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_util.h"

namespace alpha {

// What the exchange's entries call their members.
namespace exchange_token_fields {
inline constexpr const char* kData = "data";
inline constexpr const char* kName = "name";
inline constexpr const char* kSymbol = "symbol";
inline constexpr const char* kAlphaId = "alphaId";  // the base asset, "ALPHA_118"
inline constexpr const char* kChain = "chainName";
inline constexpr const char* kPrice = "price";
inline constexpr const char* kVolume24h = "volume24h";
inline constexpr const char* kChange24h = "percentChange24h";
inline constexpr const char* kLiquidity = "liquidity";
}  // namespace exchange_token_fields

// Keys of a token entry beyond "name", "symbol" and "base_asset": the figures that help
// choose, shown where the list gives them. A list of our own may carry them too.
namespace token_figure_keys {
inline constexpr const char* kChain = "chain";
inline constexpr const char* kPrice = "price";
inline constexpr const char* kVolume24h = "volume_24h";
inline constexpr const char* kChange24h = "percent_change_24h";
inline constexpr const char* kLiquidity = "liquidity";
}  // namespace token_figure_keys

// True for a base asset as the exchange names Alpha tokens: "ALPHA_" and 1 to 9 digits.
bool is_alpha_base_asset(std::string_view text);

struct ExchangeTokenList {
  // Entries with "name", "symbol", "base_asset" and, where given, the figures above
  // (numbers as decimal text, the chain as text), in the exchange's order.
  Json entries = Json::array();
  std::size_t skipped = 0;  // entries without a usable "alphaId" and "symbol"
};

// The reply body's envelope read: nothing when it is not one whose "data" is a list
// (a refusal, a changed form). An entry without a usable symbol or base asset is
// skipped; a name missing or not text becomes the symbol; a figure that is not a
// number, or a chain that is not text, is left out.
std::optional<ExchangeTokenList> read_exchange_token_list(const Json& envelope);

}  // namespace alpha
