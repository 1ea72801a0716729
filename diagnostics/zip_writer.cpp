#include "diagnostics/zip_writer.h"

#include <string>

#include "core/installer_error.h"

#if defined(OMBREL_HAVE_LIBZIP)

#include <sys/stat.h>
#include <zip.h>

#include <memory>

namespace ombrel::diag {

namespace {

// Fast deflate: the members are small and repetitive, so what a higher level
// saves is a few bytes, while its time is on the export's path.
constexpr zip_uint32_t kDeflateLevel = 1;

struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
using SourcePtr = std::unique_ptr<zip_source_t, SourceFree>;

// The library's refusal: the archive failed, its reason is the detail.
[[noreturn]] void fail(const std::string& reason) {
  throw InstallerError(ProductError::exportZipFailed, {}, reason);
}
[[noreturn]] void fail(const char* what, zip_error_t* err) { fail(std::string(what) + ": " + zip_error_strerror(err)); }

// An archive open on a memory buffer. For writing, the buffer starts empty
// and holds the archive once it is closed.
class MemoryArchive {
 public:
  MemoryArchive(const std::string* bytes, int flags) {
    zip_error_t err;
    zip_error_init(&err);
    buffer_.reset(zip_source_buffer_create(bytes ? bytes->data() : nullptr, bytes ? bytes->size() : 0,
                                           0, &err));
    if (!buffer_) fail("zip buffer", &err);
    za_ = zip_open_from_source(buffer_.get(), flags, &err);
    if (!za_) {
      const std::string msg = zip_error_strerror(&err);
      zip_error_fini(&err);
      fail("zip open: " + msg);
    }
    // The archive gives the buffer back when it closes; it is read after that.
    zip_source_keep(buffer_.get());
  }
  ~MemoryArchive() {
    if (za_) zip_discard(za_);
  }
  MemoryArchive(const MemoryArchive&) = delete;
  MemoryArchive& operator=(const MemoryArchive&) = delete;

  zip_t* get() const { return za_; }

  // Adds a member from `src` (taken over). `deflate`: compress it here; else
  // it is stored as the source gives it (already compressed).
  void add(std::string_view name, zip_source_t* src, bool deflate) {
    if (!src) fail("zip source", zip_get_error(za_));
    const zip_int64_t idx = zip_file_add(za_, std::string(name).c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      fail("zip add", zip_get_error(za_));
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    if ((deflate && zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0) ||
        zip_file_set_external_attributes(za_, i, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(S_IFREG | 0600) << 16) != 0)
      fail("zip attributes", zip_get_error(za_));
  }

  // Writes the archive and answers its bytes.
  std::string close() {
    if (zip_close(za_) != 0) fail("zip close", zip_get_error(za_));
    za_ = nullptr;
    zip_source_t* src = buffer_.get();
    if (zip_source_open(src) != 0) fail("zip read", zip_source_error(src));
    std::string out;
    char buf[65536];
    for (;;) {
      const zip_int64_t n = zip_source_read(src, buf, sizeof buf);
      if (n < 0) {
        zip_source_close(src);
        fail("zip read", zip_source_error(src));
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    zip_source_close(src);
    return out;
  }

 private:
  SourcePtr buffer_;
  zip_t* za_ = nullptr;
};

zip_source_t* bufferSource(zip_t* za, std::string_view data) {
  return zip_source_buffer(za, data.data(), data.size(), 0);
}

}  // namespace

PreparedMembers::PreparedMembers(const std::vector<ZipMember>& members) {
  MemoryArchive out(nullptr, ZIP_TRUNCATE);
  for (const ZipMember& m : members) out.add(m.name, bufferSource(out.get(), m.data), true);
  archive_ = out.close();
}

std::string PreparedMembers::assemble(const std::vector<std::string_view>& order,
                                      const std::vector<ZipMember>& fresh) const {
  MemoryArchive prepared(&archive_, ZIP_RDONLY);
  MemoryArchive out(nullptr, ZIP_TRUNCATE);  // closed before `prepared` goes, which it reads
  for (const std::string_view name : order) {
    const ZipMember* now = nullptr;
    for (const ZipMember& m : fresh)
      if (m.name == name) now = &m;
    if (now) {
      out.add(name, bufferSource(out.get(), now->data), true);
      continue;
    }
    const zip_int64_t idx = zip_name_locate(prepared.get(), std::string(name).c_str(), 0);
    if (idx < 0) fail("zip: no member " + std::string(name));
    // The whole member (start 0, length -1) is copied without inflating it.
    out.add(name, zip_source_zip(out.get(), prepared.get(), static_cast<zip_uint64_t>(idx), 0, 0, -1),
            false);
  }
  return out.close();
}

}  // namespace ombrel::diag

#else  // the system's archiving tool packs; nothing is built in process

namespace ombrel::diag {

PreparedMembers::PreparedMembers(const std::vector<ZipMember>&) {
  throw InstallerError(ProductError::exportZipFailed, {}, "zip: not built in process on this platform");
}

std::string PreparedMembers::assemble(const std::vector<std::string_view>&,
                                      const std::vector<ZipMember>&) const {
  throw InstallerError(ProductError::exportZipFailed, {}, "zip: not built in process on this platform");
}

}  // namespace ombrel::diag

#endif
