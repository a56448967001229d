/*
 * Measures how far the local clock is from a server's and keeps the result for computing codes. An
 * offset is server time minus local time, so a positive one means the local clock is behind.
 * ClockOffsetTracker::measure asks a time server over SNTP and takes the Date header of an HTTPS
 * reply, weighs one against the other and stores the outcome; now() adds it to the wall clock. Two
 * locks are taken in a fixed order: `measuring_` lets one measurement run at a time, then `mutex_`
 * guards the fields and is released during network work.
 */
#include "core/base/clock_offset.h"

#include <charconv>
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/http/http_client.h"

namespace alpha {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using std::chrono::milliseconds;
using std::chrono::system_clock;

constexpr std::uint64_t kUnixToNtp = 2208988800ULL;  // seconds from 1900 to 1970
constexpr std::size_t kPacketSize = 48;

// NTP fields are big-endian; building the value by shifts works on any host byte order and needs
// no alignment.
std::uint64_t read_be64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i)
    value = (value << 8) | p[i];
  return value;
}

void write_be64(std::uint8_t* p, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

// An empty WallClock means the system clock.
system_clock::time_point wall_now(const WallClock& wall) {
  return wall ? wall() : system_clock::now();
}

// A server's time before this or after the end of this century is no time to set codes by.
bool plausible(system_clock::time_point time) {
  using namespace std::chrono;
  const auto low = sys_days{year{2020} / January / 1};
  const auto high = sys_days{year{2100} / January / 1};
  return time >= low && time < high;
}

// The whole text must be consumed: "12x", an empty text and a value too large for int all give
// nothing.
std::optional<int> number(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

}  // namespace

std::string_view describe_sntp_refusal(SntpRefusal refusal) {
  switch (refusal) {
    case SntpRefusal::BadAddress:
      return "时间服务器地址无效";
    case SntpRefusal::Unresolved:
      return "时间服务器地址无法解析";
    case SntpRefusal::SocketFailed:
      return "无法发送 NTP 请求";
    case SntpRefusal::NoAnswer:
      return "时间服务器没有应答";
    case SntpRefusal::WrongSender:
      return "应答来自其他地址";
    case SntpRefusal::Short:
      return "应答不完整";
    case SntpRefusal::WrongMode:
      return "应答不是服务器模式";
    case SntpRefusal::BadStratum:
      return "应答的层级无效";
    case SntpRefusal::Unsynchronised:
      return "时间服务器自身未同步";
    case SntpRefusal::OriginMismatch:
      return "应答与请求不符";
    case SntpRefusal::AbsurdTime:
      return "应答的时间不合理";
  }
  return "未知";
}

// Seconds since 1900 go in the upper 32 bits and the fraction of a second in the lower 32, so half
// a second is 0x80000000.
std::uint64_t to_ntp_timestamp(system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  // floor, not truncation, keeps the remainder non-negative for times before 1970.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  // The mask lets the seconds wrap to 0 in 2036, which from_ntp_timestamp undoes.
  const std::uint64_t ntp_seconds =
      (static_cast<std::uint64_t>(seconds.count()) + kUnixToNtp) & 0xFFFFFFFFULL;
  // The nanoseconds stay below 2^30, so the shift by 32 fits in 64 bits.
  const std::uint64_t fraction = (static_cast<std::uint64_t>(nanos.count()) << 32) / 1000000000ULL;
  return (ntp_seconds << 32) | fraction;
}

// The top bit of the seconds picks the era: set, the stamp falls between 1968 and 2036; clear,
// between 2036 and 2104. Seconds of 2208988800 give Unix time 0, while seconds of 0 give
// 2085978496, in February 2036.
system_clock::time_point from_ntp_timestamp(std::uint64_t stamp) {
  const std::uint64_t ntp_seconds = stamp >> 32;
  const std::uint64_t fraction = stamp & 0xFFFFFFFFULL;
  std::int64_t unix_seconds =
      static_cast<std::int64_t>(ntp_seconds) - static_cast<std::int64_t>(kUnixToNtp);
  if ((ntp_seconds & 0x80000000ULL) == 0)
    unix_seconds += std::int64_t{1} << 32;  // era 1: from 7 February 2036
  const auto nanos = static_cast<std::int64_t>((fraction * 1000000000ULL) >> 32);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos)));
}

