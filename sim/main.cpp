// alpha-sim: the exchange simulator as a program, for the demo and the benchmarks.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <pthread.h>

#include "sim/alpha_sim.h"
#include "sim/tls_cert.h"

namespace {

using alpha::Decimal;
using namespace alpha::sim;

// Turns the command line into SimOptions, starts a Simulator with them and then sleeps until a
// signal ends the run. Settings that apply to every token are held back until the whole line is
// read. After the start it writes the certificate authority and port files, prints where it
// listens and waits in sigwait. The exit status is 2 for a bad command line, 1 when starting or
// writing a file fails, and 0 after --help or a normal stop.
constexpr const char* kUsage = R"(Usage: alpha-sim [options]

A local exchange that speaks the Alpha market's web protocol over TLS: REST under
/bapi, the streams /w3w/wsa/stream and /w3w/stream, /tokens.json, an IP echo at
/?format=json and the control endpoints under /__sim/, all on one port.
Runs until SIGINT or SIGTERM.

Network and TLS:
  --bind ADDR               listen address (127.0.0.1; the control API has no login)
  --port N                  port; 0 picks a free one (0)
  --port-file PATH          write the port number here once listening
  --tls-dir DIR             keep ca.pem, server.pem, server.key here (generated when missing)
  --cert F --key F --ca F   use these PEM files instead
  --ca-out PATH             also write the authority's PEM here (for EXTRA_CA_FILE)

Market and account:
  --token BASE:SYMBOL:NAME:PRICE   a token (repeatable; default: three demo tokens)
  --volatility X            largest relative price step per tick, all tokens (0.002)
  --drift X                 relative move added every tick, all tokens; -0.001 falls (0)
  --tick-ms N               market tick in milliseconds; 0 stops the walk (200)
  --trades-per-tick N       trades published per token and tick (1)
  --seed N                  seed of the price walk, listen keys and biz numbers (1)
  --usdt AMOUNT             funding account USDT (1000)
  --hold BASE:AMOUNT        token holding at start (repeatable)
  --commission X            buy and sell commission rate (0.001)
  --commission-usdt         take the buy commission in USDT instead of the token
  --insufficient-message T  refusal text for a lack of balance (余额不足)
  --min-order-value X       refuse orders worth less than X USDT (0: none)
  --no-account-events       no outboundAccountPosition events on the private stream
  --fill-delay-ms N         orders become executable this long after placement (0)
  --fill-executions N       fill every order in N executions (1)
  --fill-interval-ms N      time between executions (0)
  --minimal-open-orders     open orders carry only "orderId" and "baseAsset"
  --promised-only           replies and frames carry only the members the exchange
                            promises; "n" per execution; fills reported before the reply

Session and verification:
  --cookie TEXT             required session cookie items, e.g. "p20t=demo-session"
  --session-header "N: V"   another required header (repeatable)
  --totp-secret BASE32      authenticator secret for the verification endpoint
  --totp-secret-file PATH   the same, read from a file (keeps it out of the process list)

Other:
  --no-control              disable the /__sim/ control endpoints
  --quiet                   no line per request on standard error
  --help                    this text
)";

// Callers count on this not returning: they go on to use the value they have just checked.
[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "alpha-sim: " << message << "\n(see alpha-sim --help)\n";
  std::exit(2);
}

Decimal parse_decimal(const std::string& text, const char* what) {
  auto d = Decimal::parse(text);
  if (!d)
    usage_error(std::string(what) + " is not a decimal: " + text);
  return *d;
}

// The whole text must be the number, so "12x" is refused. Empty text needs its own test, because
// strtol reads it as 0 and stops at the terminator just as it does after a valid number. Where
// long has 64 bits, a number too large comes back as the largest long and fails the range test.
long parse_int(const std::string& text, const char* what, long low, long high) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < low || v > high) {
    usage_error(std::string(what) + " must be a whole number from " + std::to_string(low) + " to " +
                std::to_string(high));
  }
  return v;
}

