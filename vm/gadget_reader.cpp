// orvane-gadget-reader: the document reader as a real USB HID device.
//
// Runs on a Linux machine with a USB device controller (in the test guest,
// dummy_hcd, which plugs the device into the same machine's host side). It
// sets up a configfs gadget with two HID functions - interface 0 sends the
// input reports (/dev/hidgN of the first function): unnumbered 63-byte ones
// by default, numbered 64-byte ones with ID 1 with --input-reports numbered;
// interface 1 takes the 8-byte output reports (the second) - and lets the
// simulated reader's
// device model drive them: every output report goes to the model, and the
// input reports it returns are sent when their time comes.
//
// Control channel: a FIFO taking one command per line.
//   scan HEX         the user scans a document (text bytes in hex)
//   send HEX         sends one input report, given as the host reads it (an
//                    unnumbered report goes on the wire without its lead byte)
//   wire HEX         sends these bytes on the wire as one input report, of
//                    any length (a shorter one than the interface's, say)
//   layout unnumbered|numbered
//                    unplugs the reader, changes how it sends its input
//                    reports and plugs it in again
//   unplug / replug  unbinds / binds the controller (the reader is powered on
//                    afresh when plugged in)
//   ping FIRST N GAP_MS  sends N reports, GAP_MS apart, with the texts
//                    "Pnnnn" from FIRST on (for latency measurements; each
//                    send is logged)
//   sync TOKEN       logs "sync TOKEN" once everything received before it has
//                    been handled (a client's way to wait for the device)
//   quit
// Log: one line per event, each starting with CLOCK_MONOTONIC in
// microseconds: "out <hex>" for every output report, "state ..." after it,
// "in <hex>" for every input report sent, "sent <n>" for pings, "plugged",
// "unplugged", "layout <how>", "ready" once set up.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/device_model.h"
#include "transport/modHidAPIs.h"
#include "wire/reader_identity.h"

using namespace OrvaneHID;

namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kProductId = OrvaneHID::kReaderProductId;

std::uint64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::uint64_t NowMs() { return NowUs() / 1000u; }

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), "%02x", bytes[i]);
    s += b;
  }
  return s;
}

bool ParseHex(const std::string& hex, std::string* out) {
  if (hex.size() % 2) return false;
  out->clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = hex.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (*end) return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

class Log {
 public:
  explicit Log(const std::string& path) : f_(std::fopen(path.c_str(), "a")) {}
  ~Log() {
    if (f_) std::fclose(f_);
  }
  void Line(const std::string& text) {
    if (!f_) return;
    std::fprintf(f_, "%llu %s\n", static_cast<unsigned long long>(NowUs()), text.c_str());
    std::fflush(f_);
  }

 private:
  std::FILE* f_;
};

bool WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
  return static_cast<bool>(out.flush());
}

