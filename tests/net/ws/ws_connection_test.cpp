// The connection itself and its routes through real proxies (tinyproxy, microsocks),
// against the simulator over loopback TLS.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/ws/ws_connection.h"
#include "support/proxy_servers.h"
#include "support/stream_test_support.h"

namespace alpha::test {
namespace {

namespace asio = boost::asio;
using net::WsConnection;
using net::WsErrorKind;
using net::WsReceive;
using sim::StreamKind;

// Drives WsConnection over loopback TLS against the simulator, straight to it, through
// hand-written peers and through real proxies. The two run overloads turn a coroutine into a
// blocking call by pumping io_, so client, peers and checks share one thread and a test body reads
// top to bottom. connect and send_text yield an optional error, empty on success, while receive
// and wait_for_silence yield a kind that separates a message, a timeout and a failure.
// ProxyRouteTest builds on the same fixture but goes through the manager, so its checks rest on
// logs, simulator frames and the price queue.
class ConnectionTest : public StreamFixture {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    // Asio hands the completion handler a value even when the task threw, so the value is stored
    // only without an exception, and result stays empty on failure.
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e)
        result = std::move(value);
    });
    // The wait also ends on failure; otherwise a task that throws would use up the whole 20 s
    // before its exception is rethrown below.
    EXPECT_TRUE(run_until([&] { return result.has_value() || failure; }, 20s));
    if (failure)
      std::rethrow_exception(failure);
    return std::move(*result);
  }

  // With no value to look for, a flag marks completion, and it is set whether the task returned or
  // threw.
  void run(asio::awaitable<void> task) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    EXPECT_TRUE(run_until([&] { return done; }, 20s));
    if (failure)
      std::rethrow_exception(failure);
  }

  // Each call builds its own TLS context, so one test can mix connections that trust different
  // authorities. The result is not connected yet.
  std::unique_ptr<WsConnection> connection(const std::string& ca_file) {
    return std::make_unique<WsConnection>(io_.get_executor(), net::WsTlsContext::create(ca_file));
  }

  std::string public_url() const { return "wss://" + sim_.host() + "/w3w/wsa/stream"; }
};

// A receive that runs out of time must leave the connection intact: three waits expire in a row,
// and the next frame still arrives whole on the same connection.
TEST_F(ConnectionTest, ReceiveTimeoutLeavesTheStreamUsable) {
  auto ws = connection(sim_.ca_file().string());
  ASSERT_FALSE(run(ws->connect(public_url(), std::nullopt)));
  ASSERT_FALSE(run(ws->send_text(make_subscription_message("SUBSCRIBE", kStreamName, 1))));
  // The answer to the subscription is read first, so the short waits below find nothing queued. It
  // is compared as parsed JSON, which ignores spacing and key order.
  auto answer = run(ws->receive());
  ASSERT_EQ(answer.kind, WsReceive::Kind::Message);
  EXPECT_EQ(*parse_json(answer.text), *parse_json(R"({"result":null,"id":1})"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run(ws->receive(30ms)).kind, WsReceive::Kind::Timeout);
  }
  sim_.publish_trades(kBase, 1);
  auto trade = run(ws->receive(5s));
  ASSERT_EQ(trade.kind, WsReceive::Kind::Message);
  EXPECT_EQ(parse_json(trade.text)->at("data").at("p"), "0.01234000");
  EXPECT_TRUE(ws->is_open());
  run(ws->close());
  EXPECT_FALSE(ws->is_open());
}

