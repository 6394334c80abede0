#include "tools/orvane-serve/reader_absent.h"

namespace orvane_serve {

// The reader's driver stack says nothing this process could read; the log
// still says that it is absent.
std::string WhyReaderAbsent() { return ""; }

}  // namespace orvane_serve
