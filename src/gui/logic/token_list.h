#pragma once

// The token list without widgets: reading a list document, the cache file, the search.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/decimal.h"
#include "common/json_util.h"

namespace alpha {

inline constexpr const char* kTokenCacheFileName = "tokens_cache.json";

// A token entry as received; "name", "symbol" and "base_asset" are texts, any other
// keys are carried along untouched.
using TokenEntry = Json;

// The usable entries of a list document: objects whose "name", "symbol" and
// "base_asset" are texts, in document order. Nothing when the document is not an array.
// Entries whose name, symbol or base asset is not plain display text are left out and
// counted in `refused` when given.
std::optional<std::vector<TokenEntry>> tokens_from_document(const Json& document,
                                                            std::size_t* refused = nullptr);

// False for text with a control character (C0, DEL, C1), a line or paragraph
// separator, a bidirectional mark (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069), or bytes that are not UTF-8.
bool is_plain_display_text(std::string_view text);

// Indices into `tokens` of the entries whose lower-cased "symbol" begins with the
// lower-cased search text (not trimmed), in list order.
std::vector<std::size_t> match_tokens(const std::vector<TokenEntry>& tokens,
                                      std::string_view search_text);

// True when there is exactly one match and its lower-cased symbol equals the text.
bool is_single_exact_match(const std::vector<TokenEntry>& tokens,
                           const std::vector<std::size_t>& matches, std::string_view search_text);

// Orders the list by 24-hour volume ("volume_24h"), largest first; entries without a
// readable one follow in their own order.
void sort_tokens_by_volume(std::vector<TokenEntry>& tokens);

// Key of an entry the user added by hand (kept in config.json, not from any list).
inline constexpr const char* kAddedByHandKey = "added_by_hand";

// An entry for a token added by hand, named by its symbol.
TokenEntry added_token_entry(const std::string& symbol, const std::string& base_asset);

// The tokens added by hand ahead of the list, those the list already names (same base
// asset) left out.
std::vector<TokenEntry> with_added_tokens(std::vector<TokenEntry> list,
                                          const std::vector<TokenEntry>& added);

// What the check of a token added by hand found: accepted (the exchange's list names it,
// or the public stream published a trade of it in time) or not, and in words why.
struct AddedTokenCheck {
  bool accepted = false;
  std::string reason;
};
using AddedTokenChecker =
    std::function<AddedTokenCheck(const std::string& base_asset, std::chrono::milliseconds wait)>;

// The base asset typed for a token added by hand, trimmed and in upper case, when it is
// "ALPHA_" and digits; the symbol trimmed when it is plain text of 1 to 32 bytes.
std::optional<std::string> typed_base_asset(std::string_view text);
std::optional<std::string> typed_symbol(std::string_view text);

// The token box's text of an entry: its name, then the chain, the last price and the
// 24-hour volume where the entry gives them (the volume in 万 or 亿 USDT), and a mark for
// a token added by hand.
std::string token_display_text(const TokenEntry& token);

// The 24-hour volume as the box shows it: "880.00万", "1.25亿", "950".
std::string format_volume_text(const Decimal& volume);

// Lower case as the search compares (Unicode-aware, not only ASCII).
std::string to_lower_text(std::string_view text);

// Writes the cache in the file form (two-space indent, non-ASCII as is, no final line
// break) through write_private_file: owner-only, whole or not at all, never through a
// link. Returns an
// error description, or nothing on success.
std::optional<std::string> write_token_cache(const std::filesystem::path& path,
                                             const Json& document);

// The cached list, or nothing when the file is missing or not readable JSON.
std::optional<Json> read_token_cache(const std::filesystem::path& path);

// One download of the list document: the parsed body, or the failure's description.
struct TokenDownload {
  std::optional<Json> document;
  std::string error;
};
using TokenDownloader = std::function<TokenDownload()>;

// True when a token-list server of the deployment's own is named (TOKEN_LIST_HOST not
// empty or blank); otherwise the exchange's own list is the source.
bool names_token_list_server(std::string_view host);

// The result of loading: the list (downloaded, else cached, else empty) and the
// failure text for the "下载代币列表失败" line when the download or the cache write failed.
struct TokenLoad {
  std::vector<TokenEntry> tokens;
  std::optional<std::string> failure;
  std::size_t refused = 0;  // entries of the list used that were not plain text
};
TokenLoad load_token_list(const TokenDownloader& download, const std::filesystem::path& cache_path);

}  // namespace alpha