std::string ReadLine(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// The configfs gadget: one configuration with the two HID functions, linked
// in interface order.
class Gadget {
 public:
  // udc: the device controller to plug into; empty: the first by name.
  Gadget(fs::path dir, sim::InputReports inputReports, std::string serial, std::string udc)
      : dir_(std::move(dir)),
        inputReports_(inputReports),
        serial_(std::move(serial)),
        udc_(std::move(udc)) {}

  bool Create() {
    std::error_code ec;
    fs::create_directories(dir_ / "strings/0x409", ec);
    fs::create_directories(dir_ / "configs/c.1/strings/0x409", ec);
    char vid[16], pid[16];
    std::snprintf(vid, sizeof(vid), "0x%04x", modHidAPIs::kReaderVendorId);
    std::snprintf(pid, sizeof(pid), "0x%04x", kProductId);
    bool ok = WriteFile(dir_ / "idVendor", vid) && WriteFile(dir_ / "idProduct", pid) &&
              WriteFile(dir_ / "bcdDevice", "0x0100") && WriteFile(dir_ / "bcdUSB", "0x0200") &&
              WriteFile(dir_ / "strings/0x409/manufacturer", "OrvaneHID test rig") &&
              WriteFile(dir_ / "strings/0x409/product", "Document reader") &&
              WriteFile(dir_ / "strings/0x409/serialnumber", serial_) &&
              WriteFile(dir_ / "configs/c.1/MaxPower", "100") &&
              WriteFile(dir_ / "configs/c.1/strings/0x409/configuration", "reader");
    return ok && Functions();
  }

  // The /dev node of a function, through its device number.
  std::string Node(const std::string& function) const {
    const std::string dev = ReadLine(dir_ / "functions" / function / "dev");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/class/hidg", ec))
      if (ReadLine(e.path() / "dev") == dev) return "/dev/" + e.path().filename().string();
    return std::string();
  }

  bool Plug() {
    if (!udc_.empty()) return WriteFile(dir_ / "UDC", udc_);
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("/sys/class/udc", ec))
      names.push_back(e.path().filename().string());
    if (names.empty()) return false;
    return WriteFile(dir_ / "UDC", *std::min_element(names.begin(), names.end()));
  }
  bool Unplug() { return WriteFile(dir_ / "UDC", "\n"); }

  // Lays out the input reports afresh; the functions can take new report
  // descriptors only while unbound and out of the configuration, and go back
  // in interface order.
  bool SetInputReports(sim::InputReports inputReports) {
    inputReports_ = inputReports;
    std::error_code ec;
    fs::remove(dir_ / "configs/c.1/hid.in", ec);
    fs::remove(dir_ / "configs/c.1/hid.out", ec);
    return Functions();
  }

 private:
  bool Functions() {
    // An unnumbered input report goes on the wire without its lead byte.
    const std::size_t inputLength =
        sim::WireReport(sim::Bytes(sim::kInputReportSize), inputReports_).size();
    return Function("hid.in", inputLength, sim::InputReportDescriptor(inputReports_)) &&
           Function("hid.out", sim::kOutputReportSize, sim::OutputReportDescriptor());
  }

  bool Function(const std::string& name, std::size_t size, const sim::Bytes& descriptor) {
    const fs::path f = dir_ / "functions" / name;
    std::error_code ec;
    fs::create_directories(f, ec);
    const bool ok = WriteFile(f / "protocol", "0") && WriteFile(f / "subclass", "0") &&
                    WriteFile(f / "report_length", std::to_string(size)) &&
                    WriteFile(f / "report_desc", std::string(descriptor.begin(), descriptor.end()));
    fs::create_directory_symlink(f, dir_ / "configs/c.1" / name, ec);
    return ok;
  }

  fs::path dir_;
  sim::InputReports inputReports_;
  std::string serial_;
  std::string udc_;
};

struct Pending {
  std::uint64_t dueMs;
  sim::Bytes bytes;
  std::string note;     // logged when sent
  bool onWire = false;  // bytes are the wire's, at their own length
};

class Reader {
 public:
  Reader(Gadget& gadget, Log& log, sim::InputReports inputReports) : gadget_(gadget), log_(log) {
    model_.SetInputReports(inputReports);
  }

