// Why no reader can be used: the reader's hidraw interfaces as this user finds
// them (orvane-read --list, orvane-serve's log), and what to tell the user
// when opening it failed.
//
// The reader is one USB device with two HID interfaces: 0, from which the
// documents are read, and 1, to which the commands are written. Each must be
// present and open for reading and writing, and no other program may hold
// it (by the platform's byte-range share locks, or by any lock of its own on
// the node, such as a flock). Each interface is opened through the thread's
// HID platform as the transport opens it, so that a list and a failed reading
// run judge the reader alike. Held by tests/orvane-read/diagnosis_test.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace orvane_tools {

// What opening one interface's node for reading and writing gives.
enum class NodeAccess {
  kOpens,             // it opens, and nobody holds it
  kNoAccess,          // the user may not open it
  kHeld,              // another program holds it
  kMissing,           // listed in sysfs, yet no node in /dev
  kFailed,            // another failure (in `problem`)
  kTooManyOpenFiles,  // the process has no descriptor left to open it
};

struct ReaderInterface {
  std::string node;          // "hidraw3"
  std::string nodePath;      // "/dev/hidraw3"
  std::string devicePath;    // the path the HID interface list gives it
  int interfaceNumber = -1;  // -1 when not on USB
  std::string device;        // the same for the interfaces of one device
  NodeAccess access = NodeAccess::kFailed;
  std::string problem;  // kFailed: why it does not open
};

enum class Finding {
  kUsable,        // both interfaces present and free
  kNothing,       // nothing with the reader's IDs is present
  kOneInterface,  // only one of the two interfaces is present
  kNotTheReader,  // something has the reader's IDs, but neither interface 0 nor 1
  kNoAccess,      // present, but some node cannot be opened for want of rights
  kHeld,          // present, but another program holds it
  kOpenFailed,    // present, but a node fails to open for another reason
  // The process ran out of descriptors (its limit, or the system's) on the
  // way to the reader: what else was found may be short of the truth.
  kTooManyOpenFiles,
};

struct Diagnosis {
  std::vector<ReaderInterface> interfaces;  // in node order
  Finding finding = Finding::kNothing;
  bool outOfDescriptors = false;  // the list of interfaces was cut short by the limit
};

struct SystemRoots {
  std::string sys = "/sys";
  std::string dev = "/dev";
};

// Whether the interface would open as the transport opens it (reading and
// writing; the write interface sharing reading only), through the thread's
// HID platform. Every check of the reading path is made: the node is still
// the interface listed, its report descriptor is usable, no other program
// holds it. On hidraw it takes no part in the sharing while it looks, so a
// list never makes another program's open of the reader fail. Sets `problem`
// for kFailed.
NodeAccess ProbeNode(const ReaderInterface& interface, std::string* problem);

using NodeProbe = std::function<NodeAccess(const ReaderInterface& interface, std::string* problem)>;

// The interfaces with the reader's IDs, each probed, and the verdict. An
// interface that goes (sysfs no longer lists it) while it is looked at is
// left out, as if unplugged before.
Diagnosis DiagnoseReader(const SystemRoots& roots, std::uint16_t vendorId, std::uint16_t productId,
                         const NodeProbe& probe = ProbeNode);

// The lines of orvane-read --list.
std::string FormatInterfaceList(const Diagnosis& diagnosis, std::uint16_t vendorId,
                                std::uint16_t productId);
// orvane-read --json --list: one line of JSON, the interfaces and the verdict.
std::string FormatInterfaceListJson(const Diagnosis& diagnosis, std::uint16_t vendorId,
                                    std::uint16_t productId);
// What to tell the user about the finding; empty for kUsable.
std::string ExplainFinding(const Diagnosis& diagnosis, std::uint16_t vendorId,
                           std::uint16_t productId);
// The reader this build looks for.
std::uint16_t ReaderVendorId();
std::uint16_t ReaderProductId();

// The diagnosis of this build's reader; a reader that looks usable but that
// this process could not hold open for lack of descriptors is
// kTooManyOpenFiles.
Diagnosis DiagnoseThisReader(const SystemRoots& roots);

}  // namespace orvane_tools
