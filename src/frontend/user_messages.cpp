/*
 * Turns failures into window sentences by two independent routes: free transport text is
 * lower-cased and searched for known fragments, and an HTTP status goes through a table and then a
 * range check. Both end in a general sentence, so unknown input still yields text.
 */
#include "frontend/user_messages.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include <fmt/format.h>

namespace alpha {
namespace {

// Matches substrings, not whole words, and is case-sensitive: callers pass lower-case fragments
// and lower-cased text.
bool has_any(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

}  // namespace

std::string network_error_sentence(std::string_view transport_error) {
  std::string text(transport_error);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // non-ASCII bytes can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The proxy's own refusals first: their texts also name a connection.
  if (has_any(text, {"407", "proxy auth"}))
    return "代理要求身份验证，请检查代理的用户名和密码";
  if (has_any(text, {"proxy", "tunnel"}))
    return "无法通过代理连接，请检查代理的地址、端口和类型";
  if (has_any(text, {"resolve", "name or service"}))
    return "无法解析服务器地址，请检查网络连接";
  // Tested before "connect", so "Connection timed out" is reported as a timeout.
  if (has_any(text, {"timed out", "timeout"}))
    return "连接超时，请检查网络或代理";
  if (has_any(text, {"ssl", "tls", "certificate"}))
    return "无法建立安全连接（证书验证失败），请检查网络或代理";
  if (text.find("too large") != std::string::npos)
    return "服务器的回复过大";
  if (has_any(text, {"connect", "refused", "unreachable"}))
    return "无法连接到服务器，请检查网络或代理";
  if (has_any(text, {"closed", "reset", "empty reply", "recv failure", "send failure"}))
    return "连接被中断，请检查网络或代理";
  return "网络请求失败，请检查网络或代理";
}

std::string http_status_sentence(long status) {
  switch (status) {
    case 401:
      return "登录已失效（HTTP 401）";
    case 403:
      return "访问被拒绝（HTTP 403）";
    case 404:
      return "服务器上没有这个地址（HTTP 404）";
    case 407:
      return "代理要求身份验证（HTTP 407），请检查代理的用户名和密码";
    case 418:
    case 429:
      return fmt::format("请求过于频繁，已被限制（HTTP {}），请稍后再试", status);
    default:
      break;
  }
  // Reached only by unlisted statuses: 503 counts as a server problem, 400 falls through to the
  // refusal below.
  if (status >= 500)
    return fmt::format("服务器暂时无法处理（HTTP {}），请稍后再试", status);
  return fmt::format("服务器拒绝了请求（HTTP {}）", status);
}

}  // namespace alpha
