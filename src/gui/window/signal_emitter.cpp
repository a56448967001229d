/*
 * Carries the core's events to the window in two hops. A background thread calls the relay, which
 * passes the call to its target under a lock, and the emitter raises the matching Qt signal,
 * turning std::string into QString on the way. Detaching clears the target under that same lock,
 * so a later call finds none and is dropped. Running tasks are counted apart, under a second
 * mutex, so waiting for them never holds up an event.
 */
#include "gui/window/signal_emitter.h"

namespace alpha {

SignalEmitter::SignalEmitter(QObject* parent) : QObject(parent) {
  // A queued connection stores copies of the arguments, so Qt has to know these types before such
  // a signal crosses threads.
  qRegisterMetaType<alpha::LogEntries>();
  qRegisterMetaType<alpha::CycleSummary>();
  qRegisterMetaType<alpha::Decimal>();
}

void SignalEmitter::log_signal(const LogEntries& entries) {
  emit log_ready(entries);
}

void SignalEmitter::cycle_summary_signal(const CycleSummary& summary) {
  emit cycle_summary_ready(summary);
}

void SignalEmitter::bot_finished_signal(const Decimal& result) {
  emit bot_finished(result);
}

void SignalEmitter::network_error_signal() {
  emit network_error();
}

void SignalEmitter::proxy_test_finished_signal() {
  emit proxy_test_finished();
}

void SignalEmitter::update_proxy_ui_signal(const std::string& proxy_type,
                                           const std::string& proxy_string) {
  emit proxy_ui_update(QString::fromStdString(proxy_type), QString::fromStdString(proxy_string));
}

void SignalEmitter::play_sound_signal(const std::string& sound_name) {
  emit sound_requested(QString::fromStdString(sound_name));
}

void SignalEmitter::session_validated_signal() {
  emit session_validated();
}

void SignalEmitter::recovery_check_signal(const std::vector<std::string>& lines,
                                          bool offers_cleanup) {
  QStringList list;
  for (const std::string& line : lines)
    list.push_back(QString::fromStdString(line));
  emit recovery_checked(list, offers_cleanup);
}

// The lock is held for the whole call, not just the null test; otherwise the target could be
// destroyed between the two.
template <class F>
void SinkRelay::forward(F&& call) {
  std::lock_guard lock(mutex_);
  if (target_ != nullptr)
    call(*target_);
}

void SinkRelay::detach() {
  std::lock_guard lock(mutex_);
  target_ = nullptr;
}

void SinkRelay::log_signal(const LogEntries& entries) {
  forward([&](EventSink& s) { s.log_signal(entries); });
}

void SinkRelay::cycle_summary_signal(const CycleSummary& summary) {
  forward([&](EventSink& s) { s.cycle_summary_signal(summary); });
}

void SinkRelay::bot_finished_signal(const Decimal& result) {
  forward([&](EventSink& s) { s.bot_finished_signal(result); });
}

void SinkRelay::network_error_signal() {
  forward([](EventSink& s) { s.network_error_signal(); });
}

void SinkRelay::proxy_test_finished_signal() {
  forward([](EventSink& s) { s.proxy_test_finished_signal(); });
}

void SinkRelay::update_proxy_ui_signal(const std::string& proxy_type,
                                       const std::string& proxy_string) {
  forward([&](EventSink& s) { s.update_proxy_ui_signal(proxy_type, proxy_string); });
}

void SinkRelay::play_sound_signal(const std::string& sound_name) {
  forward([&](EventSink& s) { s.play_sound_signal(sound_name); });
}

// Counts on the thread that creates the task, before the worker starts, so a wait begun right
// after the launch already sees it. The parameter is moved from by then, hence `relay_` in the
// body.
SinkRelay::Task::Task(std::shared_ptr<SinkRelay> relay) : relay_(std::move(relay)) {
  std::lock_guard lock(relay_->tasks_mutex_);
  ++relay_->active_tasks_;
}

SinkRelay::Task::~Task() {
  if (!relay_)
    return;  // moved from
  // The guard is released before the member `relay_` is destroyed, so the mutex still exists even
  // if this was the last reference.
  std::lock_guard lock(relay_->tasks_mutex_);
  if (--relay_->active_tasks_ == 0)
    relay_->tasks_idle_.notify_all();
}

bool SinkRelay::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(tasks_mutex_);
  // Returns true at once when the count is already zero, and false if tasks remain at the timeout.
  return tasks_idle_.wait_for(lock, timeout, [this] { return active_tasks_ == 0; });
}

void SinkRelay::session_validated_signal() {
  forward([](EventSink& s) { s.session_validated_signal(); });
}

void SinkRelay::recovery_check_signal(const std::vector<std::string>& lines, bool offers_cleanup) {
  forward([&](EventSink& s) { s.recovery_check_signal(lines, offers_cleanup); });
}

}  // namespace alpha
