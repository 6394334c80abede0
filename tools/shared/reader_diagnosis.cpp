#include "tools/shared/reader_diagnosis.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/hid_platform.h"
#include "platform/linux/hidraw_platform.h"
#include "platform/linux/hidraw_sysfs.h"
#include "tools/shared/document_format.h"
#include "wire/reader_identity.h"

using namespace OrvaneHID;

namespace orvane_tools {
namespace {

constexpr const char kUdevRule[] = "/usr/lib/udev/rules.d/70-orvane-reader.rules";

std::string Hex4(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04x", value);
  return text;
}

const char* RoleOf(int interfaceNumber) {
  switch (interfaceNumber) {
    case OrvaneHID::kReadInterface:
      return "reads documents";
    case OrvaneHID::kWriteInterface:
      return "takes commands";
    default:
      return "not used";
  }
}

// Why an interface does not open; empty when it does.
std::string Problem(const ReaderInterface& i) {
  switch (i.access) {
    case NodeAccess::kOpens:
      return "";
    case NodeAccess::kNoAccess:
      return "no access for this user";
    case NodeAccess::kHeld:
      return "another program holds it";
    case NodeAccess::kMissing:
      return i.nodePath + " does not exist";
    case NodeAccess::kTooManyOpenFiles:
      return "too many open files in this process";
    case NodeAccess::kFailed:
      break;
  }
  return i.problem;
}

std::string AccessText(const ReaderInterface& i) {
  return i.access == NodeAccess::kOpens ? "can be opened" : "cannot be opened: " + Problem(i);
}

// Only interfaces 0 and 1 make the reader; another interface with its IDs is
// listed but judges nothing.
bool OfTheReader(const ReaderInterface& i) {
  return i.interfaceNumber == OrvaneHID::kReadInterface ||
         i.interfaceNumber == OrvaneHID::kWriteInterface;
}

bool Has(const Diagnosis& d, NodeAccess access) {
  for (const auto& i : d.interfaces)
    if (OfTheReader(i) && i.access == access) return true;
  return false;
}

bool HasInterface(const Diagnosis& d, int number) {
  for (const auto& i : d.interfaces)
    if (i.interfaceNumber == number) return true;
  return false;
}

// The nodes of the interfaces in a given state, "/dev/hidraw3 and /dev/hidraw4".
std::string NodesWith(const Diagnosis& d, NodeAccess access) {
  std::string nodes;
  for (const auto& i : d.interfaces) {
    if (!OfTheReader(i) || i.access != access) continue;
    nodes += (nodes.empty() ? "" : " and ") + i.nodePath;
  }
  return nodes;
}

std::string Placement(const ReaderInterface& i) {
  return i.interfaceNumber < 0 ? "not on USB" : "interface " + std::to_string(i.interfaceNumber);
}

// The verdict on the interfaces of one device.
Finding ClassifyDevice(const Diagnosis& d) {
  // Rights would not help while half the reader is missing.
  if (!HasInterface(d, OrvaneHID::kReadInterface) && !HasInterface(d, OrvaneHID::kWriteInterface))
    return Finding::kNotTheReader;
  if (!HasInterface(d, OrvaneHID::kReadInterface) || !HasInterface(d, OrvaneHID::kWriteInterface))
    return Finding::kOneInterface;
  if (Has(d, NodeAccess::kNoAccess)) return Finding::kNoAccess;
  if (Has(d, NodeAccess::kHeld)) return Finding::kHeld;
  if (Has(d, NodeAccess::kMissing) || Has(d, NodeAccess::kFailed)) return Finding::kOpenFailed;
  return Finding::kUsable;
}

// How near a device's verdict is to a reader that can be used.
int Nearness(Finding f) {
  switch (f) {
    case Finding::kUsable:
      return 0;
    case Finding::kNoAccess:
      return 1;
    case Finding::kHeld:
      return 2;
    case Finding::kOpenFailed:
      return 3;
    case Finding::kOneInterface:
      return 4;
    default:
      return 5;
  }
}

// The reader's two interfaces must be one device's, as the transport takes
// them: the verdict is that of the device nearest to a usable reader, the
// first listed of those as near.
Finding Classify(const Diagnosis& d) {
  // Whatever else looks wrong may only be what the shortage hid.
  if (d.outOfDescriptors || Has(d, NodeAccess::kTooManyOpenFiles))
    return Finding::kTooManyOpenFiles;
  if (d.interfaces.empty()) return Finding::kNothing;
  std::vector<Diagnosis> devices;
  for (const auto& i : d.interfaces) {
    auto it = std::find_if(devices.begin(), devices.end(), [&](const Diagnosis& one) {
      return one.interfaces.front().device == i.device;
    });
    if (it == devices.end()) it = devices.insert(devices.end(), Diagnosis());
    it->interfaces.push_back(i);
  }
  Finding best = ClassifyDevice(devices.front());
  for (const Diagnosis& one : devices)
    if (Nearness(ClassifyDevice(one)) < Nearness(best)) best = ClassifyDevice(one);
  return best;
}

// Reading holds the reader's interfaces open together, where each probe
// opens one alone: a descriptor limit that leaves room for one at a time
// only shows once they are held together.
bool HoldingTheReaderRunsOutOfDescriptors(const Diagnosis& d) {
  platform::HidPlatform& p = platform::CurrentHidPlatform();
  std::vector<platform::Handle> held;
  bool ranOut = false;
  for (const auto& i : d.interfaces) {
    if (!OfTheReader(i) || ranOut) continue;
    // Sharing all, and without writing on the write interface: nothing the
    // transport's opens ask is refused while these are held.
    const std::uint32_t access = i.interfaceNumber == OrvaneHID::kWriteInterface
                                     ? platform::kGenericRead
                                     : platform::kGenericRead | platform::kGenericWrite;
    const platform::Handle h = p.CreateFileA(
        i.devicePath.c_str(), access, platform::kFileShareRead | platform::kFileShareWrite, nullptr,
        platform::kOpenExisting, platform::kFileFlagOverlapped);
    if (h != platform::kInvalidHandle)
      held.push_back(h);
    else
      ranOut = p.GetLastError() == platform::kErrorTooManyOpenFiles;
  }
  for (const platform::Handle h : held) p.CloseHandle(h);
  return ranOut;
}

// The process's limit of open files, for the message; 0 when unknown.
unsigned long long DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<unsigned long long>(limit.rlim_cur);
}

// The sharing the transport keeps the interface open with: the read
// interface shares reading and writing, the write interface reading only.
std::uint32_t KeptShare(const ReaderInterface& interface) {
  return interface.interfaceNumber == OrvaneHID::kWriteInterface
             ? platform::kFileShareRead
             : platform::kFileShareRead | platform::kFileShareWrite;
}

// Whether the interface would open as the transport opens it: 0, else the
// error. On hidraw without taking part in the sharing, so that a list never
// makes a reading program's open fail; elsewhere by an open that is closed
// at once.
std::uint32_t TryOpen(const ReaderInterface& interface, std::string* problem) {
  constexpr std::uint32_t kReadWrite = platform::kGenericRead | platform::kGenericWrite;
  platform::HidPlatform& p = platform::CurrentHidPlatform();
  if (auto* hidraw = dynamic_cast<platform::HidrawPlatform*>(&p))
    return hidraw->CheckOpen(interface.devicePath.c_str(), kReadWrite, KeptShare(interface));
  const platform::Handle h =
      p.CreateFileA(interface.devicePath.c_str(), kReadWrite, KeptShare(interface), nullptr,
                    platform::kOpenExisting, 0);
  if (h == platform::kInvalidHandle) return p.GetLastError();
  platform::HidAttributes attributes{};
  attributes.Size = sizeof(attributes);
  const bool answered = p.HidD_GetAttributes(h, &attributes);
  const std::uint32_t error = p.GetLastError();
  p.CloseHandle(h);
  if (answered) return platform::kErrorSuccess;
  *problem = "it does not tell its IDs (error " + std::to_string(error) + ")";
  return platform::kErrorSuccess;
}

}  // namespace

