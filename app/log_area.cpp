#include "app/log_area.h"

#include <QScrollBar>
#include <QTextCursor>

#include "app/window_metrics.h"
#include "app/window_style.h"
#include "app/window_texts.h"

namespace ombrel {

using texts::q;

LogArea::LogArea(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName(QStringLiteral("logView"));
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setTabChangesFocus(true);
  setFont(style::logFont());
  setFixedSize(metrics::kContentWidth, metrics::kLogHeight);  // shorter only on a short screen
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setAccessibleName(q(texts::kLogName));
  setAccessibleDescription(q(texts::kLogHelp));
  // Empty until the probes have answered: the window says it is ready only
  // once the start button can be pressed.
}

void LogArea::appendLine(const QString& line) {
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(line + QLatin1Char('\n'));
  moveCursor(QTextCursor::End);
  ensureCursorVisible();
  if (QScrollBar* bar = verticalScrollBar()) bar->setValue(bar->maximum());
}

}  // namespace ombrel
