// orvane-open-bench: how long opening the reader takes on the real device,
// through the reader object (OpenDevice: the search and both opens) and
// through hidapi (hid_enumerate plus hid_open_path of both interfaces), in
// the same boot, taking turns.
//   orvane-open-bench RUNS RESULT_FILE   the timed runs and their medians
//   orvane-open-bench marks              each step once, between marker
//                                        writes, for a system call trace
// A marker is a write of "mark NAME" to descriptor -1: it fails at once and
// does nothing, yet shows in strace's output where a step starts and ends.
#include <hidapi/hidapi.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/hid_platform.h"
#include "reader/clsLKM260.h"
#include "transport/modHidAPIs.h"
#include "vm/rig.h"
#include "wire/reader_identity.h"

using namespace OrvaneHID;

namespace {

void Mark(const char* name) {
  const std::string text = std::string("mark ") + name;
  if (::write(-1, text.data(), text.size()) < 0) return;  // it always fails
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double MsSince(std::uint64_t startUs) { return (rig::MonotonicUs() - startUs) / 1000.0; }

// The reader object's open, timed; it is closed again untimed. -1 on failure.
double TimeOpenDevice() {
  OrvaneHID::clsLKM260::Ref reader = OrvaneHID::clsLKM260::Create();
  const std::uint64_t start = rig::MonotonicUs();
  const bool opened = reader->OpenDevice() == OrvaneHID::OPOS_SUCCESS;
  const double ms = MsSince(start);
  reader->CloseDevice();
  return opened ? ms : -1;
}

double TimeFindReader() {
  const std::uint64_t start = rig::MonotonicUs();
  const bool found = modHidAPIs::FindReader() != 0;
  const double ms = MsSince(start);
  modHidAPIs::DiscardThreadState();
  return found ? ms : -1;
}

// The paths hidapi lists for the reader's two interfaces.
bool HidapiPaths(std::string* readPath, std::string* writePath) {
  hid_device_info* list = hid_enumerate(OrvaneHID::kReaderVendorId, OrvaneHID::kReaderProductId);
  for (const hid_device_info* d = list; d; d = d->next) {
    if (d->interface_number == OrvaneHID::kReadInterface) *readPath = d->path;
    if (d->interface_number == OrvaneHID::kWriteInterface) *writePath = d->path;
  }
  hid_free_enumeration(list);
  return !readPath->empty() && !writePath->empty();
}

// hidapi's search and both opens, timed; closed again untimed.
double TimeHidapiOpen() {
  const std::uint64_t start = rig::MonotonicUs();
  std::string readPath, writePath;
  hid_device* read = nullptr;
  hid_device* write = nullptr;
  if (HidapiPaths(&readPath, &writePath)) {
    read = hid_open_path(readPath.c_str());
    write = hid_open_path(writePath.c_str());
  }
  const double ms = MsSince(start);
  const bool opened = read && write;
  if (read) hid_close(read);
  if (write) hid_close(write);
  return opened ? ms : -1;
}

double TimeHidapiEnumerate() {
  const std::uint64_t start = rig::MonotonicUs();
  hid_device_info* list = hid_enumerate(OrvaneHID::kReaderVendorId, OrvaneHID::kReaderProductId);
  const double ms = MsSince(start);
  const bool found = list != nullptr;
  hid_free_enumeration(list);
  return found ? ms : -1;
}

// Each measurement starts with the reader's nodes closed for a while, so
// that none meets the device still open from the one before (the kernel's
// first open of a node waits for the device; later ones do not).
void LetTheNodesRest() { ::usleep(1200 * 1000); }

// Each step once between markers, for strace.
int Marks() {
  if (!modHidAPIs::FindReader()) return 1;  // warms the caches the runs see warm too
  modHidAPIs::DiscardThreadState();
  LetTheNodesRest();
  Mark("search");
  const bool found = modHidAPIs::FindReader() != 0;
  Mark("end");
  const std::string path = platform::WideToAnsi(modHidAPIs::ThreadState().mstrReadDevicePath);
  modHidAPIs::DiscardThreadState();
  platform::HidPlatform& p = platform::CurrentHidPlatform();
  const std::uint32_t share = platform::kFileShareRead | platform::kFileShareWrite;
  struct Open {
    const char* name;
    std::uint32_t access;
  } opens[] = {{"CreateFileA-zero-access", 0},
               {"CreateFileA-read-write", platform::kGenericRead | platform::kGenericWrite}};
  bool opened = true;
  for (const Open& o : opens) {
    Mark(o.name);
    const platform::Handle h =
        p.CreateFileA(path.c_str(), o.access, share, nullptr, platform::kOpenExisting, 0);
    Mark("end");
    opened &= h != platform::kInvalidHandle;
    if (h != platform::kInvalidHandle) p.CloseHandle(h);
  }
  std::string readPath, writePath;
  Mark("hid_enumerate");
  hid_device_info* list = hid_enumerate(OrvaneHID::kReaderVendorId, OrvaneHID::kReaderProductId);
  Mark("end");
  hid_free_enumeration(list);
  HidapiPaths(&readPath, &writePath);
  Mark("hid_open_path");
  hid_device* dev = hid_open_path(readPath.c_str());
  Mark("end");
  if (dev) hid_close(dev);
  hid_exit();
  return found && opened && dev ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "marks") == 0) return Marks();
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RUNS RESULT_FILE | %s marks\n", argv[0], argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  std::vector<double> ours, theirs, ratios, search, enumerate;
  bool ok = true;
  // Taking turns, so that drifts of the emulated machine's speed fall on
  // both alike.
  for (int run = 0; run < runs && ok; ++run) {
    const double a = TimeOpenDevice();
    LetTheNodesRest();
    const double b = TimeHidapiOpen();
    LetTheNodesRest();
    const double s = TimeFindReader();
    LetTheNodesRest();
    const double e = TimeHidapiEnumerate();
    ok = a > 0 && b > 0 && s > 0 && e > 0;
    if (!ok) break;
    ours.push_back(a);
    theirs.push_back(b);
    ratios.push_back(a / b);
    search.push_back(s);
    enumerate.push_back(e);
    std::printf(
        "open run %d: OpenDevice %.1f ms, hidapi %.1f ms, ratio %.2f; FindReader %.1f ms, "
        "hid_enumerate %.1f ms\n",
        run + 1, a, b, a / b, s, e);
  }
  hid_exit();
  ok &= rig::Check("open bench: every open and search succeeded", ok, "one failed");
  if (!ok) return 1;
  char text[512];
  std::snprintf(text, sizeof(text),
                "open: %d runs, taking turns\n"
                "open: OpenDevice (search and both opens) median: %.1f ms\n"
                "open: hidapi hid_enumerate + 2 hid_open_path median: %.1f ms\n"
                "open: FindReader median: %.1f ms; hid_enumerate median: %.1f ms\n"
                "open ratio transport/hidapi: %.2f\n",
                runs, Median(ours), Median(theirs), Median(search), Median(enumerate),
                Median(ratios));
  std::printf("%s", text);
  std::ofstream(argv[2]) << text;
  return 0;
}
