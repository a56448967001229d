// Fault injection: the scripted faults per endpoint and the seeded chance that one
// applies, the answers they script, and the risk challenges of the next orders.

#include "sim/exchange.h"

#include <optional>
#include <string>
#include <vector>

#include "sim/exchange_internal.h"

namespace alpha::sim {

// The answer a fault scripts; nothing when it only adds a delay or a header.
std::optional<WireResponse> scripted_reply(const Fault& f) {
  bool scripted = f.status != 0 || f.body || f.refuse_message || f.close_connection;
  if (!scripted)
    return std::nullopt;
  WireResponse r;
  r.status = f.status != 0 ? f.status : 200;
  if (f.body) {
    r.body = *f.body;
    if (!f.content_type.empty()) {
      r.content_type = f.content_type;
    } else if (!parse_json(r.body)) {
      r.content_type = "text/html; charset=utf-8";
    }
  } else if (f.refuse_message) {
    r.body = wire_text(failure_envelope("345000", *f.refuse_message));
  } else {
    r.body = wire_text(failure_envelope(std::to_string(r.status), "simulated failure"));
  }
  r.close_connection = f.close_connection;
  return r;
}

bool Exchange::draw(int chance_percent) {
  if (chance_percent >= 100)
    return true;
  if (chance_percent <= 0)
    return false;
  return static_cast<int>(fault_rng_() % 100) < chance_percent;
}

std::optional<Fault> Exchange::take_fault(Endpoint endpoint) {
  auto it = faults_.find(endpoint);
  if (it == faults_.end() || it->second.empty())
    return std::nullopt;
  Fault f = std::move(it->second.front());
  it->second.pop_front();
  if (!draw(f.chance_percent))
    return std::nullopt;
  return f;
}

void Exchange::inject_fault(Endpoint endpoint, const Fault& fault, int count) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < count; ++i)
    faults_[endpoint].push_back(fault);
}

void Exchange::lapse_session_after(std::size_t requests) {
  std::lock_guard lock(mutex_);
  session_lapse_after_ = requests;
}

void Exchange::count_session_request() {
  if (!session_lapse_after_)
    return;
  if (*session_lapse_after_ == 0) {
    session_valid_ = false;
    session_lapse_after_.reset();
    return;
  }
  --*session_lapse_after_;
}

void Exchange::challenge_orders(const RiskChallenge& challenge, int count) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < count; ++i)
    challenges_.push_back(challenge);
}

std::vector<std::string> Exchange::issued_biz_numbers() const {
  std::lock_guard lock(mutex_);
  return issued_biz_;
}

std::vector<std::string> Exchange::verified_biz_numbers() const {
  std::lock_guard lock(mutex_);
  return verified_biz_;
}

std::size_t Exchange::pending_faults(Endpoint endpoint) const {
  std::lock_guard lock(mutex_);
  const auto it = faults_.find(endpoint);
  return it == faults_.end() ? 0 : it->second.size();
}

void Exchange::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  challenges_.clear();
  queued_fill_.clear();
}

}  // namespace alpha::sim