// Frames handed to a sink on the reader keep their order, including those that were
// queued before; the sink's failure (an error value or an exception) stops the
// delivery, and silence and a dropped connection are told apart.
TEST_F(ConnectionTest, SinkTakesFramesInOrderUntilItFails) {
  struct Case {
    const char* what;
    // Decides what the sink returns for a frame: nothing to go on, an error to stop. One case
    // returns the error and the other throws, and both must end the same way.
    std::function<std::optional<net::WsError>(std::string_view)> verdict;
    const char* message;
  };
  const Case cases[] = {
      {"error value",
       [](std::string_view text) -> std::optional<net::WsError> {
         if (text == "bad")
           return net::WsError{WsErrorKind::Other, "bad frame"};
         return std::nullopt;
       },
       "bad frame"},
      {"exception",
       [](std::string_view text) -> std::optional<net::WsError> {
         if (text == "bad")
           throw std::runtime_error("thrown for bad");
         return std::nullopt;
       },
       "thrown for bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ws = connection(sim_.ca_file().string());
    ASSERT_FALSE(run(ws->connect(public_url(), std::nullopt)));
    ASSERT_FALSE(run(ws->send_text(make_subscription_message("SUBSCRIBE", kStreamName, 1))));
    ASSERT_EQ(run(ws->receive()).kind, WsReceive::Kind::Message);
    // All three frames go out before any is read. The single receive below takes "1", which leaves
    // "2" and "3" for the sink.
    for (const char* text : {"1", "2", "3"})
      sim_.send_raw_frame(StreamKind::Public, text);
    auto first = run(ws->receive(5s));
    ASSERT_EQ(first.kind, WsReceive::Kind::Message);
    EXPECT_EQ(first.text, "1");
    // Let the others reach the connection's queue before the sink is set.
    io_.run_for(100ms);
    std::vector<std::string> seen;
    // The text is recorded before the verdict is asked, so a frame that makes the sink fail still
    // shows up in seen.
    ws->deliver_to([&](std::string_view text) {
      seen.emplace_back(text);
      return c.verdict(text);
    });
    // Timeout is the good outcome here: 30 ms passed without a frame or a failure, and by then the
    // two queued frames have gone through the sink in order.
    EXPECT_EQ(run(ws->wait_for_silence(30ms)).kind, WsReceive::Kind::Timeout);
    EXPECT_EQ(seen, (std::vector<std::string>{"2", "3"}));
    for (const char* text : {"4", "bad", "5"})
      sim_.send_raw_frame(StreamKind::Public, text);
    // The failure caused by "bad" has to end this wait. A returned error and a thrown exception
    // both surface as kind Other, with the sink's own message.
    auto failed = run(ws->wait_for_silence(5s));
    ASSERT_EQ(failed.kind, WsReceive::Kind::Failed);
    EXPECT_EQ(failed.error->kind, WsErrorKind::Other);
    EXPECT_EQ(failed.error->message, c.message);
    // Gives "5" time to arrive, so that its absence from seen shows the delivery stopped and not
    // merely that the check ran early.
    io_.run_for(100ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"2", "3", "4", "bad"}));
    // A failing sink stops the delivery but does not close the connection; that is left to the
    // caller.
    EXPECT_TRUE(ws->is_open());
    run(ws->close());
    EXPECT_FALSE(ws->is_open());
  }
  {  // The server closes: the wait ends at once with the closed connection.
    auto ws = connection(sim_.ca_file().string());
    ASSERT_FALSE(run(ws->connect(public_url(), std::nullopt)));
    // connect can finish on the client before the simulator has registered the session, and a
    // frame sent in that gap would be lost.
    ASSERT_TRUE(run_until([&] { return sim_.stream_connections(StreamKind::Public) == 1; }));
    int frames = 0;
    ws->deliver_to([&](std::string_view) -> std::optional<net::WsError> {
      ++frames;
      return std::nullopt;
    });
    sim_.send_raw_frame(StreamKind::Public, "x");
    // The frame must be counted before the streams are dropped, so that the final count of 1 does
    // not depend on which of the two comes first.
    ASSERT_TRUE(run_until([&] { return frames == 1; }));
    sim_.drop_streams(StreamKind::Public);
    // A quiet stream would give Timeout after 5 s; a dropped one must give Failed with kind
    // Closed.
    auto r = run(ws->wait_for_silence(5s));
    ASSERT_EQ(r.kind, WsReceive::Kind::Failed);
    EXPECT_EQ(r.error->kind, WsErrorKind::Closed) << r.error->message;
    EXPECT_EQ(frames, 1);
  }
}

