// The stream manager against the simulator over loopback TLS: what reaches the queues,
// what goes out on the wire, reconnection, the listen-key check and stop.

#include <gtest/gtest.h>

#include "support/stream_test_support.h"

namespace alpha::test {
namespace {

using sim::StreamKind;

// Spares the tests from joining the exact text by hand. The ids they expect are fixed by purpose:
// 1 for the public subscription, 2 for the private one and 3 for giving up an old key.
std::string subscription(const std::string& method, const std::string& topic, int id) {
  return make_subscription_message(method, topic, id);
}

using StreamManagerTest = StreamFixture;

// Sends prices in several shapes and expects their texts in the queue in sending order, trailing
// zeros kept and the exponent written out.
TEST_F(StreamManagerTest, PricesArriveInOrderAsExactDecimals) {
  make_manager();
  start();
  // Sending must wait for this: a frame sent before the simulator holds the session would be lost.
  ASSERT_TRUE(both_subscribed(sim_.listen_key()));
  EXPECT_EQ(logs_.count(LogLevel::Info, "WebSocket管理器正在启动..."), 1);
  EXPECT_EQ(logs_.count(LogLevel::Info, "已连接公开频道，正在订阅: alpha_1usdt@aggTrade"), 1);
  EXPECT_EQ(frames(StreamKind::Public),
            std::vector<std::string>{subscription("SUBSCRIBE", kStreamName, 1)});

  sim_.send_raw_frame(StreamKind::Public,
                      R"({"stream":"x","data":{"e":"aggTrade","p":"0.01234"}})");
  sim_.send_raw_frame(StreamKind::Public, R"({"e":"aggTrade","p":"0.5"})");
  // This frame and the next carry an empty and a zero "p". They must add nothing to the queue and
  // must not end the connection.
  sim_.send_raw_frame(StreamKind::Public, R"({"data":{"p":""}})");
  sim_.send_raw_frame(StreamKind::Public, R"({"p":0})");
  sim_.publish_trades(kBase, 2);
  sim_.send_raw_frame(StreamKind::Public, R"({"data":{"p":1.234e-05}})");
  std::vector<std::string> prices;
  // Prices may arrive in several portions, so they are collected across calls. Five are due: two
  // from the first raw frames, two from the published trades and one from the last frame.
  ASSERT_TRUE(run_until([&] {
    for (auto& p : drain_prices())
      prices.push_back(p);
    return prices.size() >= 5;
  }));
  // The wait above ends at the fifth price. Running on a little longer lets a surplus one show up.
  run_for(50ms);
  for (auto& p : drain_prices())
    prices.push_back(p);
  EXPECT_EQ(prices,
            (std::vector<std::string>{"0.01234", "0.5", "0.01234000", "0.01234000", "0.00001234"}));
  EXPECT_EQ(logs_.count(LogLevel::Info, "已连接公开频道"), 1);
}

TEST_F(StreamManagerTest, ExecutionReportsPassUnchangedAndNothingElse) {
  make_manager();
  start();
  const std::string key = sim_.listen_key();
  ASSERT_TRUE(both_subscribed(key));
  auto sent = frames(StreamKind::Private);
  ASSERT_EQ(sent.size(), 1u);
  // Comparing inside EXPECT_TRUE keeps the listen key out of the test output, where EXPECT_EQ
  // would print both texts on failure.
  EXPECT_TRUE(sent[0] == subscription("SUBSCRIBE", "alpha@" + key, 2));

  const std::string report =
      R"({"e":"executionReport","E":1700000000000,"s":"ALPHA_1USDT","i":1000001,"X":"FILLED",)"
      R"("S":"BUY","z":"812.34","l":"812.34","q":"812.34","Z":"9.99990540","p":"0.01231",)"
      R"("n":"0.81234","N":"ALPHA_1"})";
  // An order for another symbol has to pass too, with its id as a string and its amount as a
  // number, since the stream manager neither filters by symbol nor converts values.
  const std::string other_order =
      R"({"e":"executionReport","s":"OTHERUSDT","i":"77","X":"NEW","S":"SELL","z":0.5})";
  sim_.send_raw_frame(StreamKind::Private, R"({"e":"outboundAccountPosition","B":[]})");
  sim_.send_raw_frame(StreamKind::Private, report);
  sim_.send_raw_frame(StreamKind::Private, R"({"result":null,"id":2})");
  sim_.send_raw_frame(StreamKind::Private, R"({"stream":"alpha@x","data":)" + other_order + "}");
  auto& queue = manager_->execution_report_queue();
  ASSERT_TRUE(run_until([&] { return queue.size() >= 2; }));
  run_for(50ms);
  // The pops below are dereferenced unchecked and rely on exactly two reports being there.
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(dump_json(*queue.try_pop(), JsonStyle::Inline),
            dump_json(*parse_json(report), JsonStyle::Inline));
  EXPECT_EQ(dump_json(*queue.try_pop(), JsonStyle::Inline),
            dump_json(*parse_json(other_order), JsonStyle::Inline));
  // The reports hold a "p" of their own, which must not be taken for a market price.
  EXPECT_TRUE(manager_->price_queue().empty());
  EXPECT_FALSE(logs_.contains_text(key));
}

// Silence is handled differently on the two streams: the public one just warns and keeps waiting,
// the private one asks for the current listen key and acts if it has changed. Neither reconnects.
TEST_F(StreamManagerTest, SilenceWarnsOnPublicAndChecksTheKeyOnPrivate) {
  make_manager();
  start();
  const std::string key = sim_.listen_key();
  ASSERT_TRUE(both_subscribed(key));
  // Two lines of each kind show that the check repeats and does not stop after the first silence.
  ASSERT_TRUE(run_until([&] {
    return logs_.count(LogLevel::Warning, "20秒未收到公开频道消息，继续等待...") >= 2 &&
           logs_.count(LogLevel::Info, "ListenKey未变化，无需操作，继续监听...") >= 2;
  }));
  // A failed fetch leaves everything as it is, with the same line.
  keys_.set_key(std::nullopt);
  const int unchanged = logs_.count(LogLevel::Info, "ListenKey未变化，无需操作，继续监听...");
  // Waits for two more lines. The first could stem from a check that was under way when the key
  // was taken away; the second belongs to one that began afterwards.
  ASSERT_TRUE(run_until([&] {
    return logs_.count(LogLevel::Info, "ListenKey未变化，无需操作，继续监听...") > unchanged + 1;
  }));
  EXPECT_GE(logs_.count(LogLevel::Info, "20秒未收到私人频道消息，检查ListenKey是否更新..."),
            unchanged + 2);
  // Shows that the key was really asked for in these checks and the "unchanged" line not written
  // without a fetch.
  EXPECT_GE(keys_.calls(), unchanged + 2);
  // The connections stayed; nothing but the first subscriptions went out.
  EXPECT_EQ(logs_.count(LogLevel::Info, "已连接公开频道"), 1);
  EXPECT_EQ(logs_.count(LogLevel::Info, "私人频道订阅成功"), 1);
  EXPECT_EQ(sim_.stream_connections(StreamKind::Public), 1);
  EXPECT_EQ(frames(StreamKind::Private).size(), 1u);
  // Silence is no failure: the public stream still delivers on the same connection.
  sim_.send_raw_frame(StreamKind::Public, R"({"p":"2"})");
  ASSERT_TRUE(run_until([&] { return !manager_->price_queue().empty(); }));
}

// Follows one key change on a living connection and then a dropped connection, to show that the
// new key replaces the old one for good and that queued prices survive.
TEST_F(StreamManagerTest, KeyRotationUnsubscribesOldThenSubscribesNewAndReconnectsWithIt) {
  make_manager();
  start();
  const std::string old_key = sim_.listen_key();
  ASSERT_TRUE(both_subscribed(old_key));
  sim_.send_raw_frame(StreamKind::Public, R"({"p":"1.1"})");
  // This price stays in the queue on purpose. The last part of the test expects it ahead of the
  // one sent after the reconnection.
  ASSERT_TRUE(run_until([&] { return manager_->price_queue().size() == 1; }));

  // The simulator leaves the private connection open, so no disconnect hints at the new key. The
  // check on silence has to find it.
  const std::string new_key = sim_.rotate_listen_key(/*close_private_connections=*/false);
  keys_.set_key(new_key);
  // Three private frames are due: the first subscription, the farewell to the old key and the
  // subscription to the new one. The success line is awaited as well, since it may follow the
  // frame.
  ASSERT_TRUE(run_until([&] {
    return frames(StreamKind::Private).size() >= 3 &&
           logs_.count(LogLevel::Info, "私人频道订阅成功") == 2;
  }));
  auto sent = frames(StreamKind::Private);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[1] == subscription("UNSUBSCRIBE", "alpha@" + old_key, 3));
  EXPECT_TRUE(sent[2] == subscription("SUBSCRIBE", "alpha@" + new_key, 2));
  EXPECT_EQ(logs_.count(LogLevel::Info, "私人频道订阅成功"), 2);

