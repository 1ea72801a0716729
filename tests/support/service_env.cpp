/*
 * Points an installer configuration at a local distribution service, and starts and deletes the
 * one a suite shares through two pointers.
 */
#include "service_env.h"

namespace ombrel::test {

void useService(InstallerConfig& cfg, const sample::DistributionService& svc) {
  cfg.apiBase = svc.apiBase();
  cfg.caFile = svc.caCertPath();
  cfg.connectTo = {svc.connectTo()};
  cfg.releasePubkeyActive = svc.activePubkey();
  cfg.releasePubkeyStandby = svc.standbyPubkey();
}

void startSuiteService(TempDir*& stateRoot, sample::DistributionService*& svc, const std::string& tag) {
  stateRoot = new TempDir(tag);
  sample::ServiceOptions o;
  o.stateDir = stateRoot->sub("state");
  svc = new sample::DistributionService(o);
  svc->start();
}

void stopSuiteService(TempDir*& stateRoot, sample::DistributionService*& svc) {
  // The service goes before the directory holding its state; null pointers let a second call do
  // nothing.
  delete svc;
  svc = nullptr;
  delete stateRoot;
  stateRoot = nullptr;
}

}  // namespace ombrel::test