// Empty parts are kept and text without a separator is one part, so callers can check the shape by
// the count alone: "A::C" gives three parts with the middle one empty.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    // After the last separator pos is npos, and the count is still large enough to take the rest
    // of the text.
    out.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos)
      break;
    start = pos + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  // Defaults go in before the loop so that an option can replace them.
  options.tick_interval = std::chrono::milliseconds(200);
  options.log_requests = true;
  options.max_logged_requests = 10000;  // a long demo keeps only the recent ones
  std::string port_file, ca_out;
  // Kept apart until the loop ends, so that they reach tokens named later on the line too.
  std::optional<Decimal> volatility, drift, commission;

  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves i on to the value it returns, so a branch must call it just once. For "--port 8443" at
    // position 0 it returns position 1, and the loop goes on at 2. The next argument is taken as
    // it is, even if it starts with a dash.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size())
        usage_error(a + " needs a value");
      return args[++i];
    };
    // Acts when it is reached: a wrong option before it still ends the program with status 2.
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--bind") {
      options.bind_address = value();
    } else if (a == "--port") {
      // The range passed to parse_int makes the cast lossless.
      options.port = static_cast<unsigned short>(parse_int(value(), "--port", 0, 65535));
    } else if (a == "--port-file") {
      port_file = value();
    } else if (a == "--tls-dir") {
      options.tls_dir = value();
    } else if (a == "--cert") {
      options.cert_file = value();
    } else if (a == "--key") {
      options.key_file = value();
    } else if (a == "--ca") {
      options.ca_file = value();
    } else if (a == "--ca-out") {
      ca_out = value();
    } else if (a == "--token") {
      auto parts = split(value(), ':');
      // Exactly four parts, so neither the symbol nor the name can contain a colon.
      if (parts.size() != 4)
        usage_error("--token wants BASE:SYMBOL:NAME:PRICE");
      TokenSetup t;
      t.base_asset = parts[0];
      t.symbol = parts[1];
      t.name = parts[2];
      t.price = parse_decimal(parts[3], "token price");
      options.tokens.push_back(std::move(t));
    } else if (a == "--volatility") {
      volatility = parse_decimal(value(), "--volatility");
    } else if (a == "--drift") {
      drift = parse_decimal(value(), "--drift");
    } else if (a == "--tick-ms") {
      // With 0 the simulator's advance skips its tick loop, and prices change only when set or
      // stepped through other calls.
      options.tick_interval =
          std::chrono::milliseconds(parse_int(value(), "--tick-ms", 0, 3600000));
    } else if (a == "--trades-per-tick") {
      options.trades_per_tick =
          static_cast<int>(parse_int(value(), "--trades-per-tick", 0, 100000));
    } else if (a == "--seed") {
      options.seed = static_cast<std::uint64_t>(parse_int(value(), "--seed", 0, 0x7fffffffL));
    } else if (a == "--usdt") {
      options.funding_usdt = parse_decimal(value(), "--usdt");
    } else if (a == "--hold") {
      auto parts = split(value(), ':');
      if (parts.size() != 2)
        usage_error("--hold wants BASE:AMOUNT");
      // Naming the same token again replaces the earlier amount.
      options.token_holdings[parts[0]] = parse_decimal(parts[1], "holding");
    } else if (a == "--commission") {
      commission = parse_decimal(value(), "--commission");
    } else if (a == "--commission-usdt") {
      options.buy_commission_in_token = false;
    } else if (a == "--min-order-value") {
      options.min_order_value = parse_decimal(value(), "--min-order-value");
    } else if (a == "--no-account-events") {
      options.account_events = false;
    } else if (a == "--insufficient-message") {
      options.insufficient_balance_message = value();
    } else if (a == "--fill-delay-ms") {
      options.fill.delay =
          std::chrono::milliseconds(parse_int(value(), "--fill-delay-ms", 0, 3600000));
    } else if (a == "--fill-executions") {
      options.fill.executions = static_cast<int>(parse_int(value(), "--fill-executions", 1, 1000));
    } else if (a == "--fill-interval-ms") {
      options.fill.interval =
          std::chrono::milliseconds(parse_int(value(), "--fill-interval-ms", 0, 3600000));
    } else if (a == "--minimal-open-orders") {
      options.wire.minimal_open_orders = true;
    } else if (a == "--promised-only") {
      // Replaces the whole wire shape, so --minimal-open-orders adds to it only when given after
      // this option.
      options.wire = WireShape::promised();
    } else if (a == "--cookie") {
      // The cookie joins the same list as the other required headers, so both kinds of option can
      // be combined and repeated.
      options.session_headers.emplace_back("Cookie", value());
    } else if (a == "--session-header") {
      auto v = value();
      // Splits at the first colon only, so the value may contain more: "X-Time: 10:30" gives the
      // name X-Time and the value 10:30. A colon at the start would leave the name empty and is
      // refused.
      auto colon = v.find(':');
      if (colon == std::string::npos || colon == 0)
        usage_error("--session-header wants \"Name: value\"");
      auto val = v.substr(colon + 1);
      while (!val.empty() && val.front() == ' ')
        val.erase(0, 1);
      options.session_headers.emplace_back(v.substr(0, colon), val);
    } else if (a == "--totp-secret") {
      options.totp_secret = value();
    } else if (a == "--totp-secret-file") {
      auto path = value();
      auto text = read_text_file(path);
      if (!text)
        usage_error("cannot read " + path);
      // A text file commonly ends in a newline, which is not part of the secret; trailing spaces
      // and carriage returns go as well.
      while (!text->empty() &&
             (text->back() == '\n' || text->back() == '\r' || text->back() == ' ')) {
        text->pop_back();
      }
      options.totp_secret = *text;
    } else if (a == "--no-control") {
      options.control_enabled = false;
    } else if (a == "--quiet") {
      options.log_requests = false;
    } else {
      usage_error("unknown option " + a);
    }
  }
  // Has to come before the overrides below, so that the demo tokens receive them too. One --token
  // is enough to leave the demo tokens out.
  if (options.tokens.empty())
    options.tokens = default_tokens();
  // Tokens keep their own volatility and drift unless the option was given; an explicit 0 counts
  // as given.
  if (volatility) {
    for (auto& t : options.tokens)
      t.volatility = *volatility;
  }
  if (drift) {
    for (auto& t : options.tokens)
      t.drift = *drift;
  }
  // One rate serves both sides; --commission-usdt only changes what the buy side is charged in.
  if (commission) {
    options.buy_commission_rate = *commission;
    options.sell_commission_rate = *commission;
  }

  // Signals are taken by sigwait below, not by whichever thread they hit.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must happen before the simulator starts: threads created afterwards inherit this mask, and
  // sigwait needs the signals blocked. One that arrives during the start stays pending until
  // sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection the other end has closed then fails with an error instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);

  Simulator sim(options);
  std::string error;
  // The port and the authority's path are asked for only after this, since port 0 is settled by
  // listening and the certificate may be generated.
  if (!sim.start(&error)) {
    std::cerr << "alpha-sim: cannot start: " << error << '\n';
    return 1;
  }
  if (!ca_out.empty()) {
    auto pem = read_text_file(sim.ca_file());
    if (!pem || !write_text_file(ca_out, *pem, false, &error)) {
      std::cerr << "alpha-sim: cannot write " << ca_out << ": " << error << '\n';
      return 1;
    }
  }
  // Written after the start and after the authority's copy, so a script waiting for the port file
  // finds the server listening and the --ca-out file in place.
  if (!port_file.empty() &&
      !write_text_file(port_file, std::to_string(sim.port()) + "\n", false, &error)) {
    std::cerr << "alpha-sim: " << error << '\n';
    return 1;
  }
  std::cout << "alpha-sim listening on " << sim.base_url() << '\n'
            << "  certificate authority: " << (ca_out.empty() ? sim.ca_file().string() : ca_out)
            << '\n';
  // options.tokens was filled in above, so this also lists the demo tokens; the prices are the
  // starting ones.
  for (const auto& t : options.tokens) {
    std::cout << "  token " << t.symbol << " (" << t.base_asset << ") at " << t.price.to_string()
              << '\n';
  }
  // Output to a pipe or file is usually buffered, and the program now blocks; without the flush a
  // reader would not see these lines until the end.
  std::cout.flush();

  int sig = 0;
  // Either signal ends the wait and leads to the same orderly stop, so sig is not looked at.
  sigwait(&signals, &sig);
  std::cout << "alpha-sim stopping\n";
  sim.stop();
  return 0;
}