NodeAccess ProbeNode(const ReaderInterface& interface, std::string* problem) {
  const std::uint32_t error = TryOpen(interface, problem);
  if (!problem->empty()) return NodeAccess::kFailed;
  if (error != platform::kErrorSuccess) {
    struct stat st {};
    switch (error) {
      case platform::kErrorAccessDenied:
        return NodeAccess::kNoAccess;
      case platform::kErrorSharingViolation:
        return NodeAccess::kHeld;
      case platform::kErrorTooManyOpenFiles:
        return NodeAccess::kTooManyOpenFiles;
      case platform::kErrorFileNotFound:
        if (::stat(interface.nodePath.c_str(), &st) != 0) return NodeAccess::kMissing;
        *problem = "it is no longer the interface it was listed as (the device changed?)";
        return NodeAccess::kFailed;
      case platform::kErrorGenFailure:
        *problem =
            "the device does not answer as a HID device should (its report descriptor "
            "cannot be read or used, or an input/output error)";
        return NodeAccess::kFailed;
      default:
        *problem = "error " + std::to_string(error);
        return NodeAccess::kFailed;
    }
  }
  return NodeAccess::kOpens;
}

namespace {

// An interface unplugged while it was looked at is not there: a device that
// goes takes its node from /dev and then from sysfs, so a node found missing
// from /dev while sysfs still lists it is given a moment (at most about
// 100 ms) to leave sysfs too before it counts as missing.
bool Vanished(const SystemRoots& roots, const platform::hidraw::NodeFacts& facts,
              const ReaderInterface& i) {
  constexpr int kLooks = 20;
  constexpr timespec kPause{0, 5 * 1000 * 1000};
  for (int look = 0;; ++look) {
    if (!platform::hidraw::NodeStillListed(roots.sys, facts)) return true;
    if (i.access != NodeAccess::kMissing || look == kLooks) return false;
    ::nanosleep(&kPause, nullptr);
  }
}

}  // namespace

