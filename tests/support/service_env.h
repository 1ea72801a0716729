#pragma once
// The local distribution service in tests.
#include <string>

#include "core/installer_config.h"
#include "sample/service/distribution_service.h"
#include "support/test_env.h"

namespace ombrel::test {

// Points a configuration at a service: its origin, the loopback mapping, the
// CA it is served with and its two signing keys.
void useService(InstallerConfig& cfg, const sample::DistributionService& svc);

// A started service with a state directory of its own, shared by a suite
// (SetUpTestSuite / TearDownTestSuite).
void startSuiteService(TempDir*& stateRoot, sample::DistributionService*& svc, const std::string& tag);
void stopSuiteService(TempDir*& stateRoot, sample::DistributionService*& svc);

}  // namespace ombrel::test
