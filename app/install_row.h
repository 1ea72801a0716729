#pragma once
// The install row: the base-application checkbox, the start button, the
// progress bar with its byte text, and the cancel button beside it while an
// install runs.
#include <QElapsedTimer>
#include <QProgressBar>
#include <QString>
#include <QWidget>

#include <cstdint>

class QAccessibleInterface;
class QCheckBox;
class QPushButton;

namespace ombrel {
class WrapCheckBox;
}

namespace ombrel {

// A class of its own so that assistive tools are told when it is busy and
// hear its value.
class InstallProgressBar : public QProgressBar {
  Q_OBJECT
 public:
  using QProgressBar::QProgressBar;
};
QAccessibleInterface* newProgressBarAccessible(QWidget* bar);

// "12.5 MB / 80.0 MB · 15% · 2.1 MB/s · 剩余约 32 秒": what a transfer has
// done, how fast, how long it still takes. Rate and time left are left out
// until known (elapsed under a quarter second or nothing received yet).
QString progressText(std::int64_t received, std::int64_t expected, double elapsedSeconds);

class InstallRow : public QWidget {
  Q_OBJECT
 public:
  explicit InstallRow(QWidget* parent = nullptr);
  QCheckBox* installBaseCheck() const;
  QPushButton* startButton() const { return startButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }
  QProgressBar* progressBar() const { return bar_; }

  bool isBusy() const { return bar_->minimum() == 0 && bar_->maximum() == 0; }
  // Indeterminate (a new stage, an unknown size); a new transfer's rate
  // starts from its next bytes.
  void showBusy();
  // Still and empty (ready), or full (the install succeeded).
  void showStill(bool full);
  void showBytes(std::int64_t received, std::int64_t expected);
  // The cancel button is there only while an install runs.
  void setCancelShown(bool shown);
  // "安装进度" and, once an install has ended, how it ended: the name
  // assistive tools read for the bar. Empty: the plain name.
  void setOutcomeName(const QString& outcome);
  // Keeps the row inside the content width whatever the font.
  void fitWidths();

 private:
  void announceState(bool wasBusy);
  WrapCheckBox* installBaseCheck_;
  QPushButton* startButton_;
  InstallProgressBar* bar_;
  QPushButton* cancelButton_;
  QElapsedTimer transfer_;
};

}  // namespace ombrel