TEST_F(ConnectionTest, ClosedOrRefusedIsToldApartFromOtherFailures) {
  {  // The server closes with a close frame.
    auto ws = connection(sim_.ca_file().string());
    ASSERT_FALSE(run(ws->connect(public_url(), std::nullopt)));
    ASSERT_TRUE(run_until([&] { return sim_.stream_connections(StreamKind::Public) == 1; }));
    sim_.drop_streams(StreamKind::Public);
    auto r = run(ws->receive(5s));
    ASSERT_EQ(r.kind, WsReceive::Kind::Failed);
    EXPECT_EQ(r.error->kind, WsErrorKind::Closed) << r.error->message;
    // Once receive has reported the closing, a send on the same connection must report Closed too,
    // not some other write error.
    auto send = run(ws->send_text("x"));
    ASSERT_TRUE(send);
    EXPECT_EQ(send->kind, WsErrorKind::Closed);
  }
  {  // The server drops the TCP connection.
    auto ws = connection(sim_.ca_file().string());
    ASSERT_FALSE(run(ws->connect(public_url(), std::nullopt)));
    ASSERT_TRUE(run_until([&] { return sim_.stream_connections(StreamKind::Public) == 1; }));
    // Without a close frame the client sees only the transport end, yet this must map to the same
    // kind as an orderly close.
    sim_.drop_streams(StreamKind::Public, /*abrupt=*/true);
    auto r = run(ws->receive(5s));
    ASSERT_EQ(r.kind, WsReceive::Kind::Failed);
    EXPECT_EQ(r.error->kind, WsErrorKind::Closed) << r.error->message;
  }
  struct Case {
    const char* what;
    std::string url;
    std::string ca_file;
    WsErrorKind kind;
    // Only a part of the message is compared, since the rest may carry text from the system or the
    // TLS library.
    const char* message_part;
  };
  // The refused case relies on nothing listening on this port when connect runs.
  const auto refused_port = ephemeral_port();
  // Only the refused connection counts as Closed. A certificate that fails verification, an
  // unreadable authority file, a bad address and a rejected handshake are Other, although no
  // connection comes about in those cases either.
  const Case cases[] = {
      {"refused", "wss://127.0.0.1:" + std::to_string(refused_port) + "/w3w/stream",
       sim_.ca_file().string(), WsErrorKind::Closed, "refused"},
      {"untrusted", public_url(), "", WsErrorKind::Other, "certificate verify failed"},
      {"unreadable authority file", public_url(), "/nonexistent/ca.pem", WsErrorKind::Other,
       "/nonexistent/ca.pem"},
      {"not wss", "ws://" + sim_.host() + "/", sim_.ca_file().string(), WsErrorKind::Other,
       "invalid stream address"},
      {"no such path", "wss://" + sim_.host() + "/nowhere", sim_.ca_file().string(),
       WsErrorKind::Other, "WebSocket handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Building the connection must succeed even with the unreadable authority file, because the
    // test expects that error from connect.
    auto ws = connection(c.ca_file);
    auto error = run(ws->connect(c.url, std::nullopt));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, c.kind) << error->message;
    EXPECT_NE(error->message.find(c.message_part), std::string::npos) << error->message;
  }
}

TEST_F(ConnectionTest, CertificateForAnotherNameIsRefused) {
  // A trusted certificate that names localhost, 127.0.0.1 and ::1, served on 127.0.0.2.
  auto options = quiet_market();
  options.bind_address = "127.0.0.2";
  sim::Simulator other(options);
  std::string error_text;
  ASSERT_TRUE(other.start(&error_text)) << error_text;
  // The authority is the other simulator's own, so the chain verifies and the name is the only
  // thing left to fail.
  auto ws = connection(other.ca_file().string());
  auto error = run(ws->connect("wss://" + other.host() + "/w3w/wsa/stream", std::nullopt));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, WsErrorKind::Other);
  EXPECT_NE(error->message.find("TLS handshake"), std::string::npos) << error->message;
  EXPECT_NE(error->message.find("hostname mismatch"), std::string::npos) << error->message;
}

TEST_F(ConnectionTest, OpeningTimesOutAgainstASilentPeer) {
  // A listener that never answers the TLS handshake.
  asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
  // The accepted socket lives to the end of the test. If it closed earlier, the client would see a
  // dropped connection instead of silence.
  asio::ip::tcp::socket peer(io_);
  acceptor.async_accept(peer, [](boost::system::error_code) {});
  net::WsOptions options;
  // Far below the 20 s limit in run, so the connection's own timeout is what ends the wait.
  options.open_timeout = 200ms;
  WsConnection ws(io_.get_executor(), net::WsTlsContext::create(sim_.ca_file().string()), options);
  auto error = run(ws.connect(
      "wss://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/", std::nullopt));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, WsErrorKind::Other);
  EXPECT_EQ(error->message, "opening the connection timed out");
}

