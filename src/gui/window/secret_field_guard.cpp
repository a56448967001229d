#include "gui/window/secret_field_guard.h"

#include <QLineEdit>
#include <QSignalBlocker>
#include <atomic>

namespace alpha {

void wipe_qstring(QString& text) {
  if (text.isDetached() && !text.isEmpty()) {
    // data() makes no copy here: this QString is the buffer's only owner.
    volatile char16_t* p = reinterpret_cast<char16_t*>(text.data());
    for (qsizetype i = 0; i < text.size(); ++i)
      p[i] = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  text.clear();
}

SecretFieldGuard::SecretFieldGuard(QLineEdit* field) : field_(field) {
  held_ = field_->text();
  connect(field_, &QLineEdit::textChanged, this, &SecretFieldGuard::take);
}

SecretFieldGuard::~SecretFieldGuard() {
  disconnect(field_, nullptr, this, nullptr);
  {
    QSignalBlocker block(field_);
    field_->clear();  // the field lets go of the text; the guard is now its only owner
  }
  wipe_qstring(held_);
}

void SecretFieldGuard::take(const QString& text) {
  QString previous = std::move(held_);
  held_ = text;
  wipe_qstring(previous);
}

}  // namespace alpha
