#include "net/http/http_client.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <map>
#include <mutex>

#include <signal.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/file_trust.h"
#include "common/percent_decode.h"
#include "common/settings.h"

namespace alpha {
namespace {

constexpr std::size_t kMaxBodyBytes = 64u << 20;  // far above any reply we read
constexpr std::size_t kMaxRoutes = 8;
constexpr long kMaxRedirects = 30;

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_header(const HeaderMap& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& entry) { return same_name(entry.first, name); });
}

// RFC 9110 token characters for names; values may not break the header block.
bool valid_header(std::string_view name, std::string_view value) {
  if (name.empty())
    return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || ch == ':' || ch == ';')
      return false;
  }
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string trim(std::string_view text) {
  const auto* ws = " \t\r\n";
  auto begin = text.find_first_not_of(ws);
  if (begin == std::string_view::npos)
    return {};
  auto end = text.find_last_not_of(ws);
  return std::string(text.substr(begin, end - begin + 1));
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty())
    return;
  for (auto pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

// Keeps proxy credentials out of a failure description, whatever curl quoted.
std::string redact_proxy(std::string message, const std::optional<std::string>& proxy) {
  if (!proxy)
    return message;
  auto scheme_end = proxy->find("://");
  auto at = proxy->rfind('@');
  if (scheme_end == std::string::npos || at == std::string::npos || at < scheme_end + 3) {
    return message;
  }
  std::string userinfo = proxy->substr(scheme_end + 3, at - scheme_end - 3);
  std::string safe_url = proxy->substr(0, scheme_end + 3) + "***" + proxy->substr(at);
  replace_all(message, *proxy, safe_url);
  replace_all(message, userinfo, "***");
  auto colon = userinfo.find(':');
  std::vector<std::string> parts;
  if (colon == std::string::npos) {
    parts.push_back(userinfo);
  } else {
    parts.push_back(userinfo.substr(0, colon));
    parts.push_back(userinfo.substr(colon + 1));
  }
  for (const auto& part : parts) {
    for (const auto& form : {part, percent_decode(part)}) {
      if (form.size() >= 3)
        replace_all(message, form, "***");
    }
  }
  return message;
}

bool supported_proxy_scheme(std::string_view proxy) {
  for (std::string_view scheme : {"http://", "socks5h://", "socks5://"}) {
    if (proxy.size() > scheme.size() && same_name(proxy.substr(0, scheme.size()), scheme)) {
      return true;
    }
  }
  return false;
}

// One easy handle with the connections it keeps open. Its address is stable (it is
// the SSL context callback's data).
struct Handle {
  CURL* easy = nullptr;
  std::string ca_pem;    // extra authority for this handle's connections, read once
  std::string ca_error;  // set by the context callback
  char error_buffer[CURL_ERROR_SIZE] = {};

  Handle() : easy(curl_easy_init()) {}
  ~Handle() {
    if (easy != nullptr)
      curl_easy_cleanup(easy);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// Adds the extra authority to the connection's certificate store.
CURLcode add_extra_authority(CURL*, void* ssl_ctx, void* data) {
  auto* handle = static_cast<Handle*>(data);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // From the text read at start, never the file again: what the path names later is
  // not what was checked.
  BIO* bio = BIO_new_mem_buf(handle->ca_pem.data(), static_cast<int>(handle->ca_pem.size()));
  if (bio == nullptr) {
    ERR_clear_error();
    handle->ca_error = "cannot read the extra certificate authority (EXTRA_CA_FILE)";
    return CURLE_SSL_CACERT_BADFILE;
  }
  int certificates = 0;
  bool store_failed = false;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++certificates;
    // A certificate already in the store (cached from an earlier connection) counts
    // as added.
    if (X509_STORE_add_cert(store, cert) != 1) {
      unsigned long err = ERR_peek_last_error();
      if (ERR_GET_REASON(err) != X509_R_CERT_ALREADY_IN_HASH_TABLE)
        store_failed = true;
    }
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the PEM reader ends on an error; curl must not see it
  if (certificates == 0 || store_failed) {
    handle->ca_error =
        "the extra certificate authority file (EXTRA_CA_FILE) holds no usable "
        "certificate";
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

struct Collector {
  HttpReply reply;
  std::size_t max_body = kMaxBodyBytes;
  bool too_large = false;
  CURL* easy = nullptr;
  int attempts = 0;
  bool repeat_refused = false;
};

// Called before each request goes out on a connection. curl quietly sends a request a
// second time when a reused connection dies before any reply byte; the server may have
// acted on the first (an order placed twice), so every request is sent once only.
// Further calls are allowed for followed redirects.
int before_request(void* user, char*, char*, int, int) {
  auto* collector = static_cast<Collector*>(user);
  long redirects = 0;
  curl_easy_getinfo(collector->easy, CURLINFO_REDIRECT_COUNT, &redirects);
  if (++collector->attempts > redirects + 1) {
    collector->repeat_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* collector = static_cast<Collector*>(user);
  size_t bytes = size * count;
  if (collector->reply.body.size() + bytes > collector->max_body) {
    collector->too_large = true;
    return 0;
  }
  collector->reply.body.append(data, bytes);
  return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* collector = static_cast<Collector*>(user);
  size_t bytes = size * count;
  std::string_view line(data, bytes);
  auto& headers = collector->reply.headers;
  if (line.starts_with("HTTP/")) {
    headers.clear();  // a new response (after 100 Continue or a redirect)
  } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    if (!headers.empty())
      headers.back().second += " " + trim(line);  // folded line
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return bytes;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr)
    return false;
  list.release();
  list.reset(next);
  return true;
}

std::string build_url(CURL* easy, const HttpRequest& request) {
  std::string url = request.url;
  char separator = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : request.query) {
    char* n = curl_easy_escape(easy, name.data(), static_cast<int>(name.size()));
    char* v = curl_easy_escape(easy, value.data(), static_cast<int>(value.size()));
    url += separator;
    url += n != nullptr ? n : "";
    url += '=';
    url += v != nullptr ? v : "";
    curl_free(n);
    curl_free(v);
    separator = '&';
  }
  return url;
}

// Whether libcurl has a default bundle file of the system's authorities. With one, the
// default directory of hashed certificates (the same authorities on Debian) is left out:
// curl caches the store it builds from a bundle alone, which saves parsing every
// authority again for each new connection (about 25 ms of CPU).
bool g_default_bundle = false;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (CURL* probe = curl_easy_init()) {
      char* bundle = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr) {
        g_default_bundle = access(bundle, R_OK) == 0;
      }
      curl_easy_cleanup(probe);
    }
    // OpenSSL writes to a socket the peer has closed raise SIGPIPE; with CURLOPT_NOSIGNAL
    // (needed for threads) curl leaves that to the process, which must not die of it.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      std::signal(SIGPIPE, SIG_IGN);
    }
  });
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;

  struct Route {
    std::vector<std::unique_ptr<Handle>> idle;
    std::uint64_t last_used = 0;
  };
  std::mutex mutex;
  std::map<std::string, Route> routes;  // key: authority file and proxy
  std::uint64_t use_counter = 0;

  static std::string route_key(const std::string& ca_file,
                               const std::optional<std::string>& proxy) {
    return ca_file + '\n' + (proxy ? "proxy " + *proxy : std::string("direct"));
  }

  std::unique_ptr<Handle> acquire(const std::string& key) {
    {
      std::lock_guard lock(mutex);
      auto it = routes.find(key);
      if (it != routes.end() && !it->second.idle.empty()) {
        auto handle = std::move(it->second.idle.back());
        it->second.idle.pop_back();
        return handle;
      }
    }
    auto handle = std::make_unique<Handle>();
    if (handle->easy == nullptr)
      return nullptr;
    return handle;
  }

  void release(const std::string& key, std::unique_ptr<Handle> handle) {
    std::vector<std::unique_ptr<Handle>> dropped;  // closed outside the lock
    {
      std::lock_guard lock(mutex);
      auto& route = routes[key];
      route.last_used = ++use_counter;
      if (route.idle.size() < options.max_idle_per_route) {
        route.idle.push_back(std::move(handle));
      } else {
        dropped.push_back(std::move(handle));
      }
      // A route not used for a while (an old proxy) gives its connections up.
      while (routes.size() > kMaxRoutes) {
        auto oldest = std::min_element(routes.begin(), routes.end(), [](auto& a, auto& b) {
          return a.second.last_used < b.second.last_used;
        });
        for (auto& h : oldest->second.idle)
          dropped.push_back(std::move(h));
        routes.erase(oldest);
      }
    }
  }
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = std::move(options);
}

