/*
 * Turns trading calls into HTTP requests to the exchange's web host and reduces the replies to
 * order results, lists, balances and flags. A call builds its body and passes through send, which
 * checks the shared rate hold, reads the proxy, hands the request to the transport and records the
 * status that came back. read_json then yields a JSON object or an error text, and the call judges
 * the object by its own rule. Refusals are kept as growing counts under one mutex, so callers
 * compare them with what they saw before. Exceptions met while a request is sent or its reply read
 * are logged and become a failure value.
 */
#include "core/exchange/api_client.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/console_log.h"
#include "common/debug_log.h"
#include "common/inline_json.h"
#include "common/settings.h"
#include "core/base/endpoints.h"
#include "core/base/proxy_parser.h"
#include "net/http/http_client.h"

namespace alpha {
namespace {

constexpr const char* kUnknownError = "未知错误";
// Used when a 429 or 418 names no readable wait. From here the waits run 5, 10, 20, 40, 60 seconds
// and then stay at 60.
constexpr std::chrono::milliseconds kFirstBackoff = std::chrono::seconds(5);
constexpr std::chrono::milliseconds kLongestBackoff = std::chrono::seconds(60);
constexpr const char* kHeldText = "请求未发送：交易所要求的等待尚未结束";

// "Retry-After" in whole seconds; nothing when it is missing or names no such number.
std::optional<std::chrono::seconds> retry_after(const HttpReply& reply) {
  const std::optional<std::string> value = reply.header("Retry-After");
  // No header means no opinion: note_status falls back to its own growing wait.
  if (!value)
    return std::nullopt;
  // A view into value, which must stay alive until the digits are converted below.
  std::string_view text = *value;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  // Up to nine digits: more than thirty years is no wait a run can keep.
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) {
        // Signs, fractions and the date form of the header fail this test and count as no number.
        // The cast is needed because isdigit is undefined for negative char values.
        return std::isdigit(static_cast<unsigned char>(c));
      })) {
    return std::nullopt;
  }
  // At most 999999999 gets here, which fits even a 32-bit long, so stol can neither overflow nor
  // meet a non-digit. "0" is accepted and gives a wait of zero.
  return std::chrono::seconds(std::stol(std::string(text)));
}

// A reply whose body is a JSON object.
struct JsonReply {
  HttpReply reply;
  Json body;
};

// The reply read as the envelope of the exchange, or the description of the request
// error: transport failure, error status (where tested), a body that is not a JSON
// object.
std::variant<JsonReply, std::string> read_json(HttpResult result, bool test_status) {
  // No reply came at all: the transport failed, or send held the request back or could not read
  // the proxy.
  if (!result.ok())
    return result.error().description;
  HttpReply reply = std::move(result).reply();
  // Callers that want the exchange's own message from an error reply pass false, since this branch
  // drops the body.
  if (test_status && is_http_error_status(reply.status)) {
    return http_status_error_text(reply.status);
  }
  auto parsed = parse_json(reply.body);
  if (!parsed)
    return fmt::format("reply is not JSON (HTTP status {})", reply.status);
  // A bare list or text is valid JSON but has no members to look up; past this point callers can
  // count on an object.
  if (!parsed->is_object()) {
    return fmt::format("reply is not a JSON object (HTTP status {})", reply.status);
  }
  Json body = std::move(*parsed);
  // The raw reply travels along with the parsed body, because callers still need its status and
  // log its text.
  return JsonReply{std::move(reply), std::move(body)};
}

std::string text_of(const Json& value) {
  // A text comes back without quotes, any other value as its JSON: "busy" gives busy, 42 gives 42.
  return value.is_string() ? value.get<std::string>() : dump_json(value, JsonStyle::Inline);
}

