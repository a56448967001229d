/*
 * Joins an in-process Exchange, which holds the market state and answers requests, to a TLS Server
 * that carries HTTP and the streams. start() checks the options, obtains the certificate and wires
 * both directions: server hooks call into the exchange, and the exchange publishes, wakes and
 * drops streams through the server. The exchange lives as long as the Simulator, so calls
 * forwarded to it also work while stopped. The Server lasts from a successful start() to stop(),
 * and methods that need it take a shared copy under the lifecycle mutex and give a neutral result
 * when there is none.
 */
#include "sim/alpha_sim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "sim/exchange.h"
#include "sim/tls_cert.h"
#include "sim/wire.h"

namespace alpha::sim {

// Declared outside the unnamed namespace below so that it keeps external linkage.
WireResponse handle_control(Simulator& sim, const WireRequest& request);

namespace {

constexpr std::string_view kControlPrefix = "/__sim/";

// Searching backwards from position 0 can match only at the very start, so this is a prefix test.
// "/__sim/x" passes, while "/__sim" without the final slash goes to the exchange.
bool is_control(const std::string& target) {
  return target.rfind(kControlPrefix, 0) == 0;
}

std::optional<std::filesystem::path> make_temp_dir(std::string* error) {
  // mkdtemp overwrites the six X in place, so the pattern has to be a mutable string, and after
  // success it holds the real directory name.
  auto pattern = (std::filesystem::temp_directory_path() / "alpha-sim-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    if (error)
      *error = "cannot create a temporary directory";
    return std::nullopt;
  }
  return std::filesystem::path(pattern);
}

// IMF-fixdate (RFC 7231 7.1.1.1), written without the locale.
std::string http_date(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Indexed by weekday::c_encoding(), where Sunday is 0; months count from 1, hence the -1 at
  // their lookup.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounding down, not towards zero, keeps the time of day non-negative for times before 1970. One
  // second before the epoch falls on the previous day with 23:59:59 left, giving "Wed, 31 Dec 1969
  // 23:59:59 GMT".
  const auto day_point = floor<days>(time);
  const year_month_day date{day_point};
  const hh_mm_ss clock{floor<seconds>(time - day_point)};
  const weekday wd{day_point};
  char text[128];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
                static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

}  // namespace

struct Simulator::Impl {
  // The exchange is built from the member, not from the moved-from parameter, so options must stay
  // declared before exchange.
  explicit Impl(SimOptions o) : options(std::move(o)), exchange(options) {}

  SimOptions options;
  Exchange exchange;
  // Null while stopped. Guarded by lifecycle.
  std::shared_ptr<Server> server;

  // Callers use the returned copy after the lock is released. It keeps the server object alive
  // even if stop() runs meanwhile, and a long call on it does not block the lifecycle methods.
  std::shared_ptr<Server> current() const {
    std::lock_guard lock(lifecycle);
    return server;
  }
  // Set only when load_tls() made the directory itself; a non-empty value tells the destructor to
  // delete it.
  std::filesystem::path temp_dir;
  std::filesystem::path ca_path;
  std::optional<TlsMaterial> tls;
  // Not recursive: code that holds it must not call running(), port(), ca_file() or current(),
  // which lock it again.
  mutable std::mutex lifecycle;

