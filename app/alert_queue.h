#pragma once
// The window's alerts: one on screen at a time, the rest queued behind it.
// While one is up the window takes no input (as under a sheet) but its close
// and the quit shortcut still work; when the last one goes, the keyboard
// returns to where it was before the first.
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <vector>

class QWidget;

namespace ombrel {

class AlertQueue : public QObject {
  Q_OBJECT
 public:
  enum class Kind { Information, Warning, Critical };
  // `window`: the window the alerts belong to; `fallbackFocus`: where the
  // keyboard goes when what had it can no longer take it.
  AlertQueue(std::function<QWidget*()> window, std::function<QWidget*()> fallbackFocus,
             QObject* parent = nullptr);
  ~AlertQueue() override;

  // A second button beside the alert's own, which runs `run` and closes it.
  struct Action {
    QString title;
    std::function<void()> run;
  };
  // `returnTo`: the control whose action raised the alert; once the last
  // queued alert is gone the keyboard goes to the latest of these that can
  // take it (absent: what had the focus before the first).
  void show(const QString& message, const QString& informative, Kind kind, QWidget* returnTo = nullptr,
            Action action = {});
  QMessageBox* current() const { return alert_.data(); }
  size_t pending() const { return pending_.size(); }

 signals:
  void shown(const QString& message, const QString& informative);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Pending {
    QString message;
    QString informative;
    Kind kind;
    QPointer<QWidget> returnTo;
    Action action;
  };
  void presentNext();
  void dismissed();

  std::function<QWidget*()> window_;
  std::function<QWidget*()> fallbackFocus_;
  QPointer<QMessageBox> alert_;
  std::deque<Pending> pending_;
  QPointer<QWidget> focusBefore_;
  std::vector<QPointer<QWidget>> raisedBy_;
  bool filtering_ = false;
};

}  // namespace ombrel