  // A dropped connection: both streams come back after the waits and subscribe again,
  // the private one with the latest key; the queues keep what they hold.
  const auto dropped = std::chrono::steady_clock::now();
  sim_.drop_streams(StreamKind::Both);
  // Frames and log lines come from both sides of the connection and in no fixed order, so they are
  // awaited together. The zero timeout makes wait_for_subscription a mere question and leaves the
  // waiting to run_until.
  ASSERT_TRUE(run_until([&] {
    return logs_.count(LogLevel::Info, "已连接公开频道") == 2 &&
           logs_.count(LogLevel::Info, "私人频道订阅成功") == 3 &&
           frames(StreamKind::Public).size() == 2 && frames(StreamKind::Private).size() == 4 &&
           sim_.wait_for_subscription(StreamKind::Private, new_key, 0ms);
  }));
  // The clock was read before the drop, so a slow machine can only lengthen the measured time and
  // not make this check fail.
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 200ms);  // 150 ms + 50 ms
  EXPECT_EQ(logs_.count(LogLevel::Warning, "公开频道连接断开: "), 1);
  EXPECT_EQ(logs_.count(LogLevel::Warning, "私人频道连接断开: "), 1);
  auto line = logs_.first(LogLevel::Warning, "公开频道连接断开: ");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(", 5秒后自动重连..."), std::string::npos);
  line = logs_.first(LogLevel::Warning, "私人频道连接断开: ");
  ASSERT_TRUE(line);
  // The private line is worded slightly differently from the public one, so each text is checked
  // on its own.
  EXPECT_NE(line->find(", 5秒后将自动重连..."), std::string::npos);
  sent = frames(StreamKind::Private);
  ASSERT_GE(sent.size(), 4u);
  EXPECT_TRUE(sent[3] == subscription("SUBSCRIBE", "alpha@" + new_key, 2));
  EXPECT_EQ(frames(StreamKind::Public).size(), 2u);

  sim_.send_raw_frame(StreamKind::Public, R"({"p":"1.2"})");
  ASSERT_TRUE(run_until([&] { return manager_->price_queue().size() == 2; }));
  // Both prices in order: the reconnection neither emptied the queue nor put the newer price
  // first.
  EXPECT_EQ(drain_prices(), (std::vector<std::string>{"1.1", "1.2"}));
  EXPECT_FALSE(logs_.contains_text(old_key));
  EXPECT_FALSE(logs_.contains_text(new_key));
}

