// The token list as the server or the cache file gives it: any document loads without
// a crash, what was downloaded is what the cache gives back, and the search finds
// exactly the symbols that begin with its text.
// Input: the first line is the search text, the rest the list document.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto line_end = input.find('\n');
  const std::string_view search = input.substr(0, line_end);
  const std::string_view body =
      line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

  std::error_code ignored;
  std::filesystem::remove(cache_path(), ignored);
  const auto document = alpha::parse_json(body);
  const auto load = alpha::load_token_list(
      [&] {
        alpha::TokenDownload got;
        got.document = document;
        if (!document)
          got.error = "not JSON";
        return got;
      },
      cache_path());
  const auto expected = document ? alpha::tokens_from_document(*document) : std::nullopt;
  if (expected) {
    if (load.failure || load.tokens != *expected)
      fail("a good download did not become the list");
    const auto cached = alpha::read_token_cache(cache_path());
    if (!cached || *cached != *document)
      fail("the cache does not give back the download");
  } else if (!load.tokens.empty() || !load.failure) {
    fail("an unusable download gave tokens or no failure");
  }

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
