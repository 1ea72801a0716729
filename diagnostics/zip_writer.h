#pragma once
// ZIP archives built in memory: deflated members at the root, no extra
// fields, for platforms without the system's archiving tool.
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::diag {

struct ZipMember {
  std::string_view name;
  std::string_view data;
};

// Members deflated ahead of the archive that holds them, so that the
// compression can run while the caller still waits for another member.
class PreparedMembers {
 public:
  // Throws InstallerError (export_zip_failed, the library's reason as the
  // detail) when the library fails.
  explicit PreparedMembers(const std::vector<ZipMember>& members);
  // The archive: `order` names every member in the order they are stored.
  // A member of `fresh` is deflated now; any other is a prepared one, copied
  // as it was compressed. Each is a regular file of mode 0600 with the
  // current time. Throws as the constructor does.
  std::string assemble(const std::vector<std::string_view>& order,
                       const std::vector<ZipMember>& fresh) const;

 private:
  std::string archive_;  // the prepared members, as an archive of their own
};

}  // namespace ombrel::diag
