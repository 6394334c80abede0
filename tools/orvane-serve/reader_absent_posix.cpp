#include "tools/orvane-read/reader_diagnosis.h"
#include "tools/orvane-serve/reader_absent.h"

namespace orvane_serve {

std::string WhyReaderAbsent() {
  using namespace orvane_read;
  const Diagnosis d = DiagnoseReader(SystemRoots(), ReaderVendorId(), ReaderProductId());
  if (d.finding == Finding::kUsable) return "the reader was found but did not open; trying again";
  return ExplainFinding(d, ReaderVendorId(), ReaderProductId());
}

}  // namespace orvane_serve
