// A library's refusal is the installer's error with the library's own reason
// as the detail, never a bare exception or another tool's sentence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error_table.h"
#include "core/installer_error.h"
#include "diagnostics/zip_writer.h"
#include "pipeline/user_message.h"

namespace ombrel {
namespace {

#ifndef __APPLE__  // elsewhere the system's tool packs
TEST(LibraryErrors, AnInProcessZipFailureKeepsTheLibrarysReason) {
  const diag::PreparedMembers prepared(std::vector<diag::ZipMember>{{"README.txt", "hello"}});
  try {
    (void)prepared.assemble({"README.txt", "summary.json"}, {});
    ADD_FAILURE() << "an archive without its member";
  } catch (const InstallerError& e) {
    EXPECT_EQ(errorCodeName(e.code()), "export_zip_failed");
    EXPECT_EQ(e.message(), errorSentence(ProductError::exportZipFailed, std::vector<std::string>{}));
    EXPECT_EQ(e.message().find("ditto"), std::string::npos) << e.message();
    EXPECT_EQ(e.detail(), "zip: no member summary.json");
  }
}
#endif

}  // namespace
}  // namespace ombrel
