#pragma once

// How far the local clock is from true time, measured without touching the clock: an
// SNTP query (RFC 4330) to TIME_SERVER_HOST, or else the Date header of an HTTP reply of
// the exchange. Verification codes are made at local time plus this offset. No Qt.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace alpha {

class HttpTransport;

using WallClock = std::function<std::chrono::system_clock::time_point()>;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Why an SNTP answer was not used.
enum class SntpRefusal {
  BadAddress,      // the host[:port] text cannot be read
  Unresolved,      // no address for the host
  SocketFailed,    // the UDP socket could not be opened or written
  NoAnswer,        // nothing (usable) within the time limit
  WrongSender,     // only datagrams from another address than the one asked
  Short,           // fewer than 48 bytes
  WrongMode,       // not mode 4 (server)
  BadStratum,      // 0 (kiss-o'-death) or above 15
  Unsynchronised,  // leap indicator 3: the server's clock is not set
  OriginMismatch,  // the originate timestamp does not echo what was sent
  AbsurdTime,      // the server's time is outside any plausible range
};
std::string_view describe_sntp_refusal(SntpRefusal refusal);

// Offset: true time minus local time.
using SntpAnswer = std::variant<std::chrono::milliseconds, SntpRefusal>;

// NTP timestamps (64-bit: seconds since 1900 and a binary fraction). Seconds with the
// top bit clear are read as era 1 (from 2036 on), as RFC 4330 section 3 advises.
std::uint64_t to_ntp_timestamp(std::chrono::system_clock::time_point time);
std::chrono::system_clock::time_point from_ntp_timestamp(std::uint64_t stamp);

// A client request: LI 0, version 4, mode 3, and `transmit` as transmit timestamp.
std::array<std::uint8_t, 48> make_sntp_request(std::uint64_t transmit);

// Checks a reply to the request that carried `sent_transmit`, sent at local time `t1`
// and received at `t4`, and gives the offset ((T2 - T1) + (T3 - T4)) / 2.
SntpAnswer check_sntp_reply(std::span<const std::uint8_t> reply, std::uint64_t sent_transmit,
                            std::chrono::system_clock::time_point t1,
                            std::chrono::system_clock::time_point t4);

struct SntpOptions {
  std::chrono::milliseconds timeout{3000};
  WallClock wall;  // system clock when unset
};

// "host", "host:port", "[v6]:port" or a bare IPv6 address; port 123 by default.
std::optional<std::pair<std::string, std::string>> split_time_server(std::string_view text);

// One query over UDP; only an answer from the address asked is read. Blocking.
SntpAnswer query_sntp(const std::string& server, const SntpOptions& options = {});

// An HTTP Date value (IMF-fixdate, RFC 7231 7.1.1.1), e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

// The offset from a Date value of a reply to a request sent at `sent` and answered at
// `received` (local times): the server's second is taken at its middle.
std::chrono::milliseconds date_header_offset(std::chrono::sys_seconds date,
                                             std::chrono::system_clock::time_point sent,
                                             std::chrono::system_clock::time_point received);

// HEAD `url` (through `proxy` when given, no session headers) and read the reply's Date;
// nothing when there was no reply or no readable Date.
std::optional<std::chrono::milliseconds> http_date_offset(HttpTransport& transport,
                                                          const std::string& url,
                                                          std::optional<std::string> proxy,
                                                          std::chrono::milliseconds timeout,
                                                          const WallClock& wall = {});

enum class ClockSource { None, Ntp, HttpDate };

// What one measurement found.
struct ClockMeasurement {
  ClockSource source = ClockSource::None;  // None: neither source answered
  std::chrono::milliseconds offset{0};     // in force after the measurement
  std::optional<SntpRefusal> ntp_refusal;  // why the NTP answer was not used
  // The NTP offset set aside because the exchange's Date header disagreed with it.
  std::optional<std::chrono::milliseconds> ntp_overruled;
  // The offset line is due: more than 2 s, and not yet said at this whole second.
  bool announce = false;
};

struct ClockOffsetSources {
  std::string time_server;  // host[:port]; empty: no NTP query
  std::chrono::milliseconds ntp_timeout{3000};
  // True while the requests go through a proxy: then no NTP query is made.
  std::function<bool()> proxy_in_use;
  // The exchange's Date header (over TLS, through the proxy in force), asked at every
  // measurement: it bounds what NTP may say.
  std::function<std::optional<std::chrono::milliseconds>()> http_date;
  WallClock wall;     // system clock when unset
  SteadyNow elapsed;  // steady clock when unset: the age of a measurement
};

// The process's offset. Until configured it measures nothing and the offset is 0.
// Thread-safe; measurements are made one at a time.
class ClockOffsetTracker {
 public:
  void configure(ClockOffsetSources sources);
  bool configured() const;
  // Forgets the sources and the offset.
  void reset();

  // NTP (unless a proxy is in use) and the Date header: NTP's offset when it is within
  // kNtpDateAgreement of the Date header's or there is no Date header, else the Date
  // header's. Neither: the offset stays as it was.
  ClockMeasurement measure();
  // measure() when no measurement succeeded within `max_age`; nothing otherwise.
  std::optional<ClockMeasurement> refresh_if_older(std::chrono::milliseconds max_age);

  std::chrono::milliseconds offset() const;
  // Local time plus the offset.
  std::chrono::system_clock::time_point now() const;

 private:
  mutable std::mutex mutex_;
  std::mutex measuring_;
  ClockOffsetSources sources_;
  bool configured_ = false;
  std::chrono::milliseconds offset_{0};
  std::optional<std::chrono::steady_clock::time_point> measured_at_;
  std::optional<std::int64_t> announced_seconds_;
};

ClockOffsetTracker& clock_offset_tracker();

// Above this the offset is said in the log.
inline constexpr std::chrono::milliseconds kOffsetWorthSaying{2000};

// Farther apart than this, NTP and the exchange's Date header disagree and the Date
// header wins (its second is coarse, so the bound leaves room for that).
inline constexpr std::chrono::milliseconds kNtpDateAgreement{5000};

// The line said when the Date header overruled NTP: how far apart they were.
std::string clock_overruled_line(std::chrono::milliseconds ntp, std::chrono::milliseconds date);

// "🕒 本机时钟与时间服务器相差 {x} 秒，验证码已按服务器时间计算。" with {x} the size of the
// offset in seconds, one decimal, without regard to the locale.
std::string clock_offset_line(std::chrono::milliseconds offset);

}  // namespace alpha