bool is_true(const Json& body, const char* key) {
  auto it = body.find(key);
  // The type is tested before get, which would throw on another type. The text "true" and the
  // number 1 both count as false.
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

std::string message_or(const Json& body, std::string fallback) {
  auto it = body.find("message");
  // A null message counts as missing, while an empty text is returned as it is.
  if (it == body.end() || it->is_null())
    return fallback;
  return text_of(*it);
}

bool code_is_success(const Json& body) {
  auto it = body.find("code");
  // The code must be the text "000000"; a numeric 0 is not success.
  return it != body.end() && it->is_string() && it->get<std::string>() == "000000";
}

// Order id as text: an integer as its digits, a text unchanged; nothing for a value
// that cannot name an order.
std::optional<std::string> order_id_text(const Json& body) {
  auto it = body.find("data");
  if (it == body.end())
    return std::nullopt;
  // Integers are written digit for digit, without a detour through double that would round long
  // ids.
  if (it->is_number_integer() || it->is_number_unsigned())
    return it->dump();
  if (it->is_number_float())
    return format_float(it->get<double>());
  if (it->is_string() && !it->get<std::string>().empty())
    return it->get<std::string>();
  return std::nullopt;
}

// A failure while reading a reply of an unexpected shape.
struct ShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The list under `key`, or nothing where the key is missing or null.
const Json* optional_list(const Json& object, const char* key, const char* where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null())
    return nullptr;
  // A wrong type is an error, unlike a missing or null list. The throw ends in the calling
  // method's catch, which reports a failed query.
  if (!it->is_array())
    throw ShapeError(fmt::format("\"{}\" of {} is not a list", key, where));
  // Points into the caller's JSON: valid while that object lives unchanged, so whatever outlasts
  // it must be copied.
  return &*it;
}

}  // namespace

// Refuses empty headers by throwing, then fills the gaps in the options. A transport or config
// passed in is held by pointer and must outlive the client.
BinanceAPIClient::BinanceAPIClient(HeaderMap headers, ApiClientOptions options)
    : headers_(std::move(headers)), options_(std::move(options)) {
  if (headers_.empty()) {
    throw std::invalid_argument("API客户端初始化时必须提供请求头(headers)。");
  }
  // Read once, here: a later change of the deployment settings does not reach this client, unlike
  // the proxy, which send reads anew.
  web_host_ = options_.web_host ? *options_.web_host : deployment_settings().EXCHANGE_WEB_HOST;
  if (options_.transport == nullptr)
    options_.transport = &default_http_client();
  if (options_.config == nullptr)
    options_.config = &bot_config();
}

// The header values carry the login, so their memory is overwritten before it is released.
BinanceAPIClient::~BinanceAPIClient() {
  for (auto& entry : headers_)
    secure_wipe(entry.second);
}

// Gives a copy taken under the lock, so counts, statuses and wait belong together. Reading resets
// nothing: several callers can each notice the same refusal by keeping their own last seen counts.
ExchangeRefusal BinanceAPIClient::refusal() const {
  std::lock_guard lock(refusal_mutex_);
  return refusal_;
}

