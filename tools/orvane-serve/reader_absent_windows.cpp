#include "tools/orvane-serve/reader_absent.h"

namespace orvane_serve {

// The reader's driver stack says nothing this process could read; the log
// still says that it is absent, and a failed open is counted without a reason.
ReaderAbsence DiagnoseAbsentReader() { return ReaderAbsence{}; }

}  // namespace orvane_serve
