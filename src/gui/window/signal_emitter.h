#pragma once

// How every thread reaches the window: `SignalEmitter` turns the core's event sink calls
// into Qt signals (queued to the GUI thread when emitted elsewhere, direct on it), and
// `SinkRelay` is what background threads hold, so that a thread outliving the window
// talks to nothing instead of to a destroyed object.

#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/decimal.h"
#include "core/base/event_sink.h"

Q_DECLARE_METATYPE(alpha::LogEntries)
Q_DECLARE_METATYPE(alpha::CycleSummary)
Q_DECLARE_METATYPE(alpha::Decimal)

namespace alpha {

class SignalEmitter : public QObject, public EventSink {
  Q_OBJECT

 public:
  explicit SignalEmitter(QObject* parent = nullptr);

  void log_signal(const LogEntries& entries) override;
  void cycle_summary_signal(const CycleSummary& summary) override;
  void bot_finished_signal(const Decimal& result) override;
  void network_error_signal() override;
  void proxy_test_finished_signal() override;
  void update_proxy_ui_signal(const std::string& proxy_type,
                              const std::string& proxy_string) override;
  void play_sound_signal(const std::string& sound_name) override;
  void session_validated_signal() override;
  void recovery_check_signal(const std::vector<std::string>& lines, bool offers_cleanup) override;

 signals:
  void log_ready(const alpha::LogEntries& entries);
  void cycle_summary_ready(const alpha::CycleSummary& summary);
  void bot_finished(const alpha::Decimal& result);
  void network_error();
  void proxy_test_finished();
  void proxy_ui_update(const QString& proxy_type, const QString& proxy_string);
  void sound_requested(const QString& sound_name);
  void session_validated();
  void recovery_checked(const QStringList& lines, bool offers_cleanup);
};

class SinkRelay final : public EventSink {
 public:
  explicit SinkRelay(EventSink* target) : target_(target) {}

  // From now on every call is dropped; waits for a call in progress to finish.
  void detach();

  void log_signal(const LogEntries& entries) override;
  void cycle_summary_signal(const CycleSummary& summary) override;
  void bot_finished_signal(const Decimal& result) override;
  void network_error_signal() override;
  void proxy_test_finished_signal() override;
  void update_proxy_ui_signal(const std::string& proxy_type,
                              const std::string& proxy_string) override;
  void play_sound_signal(const std::string& sound_name) override;
  void session_validated_signal() override;
  void recovery_check_signal(const std::vector<std::string>& lines, bool offers_cleanup) override;

  // Counts the background threads that are still at work, so that tests can wait for
  // them; production never waits.
  class Task {
   public:
    explicit Task(std::shared_ptr<SinkRelay> relay);
    ~Task();
    Task(Task&& other) noexcept = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    Task& operator=(Task&&) = delete;
    EventSink& sink() const { return *relay_; }

   private:
    std::shared_ptr<SinkRelay> relay_;
  };
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  template <class F>
  void forward(F&& call);

  std::recursive_mutex mutex_;  // a receiver run directly on the GUI thread may log again
  EventSink* target_;
  std::mutex tasks_mutex_;
  std::condition_variable tasks_idle_;
  int active_tasks_ = 0;
};

}  // namespace alpha
