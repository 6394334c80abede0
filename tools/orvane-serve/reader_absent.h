// Why the reader cannot be opened, judged once per failed open or loss: the
// reason the metrics count, and orvane-read --list's words for the log and
// the status (nothing with its IDs, no access to its nodes, held by another
// program, no descriptor left).
#pragma once

#include <string>

namespace orvane_serve {

enum class OpenFailure { kNothing, kNoAccess, kHeld, kDescriptorLimit, kOther };

struct ReaderAbsence {
  OpenFailure reason = OpenFailure::kOther;
  std::string text;  // empty where the system gives no such diagnosis
};

ReaderAbsence DiagnoseAbsentReader();

}  // namespace orvane_serve
