#pragma once

// Keeps the authenticator secret from lingering in freed memory: the guard holds a
// reference to the field's current text, so that every edit gives the field a fresh
// buffer and leaves the old one to the guard, which overwrites it before release.

#include <QObject>
#include <QString>

class QLineEdit;

namespace alpha {

// Overwrites the characters of `text` when no other QString shares them, then empties
// it. A shared buffer is only released: its other owner still uses it.
void wipe_qstring(QString& text);

class SecretFieldGuard : public QObject {
 public:
  explicit SecretFieldGuard(QLineEdit* field);
  ~SecretFieldGuard() override;
  SecretFieldGuard(const SecretFieldGuard&) = delete;
  SecretFieldGuard& operator=(const SecretFieldGuard&) = delete;

 private:
  void take(const QString& text);

  QLineEdit* field_;
  QString held_;
};

}  // namespace alpha
