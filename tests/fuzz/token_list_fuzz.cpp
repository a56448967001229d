// The token list as the server, the exchange's own list or the cache file gives it: any
// document loads without a crash, the exchange's entries come out whole or are skipped,
// what was downloaded is what the cache gives back, the list is in order of volume, and
// the search finds exactly the symbols that begin with its text.
// Input: the first line is the search text, the rest the list document (an envelope
// object is read as the exchange's list).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/decimal.h"
#include "frontend/exchange_token_list.h"
#include "gui/logic/token_list.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

const std::filesystem::path& cache_path() {
  static const std::filesystem::path path = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("token_list_fuzz." + std::to_string(static_cast<long>(::getpid())));
    std::filesystem::create_directories(d);
    return d / alpha::kTokenCacheFileName;
  }();
  return path;
}

// Every entry read has our three texts, an Alpha base asset and readable figures; an
// entry is either read or counted as skipped.
void check_exchange_list(const alpha::Json& envelope, const alpha::ExchangeTokenList& list) {
  if (list.entries.size() + list.skipped != envelope["data"].size())
    fail("an exchange entry was neither read nor skipped");
  for (const auto& entry : list.entries) {
    for (const char* key : {"name", "symbol", "base_asset"}) {
      if (!entry.contains(key) || !entry[key].is_string() || entry[key].get<std::string>().empty())
        fail("an exchange entry without its text");
    }
    if (!alpha::is_alpha_base_asset(entry["base_asset"].get<std::string>()))
      fail("an exchange entry with a base asset of another form");
    for (const char* key : {alpha::token_figure_keys::kPrice, alpha::token_figure_keys::kVolume24h,
                            alpha::token_figure_keys::kLiquidity}) {
      if (!entry.contains(key))
        continue;
      const auto value = alpha::Decimal::from_json(entry[key]);
      if (!value || value->is_negative())
        fail("an exchange figure that does not read back");
    }
    (void)alpha::token_display_text(entry);
  }
}

// Volumes never rise down the list; entries without one come last.
void check_volume_order(const std::vector<alpha::TokenEntry>& tokens) {
  std::optional<alpha::Decimal> previous;
  bool without = false;
  for (const auto& token : tokens) {
    auto it = token.find(alpha::token_figure_keys::kVolume24h);
    const auto volume = it == token.end() ? std::nullopt : alpha::Decimal::from_json(*it);
    if (!volume) {
      without = true;
      continue;
    }
    if (without || (previous && *volume > *previous))
      fail("the list is not in order of volume");
    previous = volume;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto line_end = input.find('\n');
  const std::string_view search = input.substr(0, line_end);
  const std::string_view body =
      line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

  std::error_code ignored;
  std::filesystem::remove(cache_path(), ignored);
  auto document = alpha::parse_json(body);
  if (document && document->is_object()) {
    if (const auto list = alpha::read_exchange_token_list(*document)) {
      check_exchange_list(*document, *list);
      document = list->entries;
    }
  }
  const auto load = alpha::load_token_list(
      [&] {
        alpha::TokenDownload got;
        got.document = document;
        if (!document)
          got.error = "not JSON";
        return got;
      },
      cache_path());
  auto expected = document ? alpha::tokens_from_document(*document) : std::nullopt;
  if (expected)
    alpha::sort_tokens_by_volume(*expected);
  if (expected) {
    if (load.failure || load.tokens != *expected)
      fail("a good download did not become the list");
    const auto cached = alpha::read_token_cache(cache_path());
    if (!cached || *cached != *document)
      fail("the cache does not give back the download");
  } else if (!load.tokens.empty() || !load.failure) {
    fail("an unusable download gave tokens or no failure");
  }

  check_volume_order(load.tokens);

  const auto matches = alpha::match_tokens(load.tokens, search);
  const std::string needle = alpha::to_lower_text(search);
  std::size_t next = 0;
  for (std::size_t i = 0; i < load.tokens.size(); ++i) {
    const bool match =
        alpha::to_lower_text(load.tokens[i]["symbol"].get<std::string>()).starts_with(needle);
    const bool listed = next < matches.size() && matches[next] == i;
    if (match != listed)
      fail("the search missed a symbol or found a wrong one");
    if (listed)
      ++next;
  }
  (void)alpha::is_single_exact_match(load.tokens, matches, search);
  return 0;
}
