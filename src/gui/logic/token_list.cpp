#include "gui/logic/token_list.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <QString>

#include "common/private_file.h"

namespace alpha {

std::optional<std::vector<TokenEntry>> tokens_from_document(const Json& document) {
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
    if (text("name") && text("symbol") && text("base_asset"))
      tokens.push_back(entry);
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
    tokens = tokens_from_document(*got.document);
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
    if (auto from_cache = tokens_from_document(*cached))
      result.tokens = std::move(*from_cache);
  }
  return result;
}

}  // namespace alpha
