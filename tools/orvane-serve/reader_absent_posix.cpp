#include "tools/orvane-serve/reader_absent.h"
#include "tools/shared/reader_diagnosis.h"

namespace orvane_serve {
namespace {

OpenFailure ReasonOf(orvane_tools::Finding finding) {
  using orvane_tools::Finding;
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
  using namespace orvane_tools;
  const Diagnosis d = DiagnoseReader(SystemRoots(), ReaderVendorId(), ReaderProductId());
  ReaderAbsence absence;
  absence.reason = ReasonOf(d.finding);
  absence.text = d.finding == Finding::kUsable
                     ? "the reader was found but did not open; trying again"
                     : ExplainFinding(d, ReaderVendorId(), ReaderProductId());
  return absence;
}

}  // namespace orvane_serve
