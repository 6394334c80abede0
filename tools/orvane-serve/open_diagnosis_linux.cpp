#include "tools/orvane-read/reader_diagnosis.h"
#include "tools/orvane-serve/open_diagnosis.h"

namespace orvane_serve {

OpenFailure DiagnoseOpenFailure() {
  using orvane_read::Finding;
  const orvane_read::Diagnosis d = orvane_read::DiagnoseReader(
      orvane_read::SystemRoots(), orvane_read::ReaderVendorId(), orvane_read::ReaderProductId());
  switch (d.finding) {
    case Finding::kNothing:
    case Finding::kOneInterface:
    case Finding::kNotTheReader:
      return OpenFailure::kNothing;
    case Finding::kNoAccess:
      return OpenFailure::kNoAccess;
    case Finding::kHeld:
      return OpenFailure::kHeld;
    case Finding::kTooManyOpenFiles:
      return OpenFailure::kDescriptorLimit;
    case Finding::kOpenFailed:
    case Finding::kUsable:  // usable by now: it failed for another reason
      break;
  }
  return OpenFailure::kOther;
}

}  // namespace orvane_serve
