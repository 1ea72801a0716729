#pragma once
// The install row: the base-application checkbox, the start button, the
// progress bar with its byte text, and the cancel button beside it while an
// install runs.
#include <QElapsedTimer>
#include <QProgressBar>
#include <QTimer>
#include <QString>
#include <QWidget>

#include <cstdint>

class QAccessibleInterface;
class QFontMetrics;
class QCheckBox;
class QPushButton;

namespace ombrel {
class WrapCheckBox;
}

namespace ombrel {

// A class of its own so that assistive tools are told when it is busy and
// hear its value and the whole progress text.
class InstallProgressBar : public QProgressBar {
  Q_OBJECT
 public:
  using QProgressBar::QProgressBar;
  // What assistive tools read as the bar's description while bytes arrive.
  QString spokenText;
};
QAccessibleInterface* newProgressBarAccessible(QWidget* bar);

// "12.5 MiB / 80.0 MiB · 15% · 2.1 MiB/s · 剩余约 32 秒": what a transfer has
// done, how fast, how long it still takes. Rate and time left are left out
// until known (elapsed under a quarter second or nothing received yet).
struct ProgressParts {
  QString amount;  // "12.5 MiB / 80.0 MiB · 15%"
  QString bytes;   // "13,107,200 / 83,886,080 字节"
  QString rate;    // "2.1 MiB/s", "30 KiB/s"; empty until known
  QString left;    // "剩余约 32 秒"; empty until known or when done
  QString text() const;
  // The text with the exact byte count, for assistive tools.
  QString spoken() const;
  // The longest form that fits `width`: the time left, then the rate give
  // way before anything is cut.
  QString fitted(const QFontMetrics& fm, int width) const;
};
ProgressParts progressParts(std::int64_t received, std::int64_t expected, double elapsedSeconds);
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
  // Keeps the row inside the content width whatever the font; the bar's
  // width leaves room for the cancel button whether it shows or not.
  void fitWidths();
  // The shortest time between two progress texts (and their announcements).
  static constexpr int kProgressIntervalMs = 250;

 private:
  void announceState(bool wasBusy);
  void renderBytes();
  WrapCheckBox* installBaseCheck_;
  QPushButton* startButton_;
  InstallProgressBar* bar_;
  QPushButton* cancelButton_;
  QElapsedTimer transfer_;
  QElapsedTimer lastShown_;
  QTimer pendingTimer_;
  std::int64_t pendingReceived_ = 0;
  std::int64_t pendingExpected_ = 0;
};

}  // namespace ombrel
