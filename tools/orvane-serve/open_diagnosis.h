// Why the reader did not open, for the metrics: orvane-read's own judgement
// of the system (Linux), so that both name the same cause.
#pragma once

#include "tools/orvane-serve/metrics.h"

namespace orvane_serve {

OpenFailure DiagnoseOpenFailure();

}  // namespace orvane_serve
