/*
 * Masks text at paint time only: the paint handler draws whatever shown_text() returns for the
 * current focus state, and both focus handlers request a repaint so that the two forms swap at
 * once.
 */
#include "gui/window/proxy_field.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

#include "gui/logic/gui_logic.h"

namespace alpha {

QString ProxyField::shown_text() const {
  if (hasFocus())
    return text();
  return QString::fromStdString(masked_proxy_text(text().toStdString()));
}

void ProxyField::paintEvent(QPaintEvent* event) {
  const QString shown = shown_text();
  // Equal with the focus, or when masking changes nothing; the stock painting then also handles
  // cursor, selection and placeholder.
  if (shown == text()) {
    QLineEdit::paintEvent(event);
    return;
  }
  // The frame as the style draws it, then the masked text where the text would be.
  QPainter painter(this);
  QStyleOptionFrame panel;
  initStyleOption(&panel);
  style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &painter, this);
  QRect area = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
  const QMargins margins = textMargins();
  // Text margins come off first, then 2 pixels per side: 100 wide without margins leaves 96.
  area = area.marginsRemoved(margins).adjusted(2, 0, -2, 0);
  painter.setPen(
      palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
  painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft,
                   fontMetrics().elidedText(shown, Qt::ElideRight, area.width()));
}

void ProxyField::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  update();
}

void ProxyField::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  update();
}

}  // namespace alpha