Diagnosis DiagnoseReader(const SystemRoots& roots, std::uint16_t vendorId, std::uint16_t productId,
                         const NodeProbe& probe) {
  Diagnosis d;
  const platform::hidraw::DescriptorShortage shortage;
  const auto listed = platform::hidraw::ListInterfaces(roots.sys);
  d.outOfDescriptors = shortage.Seen();
  for (const auto& info : listed) {
    if (info.vendorId != vendorId || info.productId != productId) continue;
    // What the node is, for telling afterwards whether it is still there.
    const platform::hidraw::DescriptorShortage factsShortage;
    const auto facts = platform::hidraw::ReadNodeFacts(roots.sys, info.node);
    if (!facts && !factsShortage.Seen()) continue;  // gone already
    ReaderInterface i;
    i.node = info.node;
    i.nodePath = roots.dev + "/" + info.node;
    i.devicePath = platform::hidraw::DevicePath(info);
    i.interfaceNumber = info.interfaceNumber;
    i.device = platform::hidraw::DeviceIdentity(info);
    i.access = probe(i, &i.problem);
    if (!facts)
      d.outOfDescriptors = true;  // its facts were cut short by the limit
    else if (Vanished(roots, *facts, i))
      continue;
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
    char line[512];
    std::snprintf(line, sizeof(line), "  %-14s %-13s %-16s %s\n", i.nodePath.c_str(),
                  Placement(i).c_str(), RoleOf(i.interfaceNumber), AccessText(i).c_str());
    out += line;
  }
  return out;
}