// Unlike the rotation above, the server ends the private connection itself, so the manager first
// goes through a reconnection before it learns the new key.
TEST_F(StreamManagerTest, ServerClosingAfterRotationLeadsToTheNewKey) {
  make_manager();
  start();
  ASSERT_TRUE(both_subscribed(sim_.listen_key()));
  const std::string new_key = sim_.rotate_listen_key(/*close_private_connections=*/true);
  keys_.set_key(new_key);
  // Reconnects with the key it holds, then the silence check brings the new one.
  ASSERT_TRUE(
      run_until([&] { return sim_.wait_for_subscription(StreamKind::Private, new_key, 0ms); }));
  // A lower bound, because the number of disconnects before the new key arrives is not part of the
  // rule.
  EXPECT_GE(logs_.count(LogLevel::Warning, "私人频道连接断开: "), 1);
}

// Separates two kinds of bad frames. Text that is no JSON is logged at debug level and the
// connection goes on; JSON of the wrong shape is logged as an error and the connection is
// replaced.
TEST_F(StreamManagerTest, NonJsonIsSkippedAndNonObjectReconnects) {
  make_manager();
  start();
  ASSERT_TRUE(both_subscribed(sim_.listen_key()));

  sim_.send_raw_frame(StreamKind::Public, "hello");
  sim_.send_raw_frame(StreamKind::Private, "oops");
  sim_.send_raw_frame(StreamKind::Public, R"({"p":"3"})");
  // Frames on one connection are handled in order, so once this price is queued, "hello" has been
  // dealt with.
  ASSERT_TRUE(run_until([&] { return manager_->price_queue().size() == 1; }));
  auto debug = logs_.first(LogLevel::Debug, "公开频道解析消息异常: ");
  ASSERT_TRUE(debug);
  EXPECT_NE(debug->find(", 原始消息: hello"), std::string::npos);
  // The private stream is a connection of its own, so the price on the public one says nothing
  // about its progress and it needs a separate wait.
  ASSERT_TRUE(
      run_until([&] { return logs_.count(LogLevel::Debug, "私人频道解析消息异常: ") == 1; }));
  EXPECT_NE(logs_.first(LogLevel::Debug, "私人频道解析消息异常: ")->find(", 原始消息: oops"),
            std::string::npos);
  EXPECT_EQ(logs_.count(LogLevel::Info, "已连接公开频道"), 1);

  sim_.send_raw_frame(StreamKind::Public, "[1,2]");
  sim_.send_raw_frame(StreamKind::Private, "[]");
  ASSERT_TRUE(run_until([&] {
    // Frames sent before the simulator has the new session would be lost.
    return logs_.count(LogLevel::Info, "已连接公开频道") == 2 &&
           logs_.count(LogLevel::Info, "私人频道订阅成功") == 2 &&
           frames(StreamKind::Public).size() == 2 && frames(StreamKind::Private).size() == 2;
  }));
  auto error = logs_.first(LogLevel::Error, "公开频道发生未知异常: ");
  ASSERT_TRUE(error);
  EXPECT_NE(error->find(", 5秒后重连..."), std::string::npos);
  ASSERT_TRUE(logs_.first(LogLevel::Error, "私人频道发生未知异常: "));

  // A "p" that is no number is the same kind of failure.
  sim_.send_raw_frame(StreamKind::Public, R"({"p":"abc"})");
  ASSERT_TRUE(run_until([&] { return logs_.count(LogLevel::Info, "已连接公开频道") == 3; }));
  // One error for the list and one for the "p" that is no number.
  EXPECT_EQ(logs_.count(LogLevel::Error, "公开频道发生未知异常: "), 2);
  // The price from before the failures is still there, and none of the bad frames left anything in
  // the queue.
  EXPECT_EQ(drain_prices(), std::vector<std::string>{"3"});
}