// The stamp goes at byte 40; a server copies it to byte 24 of its reply, where check_sntp_reply
// looks for it. The other fields stay zero.
std::array<std::uint8_t, 48> make_sntp_request(std::uint64_t transmit) {
  std::array<std::uint8_t, 48> packet{};
  packet[0] = (0 << 6) | (4 << 3) | 3;  // LI 0, VN 4, mode 3 (client)
  write_be64(packet.data() + 40, transmit);
  return packet;
}

// Judges a reply without any I/O. `t1` and `t4` are the local times of sending and receiving and
// must come from the same clock.
SntpAnswer check_sntp_reply(std::span<const std::uint8_t> reply, std::uint64_t sent_transmit,
                            system_clock::time_point t1, system_clock::time_point t4) {
  // Must come first, as the reads below index up to byte 47. Bytes beyond 48 are ignored.
  if (reply.size() < kPacketSize)
    return SntpRefusal::Short;
  // The first byte packs leap (2 bits), version (3) and mode (3): 0x24 is leap 0, version 4, mode
  // 4. The version is not checked.
  const int leap = reply[0] >> 6;
  const int mode = reply[0] & 0x7;
  const int stratum = reply[1];
  if (mode != 4)
    return SntpRefusal::WrongMode;
  if (stratum < 1 || stratum > 15)
    return SntpRefusal::BadStratum;
  if (leap == 3)
    return SntpRefusal::Unsynchronised;
  // RFC 4330 section 5: the originate timestamp must be the one we sent, or the reply
  // answers someone else (or is forged).
  if (read_be64(reply.data() + 24) != sent_transmit)
    return SntpRefusal::OriginMismatch;
  const std::uint64_t receive = read_be64(reply.data() + 32);
  const std::uint64_t transmit = read_be64(reply.data() + 40);
  // Zero means the field was not set. It has to be caught before conversion, since it would decode
  // to a date in 2036 and pass as plausible.
  if (receive == 0 || transmit == 0)
    return SntpRefusal::AbsurdTime;
  const auto t2 = from_ntp_timestamp(receive);
  const auto t3 = from_ntp_timestamp(transmit);
  if (!plausible(t2) || !plausible(t3))
    return SntpRefusal::AbsurdTime;
  // The travel time cancels out when both directions take equally long. With t1 = 0, t2 = 105, t3
  // = 106 and t4 = 11 ms, (105 + 95) / 2 gives 100 ms.
  const auto offset = ((t2 - t1) + (t3 - t4)) / 2;
  return std::chrono::round<milliseconds>(offset);
}

// Accepts "host", "host:port", a bare IPv6 address, "[address]" and "[address]:port". The port is
// returned as text because the resolver takes it that way.
std::optional<std::pair<std::string, std::string>> split_time_server(std::string_view text) {
  if (text.empty())
    return std::nullopt;
  std::string host;
  std::string port = "123";
  if (text.front() == '[') {
    const auto close = text.find(']');
    // `close == 1` is "[]", an address with nothing in it.
    if (close == std::string_view::npos || close == 1)
      return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    const auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      // Only ":port" may follow the bracket; "[::1]x" and "[::1]:" are refused.
      if (rest.front() != ':' || rest.size() == 1)
        return std::nullopt;
      port = std::string(rest.substr(1));
    }
  } else if (text.find(':') != text.rfind(':')) {
    // With several colons and no brackets a port could not be told apart, so the default one
    // stands.
    host = std::string(text);  // a bare IPv6 address
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
  } else {
    host = std::string(text);
  }
  // Also refuses "host:", whose port is empty, and ":123", whose host is.
  const auto port_number = number(port);
  if (host.empty() || !port_number || *port_number < 1 || *port_number > 65535)
    return std::nullopt;
  return std::make_pair(std::move(host), std::move(port));
}

