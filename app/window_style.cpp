#include "app/window_style.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QIconEngine>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QProxyStyle>
#include <QScreen>
#include <QStyleFactory>
#include <QWidget>

#include <algorithm>

#include "app/install_row.h"
#include "app/window_texts.h"

namespace ombrel::style {

using texts::q;

namespace {

// Room added on each side of a push button's text.
constexpr int kButtonExtraPadding = 6;

// The style's own icon, read from its file only when first drawn or measured.
// A menu bar asks for its overflow button's icon when it is built; decoding it
// then loads every image-format plugin before the window's first frame, for a
// button that a one-menu bar never shows.
class DeferredStyleIcon : public QIconEngine {
 public:
  DeferredStyleIcon(QStyle* style, QStyle::StandardPixmap which) : style_(style), which_(which) {}
  QIconEngine* clone() const override { return new DeferredStyleIcon(*this); }
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    icon().paint(painter, rect, Qt::AlignCenter, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return icon().pixmap(size, mode, state);
  }
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    return icon().pixmap(size, scale, mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return icon().actualSize(size, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return icon().availableSizes(mode, state);
  }
  bool isNull() override { return icon().isNull(); }
  QString key() const override { return QStringLiteral("DeferredStyleIcon"); }

 private:
  const QIcon& icon() {
    if (!loaded_) {
      loaded_ = true;
      if (style_) icon_ = style_->standardIcon(which_);
    }
    return icon_;
  }
  QPointer<QStyle> style_;
  QStyle::StandardPixmap which_;
  bool loaded_ = false;
  QIcon icon_;
};

// Room between a push button's text and its frame.
class PaddedButtonStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  int pixelMetric(PixelMetric metric, const QStyleOption* option,
                  const QWidget* widget) const override {
    const int base = QProxyStyle::pixelMetric(metric, option, widget);
    return metric == PM_ButtonMargin ? base + 2 * kButtonExtraPadding : base;
  }
  QIcon standardIcon(StandardPixmap which, const QStyleOption* option, const QWidget* widget) const override {
    if (which == SP_ToolBarHorizontalExtensionButton || which == SP_ToolBarVerticalExtensionButton)
      return QIcon(new DeferredStyleIcon(baseStyle(), which));
    return QProxyStyle::standardIcon(which, option, widget);
  }
};

QAccessibleInterface* accessibleFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("ombrel::InstallProgressBar") && object && object->isWidgetType()) {
    return newProgressBarAccessible(static_cast<QWidget*>(object));
  }
  return nullptr;
}

}  // namespace

bool ensureCjkFont() {
  static int found = -1;
  if (found >= 0) return found == 1;
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return true;
  found = 1;
  QFont f = QGuiApplication::font();
  const QString primary = QFontInfo(f).family();
  if (QFontDatabase::writingSystems(primary).contains(QFontDatabase::SimplifiedChinese)) return true;
  const QStringList families = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
  // One family that draws both scripts, resolved once here: every size and
  // weight of the window derives from it, with no per-glyph fallback search
  // through the platform family first.
  for (const char* cjk : {"Noto Sans CJK SC", "Source Han Sans SC", "WenQuanYi Micro Hei"}) {
    if (families.contains(q(cjk))) {
      f.setFamily(q(cjk));
      QGuiApplication::setFont(f);
      return true;
    }
  }
  if (!families.isEmpty()) {
    f.setFamily(families.first());
    QGuiApplication::setFont(f);
    return true;
  }
  found = 0;
  return false;
}

QFont uiFont(double points, int weight) {
  QFont f = QGuiApplication::font();
  // macOS draws one point per logical pixel (72 dpi); other platforms count
  // 96 or more, which would outgrow the fixed window.
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double dpi = screen ? screen->logicalDotsPerInchY() : 72.0;
  const double fixed = points * 72.0 / (dpi > 0 ? dpi : 72.0);
  // A platform font chosen larger (the user's choice, or a large-text
  // setting) stands for the 13-point system font there: every text grows
  // with it, as the push buttons, which keep the platform font, do.
  const double platform = f.pointSizeF() > 0 ? f.pointSizeF() * points / 13.0 : 0;
  f.setPointSizeF(std::max(fixed, platform));
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

QFont logFont() {
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // Some font sets resolve the generic monospace family to a face Qt does not
  // treat as fixed pitch (Noto Sans Mono is flagged dual-spaced); take the
  // first real fixed-pitch face instead.
  if (!QFontInfo(f).fixedPitch()) {
    const QStringList installed = QFontDatabase::families();
    for (const char* mono : {"Menlo", "SF Mono", "DejaVu Sans Mono", "Noto Mono", "Liberation Mono",
                             "Nimbus Mono PS"}) {
      const QString family = q(mono);
      if (installed.contains(family) && QFontDatabase::isFixedPitch(family)) {
        f.setFamily(family);
        break;
      }
    }
  }
  const QString primary = QFontInfo(f).family();
  if (!QFontDatabase::writingSystems(primary).contains(QFontDatabase::SimplifiedChinese)) {
    const QStringList families = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    for (const char* cjk : {"Noto Sans Mono CJK SC", "Noto Sans CJK SC"}) {
      if (families.contains(q(cjk))) {
        f.setFamilies({primary, q(cjk)});
        break;
      }
    }
  }
  const QFont sized = uiFont(11.5);
  f.setPointSizeF(sized.pointSizeF());
  f.setWeight(QFont::Normal);
  return f;
}

QColor systemGreen() { return QColor(40, 205, 65); }
QColor systemOrange() { return QColor(255, 149, 0); }
QColor secondaryLabelColor() { return QGuiApplication::palette().color(QPalette::PlaceholderText); }
QColor primaryLabelColor() { return QGuiApplication::palette().color(QPalette::WindowText); }

void setTextColor(QWidget* w, const QColor& c) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, c);
  pal.setColor(QPalette::Text, c);
  w->setPalette(pal);
}

void setStatusText(QLabel* label, const QString& text) {
  if (label->text() == text && label->accessibleName() == text) return;
  label->setText(text);
  // The name carries the text itself, and assistive tools are told it changed.
  label->setAccessibleName(text);
  QAccessibleEvent event(label, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&event);
}

void fitOneLine(QLabel* label, int width) {
  const bool wide = label->fontMetrics().horizontalAdvance(label->text()) > width;
  if (label->wordWrap() == wide) return;
  label->setWordWrap(wide);
  // Wrapped, it takes the whole row; on one line it keeps to the left.
  if (QWidget* parent = label->parentWidget(); parent && parent->layout()) {
    parent->layout()->setAlignment(label, wide ? Qt::Alignment() : Qt::AlignLeft);
  }
}

void installApplicationHooks() {
  static bool styled = false;
  if (styled || !qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  styled = true;
#ifndef __APPLE__
  QApplication::setStyle(new PaddedButtonStyle(QStyleFactory::create(QApplication::style()->name())));
#endif
  QAccessible::installFactory(accessibleFactory);
}

}  // namespace ombrel::style