std::string FormatInterfaceListJson(const Diagnosis& d, std::uint16_t vendorId,
                                    std::uint16_t productId) {
  static const char* const kAccess[] = {"opens",   "no_access", "held",
                                        "missing", "failed",    "too_many_open_files"};
  static const char* const kVerdict[] = {
      "usable",    "nothing", "one_interface", "not_the_reader",
      "no_access", "held",    "open_failed",   "too_many_open_files"};
  Json out = {{"vendor_id", Hex4(vendorId)},
              {"product_id", Hex4(productId)},
              {"interfaces", Json::array()}};
  for (const ReaderInterface& i : d.interfaces) {
    const Json role = i.interfaceNumber == OrvaneHID::kReadInterface    ? Json("documents")
                      : i.interfaceNumber == OrvaneHID::kWriteInterface ? Json("commands")
                                                                        : Json();
    out["interfaces"].push_back(
        {{"node", i.nodePath},
         {"interface", i.interfaceNumber < 0 ? Json() : Json(i.interfaceNumber)},
         {"role", role},
         {"access", kAccess[static_cast<int>(i.access)]},
         {"problem", Problem(i)}});
  }
  std::string message = d.finding == Finding::kUsable ? std::string("the reader can be used")
                                                      : ExplainFinding(d, vendorId, productId);
  if (!message.empty() && message.back() == '\n') message.pop_back();
  out["verdict"] = kVerdict[static_cast<int>(d.finding)];
  out["message"] = message;
  return DumpJson(out) + "\n";
}

std::string ExplainFinding(const Diagnosis& d, std::uint16_t vendorId, std::uint16_t productId) {
  const std::string ids = Hex4(vendorId) + ":" + Hex4(productId);
  switch (d.finding) {
    case Finding::kUsable:
      return "";
    case Finding::kNothing:
      return "no reader found: no HID device with the reader's IDs (" + ids +
             ") is present. Is it plugged in? (--simulate uses a simulated reader)\n";
    case Finding::kNotTheReader: {
      std::string nodes;
      for (const auto& i : d.interfaces)
        nodes += (nodes.empty() ? "" : ", ") + i.nodePath + " (" + Placement(i) + ")";
      return "no reader found: " + nodes + " has the reader's IDs (" + ids +
             "), but the reader is a USB device with interfaces 0 and 1, and neither is "
             "present\n";
    }
    case Finding::kOneInterface:
      return std::string("the reader is incomplete: only its interface ") +
             (HasInterface(d, OrvaneHID::kReadInterface) ? "0" : "1") +
             " is present, and it needs interfaces 0 and 1 (" + ids +
             "). Plug it in again; if that does not help, the device is not this reader\n";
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
    case Finding::kTooManyOpenFiles: {
      const unsigned long long limit = DescriptorLimit();
      return "this process has too many open files to open the reader: its limit of open files "
             "(ulimit -n) is " +
             (limit ? std::to_string(limit) : std::string("unknown")) +
             ", unless the system's own limit was reached; raise it\n";
    }
    case Finding::kOpenFailed:
      break;
  }
  std::string why;
  for (const auto& i : d.interfaces)
    if (OfTheReader(i) && (i.access == NodeAccess::kMissing || i.access == NodeAccess::kFailed))
      why += (why.empty() ? "" : "; ") + i.nodePath + ": " + AccessText(i);
  return "the reader is present, but it could not be opened (" + why + ")\n";
}

std::uint16_t ReaderVendorId() { return OrvaneHID::kReaderVendorId; }
std::uint16_t ReaderProductId() { return OrvaneHID::kReaderProductId; }

Diagnosis DiagnoseThisReader(const SystemRoots& roots) {
  Diagnosis d = DiagnoseReader(roots, ReaderVendorId(), ReaderProductId());
  if (d.finding == Finding::kUsable && HoldingTheReaderRunsOutOfDescriptors(d))
    d.finding = Finding::kTooManyOpenFiles;
  return d;
}

}  // namespace orvane_tools