// Blocks the calling thread while it resolves the name, sends one request and waits for the
// answer, all on an io_context of its own.
SntpAnswer query_sntp(const std::string& server, const SntpOptions& options) {
  const auto parts = split_time_server(server);
  if (!parts)
    return SntpRefusal::BadAddress;
  // One deadline covers both lookup and reply, on the steady clock so that a change of the system
  // time cannot stretch or cut the wait.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  asio::io_context io;

  // Runs the loop until `done` or the deadline; false on the deadline.
  const auto run_until = [&](const bool& done) {
    // An io_context that ran out of work stays stopped and would run no further handler until
    // restarted.
    io.restart();
    while (!done) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero())
        return false;
      if (io.run_one_for(left) == 0 && io.stopped())
        io.restart();
    }
    return true;
  };

  udp::resolver resolver(io);
  boost::system::error_code resolve_error;
  udp::resolver::results_type results;
  bool resolved = false;
  resolver.async_resolve(parts->first, parts->second,
                         [&](const boost::system::error_code& ec, udp::resolver::results_type r) {
                           resolve_error = ec;
                           results = std::move(r);
                           resolved = true;
                         });
  if (!run_until(resolved)) {
    // The handler refers to locals of this function, so the cancelled operation must finish before
    // they go away; run() returns once it has. A lookup that runs out of time counts as NoAnswer,
    // not Unresolved.
    resolver.cancel();
    io.restart();
    io.run();
    return SntpRefusal::NoAnswer;
  }
  if (resolve_error || results.empty())
    return SntpRefusal::Unresolved;
  // Only the first address is tried; later ones are not a fallback.
  const udp::endpoint server_endpoint = results.begin()->endpoint();

  boost::system::error_code ec;
  udp::socket socket(io);
  socket.open(server_endpoint.protocol(), ec);
  if (ec)
    return SntpRefusal::SocketFailed;

  // The transmit stamp is only echoed back: all 64 bits random leave a blind forger
  // nothing to guess from the clock (the offset is computed from t1, not from it).
  std::random_device random;
  const auto t1 = wall_now(options.wall);
  std::uint64_t sent = 0;
  // Zero is drawn again because a reply that left its originate field unset would match it.
  while (sent == 0) {
    sent = (static_cast<std::uint64_t>(random()) << 32) | static_cast<std::uint64_t>(random());
  }
  const auto request = make_sntp_request(sent);
  socket.send_to(asio::buffer(request), server_endpoint, 0, ec);
  if (ec)
    return SntpRefusal::SocketFailed;

  // Remembers a stray sender so that running out of time reports that rather than plain silence.
  std::optional<SntpRefusal> seen;
  std::array<std::uint8_t, 512> buffer{};
  // Datagrams from elsewhere and receive errors do not end the wait, but the first one from the
  // server does, even if check_sntp_reply then refuses it.
  for (;;) {
    udp::endpoint sender;
    std::size_t length = 0;
    boost::system::error_code receive_error;
    bool received = false;
    socket.async_receive_from(asio::buffer(buffer), sender,
                              [&](const boost::system::error_code& e, std::size_t n) {
                                receive_error = e;
                                length = n;
                                received = true;
                              });
    if (!run_until(received)) {
      // As with the lookup, the cancelled receive must complete before `buffer` and `sender` go
      // out of scope.
      socket.cancel(ec);
      io.restart();
      io.run();
      return seen.value_or(SntpRefusal::NoAnswer);
    }
    // Taken before the reply is examined, so that the checks do not count as travel time.
    const auto t4 = wall_now(options.wall);
    if (receive_error)
      continue;  // e.g. an ICMP refusal of an earlier datagram: wait on
    // Compares the port as well as the address.
    if (sender != server_endpoint) {
      seen = SntpRefusal::WrongSender;
      continue;
    }
    return check_sntp_reply(std::span<const std::uint8_t>(buffer.data(), length), sent, t1, t4);
  }
}