  // Takes the certificate from the first source that applies: files named in the options, a
  // complete set in tls_dir, or a newly generated set. start() calls it with lifecycle held.
  bool load_tls(std::string* error) {
    // A restart keeps the same certificate, so clients that already loaded the CA file can still
    // connect.
    if (tls)
      return true;
    const auto& o = options;
    // Naming any one of the three files commits to this source: an incomplete set is an error and
    // does not fall back to a generated certificate.
    if (!o.cert_file.empty() || !o.key_file.empty() || !o.ca_file.empty()) {
      auto cert = read_text_file(o.cert_file);
      auto key = read_text_file(o.key_file);
      if (!cert || !key || o.ca_file.empty() || !std::filesystem::exists(o.ca_file)) {
        if (error)
          *error = "cert_file, key_file and ca_file must all be readable";
        return false;
      }
      tls = TlsMaterial{*cert, *key};
      ca_path = o.ca_file;
      return true;
    }
    std::filesystem::path dir = o.tls_dir;
    if (dir.empty()) {
      auto made = make_temp_dir(error);
      if (!made)
        return false;
      temp_dir = *made;
      dir = temp_dir;
    } else {
      // A failure here is not reported at once; it shows when the generated files cannot be
      // written below.
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      auto ca = read_text_file(dir / "ca.pem");
      auto cert = read_text_file(dir / "server.pem");
      auto key = read_text_file(dir / "server.key");
      // The certificate has to match both its key and its CA, so if one file is missing the whole
      // set is generated anew and old and new parts are not mixed.
      if (ca && cert && key) {
        tls = TlsMaterial{*cert, *key};
        ca_path = dir / "ca.pem";
        return true;
      }
    }
    auto generated = generate_tls(error);
    if (!generated)
      return false;
    // Written for both kinds of directory, because clients are given the CA as a path.
    if (!write_text_file(dir / "ca.pem", generated->ca_pem, false, error))
      return false;
    // The server's certificate and key go to disk only in a directory the caller chose, where a
    // later run can load them. With a temporary directory they stay in memory.
    if (!o.tls_dir.empty()) {
      if (!write_text_file(dir / "server.pem", generated->server_cert_pem, false, error) ||
          !write_text_file(dir / "server.key", generated->server_key_pem, true, error)) {
        return false;
      }
    }
    // Set only after every write has succeeded, so after a failure tls is still empty and the next
    // start() tries again.
    tls = TlsMaterial{generated->server_cert_pem, generated->server_key_pem};
    ca_path = dir / "ca.pem";
    return true;
  }
};

Simulator::Simulator(SimOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The server stops before its files go. The temporary directory is kept until here, not removed by
// stop(), so that ca_file() stays usable across restarts. The error_code overload keeps a failed
// removal from throwing out of the destructor.
Simulator::~Simulator() {
  stop();
  if (!impl_->temp_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->temp_dir, ec);
  }
}

// Does nothing and returns true when already running. The lock is held throughout, so two
// concurrent calls cannot create two servers.
bool Simulator::start(std::string* error) {
  std::lock_guard lock(impl_->lifecycle);
  if (impl_->server)
    return true;
  // An empty string means the options are valid; checking first avoids writing certificate files
  // for a configuration that cannot start.
  if (auto problem = Exchange::validate(impl_->options); !problem.empty()) {
    if (error)
      *error = problem;
    return false;
  }
  if (!impl_->load_tls(error))
    return false;
  ServerHooks hooks;
  // The hooks hold plain pointers to this object and its Impl, so both must outlive the running
  // server; the destructor ensures it by calling stop() first.
  Impl* d = impl_.get();
  hooks.http = [this, d](const WireRequest& r) {
    if (is_control(r.target)) {
      if (d->options.control_enabled)
        return handle_control(*this, r);
      // With control disabled, its paths are answered here and never reach the exchange.
      WireResponse nf;
      nf.status = 404;
      nf.body = R"({"code":"404","message":"not found","success":false})";
      return nf;
    }
    WireResponse reply = d->exchange.handle(r);
    // The offset shifts the clock that clients see: with an offset of 2 s, the header reads two
    // seconds ahead of the machine.
    reply.headers.emplace_back(
        "Date", http_date(std::chrono::system_clock::now() + d->options.clock_offset));
    return reply;
  };
  hooks.upgrade = [d](StreamKind k, const WireRequest& r) {
    return d->exchange.stream_upgrade(k, r);
  };
  hooks.stream_message = [d](StreamKind k, const std::string& t) {
    return d->exchange.stream_message(k, t);
  };
  hooks.advance = [d](std::chrono::steady_clock::time_point now) {
    return d->exchange.advance(now);
  };
  auto server = std::make_shared<Server>(std::move(hooks), *impl_->tls);
  // The exchange gets a plain pointer, so its callbacks must be cleared before the server is
  // destroyed. They are set before the server starts, so that the first request can already
  // publish.
  Server* s = server.get();
  impl_->exchange.set_publisher([s](StreamKind k, std::string topic, std::string text) {
    s->publish(k, std::move(topic), std::move(text));
  });
  impl_->exchange.set_waker([s] { s->wake(); });
  impl_->exchange.set_stream_dropper([s](StreamKind k) { s->drop_streams(k, true); });
  if (!server->start(impl_->options.bind_address, impl_->options.port, error)) {
    // The server dies when this function returns; callbacks left in place would point at a
    // destroyed object.
    impl_->exchange.set_publisher(nullptr);
    impl_->exchange.set_waker(nullptr);
    impl_->exchange.set_stream_dropper(nullptr);
    return false;
  }
  // Stored only after a successful start, so current() never hands out a server that failed to
  // start.
  impl_->server = std::move(server);
  return true;
}

// Moving the pointer out under the lock makes a second call return early, and running() is already
// false while the server shuts down.
void Simulator::stop() {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lock(impl_->lifecycle);
    server = std::move(impl_->server);
  }
  if (!server)
    return;
  // Outside the lock: control requests on the io thread take it too.
  server->stop();
  // Cleared after the server has stopped but while the local pointer still owns it, so the
  // callbacks never outlive their target.
  impl_->exchange.set_publisher(nullptr);
  impl_->exchange.set_waker(nullptr);
  impl_->exchange.set_stream_dropper(nullptr);
}

bool Simulator::running() const {
  std::lock_guard lock(impl_->lifecycle);
  return impl_->server != nullptr;
}

unsigned short Simulator::port() const {
  auto s = impl_->current();
  return s ? s->port() : 0;
}

// Gives an address that clients can put in a URL. While stopped, the port part is 0.
std::string Simulator::host() const {
  std::string bind = impl_->options.bind_address;
  // A wildcard address cannot be dialled or checked against the certificate.
  if (bind == "0.0.0.0")
    bind = "127.0.0.1";
  if (bind == "::")
    bind = "::1";
  // An IPv6 address contains colons itself, so it needs brackets to set the port apart: a bind
  // address of "::" with port 8443 gives "[::1]:8443".
  bool v6 = bind.find(':') != std::string::npos;
  return (v6 ? "[" + bind + "]" : bind) + ":" + std::to_string(port());
}

std::string Simulator::localhost_host() const {
  return "localhost:" + std::to_string(port());
}
std::string Simulator::base_url() const {
  return "https://" + host();
}

// Empty until the first successful start(), and kept after stop(). Locked because start() writes
// the path.
std::filesystem::path Simulator::ca_file() const {
  std::lock_guard lock(impl_->lifecycle);
  return impl_->ca_path;
}

LedgerSnapshot Simulator::ledger(bool include_orders) const {
  return impl_->exchange.ledger(include_orders);
}
std::vector<OrderInfo> Simulator::open_orders() const {
  return impl_->exchange.open_order_list();
}
void Simulator::set_funding_usdt(const Decimal& free) {
  impl_->exchange.set_funding_usdt(free);
}
void Simulator::set_token_balance(const std::string& base_asset, const Decimal& free) {
  impl_->exchange.set_token_balance(base_asset, free);
}
std::optional<Decimal> Simulator::last_price(const std::string& base_asset) const {
  return impl_->exchange.last_price(base_asset);
}
void Simulator::set_price(const std::string& base_asset, const Decimal& price) {
  impl_->exchange.set_price(base_asset, price);
}
void Simulator::publish_trades(const std::string& base_asset, int count) {
  impl_->exchange.publish_trades(base_asset, count);
}
void Simulator::set_market_frozen(bool frozen) {
  impl_->exchange.set_market_frozen(frozen);
}
void Simulator::step_market(int ticks) {
  impl_->exchange.step_market(ticks);
}
void Simulator::set_fill_behaviour(const FillBehaviour& behaviour) {
  impl_->exchange.set_fill_behaviour(behaviour);
}
void Simulator::push_fill_behaviour(const FillBehaviour& behaviour, int count) {
  impl_->exchange.push_fill_behaviour(behaviour, count);
}
bool Simulator::exchange_cancel(std::int64_t order_id) {
  return impl_->exchange.exchange_cancel(order_id);
}
// Runs the exchange's due events on the calling thread, through the same function as the server's
// advance hook.
void Simulator::process_due_events() {
  impl_->exchange.advance(std::chrono::steady_clock::now());
}
std::optional<std::int64_t> Simulator::place_user_order(const std::string& base_asset,
                                                        const std::string& side,
                                                        const Decimal& price,
                                                        const Decimal& quantity,
                                                        std::string* error) {
  return impl_->exchange.place_user_order(base_asset, side, price, quantity, error);
}
std::optional<std::int64_t> Simulator::place_user_order_in_gap(const std::string& base_asset,
                                                               const std::string& side,
                                                               const Decimal& price,
                                                               const Decimal& quantity,
                                                               std::string* error) {
  // The last argument is all that sets this call apart from place_user_order().
  return impl_->exchange.place_user_order(base_asset, side, price, quantity, error, true);
}
std::optional<OrderInfo> Simulator::fill_user_order(std::int64_t order_id,
                                                    std::optional<Decimal> quantity,
                                                    std::string* error) {
  return impl_->exchange.fill_user_order(order_id, quantity, error);
}
std::optional<std::int64_t> Simulator::place_manual_order(const std::string& base_asset,
                                                          const std::string& side,
                                                          std::optional<Decimal> price,
                                                          const Decimal& quantity,
                                                          std::string* error) {
  return impl_->exchange.place_manual_order(base_asset, side, price, quantity, error);
}
void Simulator::set_wire_shape(const WireShape& shape) {
  impl_->exchange.set_wire_shape(shape);
}
WireShape Simulator::wire_shape() const {
  return impl_->exchange.wire_shape();
}
void Simulator::set_session_valid(bool valid) {
  impl_->exchange.set_session_valid(valid);
}
void Simulator::lapse_session_after(std::size_t requests) {
  impl_->exchange.lapse_session_after(requests);
}
void Simulator::set_session_headers(const HeaderList& headers) {
  impl_->exchange.set_session_headers(headers);
}
std::string Simulator::listen_key() const {
  return impl_->exchange.listen_key();
}

// The key changes before the connections close, so a client that asks for a key after being cut
// off gets the new one.
std::string Simulator::rotate_listen_key(bool close_private_connections) {
  auto key = impl_->exchange.rotate_listen_key();
  if (close_private_connections)
    drop_streams(StreamKind::Private, false);
  return key;
}

void Simulator::inject_fault(Endpoint endpoint, const Fault& fault, int count) {
  impl_->exchange.inject_fault(endpoint, fault, count);
}
void Simulator::challenge_orders(const RiskChallenge& challenge, int count) {
  impl_->exchange.challenge_orders(challenge, count);
}
std::vector<std::string> Simulator::issued_biz_numbers() const {
  return impl_->exchange.issued_biz_numbers();
}
std::vector<std::string> Simulator::verified_biz_numbers() const {
  return impl_->exchange.verified_biz_numbers();
}
std::size_t Simulator::pending_faults(Endpoint endpoint) const {
  return impl_->exchange.pending_faults(endpoint);
}

std::size_t Simulator::queued_fill_behaviours() const {
  return impl_->exchange.queued_fill_behaviours();
}

std::size_t Simulator::scheduled_events() const {
  return impl_->exchange.scheduled_events();
}

void Simulator::clear_faults() {
  impl_->exchange.clear_faults();
}
std::string Simulator::current_totp_code() const {
  return impl_->exchange.current_totp_code();
}

void Simulator::drop_streams(StreamKind kind, bool abrupt) {
  if (auto s = impl_->current())
    s->drop_streams(kind, abrupt);
}
// Has no effect while stopped, and nothing is remembered here: each start() creates a new Server,
// so call this again after a restart.
void Simulator::set_silent(StreamKind kind, bool silent) {
  if (auto s = impl_->current())
    s->set_silent(kind, silent);
}
// Goes straight to the server and past the exchange, so the text need not match any order or trade
// the exchange knows.
void Simulator::send_raw_frame(StreamKind kind, const std::string& text) {
  if (auto s = impl_->current())
    s->send_raw(kind, text);
}
int Simulator::stream_connections(StreamKind kind) const {
  auto s = impl_->current();
  return s ? s->connections(kind) : 0;
}

// Returns false at once when stopped, without waiting out the timeout.
bool Simulator::wait_for_subscription(StreamKind kind, const std::string& topic,
                                      std::chrono::milliseconds timeout) const {
  auto s = impl_->current();
  if (!s)
    return false;
  std::string want = topic;
  // Private topics carry the prefix "alpha@". A bare listen key "abc" becomes "alpha@abc"; a topic
  // that already has the prefix, or an empty one, passes unchanged.
  if (kind == StreamKind::Private && !want.empty() && want.rfind("alpha@", 0) != 0) {
    want = "alpha@" + want;
  }
  return s->wait_for_subscription(kind, want, timeout);
}

std::vector<RecordedRequest> Simulator::requests() const {
  return impl_->exchange.requests(std::nullopt);
}
std::vector<RecordedRequest> Simulator::requests(Endpoint endpoint) const {
  return impl_->exchange.requests(endpoint);
}
void Simulator::clear_requests() {
  impl_->exchange.clear_requests();
}
bool Simulator::wait_for_requests(Endpoint endpoint, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
  return impl_->exchange.wait_for_requests(endpoint, count, timeout);
}
std::vector<StreamFrame> Simulator::stream_frames() const {
  return impl_->exchange.stream_frames();
}

// The count belongs to the current Server object, so it does not carry over a restart.
std::uint64_t Simulator::frames_sent() const {
  auto s = impl_->current();
  return s ? s->frames_sent() : 0;
}

// Runs the handler on the caller's thread, without sockets or TLS, and works while stopped. It
// bypasses the http hook: no Date header is added here, and control paths are handled even when
// control_enabled is false.
DirectReply Simulator::direct_request(const std::string& method, const std::string& target,
                                      const std::string& body, const HeaderList& headers) {
  WireRequest r;
  r.method = method;
  r.target = target;
  r.body = body;
  r.headers = headers;
  r.peer_address = "127.0.0.1";
  WireResponse w = is_control(target) ? handle_control(*this, r) : impl_->exchange.handle(r);
  DirectReply out;
  // A handler that asks for the connection to be closed yields a default DirectReply, and its
  // status, headers and body are not passed on.
  if (w.close_connection)
    return out;
  out.status = w.status;
  out.headers = w.headers;
  // The handler keeps the content type in a field of its own, so it is added here for callers to
  // find among the headers.
  out.headers.emplace_back("Content-Type", w.content_type);
  out.body = std::move(w.body);
  return out;
}

}  // namespace alpha::sim
