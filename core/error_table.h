#pragma once
// The one table from an error code to the sentence a user reads.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_codes.h"

namespace ombrel {

struct ErrorRow {
  ErrorCode code;
  // Stable snake_case name of a product code; empty for a vocabulary code,
  // whose name is its wire name.
  std::string_view productName;
  // The sentence. Each "{}" takes the next parameter (a path, a number, a
  // tool's text); a row without one is the whole sentence.
  std::string_view text;
  // Put between the sentence and one parameter more than the text has slots
  // for (a cause the fixed sentence has no slot for); empty: none expected.
  std::string_view extraJoin = {};
};

// Every row, vocabulary codes first in wire order, then product codes in enumerator order.
std::span<const ErrorRow> errorTable();
// The row of a code; nullptr for a code no error carries (none, fallback-only codes).
const ErrorRow* errorRow(ErrorCode code);
// The sentence of `code` with `params` in its slots. A code without a row
// gives its parameters joined, so nothing the caller meant to say is lost.
std::string errorSentence(ErrorCode code, std::span<const std::string> params);
// Number of "{}" slots in a row's text.
std::size_t slotCount(std::string_view text);

}  // namespace ombrel
