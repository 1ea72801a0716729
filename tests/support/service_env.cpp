#include "service_env.h"

namespace ombrel::test {

void useService(InstallerConfig& cfg, const sample::DistributionService& svc) {
  cfg.apiBase = svc.apiBase();
  cfg.caFile = svc.caCertPath();
  cfg.connectTo = {svc.connectTo()};
  cfg.releasePubkeyActive = svc.activePubkey();
  cfg.releasePubkeyStandby = svc.standbyPubkey();
}

}  // namespace ombrel::test