HttpClient::~HttpClient() = default;

HttpResult HttpClient::send(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!valid_header(name, value))
      return HttpError{"invalid request header name or value"};
  }
  if (request.proxy && !supported_proxy_scheme(*request.proxy)) {
    return HttpError{"unsupported proxy scheme (http, socks5h and socks5 are supported)"};
  }

  std::string ca_file = impl_->options.extra_ca_file ? *impl_->options.extra_ca_file
                                                     : deployment_settings().EXTRA_CA_FILE;
  std::string ca_pem;
  if (!ca_file.empty()) {
    AuthorityText authority = extra_authority_text(ca_file);
    if (!authority.pem)
      return HttpError{std::move(authority.error)};
    ca_pem = std::move(*authority.pem);
  }
  const std::string key = Impl::route_key(ca_file, request.proxy);
  auto handle = impl_->acquire(key);
  if (!handle)
    return HttpError{"cannot create a transfer handle"};
  CURL* easy = handle->easy;
  curl_easy_reset(easy);  // options only: open connections stay with the handle
  handle->ca_pem = std::move(ca_pem);
  handle->ca_error.clear();
  handle->error_buffer[0] = '\0';

  // Headers: the caller's as given, then what the request itself needs, and
  // suppressions of what curl would otherwise add on its own.
  Slist headers;
  bool ok = true;
  for (const auto& [name, value] : request.headers) {
    if (same_name(name, "Content-Length") || same_name(name, "Transfer-Encoding"))
      continue;
    ok = ok && append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  const bool post = request.method == HttpMethod::Post;
  if (!has_header(request.headers, "Content-Type")) {
    ok = ok && append(headers, post && !request.body.empty() ? "Content-Type: application/json"
                                                             : "Content-Type:");
  }
  if (!has_header(request.headers, "Accept"))
    ok = ok && append(headers, "Accept:");
  if (!has_header(request.headers, "Accept-Encoding")) {
    ok = ok && append(headers, "Accept-Encoding:");
  }
  ok = ok && append(headers, "Expect:");
  if (!ok)
    return HttpError{"out of memory"};

  Slist resolve;
  for (const auto& entry : impl_->options.resolve)
    ok = ok && append(resolve, entry);
  if (!ok)
    return HttpError{"out of memory"};

  Collector collector;
  collector.easy = easy;
  if (request.max_body_bytes > 0)
    collector.max_body = std::min(request.max_body_bytes, kMaxBodyBytes);
  const std::string url = build_url(easy, request);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle->error_buffer);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (impl_->options.ca_bundle) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, impl_->options.ca_bundle->c_str());
  }
  if (impl_->options.ca_bundle || g_default_bundle)
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  if (!ca_file.empty()) {
    // The callback adds the extra authority to the connection's store, which curl fills
    // with the system's authorities (before or after the callback, by version). curl's
    // cached store belongs to this handle, and handles are kept per authority file, so
    // a cached store always holds the same extra authority.
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_extra_authority);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, handle.get());
  }
  // An explicit empty proxy and no-proxy list: the environment never reroutes traffic.
  curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy ? request.proxy->c_str() : "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.value_or(request.timeout).count()));
  if (request.idle_timeout) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(request.idle_timeout->count()));
  }
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // After a HEAD the connection is closed: a server that sends a body anyway would
  // otherwise have it read as the next reply. Set on every request, since the handle is
  // reused.
  const bool fresh = !impl_->options.reuse_connections;
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE,
                   fresh || request.method == HttpMethod::Head ? 1L : 0L);
  if (request.follow_redirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  // Decode what the server compresses when the caller's headers ask for it.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (resolve)
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());
  if (request.method == HttpMethod::Head) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (post) {
    // A reused handle may come from a HEAD: back to a request with a body first.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &collector);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &collector);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &before_request);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &collector);

  CURLcode code = curl_easy_perform(easy);
  // The header list dies with this call: curl must not keep a pointer to it.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);

  std::optional<HttpResult> result;
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    collector.reply.status = status;
    result.emplace(std::move(collector.reply));
  } else {
    std::string description;
    if (collector.too_large) {
      description = "reply body too large";
    } else if (collector.repeat_refused) {
      description = "connection closed before any reply (the request is not sent again)";
    } else if (!handle->ca_error.empty()) {
      description = handle->ca_error;
    } else if (handle->error_buffer[0] != '\0') {
      description = fmt::format("{} ({})", handle->error_buffer, curl_easy_strerror(code));
    } else {
      description = curl_easy_strerror(code);
    }
    result.emplace(HttpError{redact_proxy(std::move(description), request.proxy)});
  }
  impl_->release(key, std::move(handle));
  return std::move(*result);
}

HttpClient& default_http_client() {
  // Never destroyed: detached threads may still send while the process exits.
  static HttpClient* client = new HttpClient();
  return *client;
}

std::string https_url(std::string_view host, std::string_view path) {
  return fmt::format("https://{}{}", host, path);
}

std::string http_status_error_text(long status) {
  return fmt::format("HTTP error status {}", status);
}

}  // namespace alpha