  bool Start(const std::string& controlPath) {
    ::mkfifo(controlPath.c_str(), 0600);
    // Read-write, so the FIFO never reports end-of-file between writers.
    control_ = ::open(controlPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return control_ >= 0 && Plug();
  }

  void Run() {
    while (!quit_) {
      pollfd p[3] = {{control_, POLLIN, 0}, {out_, POLLIN, 0}, {in_, 0, 0}};
      int timeout = -1;
      if (!queue_.empty()) {
        const std::uint64_t now = NowMs();
        if (queue_.front().dueMs <= now)
          p[2].events = POLLOUT;
        else
          timeout = static_cast<int>(queue_.front().dueMs - now);
      }
      if (::poll(p, 3, timeout) < 0 && errno != EINTR) break;
      // Output reports first: a "sync" sent after a report has reached the
      // device is then logged after that report.
      if (p[1].revents & POLLIN) ReadOutputReports();
      if (p[0].revents & POLLIN) ReadControl();
      if (p[2].revents & (POLLOUT | POLLERR)) SendDue();
    }
  }

 private:
  bool Plug() {
    model_.PowerOn();
    queue_.clear();
    if (!gadget_.Plug()) return false;
    in_ = ::open(gadget_.Node("hid.in").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    out_ = ::open(gadget_.Node("hid.out").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    log_.Line(in_ >= 0 && out_ >= 0 ? "plugged" : "plug failed");
    return in_ >= 0 && out_ >= 0;
  }

  void Unplug() {
    gadget_.Unplug();
    for (int* fd : {&in_, &out_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    queue_.clear();
    log_.Line("unplugged");
  }

  void Schedule(std::vector<sim::InputReport> reports, std::uint64_t nowMs,
                const std::string& note = std::string()) {
    for (auto& r : reports) Queue(Pending{nowMs + r.offsetMs, std::move(r.bytes), note});
  }

  // In the queue by due time, after those due at the same time.
  void Queue(Pending item) {
    auto at = queue_.end();
    while (at != queue_.begin() && std::prev(at)->dueMs > item.dueMs) --at;
    queue_.insert(at, std::move(item));
  }

  void SendDue() {
    while (!queue_.empty() && queue_.front().dueMs <= NowMs()) {
      Pending& item = queue_.front();
      if (!item.onWire) {  // once: a report the host has not taken yet is sent again as it is
        item.bytes.resize(sim::kInputReportSize, 0);
        item.bytes = sim::WireReport(item.bytes, model_.GetInputReports());
        item.onWire = true;
      }
      const sim::Bytes& wire = item.bytes;
      const std::uint64_t at = NowUs();
      const ssize_t n = ::write(in_, wire.data(), wire.size());
      if (n < 0 && errno == EAGAIN) return;  // the host has not taken the last one yet
      if (!item.note.empty()) log_.Line(item.note + " " + std::to_string(at));
      log_.Line((n < 0 ? "in-failed " : "in ") + Hex(wire.data(), wire.size()));
      queue_.pop_front();
    }
  }

  // Takes every output report that has arrived.
  void ReadOutputReports() {
    std::uint8_t report[64];
    ssize_t n;
    while ((n = ::read(out_, report, sizeof(report))) > 0) {
      const std::uint64_t now = NowMs();
      log_.Line("out " + Hex(report, static_cast<std::size_t>(n)));
      Schedule(model_.OnOutputReport(report, static_cast<std::size_t>(n), now), now);
      LogState();
    }
  }

  void LogState() {
    const sim::DeviceState& s = model_.State();
    std::ostringstream line;
    line << "state enabled=" << s.enabled << " red=" << s.redLight << " green=" << s.greenLight
         << " beeps=" << s.beeps << " good=" << s.goodReads << " bad=" << s.badReads
         << " light=" << (s.lightMode == sim::LightMode::kVisible ? "visible" : "default")
         << " lightcommands=" << s.lightModeCommands << " scans=" << s.scans;
    log_.Line(line.str());
  }

  void ReadControl() {
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(control_, chunk, sizeof(chunk))) > 0) pendingControl_.append(chunk, n);
    std::size_t eol;
    while ((eol = pendingControl_.find('\n')) != std::string::npos) {
      Command(pendingControl_.substr(0, eol));
      pendingControl_.erase(0, eol + 1);
    }
  }

  void Command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    const std::uint64_t now = NowMs();
    if (verb == "scan") {
      std::string hex, text;
      in >> hex;
      if (!ParseHex(hex, &text)) return log_.Line("bad-command " + line);
      // The endpoint paces the reports itself: the host takes one per interval.
      sim::ScanOptions options;
      options.gapMs = 0;
      auto reports = model_.Scan(text, options, now);
      log_.Line("scan " + std::to_string(reports.size()) + " reports");
      // The moment the last report is written, for the scan-to-event bench.
      for (std::size_t i = 0; i < reports.size(); ++i)
        Queue(Pending{now + reports[i].offsetMs, std::move(reports[i].bytes),
                      i + 1 == reports.size() ? "scan-end" : ""});
    } else if (verb == "send") {
      std::string hex, bytes;
      in >> hex;
      if (!ParseHex(hex, &bytes)) return log_.Line("bad-command " + line);
      Schedule({sim::InputReport{0, sim::Bytes(bytes.begin(), bytes.end())}}, now);
    } else if (verb == "wire") {
      std::string hex, bytes;
      in >> hex;
      if (!ParseHex(hex, &bytes)) return log_.Line("bad-command " + line);
      Queue(Pending{now, sim::Bytes(bytes.begin(), bytes.end()), std::string(), true});
    } else if (verb == "layout") {
      std::string how;
      in >> how;
      if (how != "unnumbered" && how != "numbered") return log_.Line("bad-command " + line);
      const auto reports =
          how == "numbered" ? sim::InputReports::kNumbered : sim::InputReports::kUnnumbered;
      if (in_ >= 0) Unplug();
      model_.SetInputReports(reports);
      log_.Line(gadget_.SetInputReports(reports) ? "layout " + how : "layout-failed " + how);
      Plug();
    } else if (verb == "unplug") {
      Unplug();
    } else if (verb == "replug") {
      if (in_ < 0) Plug();
    } else if (verb == "ping") {
      int first = 0, count = 0, gap = 0;
      in >> first >> count >> gap;
      for (int i = 0; i < count; ++i) {
        char text[8];
        std::snprintf(text, sizeof(text), "P%04d", (first + i) % 10000);
        sim::ScanOptions options;
        options.framed = false;
        options.force = true;
        auto reports = sim::DeviceModel::EncodeDocument(text, options, model_.Ready(now),
                                                        model_.GetInputReports());
        for (auto& r : reports) r.offsetMs = static_cast<std::uint32_t>(i * gap);
        Schedule(std::move(reports), now, std::string("sent ") + text);
      }
    } else if (verb == "sync") {
      std::string token;
      in >> token;
      log_.Line("sync " + token);
    } else if (verb == "quit") {
      quit_ = true;
    } else if (!verb.empty()) {
      log_.Line("bad-command " + line);
    }
  }

  Gadget& gadget_;
  Log& log_;
  sim::DeviceModel model_;
  std::deque<Pending> queue_;
  std::string pendingControl_;
  int control_ = -1, in_ = -1, out_ = -1;
  bool quit_ = false;
};

int Usage() {
  std::fprintf(stderr,
               "usage: orvane-gadget-reader --control FIFO --log FILE [--gadget CONFIGFS_DIR]\n"
               "                            [--input-reports unnumbered|numbered]\n"
               "                            [--serial TEXT] [--udc NAME]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string control, logPath, gadgetDir = "/sys/kernel/config/usb_gadget/orvane";
  std::string serial = "0001", udc;
  sim::InputReports inputReports = sim::InputReports::kUnnumbered;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--control")
      control = argv[i + 1];
    else if (a == "--log")
      logPath = argv[i + 1];
    else if (a == "--gadget")
      gadgetDir = argv[i + 1];
    else if (a == "--serial")
      serial = argv[i + 1];
    else if (a == "--udc")
      udc = argv[i + 1];
    else if (a == "--input-reports" && std::strcmp(argv[i + 1], "unnumbered") == 0)
      inputReports = sim::InputReports::kUnnumbered;
    else if (a == "--input-reports" && std::strcmp(argv[i + 1], "numbered") == 0)
      inputReports = sim::InputReports::kNumbered;
    else
      return Usage();
  }
  if (control.empty() || logPath.empty()) return Usage();
  Log log(logPath);
  Gadget gadget(gadgetDir, inputReports, serial, udc);
  if (!gadget.Create()) {
    std::fprintf(stderr, "orvane-gadget-reader: cannot create the gadget in %s\n",
                 gadgetDir.c_str());
    return 1;
  }
  Reader reader(gadget, log, inputReports);
  if (!reader.Start(control)) {
    std::fprintf(stderr, "orvane-gadget-reader: cannot plug the reader in\n");
    return 1;
  }
  log.Line("ready");
  reader.Run();
  return 0;
}