std::chrono::steady_clock::time_point BinanceAPIClient::now() const {
  // The hold is both set and tested through this clock, and the default is steady, so a change of
  // the system time does not shorten a wait.
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

bool BinanceAPIClient::hold_request() {
  std::lock_guard lock(refusal_mutex_);
  const auto moment = now();
  // At the exact end of the hold the request may go out.
  if (moment >= hold_until_)
    return false;
  // A held request counts as one more rate limit, so a caller comparing counts notices it although
  // nothing was sent. The status stays that of the last real refusal.
  ++refusal_.rate_limited;
  // Rounded up, so that sleeping this long does not end just before the hold does: with 17999.6 ms
  // left the caller is told 18000 ms.
  refusal_.wait = std::chrono::ceil<std::chrono::milliseconds>(hold_until_ - moment);
  return true;
}

// Called for replies that arrived, whatever their body. Requests may overlap, so counts, backoff
// and hold change under the same lock that hold_request takes.
void BinanceAPIClient::note_status(const HttpReply& reply) {
  std::lock_guard lock(refusal_mutex_);
  switch (reply.status) {
    case 401:
      ++refusal_.login_lapsed;
      break;
    case 403:
    case 451:
      ++refusal_.region_refused;
      // Kept so that the stop message can name which of the two statuses it was.
      refusal_.region_status = reply.status;
      break;
    case 429:
    case 418: {
      // The step doubles only when the reply names no wait. After refusals that waited 5 and 10
      // seconds, one with "Retry-After: 7" waits 7 and leaves the next step at 20. The hold is
      // moved by max, so a shorter answer to an overlapping request cannot shorten it.
      std::chrono::milliseconds wait = next_backoff_;
      if (const auto asked = retry_after(reply)) {
        wait = *asked;
      } else {
        next_backoff_ = std::min(next_backoff_ * 2, kLongestBackoff);
      }
      ++refusal_.rate_limited;
      refusal_.wait = wait;
      refusal_.rate_status = reply.status;
      // Every request of every caller waits until then, the refused one included.
      hold_until_ = std::max(hold_until_, now() + wait);
      break;
    }
    default:
      // Any status not listed above, a server error included, starts the backoff over. A hold
      // already set still runs to its end.
      next_backoff_ = kFirstBackoff;
      break;
  }
}

HttpResult BinanceAPIClient::send(const std::string& method, const std::string& path,
                                  std::vector<std::pair<std::string, std::string>> query,
                                  const Json* body, std::chrono::milliseconds limit, bool* held) {
  // A null body is sent as empty text, as the GET calls do. Otherwise the dumped copy belongs to
  // the overload below, which wipes it.
  return send(method, path, std::move(query),
              body != nullptr ? dump_json(*body, JsonStyle::Inline) : std::string(), limit, held);
}

HttpResult BinanceAPIClient::send(const std::string& method, const std::string& path,
                                  std::vector<std::pair<std::string, std::string>> query,
                                  std::string body, std::chrono::milliseconds limit, bool* held) {
  // Tested before anything else, so a request inside the wait touches neither proxy nor network.
  // The body was taken by value and may be secret, hence the wipe on the early returns too.
  if (hold_request()) {
    secure_wipe(body);
    // Set for the rate hold alone; an unreadable proxy returns an error without it. place_order
    // relies on this to know that the order waits for the rate.
    if (held != nullptr)
      *held = true;
    return HttpError{kHeldText};
  }
  // The proxy of this moment: a change of the settings applies from the next request.
  // One that cannot be read sends nothing rather than going out directly.
  const auto proxy = get_https_proxy(*options_.config);
  if (proxy.is_refused()) {
    secure_wipe(body);
    return HttpError{proxy_refusal_text(proxy.problem())};
  }
  HttpRequest request;
  // Any method text other than "POST" goes out as GET.
  request.method = method == "POST" ? HttpMethod::Post : HttpMethod::Get;
  request.url = https_url(web_host_, path);
  request.query = std::move(query);
  request.headers = HeaderMap(headers_);  // (ordered_map has no copy assignment)
  request.body = std::move(body);
  request.timeout = limit;
  request.proxy = proxy.readable();
  auto result = options_.transport->send(request);
  // These are the request's own copies; headers_ stays intact for the next request.
  for (auto& entry : request.headers)
    secure_wipe(entry.second);
  secure_wipe(request.body);  // may hold a verification code
  // A transport error brings no status, so it changes neither the counts nor the backoff.
  if (result.ok())
    note_status(result.reply());
  return result;
}

// The outcome matters more than the error text: Refused tells the engine that no order exists,
// Placed comes with an id, and a reply that settles neither must not be reported as Refused, or a
// standing order could be placed twice.
PlaceOrderResult BinanceAPIClient::place_order(const std::string& side,
                                               const std::string& base_asset,
                                               const std::string& quote_asset,
                                               const Decimal& quantity, const Decimal& price) {
  try {
    if (debug_wanted()) {
      log_debug(fmt::format("正在下单 {} -> 价格={}, 数量={}", side, price.to_string(),
                            quantity.to_string()));
    }
    // Written straight as text: the same bytes as the Json value's dump, without it.
    const bool buy = side == "BUY";
    // A buy pays the quote amount from CARD, a sell pays the token from ALPHA: 100 at 0.25 gives
    // 25 for a buy and 100 for a sell. The product is formed in Decimal and becomes a double only
    // for the JSON number.
    const std::string payment =
        std::move(InlineJsonObject()
                      .member("amount", buy ? (quantity * price).to_double() : quantity.to_double())
                      .member("paymentWalletType", buy ? "CARD" : "ALPHA"))
            .finish();
    // The payment is already JSON text, so it goes in raw inside a one-element list; as an
    // ordinary text member it would be quoted.
    std::string body = std::move(InlineJsonObject()
                                     .member("baseAsset", base_asset)
                                     .member("quoteAsset", quote_asset)
                                     .member("side", side)
                                     .member("price", price.to_double())
                                     .member("quantity", quantity.to_double())
                                     .raw_member("paymentDetails", "[" + payment + "]"))
                           .finish();

    bool held = false;
    HttpResult sent =
        send("POST", endpoints::kPlaceOrder, {}, std::move(body), options_.timeout, &held);
    // Held back, or refused for the session, the address or the rate: not placed.
    if (held) {
      log_warning(fmt::format("🚨 {} 下单未发送: {}", side, kHeldText));
      PlaceOrderResult result{std::nullopt, std::nullopt, PlaceOutcome::Refused};
      // There is no reply to read an error from; this flag makes the sell phase come back to the
      // same state instead of treating it as a failed order.
      result.rate_limited = true;
      return result;
    }
    // Tested before the body is parsed: such a reply need not be JSON, and a parse error would
    // turn a sure refusal into an unsettled result.
    if (sent.ok() && is_refusal_status(sent.reply().status)) {
      // Copied out first, because the reply is moved into the result below.
      const long status = sent.reply().status;
      log_error(fmt::format("🚨 {} 下单失败: {}", side, http_status_error_text(status)));
      PlaceOrderResult result{std::nullopt, std::move(sent).reply(), PlaceOutcome::Refused};
      result.rate_limited = status == 429 || status == 418;
      return result;
    }
    auto outcome = read_json(std::move(sent), false);
    if (auto* error = std::get_if<std::string>(&outcome)) {
      log_error(fmt::format("🚨 下单请求异常: {}", *error));
      // The order may have reached the exchange even though no usable reply came back, so this is
      // not marked Refused.
      return {};
    }
    auto& [reply, reply_body] = std::get<JsonReply>(outcome);
    const bool success = is_true(reply_body, "success");
    if (reply.status == 200 && success) {
      auto order_id = order_id_text(reply_body);
      if (!order_id) {
        // Accepted without an id: nothing to track, and not a refusal to read either.
        log_error("🚨 下单请求异常: reply accepted the order without an order id");
        return {};
      }
      log_info(fmt::format("✅ {} 订单提交成功, ID: {}", side, *order_id));
      return {std::move(order_id), std::nullopt, PlaceOutcome::Placed};
    }
    log_error(fmt::format("🚨 {} 下单失败: {}", side, message_or(reply_body, kUnknownError)));
    // A server error, or "success" under another status, may still have placed it.
    const bool clear_refusal = !success && reply.status < 500;
    // Status 400 without success is Refused; 502, or 201 with success, is Unknown. The reply goes
    // along so that the engine can read the exchange's message.
    return {std::nullopt, std::move(reply),
            clear_refusal ? PlaceOutcome::Refused : PlaceOutcome::Unknown};
  } catch (const std::exception& e) {
    log_error(fmt::format("🚨 下单请求异常: {}", e.what()));
    return {};
  }
}

// True means the exchange confirmed the cancel. False does not prove that the order still stands:
// the reply may have been lost, or the order may have ended already.
bool BinanceAPIClient::cancel_order(const std::string& order_id, const std::string& symbol) {
  try {
    std::string body =
        std::move(InlineJsonObject().member("orderId", order_id).member("symbol", symbol)).finish();
    if (debug_wanted())
      log_debug(fmt::format("请求撤销订单 orderId={}, symbol={}", order_id, symbol));
    auto outcome = read_json(
        send("POST", endpoints::kCancelOrder, {}, std::move(body), options_.fixed_timeout), false);
    if (auto* error = std::get_if<std::string>(&outcome)) {
      log_error(fmt::format("🚨 撤单请求异常: {}", *error));
      return false;
    }
    const auto& [reply, reply_body] = std::get<JsonReply>(outcome);
    log_debug(fmt::format("撤单请求的响应: {}", reply.body));
    // The flag in the body decides, whatever the HTTP status; an error status with a JSON body is
    // logged below in full.
    if (is_true(reply_body, "success")) {
      log_info(fmt::format("❌ 订单 {} 撤销成功。", order_id));
      return true;
    }
    log_error(fmt::format("🚨 撤销订单 {} 失败: {}", order_id, reply.body));
    return false;
  } catch (const std::exception& e) {
    log_error(fmt::format("🚨 撤单请求异常: {}", e.what()));
    return false;
  }
}

// An empty list means that no order stands; nothing means that the question was not answered.
// Callers must keep the two apart.
std::optional<std::vector<Json>> BinanceAPIClient::get_open_orders() {
  try {
    log_debug("正在查询所有挂单...");
    auto outcome =
        read_json(send("GET", endpoints::kOpenOrders, {}, nullptr, options_.fixed_timeout), true);
    if (auto* error = std::get_if<std::string>(&outcome)) {
      log_error(fmt::format("🚨 获取挂单列表异常: {}", *error));
      return std::nullopt;
    }
    const auto& [reply, reply_body] = std::get<JsonReply>(outcome);
    if (!is_true(reply_body, "success")) {
      log_warning(fmt::format("查询挂单API返回失败: {}", reply.body));
      return std::nullopt;
    }
    // "success" without the list is no answer: an empty list would say no order stands.
    const Json* list = optional_list(reply_body, "data", "the open orders reply");
    if (list == nullptr) {
      log_warning(fmt::format("查询挂单API返回成功但没有挂单列表: {}", reply.body));
      return std::nullopt;
    }
    // Copied, because the list lies inside the reply, which ends with this function.
    return std::vector<Json>(list->begin(), list->end());
  } catch (const std::exception& e) {
    log_error(fmt::format("🚨 获取挂单列表异常: {}", e.what()));
    return std::nullopt;
  }
}

std::optional<std::string> BinanceAPIClient::get_new_listen_key() {
  try {
    log_info("正在请求新的 listen key...");
    // The request carries an empty JSON object, not an empty body.
    Json body = Json::object();
    auto outcome =
        read_json(send("POST", endpoints::kListenKey, {}, &body, options_.fixed_timeout), true);
    if (auto* error = std::get_if<std::string>(&outcome)) {
      log_error(fmt::format("请求 listen key 时发生异常: {}", *error));
      return std::nullopt;
    }
    const auto& [reply, reply_body] = std::get<JsonReply>(outcome);
    std::optional<std::string> key;
    if (auto it = reply_body.find("data"); it != reply_body.end()) {
      // An empty text is passed over and ends as a missing key below; an integer key is taken as
      // its digits.
      if (it->is_string() && !it->get<std::string>().empty())
        key = it->get<std::string>();
      if (it->is_number_integer() || it->is_number_unsigned())
        key = it->dump();
    }
    if (!key) {
      log_error(fmt::format("获取 listen key 失败，收到的数据为空: {}", reply.body));
      return std::nullopt;
    }
    log_info("成功获取到新的 listen key。");
    return key;
  } catch (const std::exception& e) {
    log_error(fmt::format("请求 listen key 时发生异常: {}", e.what()));
    return std::nullopt;
  }
}

// Three endings: the token's entry; nothing with failed false, when the list was read and lacks
// the token; nothing with failed true, when the holding is unknown.
std::optional<Json> BinanceAPIClient::query_balance(const std::string& token_id, bool* failed) {
  // Failed until the reply shows the wallet's list.
  bool failure = true;
  // Its destructor copies the flag to the caller on whichever return is taken, so the paths below
  // just set failure. It is declared after failure and so is destroyed before it.
  struct Report {
    bool& failure;
    bool* out;
    ~Report() {
      if (out != nullptr)
        *out = failure;
    }
  } report{failure, failed};
  log_debug(fmt::format("正在查询 {} 余额...", token_id));
  std::variant<JsonReply, std::string> outcome;
  try {
    outcome =
        read_json(send("GET", endpoints::kTokenWallet, {}, nullptr, options_.fixed_timeout), true);
  } catch (const std::exception& e) {
    // An exception while sending becomes an error text, so both kinds of failure share the branch
    // below.
    outcome = std::string(e.what());
  }
  if (auto* error = std::get_if<std::string>(&outcome)) {
    log_error(fmt::format("🚨 查询余额网络异常或请求失败: {}", *error));
    return std::nullopt;
  }
  try {
    const auto& [reply, reply_body] = std::get<JsonReply>(outcome);
    if (!code_is_success(reply_body)) {
      log_error(fmt::format("🚨 查询余额接口返回异常: {}", message_or(reply_body, reply.body)));
      return std::nullopt;
    }
    const Json* list = nullptr;
    if (auto data = reply_body.find("data"); data != reply_body.end() && !data->is_null()) {
      // Thrown inside the try, so a wrong shape is logged and leaves failure set.
      if (!data->is_object())
        throw ShapeError("\"data\" of the token wallet is not an object");
      list = optional_list(*data, "list", "the token wallet");
    }
    // "success" without the wallet's list says nothing of the holding: a failed query,
    // not an account without the token.
    if (list == nullptr) {
      log_error(fmt::format("🚨 查询余额接口返回成功但没有余额列表: {}", reply.body));
      return std::nullopt;
    }
    {
      for (const auto& entry : *list) {
        if (!entry.is_object())
          throw ShapeError("a token wallet entry is not an object");
        auto id = entry.find("tokenId");
        if (id != entry.end() && id->is_string() && id->get<std::string>() == token_id) {
          log_info(
              fmt::format("查询到 {} 余额详情: {}", token_id, dump_json(entry, JsonStyle::Inline)));
          // Cleared only once the entry is found; the first match is returned as a copy, since the
          // list ends with the reply.
          failure = false;
          return entry;
        }
      }
    }
    failure = false;
    log_warning(fmt::format("未在余额列表中找到 tokenId {}。", token_id));
    return std::nullopt;
  } catch (const std::exception& e) {
    log_error(fmt::format("🚨 查询余额时发生未知异常: {}", e.what()));
    return std::nullopt;
  }
}

// Nothing means the query failed. Zero means the exchange answered with success but listed no USDT
// in a CARD account, or gave it as zero.
std::optional<Decimal> BinanceAPIClient::get_funding_wallet_usdt_balance() {
  try {
    log_debug("正在查询资金账户USDT余额...");
    auto outcome = read_json(send("GET", endpoints::kFundingBalance,
                                  {{"quoteAsset", "USDT"}, {"needBalanceDetail", "true"}}, nullptr,
                                  options_.fixed_timeout),
                             true);
    // Rethrown so that request errors and shape errors share one log line and one result.
    if (auto* error = std::get_if<std::string>(&outcome))
      throw std::runtime_error(*error);
    const auto& reply_body = std::get<JsonReply>(outcome).body;
    // A refused query is a failure, not an empty account.
    const bool answered = code_is_success(reply_body);
    auto data = reply_body.find("data");
    // Null and empty data skip the walk and its shape checks; under a success code they end as a
    // balance of zero.
    bool has_data = data != reply_body.end() && !data->is_null() && !data->empty();
    if (code_is_success(reply_body) && has_data) {
      if (!data->is_array())
        throw ShapeError("\"data\" of the funding balance is not a list");
      for (const auto& account : *data) {
        if (!account.is_object())
          throw ShapeError("a funding account is not an object");
        auto type = account.find("accountType");
        // CARD is the wallet that place_order pays a buy from, so other accounts do not count
        // here.
        if (type == account.end() || !type->is_string() || type->get<std::string>() != "CARD") {
          continue;
        }
        const Json* assets = optional_list(account, "assetBalances", "a funding account");
        if (assets == nullptr)
          continue;
        for (const auto& asset : *assets) {
          if (!asset.is_object())
            throw ShapeError("a funding asset is not an object");
          auto name = asset.find("asset");
          if (name == asset.end() || !name->is_string() || name->get<std::string>() != "USDT") {
            continue;
          }
          auto free = asset.find("free");
          // A missing "free" reads as zero, but one that is no number throws: a garbled balance
          // must not pass for an empty account.
          auto amount = free == asset.end() ? Decimal::parse("0") : Decimal::from_json(*free);
          if (!amount) {
            throw ShapeError(fmt::format("USDT \"free\" is not a decimal number: {}",
                                         dump_json(*free, JsonStyle::Inline)));
          }
          log_info(fmt::format("查询到资金账户USDT余额: {}", amount->to_string()));
          // The first USDT entry found is the answer; amounts are not added up over several
          // accounts.
          return *amount;
        }
      }
    }
    log_warning("未能在资金账户中找到USDT余额。");
    if (!answered)
      return std::nullopt;
    return Decimal(0);
  } catch (const std::exception& e) {
    log_error(fmt::format("🚨 查询资金账户余额时发生异常: {}", e.what()));
    return std::nullopt;
  }
}

bool BinanceAPIClient::submit_verification_code(const std::string& biz_no,
                                                const std::string& verify_code) {
  try {
    log_debug(fmt::format("正在为 bizNo={} 提交最终验证码...", biz_no));
    Json body = Json::object();
    body["bizNo"] = biz_no;
    body["bizType"] = "DEX_ALPHA_LIMIT";
    body["verifyType"] = "GOOGLE";
    body["verifyCode"] = verify_code;
    // The status is not tested, so a message in an error reply still reaches the log below.
    auto outcome = read_json(send("POST", endpoints::kVerify, {}, &body, options_.timeout), false);
    // Wiped before the outcome is looked at, so both ways out leave no code in this object; send
    // wipes the serialised copy. get_ref reaches the stored text itself, where get would wipe a
    // copy.
    secure_wipe(body["verifyCode"].get_ref<std::string&>());
    if (auto* error = std::get_if<std::string>(&outcome)) {
      log_error(fmt::format("🚨 提交验证码请求异常: {}", *error));
      return false;
    }
    const auto& reply_body = std::get<JsonReply>(outcome).body;
    if (is_true(reply_body, "success")) {
      log_info("✅ 验证码提交成功。");
      return true;
    }
    log_error(fmt::format("🚨 提交验证码失败: {}", message_or(reply_body, kUnknownError)));
    return false;
  } catch (const std::exception& e) {
    log_error(fmt::format("🚨 提交验证码请求异常: {}", e.what()));
    return false;
  }
}

}  // namespace alpha
