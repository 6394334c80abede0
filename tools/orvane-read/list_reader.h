// orvane-read --list, and what orvane-read says after a failed open: the
// reader diagnosis (tools/shared/reader_diagnosis.h) printed, with the exit
// code for its verdict. Held by tests/orvane-read/diagnosis_test.cpp.
#pragma once

#include <cstdio>

#include "tools/shared/reader_diagnosis.h"

namespace orvane_read {

// The exit code for a finding; `fallback` for kUsable (the reader appeared
// to be fine, so the failure was something else).
int ExitCodeFor(orvane_tools::Finding finding, int fallback);

// orvane-read --list: the table (or with `json` its JSON) to `out`, the
// verdict as a message to `err`. Returns the exit code (0 when the reader can
// be used).
int ListReaderInterfaces(const orvane_tools::SystemRoots& roots, std::FILE* out, std::FILE* err,
                         bool json = false);

// After a failed open: prints why to `err` and returns the exit code for it,
// the one --list gives for the same reader. A reader that looks usable by
// now (plugged in meanwhile, or let go by its holder) was found but did not
// open: kExitOpenFailed.
int ExplainOpenFailure(const orvane_tools::SystemRoots& roots, std::FILE* err);

}  // namespace orvane_read