// Accepts this one layout only. The length is tested first, which keeps the fixed positions within
// the text; the weekday's letters are not compared with the date.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text) {
  using namespace std::chrono;
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Stays 0 for an unknown month name, which is refused below. The match is case-sensitive.
  unsigned month_number = 0;
  for (unsigned m = 0; m < 12; ++m) {
    if (text.substr(8, 3) == kMonths[m])
      month_number = m + 1;
  }
  const auto d = number(text.substr(5, 2));
  const auto y = number(text.substr(12, 4));
  const auto hh = number(text.substr(17, 2));
  const auto mm = number(text.substr(20, 2));
  const auto ss = number(text.substr(23, 2));
  // Second 60 is let through for a leap second; the sum then rolls over, so 23:59:60 becomes
  // midnight of the next day.
  if (month_number == 0 || !d || !y || !hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60)
    return std::nullopt;
  const year_month_day date{year{*y}, month{month_number}, day{static_cast<unsigned>(*d)}};
  // Catches days the month does not have, such as 30 February.
  if (!date.ok())
    return std::nullopt;
  return sys_days{date} + hours{*hh} + minutes{*mm} + seconds{*ss};
}

// The header carries whole seconds, so the server's real time lies anywhere within that second;
// adding half of one limits the rounding error to about 500 ms either way. Sent at 10.0 s,
// received at 10.2 s and dated 12 s gives 12.5 - 10.1 = 2.4 s.
milliseconds date_header_offset(std::chrono::sys_seconds date, system_clock::time_point sent,
                                system_clock::time_point received) {
  const auto middle = sent + (received - sent) / 2;
  const auto server = date + milliseconds(500);
  return std::chrono::duration_cast<milliseconds>(server - middle);
}

std::optional<milliseconds> http_date_offset(HttpTransport& transport, const std::string& url,
                                             std::optional<std::string> proxy, milliseconds timeout,
                                             const WallClock& wall) {
  // HEAD: the Date header is all that is read, not the exchange's whole home page.
  HttpRequest request;
  request.method = HttpMethod::Head;
  request.url = url;
  request.timeout = timeout;
  request.proxy = std::move(proxy);
  request.max_body_bytes = kSmallReplyBytes;
  // The two readings enclose only the send, as their middle is taken for the moment the server
  // wrote its date.
  const auto sent = wall_now(wall);
  HttpResult result = transport.send(request);
  const auto received = wall_now(wall);
  if (!result)
    return std::nullopt;
  const auto value = result.reply().header("Date");
  if (!value)
    return std::nullopt;
  const auto date = parse_http_date(*value);
  if (!date || !plausible(*date))
    return std::nullopt;
  return date_header_offset(*date, sent, received);
}

// Leaves an offset already measured in force, together with its age, until the next measurement.
void ClockOffsetTracker::configure(ClockOffsetSources sources) {
  std::lock_guard lock(mutex_);
  sources_ = std::move(sources);
  configured_ = true;
}

bool ClockOffsetTracker::configured() const {
  std::lock_guard lock(mutex_);
  return configured_;
}

// Waiting for `measuring_` lets a running measurement finish first; otherwise it could store its
// result after the reset.
void ClockOffsetTracker::reset() {
  std::lock_guard measuring(measuring_);
  std::lock_guard lock(mutex_);
  sources_ = {};
  configured_ = false;
  offset_ = milliseconds(0);
  measured_at_.reset();
  announced_seconds_.reset();
}

