// Why the reader cannot be opened, in orvane-read --list's words: nothing
// with its IDs, no access to its nodes, held by another program, no
// descriptor left. Empty where the system gives no such diagnosis.
#pragma once

#include <string>

namespace orvane_serve {

std::string WhyReaderAbsent();

}  // namespace orvane_serve
