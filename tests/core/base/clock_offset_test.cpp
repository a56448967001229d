// The clock offset: NTP timestamps, the checks of an SNTP answer, the Date header, and
// the tracker against a loopback SNTP responder.

#include "core/base/clock_offset.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/http/http_client.h"
#include "support/ntp_responder.h"
#include "support/temp_files.h"
#include "support/test_pki.h"
#include "support/tls_test_server.h"

namespace alpha {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::system_clock;

system_clock::time_point at(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
}

void put64(std::array<std::uint8_t, 48>& p, std::size_t at, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

// A server answer to `sent`, the server's clock `ahead` of t1/t4.
std::array<std::uint8_t, 48> answer(std::uint64_t sent, system_clock::time_point t1,
                                    system_clock::time_point t4, milliseconds ahead) {
  std::array<std::uint8_t, 48> p{};
  p[0] = (0 << 6) | (4 << 3) | 4;
  p[1] = 2;
  put64(p, 24, sent);
  put64(p, 32, to_ntp_timestamp(t1 + 10ms + ahead));
  put64(p, 40, to_ntp_timestamp(t4 - 10ms + ahead));
  return p;
}

TEST(NtpTimestamp, RoundTripsAndReadsEraOne) {
  const auto t = at(2024, 5, 17, 12, 30, 15) + 250ms;
  const auto back = from_ntp_timestamp(to_ntp_timestamp(t));
  EXPECT_LT(std::chrono::abs(back - t), std::chrono::microseconds(1));
  // After 7 February 2036 the seconds wrap; the top bit tells the era.
  const auto later = at(2040, 1, 1);
  EXPECT_EQ(from_ntp_timestamp(to_ntp_timestamp(later)), later);
  EXPECT_EQ(from_ntp_timestamp(std::uint64_t{3913056000ULL} << 32), at(2024, 1, 1));
}

TEST(SntpRequest, IsAClientRequestCarryingItsTransmitTime) {
  const auto packet = make_sntp_request(0x0102030405060708ULL);
  EXPECT_EQ(packet.size(), 48u);
  EXPECT_EQ(packet[0], 0x23);  // LI 0, VN 4, mode 3
  EXPECT_EQ(packet[40], 0x01);
  EXPECT_EQ(packet[47], 0x08);
}

TEST(SntpReply, GivesTheOffsetOfAGoodAnswer) {
  const auto t1 = at(2025, 3, 1, 8);
  const auto t4 = t1 + 40ms;
  const std::uint64_t sent = to_ntp_timestamp(t1);
  const auto reply = answer(sent, t1, t4, 90s);
  const SntpAnswer result = check_sntp_reply(reply, sent, t1, t4);
  ASSERT_TRUE(std::holds_alternative<milliseconds>(result));
  EXPECT_EQ(std::get<milliseconds>(result), 90s);
}

struct BadReply {
  const char* name;
  void (*spoil)(std::array<std::uint8_t, 48>&);
  SntpRefusal refusal;
};

class SntpReplyRefused : public ::testing::TestWithParam<BadReply> {};

TEST_P(SntpReplyRefused, IsNotTrusted) {
  const auto t1 = at(2025, 3, 1, 8);
  const auto t4 = t1 + 40ms;
  const std::uint64_t sent = to_ntp_timestamp(t1);
  auto reply = answer(sent, t1, t4, 90s);
  GetParam().spoil(reply);
  const SntpAnswer result = check_sntp_reply(reply, sent, t1, t4);
  ASSERT_TRUE(std::holds_alternative<SntpRefusal>(result));
  EXPECT_EQ(std::get<SntpRefusal>(result), GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SntpReplyRefused,
    ::testing::Values(
        BadReply{"ClientMode", [](auto& p) { p[0] = (4 << 3) | 3; }, SntpRefusal::WrongMode},
        BadReply{"BroadcastMode", [](auto& p) { p[0] = (4 << 3) | 5; }, SntpRefusal::WrongMode},
        BadReply{"StratumZero", [](auto& p) { p[1] = 0; }, SntpRefusal::BadStratum},
        BadReply{"StratumSixteen", [](auto& p) { p[1] = 16; }, SntpRefusal::BadStratum},
        BadReply{"LeapThree", [](auto& p) { p[0] |= 0xC0; }, SntpRefusal::Unsynchronised},
        BadReply{"OriginMismatch", [](auto& p) { p[30] ^= 1; }, SntpRefusal::OriginMismatch},
        BadReply{"ZeroTransmit",
                 [](auto& p) { std::fill(p.begin() + 40, p.end(), std::uint8_t{0}); },
                 SntpRefusal::AbsurdTime},
        BadReply{"YearNineteenNinetyNine",
                 [](auto& p) { put64(p, 40, to_ntp_timestamp(at(1999, 1, 1))); },
                 SntpRefusal::AbsurdTime},
        BadReply{"YearTwentyOneFifty",
                 [](auto& p) { put64(p, 32, to_ntp_timestamp(at(2150, 1, 1))); },
                 SntpRefusal::AbsurdTime}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SntpReply, ShortPacketIsRefused) {
  std::array<std::uint8_t, 20> reply{};
  const auto t1 = at(2025, 3, 1);
  EXPECT_EQ(std::get<SntpRefusal>(check_sntp_reply(reply, 1, t1, t1)), SntpRefusal::Short);
}

TEST(TimeServerAddress, TakesAPortWhenGiven) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(split_time_server("pool.ntp.org"), (Pair{"pool.ntp.org", "123"}));
  EXPECT_EQ(split_time_server("127.0.0.1:12345"), (Pair{"127.0.0.1", "12345"}));
  EXPECT_EQ(split_time_server("[::1]:9123"), (Pair{"::1", "9123"}));
  EXPECT_EQ(split_time_server("::1"), (Pair{"::1", "123"}));
  EXPECT_FALSE(split_time_server(""));
  EXPECT_FALSE(split_time_server("host:"));
  EXPECT_FALSE(split_time_server("host:70000"));
  EXPECT_FALSE(split_time_server("host:12x"));
}

TEST(HttpDate, ReadsTheFixedFormOnly) {
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"),
            std::chrono::floor<std::chrono::seconds>(at(1994, 11, 6, 8, 49, 37)));
  EXPECT_FALSE(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"));
  EXPECT_FALSE(parse_http_date("Sun, 31 Feb 2021 08:49:37 GMT"));
  EXPECT_FALSE(parse_http_date("Sun, 06 Nov 1994 25:49:37 GMT"));
  EXPECT_FALSE(parse_http_date("Sun, 06 Xyz 1994 08:49:37 GMT"));
  EXPECT_FALSE(parse_http_date(""));
}

TEST(HttpDate, OffsetTakesTheMiddleOfTheServersSecond) {
  const auto date = std::chrono::floor<std::chrono::seconds>(at(2025, 1, 1, 0, 1, 30));
  const auto sent = at(2025, 1, 1, 0, 0, 0);
  EXPECT_EQ(date_header_offset(date, sent, sent + 200ms), 90s + 500ms - 100ms);
}

TEST(OffsetLine, SaysTheSizeWithOneDecimal) {
  EXPECT_EQ(clock_offset_line(90'000ms),
            "🕒 本机时钟与时间服务器相差 90.0 秒，验证码已按服务器时间计算。");
  EXPECT_EQ(clock_offset_line(-2'460ms),
            "🕒 本机时钟与时间服务器相差 2.5 秒，验证码已按服务器时间计算。");
}

TEST(ClockOffsetTracker, UnconfiguredMeasuresNothing) {
  ClockOffsetTracker tracker;
  EXPECT_EQ(tracker.measure().source, ClockSource::None);
  EXPECT_FALSE(tracker.refresh_if_older(0ms));
  EXPECT_EQ(tracker.offset(), 0ms);
}

TEST(ClockOffsetTracker, MeasuresALoopbackServerNinetySecondsAhead) {
  test::NtpResponder responder({.offset = 90s});
  ClockOffsetTracker tracker;
  bool date_asked = false;
  tracker.configure({.time_server = responder.address(),
                     .ntp_timeout = 2s,
                     .http_date = [&]() -> std::optional<milliseconds> {
                       date_asked = true;
                       return std::nullopt;
                     }});
  const ClockMeasurement measured = tracker.measure();
  EXPECT_EQ(measured.source, ClockSource::Ntp);
  EXPECT_LT(std::chrono::abs(measured.offset - 90s), 200ms);
  EXPECT_TRUE(measured.announce);
  // Asked to bound what NTP says; without an answer NTP stands.
  EXPECT_TRUE(date_asked);
  EXPECT_LT(std::chrono::abs(tracker.now() - (system_clock::now() + 90s)), 500ms);
  // The same offset again is not said again.
  EXPECT_FALSE(tracker.measure().announce);
}

TEST(ClockOffsetTracker, RefreshesOnlyAStaleMeasurement) {
  test::NtpResponder responder({.offset = 5s});
  auto elapsed = std::chrono::steady_clock::time_point{};
  ClockOffsetTracker tracker;
  tracker.configure(
      {.time_server = responder.address(), .ntp_timeout = 2s, .elapsed = [&] { return elapsed; }});
  ASSERT_TRUE(tracker.refresh_if_older(5min));
  EXPECT_EQ(responder.queries(), 1);
  elapsed += 4min;
  EXPECT_FALSE(tracker.refresh_if_older(5min));
  EXPECT_EQ(responder.queries(), 1);
  elapsed += 2min;
  EXPECT_TRUE(tracker.refresh_if_older(5min));
  EXPECT_EQ(responder.queries(), 2);
}

TEST(ClockOffsetTracker, KeepsTheOffsetWhenNoSourceAnswers) {
  test::NtpResponder responder({.offset = 30s});
  ClockOffsetTracker tracker;
  tracker.configure({.time_server = responder.address(), .ntp_timeout = 2s});
  ASSERT_EQ(tracker.measure().source, ClockSource::Ntp);
  responder.set_behaviour({.silent = true});
  tracker.configure({.time_server = responder.address(), .ntp_timeout = 150ms});
  const ClockMeasurement measured = tracker.measure();
  EXPECT_EQ(measured.source, ClockSource::None);
  EXPECT_EQ(measured.ntp_refusal, SntpRefusal::NoAnswer);
  EXPECT_LT(std::chrono::abs(measured.offset - 30s), 200ms);
}

// NTP is unauthenticated UDP: a forger on the path (here a loopback responder) must not
// move the codes away from the exchange's TLS-checked Date header by more than the
// bound.
TEST(ClockOffsetTracker, TheDateHeaderBoundsWhatNtpSays) {
  struct Case {
    const char* name;
    std::optional<milliseconds> ntp;   // the responder's lead; none: it stays silent
    std::optional<milliseconds> date;  // the Date header's offset; none: no reply
    ClockSource source;
    milliseconds offset;
    bool overruled;
  };
  const Case cases[] = {
      {"forged hour ahead, Date agrees with the machine", 1h, 0ms, ClockSource::HttpDate, 0ms,
       true},
      {"forged hour behind", -1h, 300ms, ClockSource::HttpDate, 300ms, true},
      {"just beyond the bound", 6500ms, 0ms, ClockSource::HttpDate, 0ms, true},
      {"within the bound: NTP's finer time", 3s, 1s, ClockSource::Ntp, 3s, false},
      {"no Date header: NTP alone", 90s, std::nullopt, ClockSource::Ntp, 90s, false},
      {"NTP silent: the Date header", std::nullopt, 2s, ClockSource::HttpDate, 2s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::NtpResponder responder({.offset = c.ntp.value_or(0ms), .silent = !c.ntp.has_value()});
    ClockOffsetTracker tracker;
    tracker.configure({.time_server = responder.address(),
                       .ntp_timeout = c.ntp ? 2000ms : 150ms,
                       .http_date = [&] { return c.date; }});
    const ClockMeasurement measured = tracker.measure();
    EXPECT_EQ(measured.source, c.source);
    EXPECT_LT(std::chrono::abs(measured.offset - c.offset), 200ms);
    EXPECT_EQ(measured.ntp_overruled.has_value(), c.overruled);
    if (c.overruled) {
      EXPECT_LT(std::chrono::abs(*measured.ntp_overruled - *c.ntp), 200ms);
    }
    EXPECT_LT(std::chrono::abs(tracker.now() - (system_clock::now() + c.offset)), 500ms);
  }
}

// Behind a proxy nothing is sent directly: no SNTP datagram (nor its DNS lookup); the
// Date header, which comes through the proxy, serves.
TEST(ClockOffsetTracker, NoNtpQueryWhileAProxyIsSet) {
  test::NtpResponder responder({.offset = 1h});
  bool proxy = true;
  ClockOffsetTracker tracker;
  tracker.configure({.time_server = responder.address(),
                     .ntp_timeout = 2s,
                     .proxy_in_use = [&] { return proxy; },
                     .http_date = [] { return std::optional<milliseconds>(2500ms); }});
  const ClockMeasurement measured = tracker.measure();
  EXPECT_EQ(measured.source, ClockSource::HttpDate);
  EXPECT_EQ(measured.offset, 2500ms);
  EXPECT_FALSE(measured.ntp_refusal.has_value());
  EXPECT_EQ(responder.queries(), 0);
  // The proxy cleared: the time server is asked again (and overruled by the header).
  proxy = false;
  EXPECT_TRUE(tracker.measure().ntp_overruled.has_value());
  EXPECT_EQ(responder.queries(), 1);
}

// The Date header is read from a HEAD request, not from a download of the home page.
TEST(HttpDate, ReadFromAHeadRequest) {
  test::TempDir temp;
  test::TestCertificateAuthority authority;
  const auto ca_file = temp.path() / "ca.pem";
  authority.write_certificate(ca_file);
  test::TlsTestServer exchange(
      authority.issue({"localhost"}, {"127.0.0.1"}), [](const test::TestRequest& request) {
        const auto now = std::chrono::floor<std::chrono::seconds>(system_clock::now());
        test::TestResponse response;
        response.headers = {{"Date", fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", now)}};
        // A body even to HEAD, as some servers send: it must not be read as the next reply.
        response.body =
            request.method == "HEAD" ? std::string(100, 'h') : std::string(1u << 20, 'x');
        return response;
      });
  HttpClient client(HttpClientOptions{.extra_ca_file = ca_file.string()});
  const auto offset = http_date_offset(
      client, fmt::format("https://127.0.0.1:{}/", exchange.port()), std::nullopt, 5s);
  ASSERT_TRUE(offset.has_value());
  EXPECT_LT(std::chrono::abs(*offset), 1500ms);
  // The next request of the same client reads its own reply.
  HttpRequest next;
  next.url = fmt::format("https://127.0.0.1:{}/next", exchange.port());
  next.timeout = 5s;
  const HttpResult after = client.send(next);
  ASSERT_TRUE(after.ok()) << after.error().description;
  EXPECT_EQ(after.reply().body, std::string(1u << 20, 'x'));
  const auto requests = exchange.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "HEAD");
}

// The transmit stamp is all a blind forger must echo: nothing of it follows the clock.
TEST(SntpQuery, TheTransmitStampIsRandomInAllBits) {
  test::NtpResponder responder;
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(
        std::holds_alternative<milliseconds>(query_sntp(responder.address(), {.timeout = 2s})));
  const auto stamps = responder.transmits();
  ASSERT_EQ(stamps.size(), 4u);
  const std::uint64_t now_seconds = to_ntp_timestamp(system_clock::now()) >> 32;
  int near_the_clock = 0;
  for (std::uint64_t stamp : stamps) {
    const std::uint64_t seconds = stamp >> 32;
    near_the_clock += seconds + 3600 > now_seconds && seconds < now_seconds + 3600 ? 1 : 0;
  }
  // Random seconds fall within an hour of now once in about 600,000 queries.
  EXPECT_EQ(near_the_clock, 0);
  EXPECT_NE(stamps[0], stamps[1]);
}

TEST(OffsetLine, SaysHowFarNtpWasFromTheDateHeader) {
  EXPECT_EQ(clock_overruled_line(3600000ms, 250ms),
            "⚠️ 时间服务器的时间与交易所的时间相差 3599.8 "
            "秒，不予采用；验证码按交易所的时间计算。");
}

TEST(SntpQuery, RefusesAnAnswerFromAnotherPort) {
  test::NtpResponder responder({.offset = 90s, .from_other_port = true});
  const SntpAnswer result = query_sntp(responder.address(), {.timeout = 200ms});
  ASSERT_TRUE(std::holds_alternative<SntpRefusal>(result));
  EXPECT_EQ(std::get<SntpRefusal>(result), SntpRefusal::WrongSender);
}

TEST(SntpQuery, ABadAddressIsRefusedAtOnce) {
  EXPECT_EQ(std::get<SntpRefusal>(query_sntp("host:0", {.timeout = 100ms})),
            SntpRefusal::BadAddress);
}

}  // namespace
}  // namespace alpha
