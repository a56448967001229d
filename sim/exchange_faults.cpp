// Fault injection: the scripted faults per endpoint and the seeded chance that one
// applies, the answers they script, the risk challenges of the next orders, and what
// faults schedule on the exchange's own clock (late bookings, the owner's trades).

#include "sim/exchange.h"

#include <algorithm>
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

std::optional<Exchange::Clock::time_point> Exchange::run_scheduled(Clock::time_point now) {
  // Due ones first, in the order they were scheduled; they may book and fill orders.
  std::vector<LateBooking> bookings;
  for (auto it = late_bookings_.begin(); it != late_bookings_.end();) {
    if (it->due <= now) {
      bookings.push_back(std::move(*it));
      it = late_bookings_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& b : bookings) {
    auto booked = book(b.base, b.side, b.price, b.quantity, std::nullopt);
    if (booked.refusal)
      continue;  // e.g. the balance no longer covers it: nothing booked
    for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
      if (it->seq == b.request_seq) {
        it->order_id = booked.id;
        break;
      }
    }
  }
  std::vector<ScheduledTrade> trades;
  for (auto it = owner_trades_.begin(); it != owner_trades_.end();) {
    if (it->due <= now) {
      trades.push_back(std::move(*it));
      it = owner_trades_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& t : trades) {
    std::string ignored;  // a trade that cannot be made is the owner's page refusing it
    if (t.trade.fill_order_id) {
      fill_owner_order(*t.trade.fill_order_id, t.trade.quantity, &ignored);
    } else if (t.trade.quantity) {
      const Market* m = market(t.base);
      const Decimal at = t.trade.price ? *t.trade.price : m ? m->last : Decimal(0);
      book_user_order(t.base, t.trade.side, at, *t.trade.quantity, FillBehaviour{}, &ignored);
    }
  }
  std::optional<Clock::time_point> next;
  for (const auto& b : late_bookings_)
    next = next ? std::min(*next, b.due) : b.due;
  for (const auto& t : owner_trades_)
    next = next ? std::min(*next, t.due) : t.due;
  return next;
}

std::size_t Exchange::scheduled_events() const {
  std::lock_guard lock(mutex_);
  return late_bookings_.size() + owner_trades_.size();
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
