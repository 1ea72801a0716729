#pragma once
// The top of the window: heading, subtitle and the environment badge, and
// the command-line-tools banner below them.
#include <QFrame>
#include <QWidget>

class QLabel;
class QPushButton;

namespace ombrel {

class HeaderArea : public QWidget {
  Q_OBJECT
 public:
  explicit HeaderArea(QWidget* parent = nullptr);
  QLabel* badge() const { return badge_; }
  // The badge while the probes run, and with their answer.
  void showProbing();
  void showEnvironment(bool toolsReady, const QString& basePart);

 private:
  QLabel* heading_;
  QLabel* subtitle_;
  QLabel* badge_;
};

class CltBanner : public QFrame {
  Q_OBJECT
 public:
  explicit CltBanner(QWidget* parent = nullptr);
  QLabel* label() const { return label_; }
  QPushButton* button() const { return button_; }
  // Shown with the missing-tools text, or hidden.
  void showMissing(bool missing);

 private:
  QLabel* label_;
  QPushButton* button_;
};

}  // namespace ombrel
