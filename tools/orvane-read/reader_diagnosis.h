// Why no reader can be used: the reader's hidraw interfaces as this user finds
// them (orvane-read --list), and what to tell the user when opening it failed.
//
// The reader is one USB device with two HID interfaces: 0, from which the
// documents are read, and 1, to which the commands are written. Each must be
// present and open for reading and writing; one that another program holds
// carries that program's locks (byte-range share locks, or a flock).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace orvane_read {

// What opening one interface's node for reading and writing gives.
enum class NodeAccess {
  kOpens,     // it opens, and nobody holds it
  kNoAccess,  // the user may not open it (EACCES, EPERM)
  kHeld,      // it opens, but another program holds it
  kMissing,   // listed in sysfs, yet no node in /dev
  kFailed,    // another error (in `error`)
};

struct ReaderInterface {
  std::string node;          // "hidraw3"
  std::string nodePath;      // "/dev/hidraw3"
  int interfaceNumber = -1;  // -1 when not on USB
  NodeAccess access = NodeAccess::kFailed;
  int error = 0;  // errno of the failed open or lock
};

enum class Finding {
  kUsable,        // both interfaces present and free
  kNothing,       // nothing with the reader's IDs is present
  kOneInterface,  // only one of the two interfaces is present
  kNoAccess,      // present, but some node cannot be opened for want of rights
  kHeld,          // present, but another program holds it
  kOpenFailed,    // present, but a node fails to open for another reason
};

struct Diagnosis {
  std::vector<ReaderInterface> interfaces;  // in node order
  Finding finding = Finding::kNothing;
};

struct SystemRoots {
  std::string sys = "/sys";
  std::string dev = "/dev";
};

// Opens a node for reading and writing, as the transport does, and asks for a
// shared lock, which fails while another program holds the node. Sets `error`.
NodeAccess ProbeNode(const std::string& nodePath, int* error);

using NodeProbe = std::function<NodeAccess(const std::string& nodePath, int* error)>;

Diagnosis DiagnoseReader(const SystemRoots& roots, std::uint16_t vendorId, std::uint16_t productId,
                         const NodeProbe& probe = ProbeNode);

// The lines of orvane-read --list.
std::string FormatInterfaceList(const Diagnosis& diagnosis, std::uint16_t vendorId,
                                std::uint16_t productId);
// What to tell the user about the finding; empty for kUsable.
std::string ExplainFinding(const Diagnosis& diagnosis, std::uint16_t vendorId,
                           std::uint16_t productId);
// The exit code for a finding; `fallback` for kUsable (the reader appeared
// to be fine, so the failure was something else).
int ExitCodeFor(Finding finding, int fallback);

// The reader this build looks for.
std::uint16_t ReaderVendorId();
std::uint16_t ReaderProductId();

// orvane-read --list: the table, then the finding. Returns the exit code (0
// when the reader can be used).
int ListReaderInterfaces(const SystemRoots& roots, std::FILE* out);

// After a failed open: prints why to `err` and returns the exit code to use
// instead of `code`.
int ExplainOpenFailure(const SystemRoots& roots, int code, std::FILE* err);

}  // namespace orvane_read
