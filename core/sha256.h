#pragma once
// SHA-256 of a byte buffer as text.
#include <string>
#include <string_view>

namespace ombrel {

// 64 lower-case hexadecimal digits, no separators.
std::string sha256Hex(std::string_view data);

}  // namespace ombrel
