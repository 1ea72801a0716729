// redactText on arbitrary text, with a home directory and user name taken from
// the input too. The redactor never fails, stays within the sanitizers' rules
// on any bytes (also invalid UTF-8), and leaves line feeds as the only line ends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "diagnostics/installer_diagnostics.h"
#include "fuzz_check.h"

namespace {

// Input layout: home directory, user name and text separated by the first two
// 0x00 bytes; without them the text stands alone with a fixed home and user.
struct Input {
  std::string home = "/Users/alice";
  std::string user = "alice";
  std::string text;
};

Input split(std::string_view in) {
  Input out;
  const size_t a = in.find('\0');
  const size_t b = a == std::string_view::npos ? a : in.find('\0', a + 1);
  if (b == std::string_view::npos) {
    out.text = std::string(in);
    return out;
  }
  out.home = std::string(in.substr(0, a));
  out.user = std::string(in.substr(a + 1, b - a - 1));
  out.text = std::string(in.substr(b + 1));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Input in = split(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string out = ombrel::InstallerDiagnostics::redactText(in.text, in.home, in.user);
  FUZZ_CHECK(out.find('\r') == std::string::npos, "no carriage return survives");
  return 0;
}
