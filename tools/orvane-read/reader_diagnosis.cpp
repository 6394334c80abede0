#include "tools/orvane-read/reader_diagnosis.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/hidraw_platform.h"
#include "platform/linux/hidraw_sysfs.h"
#include "tools/orvane-read/options.h"
#include "transport/modHidAPIs.h"

namespace orvane_read {
namespace {

constexpr const char kUdevRule[] = "/usr/lib/udev/rules.d/70-orvane-reader.rules";

std::string Hex4(std::uint16_t value) {
  // Four digits and the terminator need 5 bytes, as a 16-bit value has no more than four hex
  // digits; 0x1a gives "001a".
  char text[8];
  std::snprintf(text, sizeof(text), "%04x", value);
  return text;
}

const char* RoleOf(int interfaceNumber) {
  switch (interfaceNumber) {
    case 0:
      return "reads documents";
    case 1:
      return "takes commands";
    default:
      return "not used";
  }
}

std::string AccessText(const ReaderInterface& i) {
  switch (i.access) {
    case NodeAccess::kOpens:
      return "can be opened";
    case NodeAccess::kNoAccess:
      return "cannot be opened: no access for this user";
    case NodeAccess::kHeld:
      return "cannot be opened: another program holds it";
    case NodeAccess::kMissing:
      return "cannot be opened: " + i.nodePath + " does not exist";
    case NodeAccess::kFailed:
      break;
  }
  return std::string("cannot be opened: ") + std::strerror(i.error);
}

bool Has(const Diagnosis& d, NodeAccess access) {
  for (const auto& i : d.interfaces)
    if (i.access == access) return true;
  return false;
}

// Asks only whether the interface is listed, whether or not it can be opened.
bool HasInterface(const Diagnosis& d, int number) {
  for (const auto& i : d.interfaces)
    if (i.interfaceNumber == number) return true;
  return false;
}

// The nodes of the interfaces in a given state, "/dev/hidraw3 and /dev/hidraw4".
std::string NodesWith(const Diagnosis& d, NodeAccess access) {
  std::string nodes;
  for (const auto& i : d.interfaces) {
    if (i.access != access) continue;
    nodes += (nodes.empty() ? "" : " and ") + i.nodePath;
  }
  return nodes;
}

Finding Classify(const Diagnosis& d) {
  if (d.interfaces.empty()) return Finding::kNothing;
  // Rights would not help while half the reader is missing.
  if (!HasInterface(d, 0) || !HasInterface(d, 1)) return Finding::kOneInterface;
  if (Has(d, NodeAccess::kNoAccess)) return Finding::kNoAccess;
  if (Has(d, NodeAccess::kHeld)) return Finding::kHeld;
  if (Has(d, NodeAccess::kMissing) || Has(d, NodeAccess::kFailed)) return Finding::kOpenFailed;
  return Finding::kUsable;
}

Diagnosis DiagnoseThisReader(const SystemRoots& roots) {
  return DiagnoseReader(roots, ReaderVendorId(), ReaderProductId());
}

}  // namespace

NodeAccess ProbeNode(const std::string& nodePath, int* error) {
  *error = 0;
  const int fd = ::open(nodePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    if (errno == EACCES || errno == EPERM) return NodeAccess::kNoAccess;
    if (errno == ENOENT) return NodeAccess::kMissing;
    return NodeAccess::kFailed;
  }
  // Held when the transport's open would be refused: another handle does
  // not share what it asks for (the hidraw platform's share modes).
  NodeAccess access = NodeAccess::kOpens;
  if (platform::HidrawSharingConflicts(fd, platform::kGenericRead | platform::kGenericWrite,
                                       platform::kFileShareRead | platform::kFileShareWrite)) {
    *error = EBUSY;
    access = NodeAccess::kHeld;
  }
  ::close(fd);
  return access;
}

Diagnosis DiagnoseReader(const SystemRoots& roots, std::uint16_t vendorId, std::uint16_t productId,
                         const NodeProbe& probe) {
  Diagnosis d;
  for (const auto& info : platform::hidraw::ListInterfaces(roots.sys)) {
    if (info.vendorId != vendorId || info.productId != productId) continue;
    ReaderInterface i;
    i.node = info.node;
    i.nodePath = roots.dev + "/" + info.node;
    i.interfaceNumber = info.interfaceNumber;
    i.access = probe(i.nodePath, &i.error);
    d.interfaces.push_back(i);
  }
  d.finding = Classify(d);
  return d;
}

std::string FormatInterfaceList(const Diagnosis& d, std::uint16_t vendorId,
                                std::uint16_t productId) {
  std::string out =
      "HID interfaces with the reader's IDs (" + Hex4(vendorId) + ":" + Hex4(productId) + "):\n";
  if (d.interfaces.empty()) out += "  none\n";
  for (const auto& i : d.interfaces) {
    const std::string number =
        i.interfaceNumber < 0 ? "not on USB" : "interface " + std::to_string(i.interfaceNumber);
    char line[512];
    std::snprintf(line, sizeof(line), "  %-14s %-13s %-16s %s\n", i.nodePath.c_str(),
                  number.c_str(), RoleOf(i.interfaceNumber), AccessText(i).c_str());
    out += line;
  }
  return out;
}

std::string ExplainFinding(const Diagnosis& d, std::uint16_t vendorId, std::uint16_t productId) {
  const std::string ids = Hex4(vendorId) + ":" + Hex4(productId);
  switch (d.finding) {
    case Finding::kUsable:
      return "";
    case Finding::kNothing:
      return "no reader found: no HID device with the reader's IDs (" + ids +
             ") is present. Is it plugged in? (--simulate uses a simulated reader)\n";
    case Finding::kOneInterface:
      return std::string("the reader is incomplete: only its interface ") +
             (HasInterface(d, 0) ? "0" : "1") + " is present, and it needs interfaces 0 and 1 (" +
             ids + "). Plug it in again; if that does not help, the device is not this reader\n";
    case Finding::kNoAccess:
      return "the reader is present, but this user may not open " +
             NodesWith(d, NodeAccess::kNoAccess) +
             ". The udev rule 70-orvane-reader.rules grants the user at the local seat access: "
             "install it (" +
             kUdevRule +
             ", or /etc/udev/rules.d), then run 'udevadm control --reload-rules && udevadm "
             "trigger' or plug the reader in again\n";
    case Finding::kHeld:
      return "the reader is present, but another program holds " + NodesWith(d, NodeAccess::kHeld) +
             "; close it and try again (fuser -v " + NodesWith(d, NodeAccess::kHeld) +
             " shows which)\n";
    case Finding::kOpenFailed:
      break;
  }
  std::string why;
  for (const auto& i : d.interfaces)
    if (i.access == NodeAccess::kMissing || i.access == NodeAccess::kFailed)
      why += (why.empty() ? "" : "; ") + i.nodePath + ": " + AccessText(i);
  return "the reader is present, but it could not be opened (" + why + ")\n";
}

int ExitCodeFor(Finding finding, int fallback) {
  switch (finding) {
    case Finding::kUsable:
      return fallback;
    case Finding::kNothing:
    case Finding::kOneInterface:
      return kExitNoReader;
    case Finding::kNoAccess:
      return kExitNoAccess;
    case Finding::kHeld:
    case Finding::kOpenFailed:
      return kExitOpenFailed;
  }
  return fallback;
}

std::uint16_t ReaderVendorId() { return modHidAPIs::kReaderVendorId; }
std::uint16_t ReaderProductId() { return static_cast<std::uint16_t>(modHidAPIs::kReaderProductId); }

int ListReaderInterfaces(const SystemRoots& roots, std::FILE* out) {
  const Diagnosis d = DiagnoseThisReader(roots);
  std::fputs(FormatInterfaceList(d, ReaderVendorId(), ReaderProductId()).c_str(), out);
  if (d.finding == Finding::kUsable) {
    std::fputs("the reader can be used\n", out);
    return kExitOk;
  }
  std::fputs(ExplainFinding(d, ReaderVendorId(), ReaderProductId()).c_str(), out);
  return ExitCodeFor(d.finding, kExitOpenFailed);
}

int ExplainOpenFailure(const SystemRoots& roots, int code, std::FILE* err) {
  const Diagnosis d = DiagnoseThisReader(roots);
  if (d.finding == Finding::kUsable) {
    std::fprintf(err, "orvane-read: the reader was found but could not be opened\n");
    return code;
  }
  std::fprintf(err, "orvane-read: %s",
               ExplainFinding(d, ReaderVendorId(), ReaderProductId()).c_str());
  return ExitCodeFor(d.finding, code);
}

}  // namespace orvane_read
