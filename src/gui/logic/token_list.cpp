/*
 * Turns a token-list document into entries that can be shown, searched, sorted and cached. A load
 * runs the download first, filters the document, writes it unfiltered to the cache file and sorts
 * what was kept; if a step before the sort fails, the cached document goes through the same filter
 * and sort instead. The filter makes sure that name, symbol and base_asset are plain texts, and
 * the search and display functions read the keys they need without testing again, so entries from
 * elsewhere must carry them too.
 */
#include "gui/logic/token_list.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <QString>

#include "common/private_file.h"
#include "frontend/exchange_token_list.h"

namespace alpha {

// Decodes one code point at a time and stops at the first that is refused. Empty text passes, so a
// caller that needs content must test for it.
bool is_plain_display_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: 0x41 means 1 byte, 0xC3 means 2, 0xE4 means 3 and
    // 0xF0 means 4.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (lead >= 0x80 && lead < 0xC0)
      return false;  // not UTF-8
    // A sequence cut off by the end of the text is refused here, which also keeps the loop below
    // inside the buffer.
    if (i + length > text.size())
      return false;
    // Keeps the lead byte's payload bits; each continuation byte then adds six more. E2 80 AE
    // gives 0x02, then 0x80, then 0x202E, which is refused below.
    char32_t code = length == 1   ? lead
                    : length == 2 ? (lead & 0x1F)
                    : length == 3 ? (lead & 0x0F)
                                  : (lead & 0x07);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80)
        return false;
      code = (code << 6) | (next & 0x3F);
    }
    i += length;
    const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
    // Marks that reorder or reverse what follows them: a name could pose as another.
    const bool bidi = code == 0x061C || code == 0x200E || code == 0x200F ||
                      (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
    const bool line_break = code == 0x2028 || code == 0x2029;
    if (control || bidi || line_break)
      return false;
  }
  return true;
}

std::optional<std::vector<TokenEntry>> tokens_from_document(const Json& document,
                                                            std::size_t* refused) {
  // Reset before any return, because load_token_list passes the same counter for the download and
  // then for the cache.
  if (refused != nullptr)
    *refused = 0;
  if (!document.is_array())
    return std::nullopt;
  std::vector<TokenEntry> tokens;
  for (const auto& entry : document) {
    // Entries of the wrong shape are skipped without being counted; `refused` grows only for
    // entries with all three texts where one is not plain.
    if (!entry.is_object())
      continue;
    const auto text = [&](const char* key) {
      auto it = entry.find(key);
      return it != entry.end() && it->is_string();
    };
    if (!(text("name") && text("symbol") && text("base_asset")))
      continue;
    const auto plain = [&](const char* key) {
      return is_plain_display_text(entry[key].get_ref<const std::string&>());
    };
    if (plain("name") && plain("symbol") && plain("base_asset")) {
      tokens.push_back(entry);
    } else if (refused != nullptr) {
      ++*refused;
    }
  }
  return tokens;
}

std::string to_lower_text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
      .toLower()
      .toStdString();
}

std::vector<std::size_t> match_tokens(const std::vector<TokenEntry>& tokens,
                                      std::string_view search_text) {
  // An empty search text gives an empty needle, which every symbol starts with, so the whole list
  // matches.
  const std::string needle = to_lower_text(search_text);
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string symbol = to_lower_text(tokens[i]["symbol"].get<std::string>());
    if (symbol.starts_with(needle))
      matches.push_back(i);
  }
  return matches;
}

// `matches` must come from match_tokens over the same list, as its index is used unchecked. With
// the symbols "AB" and "ABC", the text "ab" matches both and gives false, while "abc" gives true.
bool is_single_exact_match(const std::vector<TokenEntry>& tokens,
                           const std::vector<std::size_t>& matches, std::string_view search_text) {
  if (matches.size() != 1)
    return false;
  return to_lower_text(tokens[matches.front()]["symbol"].get<std::string>()) ==
         to_lower_text(search_text);
}

namespace {

std::optional<Decimal> figure_of(const TokenEntry& token, const char* key) {
  auto it = token.find(key);
  if (it == token.end())
    return std::nullopt;
  return Decimal::from_json(*it);
}

// Gives an empty string for a missing key, a value that is not a text, or a text with refused
// characters. tokens_from_document tests only the three required keys, so an optional one such as
// the chain is tested here.
std::string plain_text_of(const TokenEntry& token, const char* key) {
  auto it = token.find(key);
  if (it == token.end() || !it->is_string() || !is_plain_display_text(it->get<std::string>()))
    return {};
  return it->get<std::string>();
}

// A price without trailing zeros, at most 8 decimals: "0.0123", "3.2".
std::string price_text(const Decimal& price) {
  // The eight decimals put a point in the text for the trimming to stop at: "3.20000000" becomes
  // "3.2", and "100.00000000" becomes "100." and then "100".
  std::string text = price.to_fixed(8);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.ends_with('.'))
    text.pop_back();
  return text;
}

}  // namespace

