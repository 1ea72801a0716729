#pragma once
// The local distribution service a window suite installs from: started once
// per suite, each machine pointed at it with bounds that allow a loaded CI.
#include <memory>
#include <string>

#include "gui_env.h"
#include "sample/service/distribution_service.h"
#include "support/service_env.h"

namespace ombrel::guitest {

class WindowService {
 public:
  explicit WindowService(const std::string& name) : dir_(name) {
    sample::ServiceOptions o;
    o.stateDir = dir_.sub("state");
    svc_ = std::make_unique<sample::DistributionService>(o);
    svc_->start();
  }

  void connect(Machine& m) const {
    test::useService(m.cfg, *svc_);
    m.cfg.dataTimeoutSeconds = 30;
    m.cfg.transferTimeoutSeconds = 120;
  }

  sample::DistributionService* operator->() const { return svc_.get(); }
  sample::DistributionService& operator*() const { return *svc_; }

 private:
  test::TempDir dir_;
  std::unique_ptr<sample::DistributionService> svc_;
};

}  // namespace ombrel::guitest
