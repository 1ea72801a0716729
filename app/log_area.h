#pragma once
// The install log: read-only, always scrolled to its last line.
#include <QPlainTextEdit>

namespace ombrel {

class LogArea : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit LogArea(QWidget* parent = nullptr);
  void appendLine(const QString& line);
};

}  // namespace ombrel
