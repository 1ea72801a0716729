#pragma once
// One rule for the window's fonts and colours, and the style and accessibility
// hooks installed once per application.
#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QWidget;

namespace ombrel::style {

// Adds a CJK family as fallback when the platform default lacks one.
// Answers false when no Chinese-capable font is installed at all.
bool ensureCjkFont();
// The system font at `points` macOS points: on every platform the glyphs
// keep the size they have there relative to the 640 x 680 window, and grow
// with the platform font (buttons and labels alike).
QFont uiFont(double points, int weight = 400);
QFont logFont();
QColor systemGreen();
QColor systemOrange();
QColor secondaryLabelColor();
QColor primaryLabelColor();
void setTextColor(QWidget* w, const QColor& c);
// Sets a status label's text and what assistive tools read for it.
void setStatusText(QLabel* label, const QString& text);
// A one-line label that wraps only where its text is wider than `width`.
void fitOneLine(QLabel* label, int width);
// Button padding and the accessible progress bar; once per application.
void installApplicationHooks();

}  // namespace ombrel::style