// Returns the offset in force after the attempt, which is the earlier one when neither source
// answered.
ClockMeasurement ClockOffsetTracker::measure() {
  std::lock_guard measuring(measuring_);
  ClockOffsetSources sources;
  {
    std::lock_guard lock(mutex_);
    if (!configured_)
      return {ClockSource::None, offset_, std::nullopt, std::nullopt, false};
    // Works on a copy so that `mutex_` is free during the network calls and offset() and now() do
    // not wait for them.
    sources = sources_;
  }
  ClockMeasurement out;
  std::optional<milliseconds> found;
  // Behind a proxy nothing goes out directly, the time server's DNS lookup included: it
  // would tell the user's own address. The Date header comes through the proxy.
  const bool proxied = sources.proxy_in_use && sources.proxy_in_use();
  std::optional<milliseconds> ntp;
  if (!sources.time_server.empty() && !proxied) {
    const SntpAnswer answer = query_sntp(sources.time_server, {sources.ntp_timeout, sources.wall});
    if (const auto* offset = std::get_if<milliseconds>(&answer))
      ntp = *offset;
    else
      out.ntp_refusal = std::get<SntpRefusal>(answer);
  }
  // SNTP is plain UDP that anyone on the path can forge; the exchange's Date header came
  // over verified TLS. SNTP's finer time is taken only where the two agree.
  const std::optional<milliseconds> date = sources.http_date ? sources.http_date() : std::nullopt;
  // The comparison needs both sources; when only one answered, it is used unchecked. A difference
  // of exactly the limit still counts as agreement.
  if (ntp && date && std::chrono::abs(*ntp - *date) > kNtpDateAgreement) {
    out.ntp_overruled = *ntp;
    ntp.reset();
  }
  if (ntp) {
    found = ntp;
    out.source = ClockSource::Ntp;
  } else if (date) {
    found = date;
    out.source = ClockSource::HttpDate;
  }
  std::lock_guard lock(mutex_);
  // On failure the old offset and its age both stay, so refresh_if_older keeps trying once that
  // age is exceeded.
  if (found) {
    offset_ = *found;
    measured_at_ = sources.elapsed ? sources.elapsed() : std::chrono::steady_clock::now();
    if (std::chrono::abs(offset_) > kOffsetWorthSaying) {
      // Rounds to the nearest second on either side of zero, since the division truncates: 2600 ms
      // gives 3 and -2600 ms gives -3.
      const std::int64_t seconds = (offset_.count() + (offset_.count() < 0 ? -500 : 500)) / 1000;
      // An empty value differs from every number, so the first large offset is announced; one that
      // rounds to the same second again is not.
      out.announce = announced_seconds_ != seconds;
      announced_seconds_ = seconds;
    } else {
      // Forgetting the value makes a later large offset announced again, even if it equals the
      // last one.
      announced_seconds_.reset();
    }
  }
  out.offset = offset_;
  return out;
}

// Returns nothing both when unconfigured and when the last result is recent enough. The inner
// scope releases `mutex_` before measure(), which locks it itself.
std::optional<ClockMeasurement> ClockOffsetTracker::refresh_if_older(milliseconds max_age) {
  {
    std::lock_guard lock(mutex_);
    if (!configured_)
      return std::nullopt;
    // `elapsed` is called with `mutex_` held, here and in measure(), so it must not call back into
    // the tracker.
    const auto now = sources_.elapsed ? sources_.elapsed() : std::chrono::steady_clock::now();
    if (measured_at_ && now - *measured_at_ < max_age)
      return std::nullopt;
  }
  return measure();
}

milliseconds ClockOffsetTracker::offset() const {
  std::lock_guard lock(mutex_);
  return offset_;
}

// Reads clock and offset under one lock so they belong together, then calls the clock after
// releasing it.
system_clock::time_point ClockOffsetTracker::now() const {
  WallClock wall;
  milliseconds offset{0};
  {
    std::lock_guard lock(mutex_);
    wall = sources_.wall;
    offset = offset_;
  }
  return wall_now(wall) + offset;
}

// Built on first use, which the language makes thread-safe, and shared by the whole process.
ClockOffsetTracker& clock_offset_tracker() {
  static ClockOffsetTracker tracker;
  return tracker;
}

std::string clock_overruled_line(milliseconds ntp, milliseconds date) {
  // Rounds to tenths of a second and drops the sign: 1234 ms gives 12, shown as 1.2.
  const std::int64_t tenths = (std::llabs((ntp - date).count()) + 50) / 100;
  return fmt::format(
      "⚠️ 时间服务器的时间与交易所的时间相差 {}.{} "
      "秒，不予采用；验证码按交易所的时间计算。",
      tenths / 10, tenths % 10);
}

std::string clock_offset_line(milliseconds offset) {
  // Rounding before the split carries properly: 2960 ms gives 30, shown as 3.0 and not 2.10.
  const std::int64_t tenths = (std::llabs(offset.count()) + 50) / 100;
  return fmt::format("🕒 本机时钟与时间服务器相差 {}.{} 秒，验证码已按服务器时间计算。", tenths / 10,
                     tenths % 10);
}

}  // namespace alpha