// Each volume is read once into a pair with its token, so the comparisons do not parse JSON again.
// The tokens are moved out and back, not copied.
void sort_tokens_by_volume(std::vector<TokenEntry>& tokens) {
  std::vector<std::pair<std::optional<Decimal>, TokenEntry>> keyed;
  keyed.reserve(tokens.size());
  for (auto& token : tokens)
    keyed.emplace_back(figure_of(token, token_figure_keys::kVolume24h), std::move(token));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // An entry with a volume goes before one without. Two without compare as equal, which the
    // sort's ordering rules require, and the stable sort then keeps their order.
    if (!a.first || !b.first)
      return a.first.has_value() && !b.first.has_value();
    return *a.first > *b.first;
  });
  tokens.clear();
  for (auto& [volume, token] : keyed)
    tokens.push_back(std::move(token));
}

TokenEntry added_token_entry(const std::string& symbol, const std::string& base_asset) {
  return Json{
      {"name", symbol}, {"symbol", symbol}, {"base_asset", base_asset}, {kAddedByHandKey, true}};
}

std::vector<TokenEntry> with_added_tokens(std::vector<TokenEntry> list,
                                          const std::vector<TokenEntry>& added) {
  std::vector<TokenEntry> result;
  for (const auto& token : added) {
    // The list's own entry wins over the one added by hand, so the figures it carries are kept.
    // The test must run before the loop below moves the list's entries out.
    const bool listed = std::any_of(list.begin(), list.end(), [&](const TokenEntry& entry) {
      return entry["base_asset"] == token["base_asset"];
    });
    if (!listed)
      result.push_back(token);
  }
  for (auto& entry : list)
    result.push_back(std::move(entry));
  return result;
}

namespace {

std::string trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  // Blank text has to leave here, since the length below would otherwise be computed from npos.
  if (begin == std::string_view::npos)
    return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

std::optional<std::string> typed_base_asset(std::string_view text) {
  std::string asset = trimmed(text);
  // Only ASCII letters are raised: " alpha_12 " becomes "ALPHA_12", and other bytes reach the
  // check below unchanged.
  for (char& c : asset)
    c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (!is_alpha_base_asset(asset))
    return std::nullopt;
  return asset;
}

std::optional<std::string> typed_symbol(std::string_view text) {
  std::string symbol = trimmed(text);
  // The limit counts bytes: ten characters of three bytes each fit, eleven (33 bytes) do not.
  if (symbol.empty() || symbol.size() > 32 || !is_plain_display_text(symbol))
    return std::nullopt;
  return symbol;
}

std::string format_volume_text(const Decimal& volume) {
  // The larger unit is tested first: 125000000 is divided by 100000000, 8800000 only by 10000, and
  // 950 keeps its own figure without a unit.
  if (volume >= Decimal(100000000))
    return (volume / Decimal(100000000)).to_fixed(2) + "亿";
  if (volume >= Decimal(10000))
    return (volume / Decimal(10000)).to_fixed(2) + "万";
  return volume.to_fixed(0);
}

std::string token_display_text(const TokenEntry& token) {
  std::string text = token["name"].get<std::string>();
  // Only the JSON value true brings the mark; the text "true" does not.
  if (auto it = token.find(kAddedByHandKey); it != token.end() && *it == true)
    text += " [手动添加]";
  if (std::string chain = plain_text_of(token, token_figure_keys::kChain); !chain.empty())
    text += " · " + chain;
  if (auto price = figure_of(token, token_figure_keys::kPrice))
    text += " · 价格 " + price_text(*price);
  if (auto volume = figure_of(token, token_figure_keys::kVolume24h))
    text += " · 24h成交额 " + format_volume_text(*volume);
  return text;
}

std::optional<std::string> write_token_cache(const std::filesystem::path& path,
                                             const Json& document) {
  return write_private_file(path, dump_json(document, JsonStyle::File));
}

std::optional<Json> read_token_cache(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return parse_json(buffer.str());
}

bool names_token_list_server(std::string_view host) {
  return host.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

TokenLoad load_token_list(const TokenDownloader& download,
                          const std::filesystem::path& cache_path) {
  TokenLoad result;
  TokenDownload got = download();
  std::optional<std::vector<TokenEntry>> tokens;
  if (got.document) {
    // A document that is not an array fails before the cache write, so it cannot replace the list
    // cached earlier.
    tokens = tokens_from_document(*got.document, &result.refused);
    if (!tokens) {
      got.error = "代币列表格式不正确";
    } else if (auto failed = write_token_cache(cache_path, *got.document)) {
      // A list that could not be cached is dropped although it was readable, and the load goes on
      // with what the cache file holds.
      got.error = *failed;
      tokens.reset();
    }
  }
  if (tokens) {
    result.tokens = std::move(*tokens);
    sort_tokens_by_volume(result.tokens);
    return result;
  }
  // The failure is set even when the cache then supplies a list, so a caller can get tokens and a
  // failure together.
  result.failure = got.error;
  if (auto cached = read_token_cache(cache_path)) {
    if (auto from_cache = tokens_from_document(*cached, &result.refused))
      result.tokens = std::move(*from_cache);
    sort_tokens_by_volume(result.tokens);
  }
  return result;
}

}  // namespace alpha
