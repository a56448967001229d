#pragma once

// The proxy field ("IP:端口:用户名:密码"): its password part is drawn masked unless the
// field has the focus, so that a screenshot sent for help does not carry it. The text
// itself stays as typed.

#include <QLineEdit>
#include <QString>

namespace alpha {

class ProxyField : public QLineEdit {
  Q_OBJECT

 public:
  explicit ProxyField(QWidget* parent = nullptr) : QLineEdit(parent) {}

  // What the field shows now: the text, or with the focus elsewhere its masked form.
  QString shown_text() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
};

}  // namespace alpha
