#include "tools/orvane-read/reader_diagnosis.h"
#include "tools/orvane-serve/reader_absent.h"

namespace orvane_serve {
namespace {

OpenFailure ReasonOf(orvane_read::Finding finding) {
  using orvane_read::Finding;
  switch (finding) {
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

}  // namespace

ReaderAbsence DiagnoseAbsentReader() {
  using namespace orvane_read;
  const Diagnosis d = DiagnoseReader(SystemRoots(), ReaderVendorId(), ReaderProductId());
  ReaderAbsence absence;
  absence.reason = ReasonOf(d.finding);
  absence.text = d.finding == Finding::kUsable
                     ? "the reader was found but did not open; trying again"
                     : ExplainFinding(d, ReaderVendorId(), ReaderProductId());
  return absence;
}

}  // namespace orvane_serve
