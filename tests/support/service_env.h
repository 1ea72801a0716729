#pragma once
// Pointing a configuration at a local distribution service.
#include "core/installer_config.h"
#include "sample/service/distribution_service.h"

namespace ombrel::test {

// Its origin, the loopback mapping, the CA it is served with and its two
// signing keys.
void useService(InstallerConfig& cfg, const sample::DistributionService& svc);

}  // namespace ombrel::test