// ---- proxies -------------------------------------------------------------------------

// The stream host's name goes to a SOCKS5 proxy (address type 3), as it does for REST:
// no lookup of the exchange's name leaves this machine. A name under .invalid cannot be
// resolved here, so a local lookup would fail before the proxy saw anything.
TEST_F(ConnectionTest, Socks5GetsTheStreamHostsName) {
  asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
  struct Seen {
    // Starts at -1, as port does, so a client that never got as far as the request cannot pass for
    // one that sent a zero.
    int address_type = -1;
    std::string host;
    int port = -1;
  } seen;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        // Three bytes are the version, a method count of one and that method. The proxy URL has no
        // credentials; a client offering more methods would leave bytes behind and shift the reads
        // that follow.
        std::array<std::uint8_t, 3> greeting{};
        co_await asio::async_read(socket, asio::buffer(greeting), asio::use_awaitable);
        const std::array<std::uint8_t, 2> no_auth{5, 0};
        co_await asio::async_write(socket, asio::buffer(no_auth), asio::use_awaitable);
        // Version, command, a reserved byte and the address type. The type decides how long the
        // address is.
        std::array<std::uint8_t, 4> head{};
        co_await asio::async_read(socket, asio::buffer(head), asio::use_awaitable);
        seen.address_type = head[3];
        // IPv4 (1) has 4 bytes and IPv6 (4) has 16. A name (3) has no fixed size and is preceded
        // by a length byte: "stream.invalid" arrives as 14 followed by 14 characters.
        std::size_t length = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
        if (head[3] == 3) {
          std::array<std::uint8_t, 1> size{};
          co_await asio::async_read(socket, asio::buffer(size), asio::use_awaitable);
          length = size[0];
        }
        std::string address(length, '\0');
        co_await asio::async_read(socket, asio::buffer(address), asio::use_awaitable);
        std::array<std::uint8_t, 2> port{};
        co_await asio::async_read(socket, asio::buffer(port), asio::use_awaitable);
        seen.host = head[3] == 3 ? address : "(an address)";
        // The port comes high byte first: 443 arrives as 1 and 187, and 1 * 256 + 187 = 443.
        seen.port = port[0] * 256 + port[1];
        // General failure: the test needs only the request.
        const std::array<std::uint8_t, 10> refused{5, 1, 0, 1, 0, 0, 0, 0, 0, 0};
        co_await asio::async_write(socket, asio::buffer(refused), asio::use_awaitable);
      },
      asio::detached);
  auto ws = connection(sim_.ca_file().string());
  const std::string proxy =
      "socks5://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  const auto error = run(ws->connect("wss://stream.invalid/w3w/wsa/stream", proxy));
  ASSERT_TRUE(error);
  // The fields are filled before the refusal is sent, so they are complete once connect has failed
  // with the proxy's answer.
  EXPECT_EQ(seen.address_type, 3) << error->message;
  EXPECT_EQ(seen.host, "stream.invalid");
  // The URL names no port, so the proxy must be asked for the wss default.
  EXPECT_EQ(seen.port, 443);
  EXPECT_NE(error->message.find("general SOCKS server failure"), std::string::npos)
      << error->message;
}

struct ProxyRoute {
  // Also becomes the suffix of the test name, so GoogleTest allows only letters, digits and
  // underscores in it.
  const char* name;
  const char* type;  // PROXY_TYPE
};

// GoogleTest finds this by argument-dependent lookup; without it a failing parameter would be
// printed as raw bytes.
void PrintTo(const ProxyRoute& route, std::ostream* out) {
  *out << route.name;
}

class ProxyRouteTest : public ConnectionTest, public ::testing::WithParamInterface<ProxyRoute> {
 protected:
  // The base fixture comes first because the simulator's port is passed to tinyproxy. Each
  // parameter starts one proxy only, and port_ hides which one it was.
  void SetUp() override {
    ConnectionTest::SetUp();
    if (std::string(GetParam().type) == "http") {
      tinyproxy_ = std::make_unique<TinyProxy>(std::vector<std::uint16_t>{sim_.port()});
      port_ = tinyproxy_->port();
    } else {
      microsocks_ = std::make_unique<MicroSocks>();
      port_ = microsocks_->port();
    }
  }
  // Writes the setting as host:port:user:password. The tests call it before make_manager, so the
  // manager is built with the proxy already configured.
  void use_proxy(const std::string& user, const std::string& password) {
    bot_config().set_proxy(GetParam().type,
                           "127.0.0.1:" + std::to_string(port_) + ":" + user + ":" + password);
  }

