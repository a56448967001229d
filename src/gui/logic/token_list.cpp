#include "gui/logic/token_list.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <QString>

#include "common/private_file.h"

namespace alpha {

bool is_plain_display_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (lead >= 0x80 && lead < 0xC0)
      return false;  // not UTF-8
    if (i + length > text.size())
      return false;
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
  if (refused != nullptr)
    *refused = 0;
  if (!document.is_array())
    return std::nullopt;
  std::vector<TokenEntry> tokens;
  for (const auto& entry : document) {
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
  const std::string needle = to_lower_text(search_text);
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string symbol = to_lower_text(tokens[i]["symbol"].get<std::string>());
    if (symbol.starts_with(needle))
      matches.push_back(i);
  }
  return matches;
}

bool is_single_exact_match(const std::vector<TokenEntry>& tokens,
                           const std::vector<std::size_t>& matches, std::string_view search_text) {
  if (matches.size() != 1)
    return false;
  return to_lower_text(tokens[matches.front()]["symbol"].get<std::string>()) ==
         to_lower_text(search_text);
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

std::optional<std::string> missing_token_host_text(std::string_view host,
                                                   const std::filesystem::path& settings_file) {
  if (host.find_first_not_of(" \t\r\n") != std::string_view::npos)
    return std::nullopt;
  return fmt::format("未设置代币列表服务器 TOKEN_LIST_HOST，请在设置文件 {} 中填写",
                     settings_file.string());
}

TokenLoad load_token_list(const TokenDownloader& download,
                          const std::filesystem::path& cache_path) {
  TokenLoad result;
  TokenDownload got = download();
  std::optional<std::vector<TokenEntry>> tokens;
  if (got.document) {
    tokens = tokens_from_document(*got.document, &result.refused);
    if (!tokens) {
      got.error = "代币列表格式不正确";
    } else if (auto failed = write_token_cache(cache_path, *got.document)) {
      got.error = *failed;
      tokens.reset();
    }
  }
  if (tokens) {
    result.tokens = std::move(*tokens);
    return result;
  }
  result.failure = got.error;
  if (auto cached = read_token_cache(cache_path)) {
    if (auto from_cache = tokens_from_document(*cached, &result.refused))
      result.tokens = std::move(*from_cache);
  }
  return result;
}

}  // namespace alpha
