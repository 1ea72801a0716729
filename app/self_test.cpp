#include <cstdio>

#include "app/installer_app.h"

namespace ombrel {

bool OmbrelVMInstallerApp::runSelfTests() {
  std::fputs("SELF-TEST ERROR: message(\"self-test is not built in this version\")\n", stderr);
  return false;
}

}  // namespace ombrel
