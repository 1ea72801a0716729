#pragma once
// The install's states and the work behind them, without any widget: the
// environment probes and the install run on workers, and every answer comes
// back on the main thread as a signal. A controller that is shut down (the
// window closed) drops whatever still arrives.
//
//   probing -> ready -> installing -> done | failed
//                          |  ^             |
//                          v  '---- start --'
//                      cancelling -> ready
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/records.h"
#include "pipeline/installer_core.h"

namespace ombrel {

class CancelToken;

struct EnvironmentAnswer {
  bool toolsReady = false;
  std::optional<BaseAppInfo> base;
};

class InstallController : public QObject {
  Q_OBJECT
 public:
  enum class State { Probing, Ready, Installing, Cancelling, Done, Failed };

  explicit InstallController(std::shared_ptr<InstallerCore> core, QObject* parent = nullptr);
  ~InstallController() override;

  InstallerCore& core() const { return *core_; }
  State state() const { return state_; }
  bool isInstalling() const { return state_ == State::Installing || state_ == State::Cancelling; }
  // The last probe's answer (tools not ready until one has come back).
  const EnvironmentAnswer& environment() const { return env_; }
  // The start rule: no install running and the tools ready.
  bool canStart() const { return !isInstalling() && env_.toolsReady; }

  // Runs both probes on a worker (at most one run at a time: a request while
  // one runs is answered by the run after it). `environmentProbed` follows.
  void probeEnvironment();
  // Only the tools probe, for the tools watch; `toolsProbed` follows. Skipped
  // while a probe of either kind runs.
  void probeTools();
  bool probeRunning() const { return probeRunning_; }
  // Starts the system's installer for the tools on a worker; `toolsInstallerStarted`
  // follows with whether anything was started.
  void startToolsInstaller();

  // False when refused (an install runs). The start button follows canStart().
  bool start(bool installBase);
  // Ends the running install: its tool's process group and its transfer.
  void cancel();
  // From now on nothing that arrives reaches the signals.
  void shutdown();

 signals:
  void stateChanged(ombrel::InstallController::State state);
  void environmentProbed(bool toolsReady);
  void toolsProbed(bool toolsReady);
  void toolsInstallerStarted(bool started);
  void logLine(const QString& line);
  void stageEntered(ombrel::InstallStage stage);
  void bytes(qint64 received, qint64 expected);
  void succeeded(const ombrel::InstallOutcome& outcome);
  void failed(const QString& description);
  void cancelled();

 private:
  struct Relay;
  void setState(State s);
  static void post(const std::shared_ptr<Relay>& relay, std::function<void(InstallController&)> fn);
  void runProbe(bool full);

  std::shared_ptr<InstallerCore> core_;
  std::shared_ptr<Relay> relay_;
  State state_ = State::Probing;
  EnvironmentAnswer env_;
  bool probeRunning_ = false;
  bool probeAgain_ = false;
  InstallStage stage_ = InstallStage::BaseApp;
  CancelToken* token_ = nullptr;
};

}  // namespace ombrel
