#include "tools/orvane-read/list_reader.h"

#include "tools/orvane-read/options.h"

namespace orvane_read {

using orvane_tools::Diagnosis;
using orvane_tools::Finding;
using orvane_tools::ReaderProductId;
using orvane_tools::ReaderVendorId;
using orvane_tools::SystemRoots;

int ExitCodeFor(Finding finding, int fallback) {
  switch (finding) {
    case Finding::kUsable:
      return fallback;
    case Finding::kNothing:
    case Finding::kOneInterface:
    case Finding::kNotTheReader:
      return kExitNoReader;
    case Finding::kNoAccess:
      return kExitNoAccess;
    case Finding::kHeld:
    case Finding::kOpenFailed:
    case Finding::kTooManyOpenFiles:
      return kExitOpenFailed;
  }
  return fallback;
}

int ListReaderInterfaces(const SystemRoots& roots, std::FILE* out, std::FILE* err, bool json) {
  const Diagnosis d = orvane_tools::DiagnoseThisReader(roots);
  std::fputs((json ? orvane_tools::FormatInterfaceListJson(d, ReaderVendorId(), ReaderProductId())
                   : orvane_tools::FormatInterfaceList(d, ReaderVendorId(), ReaderProductId()))
                 .c_str(),
             out);
  if (d.finding == Finding::kUsable) {
    std::fputs("orvane-read: the reader can be used\n", err);
    return kExitOk;
  }
  std::fprintf(err, "orvane-read: %s",
               orvane_tools::ExplainFinding(d, ReaderVendorId(), ReaderProductId()).c_str());
  return ExitCodeFor(d.finding, kExitOpenFailed);
}

int ExplainOpenFailure(const SystemRoots& roots, std::FILE* err) {
  const Diagnosis d = orvane_tools::DiagnoseThisReader(roots);
  if (d.finding == Finding::kUsable) {
    std::fprintf(err, "orvane-read: the reader was found but could not be opened; try again\n");
    return kExitOpenFailed;
  }
  std::fprintf(err, "orvane-read: %s",
               orvane_tools::ExplainFinding(d, ReaderVendorId(), ReaderProductId()).c_str());
  return ExitCodeFor(d.finding, kExitOpenFailed);
}

}  // namespace orvane_read
