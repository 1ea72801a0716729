#include "app/wrap_check_box.h"

#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>
#include <climits>

namespace ombrel {

WrapCheckBox::WrapCheckBox(const QString& text, int maxWidth, QWidget* parent)
    : QCheckBox(text, parent), maxWidth_(maxWidth) {}

int WrapCheckBox::indicatorRoom() const {
  return style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this) +
         style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, this);
}

bool WrapCheckBox::wraps() const { return QCheckBox::sizeHint().width() > maxWidth_; }

int WrapCheckBox::heightForWidth(int width) const {
  if (!wraps()) return QCheckBox::heightForWidth(width);
  const QRect text = fontMetrics().boundingRect(QRect(0, 0, std::max(1, width - indicatorRoom() - 2), INT_MAX),
                                                Qt::TextWordWrap | Qt::AlignLeft, this->text());
  const int indicator = style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, this);
  return std::max(indicator, text.height()) + 4;
}

QSize WrapCheckBox::sizeHint() const {
  if (!wraps()) return QCheckBox::sizeHint();
  return {maxWidth_, heightForWidth(maxWidth_)};
}

QSize WrapCheckBox::minimumSizeHint() const {
  if (!wraps()) return QCheckBox::minimumSizeHint();
  return {indicatorRoom() + fontMetrics().averageCharWidth() * 8, heightForWidth(maxWidth_)};
}

bool WrapCheckBox::hitButton(const QPoint& pos) const {
  return wraps() ? rect().contains(pos) : QCheckBox::hitButton(pos);
}

void WrapCheckBox::paintEvent(QPaintEvent* event) {
  if (!wraps()) {
    QCheckBox::paintEvent(event);
    return;
  }
  QStylePainter p(this);
  QStyleOptionButton opt;
  initStyleOption(&opt);
  const int indicatorH = style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, this);
  const int indicatorW = style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this);
  QStyleOptionButton box = opt;
  box.rect = QRect(0, (height() - indicatorH) / 2, indicatorW, indicatorH);
  p.drawPrimitive(QStyle::PE_IndicatorCheckBox, box);
  const QRect textRect = rect().adjusted(indicatorRoom(), 0, 0, 0);
  p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
  p.drawText(textRect, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignVCenter, text());
  if (hasFocus()) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = textRect;
    p.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
  }
}

}  // namespace ombrel