// A stop during reading ends the tasks by cancellation, which has its own log line. The line for a
// normal exit must not appear besides.
TEST_F(StreamManagerTest, StopWhileConnectedCancelsBothTasks) {
  make_manager();
  start();
  ASSERT_TRUE(both_subscribed(sim_.listen_key()));
  stop_and_drain();
  EXPECT_EQ(logs_.count(LogLevel::Info, "WebSocket管理器正在停止..."), 1);
  EXPECT_EQ(logs_.count(LogLevel::Info, "公开频道处理任务已取消。"), 1);
  EXPECT_EQ(logs_.count(LogLevel::Info, "私人频道处理任务已取消。"), 1);
  EXPECT_EQ(logs_.count(LogLevel::Info, "公开频道处理任务退出。"), 0);
  EXPECT_EQ(logs_.count(LogLevel::Info, "私人频道处理任务退出。"), 0);
  // The connections are gone on the server's side too.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The simulator notices the closed connections in its own time, so the count is polled. The
  // deadline turns a connection that stays open into a failed check instead of a hang.
  while (sim_.stream_connections(StreamKind::Both) > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(sim_.stream_connections(StreamKind::Public), 0);
  EXPECT_EQ(sim_.stream_connections(StreamKind::Private), 0);
}

// Here the stop meets tasks that hold no connection and are waiting to reconnect. They must leave
// by the normal exit, with the exit line and not the cancelled one.
TEST_F(StreamManagerTest, StopDuringReconnectionWaitEndsBothTasks) {
  auto timings = fast_timings();
  timings.reconnect_wait = 30s;  // stop must not wait for it
  make_manager(timings);
  start();
  ASSERT_TRUE(both_subscribed(sim_.listen_key()));
  sim_.drop_streams(StreamKind::Both, /*abrupt=*/true);
  // Both disconnect lines must be there before the stop, otherwise it might still hit an open
  // connection and take the other way out.
  ASSERT_TRUE(run_until([&] {
    return logs_.count(LogLevel::Warning, "公开频道连接断开: ") == 1 &&
           logs_.count(LogLevel::Warning, "私人频道连接断开: ") == 1;
  }));
  const auto stopping = std::chrono::steady_clock::now();
  stop_and_drain();
  // Five seconds is far below the 30 of the wait, so passing means that the wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  EXPECT_EQ(logs_.count(LogLevel::Info, "公开频道处理任务退出。"), 1);
  EXPECT_EQ(logs_.count(LogLevel::Info, "私人频道处理任务退出。"), 1);
  EXPECT_EQ(logs_.count(LogLevel::Info, "公开频道处理任务已取消。"), 0);
  EXPECT_EQ(logs_.count(LogLevel::Info, "私人频道处理任务已取消。"), 0);
}

TEST_F(StreamManagerTest, StopWhileConnectingToADeadHostEndsAtOnce) {
  // Nothing listens: every attempt is refused and the tasks alternate between trying and
  // waiting; a stop at any point ends them.
  sim_.stop();
  make_manager();
  start();
  // A second disconnect line per stream shows that a refused attempt is followed by another one.
  ASSERT_TRUE(run_until([&] {
    return logs_.count(LogLevel::Warning, "公开频道连接断开: ") >= 2 &&
           logs_.count(LogLevel::Warning, "私人频道连接断开: ") >= 2;
  }));
  stop_and_drain();
  // The stop may fall into an attempt or into the wait after it, and the log line differs between
  // the two. The sum must be 1, so each task ends once, whichever line it writes.
  EXPECT_EQ(logs_.count(LogLevel::Info, "公开频道处理任务退出。") +
                logs_.count(LogLevel::Info, "公开频道处理任务已取消。"),
            1);
  EXPECT_EQ(logs_.count(LogLevel::Info, "私人频道处理任务退出。") +
                logs_.count(LogLevel::Info, "私人频道处理任务已取消。"),
            1);
}

// A failed certificate check counts as an unexpected error and not as a lost connection, yet it is
// retried in the same way.
TEST_F(StreamManagerTest, UntrustedCertificateIsRefusedAndRetried) {
  DeploymentSettings settings;
  settings.EXCHANGE_STREAM_HOST = sim_.host();  // no extra authority: the simulator's is unknown
  // Installed before the manager exists, so that even the first TLS handshake runs without the
  // simulator's authority.
  install_deployment_settings(settings);
  make_manager();
  start();
  ASSERT_TRUE(run_until([&] {
    return logs_.count(LogLevel::Error, "公开频道发生未知异常: ") >= 2 &&
           logs_.count(LogLevel::Error, "私人频道发生未知异常: ") >= 2;
  }));
  auto line = logs_.first(LogLevel::Error, "公开频道发生未知异常: ");
  // The words come from the TLS library and show that the certificate was the cause and not, for
  // example, a refused connection. The wait above makes sure that the line exists.
  EXPECT_NE(line->find("certificate verify failed"), std::string::npos) << *line;
  EXPECT_EQ(logs_.count(LogLevel::Info, "已连接公开频道"), 0);
  EXPECT_EQ(logs_.count(LogLevel::Info, "私人频道订阅成功"), 0);
  // The handshake fails before anything is sent, so no subscription, and with it no listen key,
  // reaches a server that could not prove its identity.
  EXPECT_TRUE(sim_.stream_frames().empty());
}

}  // namespace
}  // namespace alpha::test

