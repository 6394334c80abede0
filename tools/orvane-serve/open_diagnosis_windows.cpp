// The reasons orvane-read names come from Linux's sysfs and hidraw; on
// Windows a failed open is counted without one.
#include "tools/orvane-serve/open_diagnosis.h"

namespace orvane_serve {

OpenFailure DiagnoseOpenFailure() { return OpenFailure::kOther; }

}  // namespace orvane_serve