  // Set only for the http route, so a null pointer here also tells a test that it runs through
  // SOCKS5.
  std::unique_ptr<TinyProxy> tinyproxy_;
  std::unique_ptr<MicroSocks> microsocks_;
  std::uint16_t port_ = 0;
};

TEST_P(ProxyRouteTest, StreamsRunAndReconnectThroughTheProxy) {
  const ProxyCredentials credentials;
  use_proxy(credentials.user, credentials.password);
  make_manager();
  start();
  ASSERT_TRUE(both_subscribed(sim_.listen_key()));
  // The price sits under "data" here and at the top level in the frame sent after the reconnect;
  // both shapes must reach the queue.
  sim_.send_raw_frame(StreamKind::Public, R"({"data":{"p":"0.01234"}})");
  ASSERT_TRUE(run_until([&] { return manager_->price_queue().size() == 1; }));
  sim_.drop_streams(StreamKind::Both);
  // A count of 2 is the first session plus one reconnect, for the public and the private stream
  // alike.
  ASSERT_TRUE(run_until([&] {
    // Frames sent before the simulator has the new session would be lost.
    return logs_.count(LogLevel::Info, "已连接公开频道") == 2 &&
           logs_.count(LogLevel::Info, "私人频道订阅成功") == 2 &&
           frames(StreamKind::Public).size() == 2 && frames(StreamKind::Private).size() == 2;
  }));
  sim_.send_raw_frame(StreamKind::Public, R"({"p":"0.5"})");
  ASSERT_TRUE(run_until([&] { return manager_->price_queue().size() == 2; }));
  EXPECT_EQ(drain_prices(), (std::vector<std::string>{"0.01234", "0.5"}));
  EXPECT_FALSE(logs_.contains_text(credentials.password));
}

TEST_P(ProxyRouteTest, WrongPasswordIsRefusedAndNeverLogged) {
  // The % would be changed by URL escaping, so the password covers that path too.
  use_proxy(ProxyCredentials{}.user, "wrong-pass%");
  make_manager();
  start();
  ASSERT_TRUE(run_until([&] {
    // Two errors on the public stream show that a refusal is retried instead of ending the stream.
    return logs_.count(LogLevel::Error, "公开频道发生未知异常: ") >= 2 &&
           logs_.count(LogLevel::Error, "私人频道发生未知异常: ") >= 1;
  }));
  EXPECT_EQ(logs_.count(LogLevel::Info, "已连接公开频道"), 0);
  EXPECT_TRUE(sim_.stream_frames().empty());
  // The proxy's own refusal, so the route did go through it.
  auto line = logs_.first(LogLevel::Error, "公开频道发生未知异常: ");
  EXPECT_NE(line->find(tinyproxy_ ? "proxy refused the tunnel: 401"
                                  : "SOCKS5 proxy rejected the user name or password"),
            std::string::npos)
      << *line;
  // The search leaves out the %, so it would also find an escaped form such as wrong-pass%25.
  EXPECT_FALSE(logs_.contains_text("wrong-pass"));
}

TEST_P(ProxyRouteTest, HostNameIsResolvedAsTheSchemeSays) {
  // A host name: both proxies get it and resolve it themselves.
  DeploymentSettings settings;
  settings.EXCHANGE_STREAM_HOST = sim_.localhost_host();
  // The simulator's certificate comes from its own authority, which must be trusted for the TLS
  // handshake inside the tunnel to succeed.
  settings.EXTRA_CA_FILE = sim_.ca_file().string();
  install_deployment_settings(settings);
  const ProxyCredentials credentials;
  use_proxy(credentials.user, credentials.password);
  make_manager();
  start();
  ASSERT_TRUE(both_subscribed(sim_.listen_key()));
}

INSTANTIATE_TEST_SUITE_P(Proxies, ProxyRouteTest,
                         ::testing::Values(ProxyRoute{"tinyproxy", "http"},
                                           ProxyRoute{"microsocks", "socks5"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace alpha::test