namespace alpha::test {
namespace {

// A run's stream manager connects through the proxy of the settings it was given, not
// through whatever the process-wide record holds by then.
TEST_F(StreamFixture, ConnectsThroughTheProxyOfItsOwnSettings) {
  BotConfig run_config;                           // no proxy, as confirmed at Start
  // If the manager read the process-wide record, it would try this dead proxy and the
  // subscriptions below would not come about.
  bot_config().set_proxy("http", "127.0.0.1:9");  // changed later; nothing listens there
  // Built here directly in order to hand over the run's own settings as the last argument. It is a
  // pointer, so run_config has to outlive the manager.
  manager_ =
      std::make_unique<WebSocketManager>(io_.get_executor(), kStreamName, sim_.listen_key(), keys_,
                                         pool_, fast_timings(), net::WsOptions{}, &run_config);
  start();
  // EXPECT and not ASSERT, so that the cleanup below also runs after a failure.
  EXPECT_TRUE(both_subscribed(sim_.listen_key()));
  stop_and_drain();
  // The manager belongs to the fixture and would otherwise outlive run_config, which is a local of
  // this test.
  manager_.reset();  // before the settings it reads
  // The record is shared by the whole process, so the dead proxy would otherwise stay in force for
  // tests that run later.
  bot_config().set_proxy("none", "");
}

}  // namespace
}  // namespace alpha::test
