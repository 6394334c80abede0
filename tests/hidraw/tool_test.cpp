// orvane-read, the real program, on the fake system in the environments a
// user's machine can give it: standard descriptors closed, another program's
// lock on a hidraw node. It runs in a mount namespace of its own, where the
// fake tree is /sys and the fake nodes are /dev (with the real /dev/null),
// with the hidraw ioctls answered from the tree (fake_node_ioctl.cpp). The
// test plays the reader: the device model answers the program's output
// reports and scans a document until the program signals a read. Interface
// 0's node is a terminal, so that what the program writes to it stays apart
// from the reports the reader sends. Every run has a time limit, so a hang
// fails the test; needs root for the mount namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_system.h"
#include "sim/device_model.h"
#include "tests/address_sanitizer.h"
#include "transport/modHidAPIs.h"

using namespace OrvaneHID;

namespace hidraw_test {
namespace {

constexpr int kNoNamespace = 200;  // the child could not set up the fake system
constexpr int kNoLimit = 201;      // the child could not set the descriptor limit
constexpr int kTimeLimitMs = 30000;
const std::string kDocument = "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<";

std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The reader: a terminal as interface 0's node (the test holds the master
// side) and the FIFO of interface 1, from which it takes the output reports.
class Player {
 public:
  Player(const FakeSystem& sys, int inputNode, int commandNode, bool scans)
      : scans_(scans),
        master_(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)),
        commands_(open((sys.Dev() + "/hidraw" + std::to_string(commandNode)).c_str(),
                       O_RDWR | O_NONBLOCK | O_CLOEXEC)),
        inputNodePath_(sys.Dev() + "/hidraw" + std::to_string(inputNode)) {
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
      slavePath_ = ptsname(master_);
      slave_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      termios t{};
      if (slave_ >= 0 && tcgetattr(slave_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
      }
    }
  }
  ~Player() {
    for (const int fd : {master_, slave_, commands_})
      if (fd >= 0) close(fd);
  }
  bool Ready() const { return slave_ >= 0 && commands_ >= 0; }
  // Bind-mounted over interface 0's node in the program's namespace.
  const std::string& SlavePath() const { return slavePath_; }
  const std::string& InputNodePath() const { return inputNodePath_; }

  std::vector<pollfd> PollFds() const { return {{commands_, POLLIN, 0}, {master_, POLLIN, 0}}; }
  int TimeoutMs() const {
    if (due_.empty()) return 50;
    const std::uint64_t now = NowMs();
    return due_.front().first <= now ? 0 : static_cast<int>(due_.front().first - now);
  }
  void Step() {
    std::uint8_t chunk[4096];
    ssize_t n;
    while ((n = read(commands_, chunk, sizeof(chunk))) > 0) {
      commandBytes_.insert(commandBytes_.end(), chunk, chunk + n);
      for (; taken_ + sim::kOutputReportSize <= commandBytes_.size();
           taken_ += sim::kOutputReportSize)
        Schedule(model_.OnOutputReport(&commandBytes_[taken_], sim::kOutputReportSize, NowMs()));
    }
    while ((n = read(master_, chunk, sizeof(chunk))) > 0)
      writtenToInputNode_.insert(writtenToInputNode_.end(), chunk, chunk + n);
    const std::uint64_t now = NowMs();
    // Scans again until the program signals a read: a document that comes
    // while it enables the reader is taken as the reply to its command.
    const sim::DeviceState& s = model_.State();
    if (scans_ && s.goodReads + s.badReads == 0 && model_.Ready(now) && now >= nextScanMs_) {
      Schedule(model_.Scan(kDocument, sim::ScanOptions{}, now));
      nextScanMs_ = now + 300;
    }
    while (!due_.empty() && due_.front().first <= now) {
      const sim::Bytes wire = sim::WireReport(due_.front().second, sim::InputReports::kUnnumbered);
      if (write(master_, wire.data(), wire.size()) < 0) break;
      due_.pop_front();
    }
  }

  const std::vector<std::uint8_t>& CommandBytes() const { return commandBytes_; }
  const std::vector<std::uint8_t>& WrittenToInputNode() const { return writtenToInputNode_; }
  // Good- and bad-read signals received.
  int Signals() const { return model_.State().goodReads + model_.State().badReads; }
  int BadReads() const { return model_.State().badReads; }

 private:
  void Schedule(const std::vector<sim::InputReport>& reports) {
    const std::uint64_t now = NowMs();
    for (const auto& r : reports) due_.emplace_back(now + r.offsetMs, r.bytes);
  }

  bool scans_;
  int master_, slave_ = -1, commands_;
  std::string slavePath_, inputNodePath_;
  sim::DeviceModel model_;
  std::deque<std::pair<std::uint64_t, sim::Bytes>> due_;
  std::uint64_t nextScanMs_ = 0;
  std::vector<std::uint8_t> commandBytes_, writtenToInputNode_;
  std::size_t taken_ = 0;
};

struct ToolRun {
  int exitCode = -1;
  bool timedOut = false;
  std::string out, err;
};

std::string TestFile(const std::string& suffix) {
  return ::testing::TempDir() + "hidraw-tool-" + std::to_string(getpid()) + suffix;
}

// In a child process: a mount namespace of its own in which the fake tree
// is /sys and /dev a folder of its own with the fake nodes (interface 0's
// the player's terminal, if there is a player) and /dev/null. Only /sys and
// /dev are mounted on, once made private, so nothing reaches the system's
// mounts, also where / is no mount point (in a chroot).
bool EnterFakeSystem(const FakeSystem& sys, const Player* player) {
  const auto bind = [](const std::string& from, const std::string& to, unsigned long flags) {
    return mount(from.c_str(), to.c_str(), nullptr, MS_BIND | flags, nullptr) == 0;
  };
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/sys", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
      mount(nullptr, "/dev", nullptr, MS_REC | MS_PRIVATE, nullptr))
    return false;
  // The terminal's node is under the /dev about to be covered.
  const int terminal = player ? open(player->SlavePath().c_str(), O_PATH | O_CLOEXEC) : -1;
  if (player && terminal < 0) return false;
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0 ||
      mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0)
    return false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sys.Dev(), ec)) {
    const std::string name = e.path().filename().string(), node = "/dev/" + name;
    FakeSystem::Write(node, "");
    const std::string from = player && e.path() == player->InputNodePath()
                                 ? "/proc/self/fd/" + std::to_string(terminal)
                                 : e.path().string();
    if (!bind(from, node, 0)) return false;
  }
  return !ec && bind(sys.Sys(), "/sys", MS_REC);
}

// Runs orvane-read with args on the fake system, with the standard
// descriptors in `closed` closed, the others to /dev/null and files, and
// with a descriptor limit of `nofile` when it is not 0 (as prlimit --nofile
// sets it).
ToolRun RunTool(const FakeSystem& sys, const std::vector<std::string>& args,
                const std::set<int>& closed, Player* player, rlim_t nofile = 0) {
  const std::string out = TestFile(".out"), err = TestFile(".err");
  const pid_t child = fork();
  if (child == 0) {
    if (!EnterFakeSystem(sys, player)) _exit(kNoNamespace);
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(),
           1);
    setenv("LD_PRELOAD", FAKE_NODE_IOCTL_LIBRARY, 1);
    // The descriptors to give the program, first out of the way of 0-2.
    const auto high = [](int fd) {
      const int moved = fcntl(fd, F_DUPFD, 100);
      close(fd);
      return moved;
    };
    const int wanted[] = {high(open("/dev/null", O_RDONLY)),
                          high(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)),
                          high(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600))};
    for (int fd = 0; fd < 3; ++fd) {
      if (closed.count(fd))
        close(fd);
      else
        dup2(wanted[fd], fd);
      close(wanted[fd]);
    }
    std::vector<char*> argv = {const_cast<char*>(ORVANE_READ_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Only the standard descriptors, as from a shell: what the test runner
    // leaves open would count against the limit.
    const rlimit limit{nofile, nofile};
    if (nofile != 0 && (close_range(3, ~0U, 0) != 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0))
      _exit(kNoLimit);
    execv(ORVANE_READ_BINARY, argv.data());
    _exit(127);
  }
  ToolRun run;
  const std::uint64_t deadline = NowMs() + kTimeLimitMs;
  int status = 0;
  for (;;) {
    if (waitpid(child, &status, WNOHANG) == child) break;
    if (NowMs() >= deadline) {
      run.timedOut = true;
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::vector<pollfd> fds = player ? player->PollFds() : std::vector<pollfd>();
    poll(fds.data(), fds.size(), player ? std::min(player->TimeoutMs(), 20) : 20);
    if (player) player->Step();
  }
  if (player) player->Step();
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = Slurp(out);
  run.err = Slurp(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return run;
}

// A keyboard as hidraw0, the reader's interfaces 0 and 1 as hidraw3 and hidraw4.
void AddDevices(FakeSystem& sys) {
  NodeSpec keyboard{0};
  keyboard.vendorId = 0x046D;
  keyboard.usbInterfaces = 1;
  keyboard.usbDevice = "1-1";
  sys.Add(keyboard);
  for (const int usbInterface : {0, 1}) {
    NodeSpec n{3 + usbInterface};
    n.vendorId = modHidAPIs::kReaderVendorId;
    n.usbInterface = usbInterface;
    n.usbDevice = "1-2";
    sys.Add(n);
  }
}

bool Contains(const std::vector<std::uint8_t>& bytes, const std::string& text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

#define SKIP_WITHOUT_NAMESPACE(run)   \
  if ((run).exitCode == kNoNamespace) \
  GTEST_SKIP() << "no mount namespace for the fake system (needs root)"

TEST(ToolOnFakeSystem, ClosedStandardDescriptorsNeverGetANode) {
  struct Case {
    const char* shell;
    std::set<int> closed;
  } cases[] = {
      {"<&- >&- 2>&-", {0, 1, 2}},
      {">&-", {1}},
      {"<&- >&-", {0, 1}},
      {">&- 2>&-", {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    FakeSystem sys;
    AddDevices(sys);
    Player player(sys, 3, 4, true);
    ASSERT_TRUE(player.Ready());
    const ToolRun run = RunTool(sys, {"--count", "1"}, c.closed, &player);
    SKIP_WITHOUT_NAMESPACE(run);
    EXPECT_FALSE(run.timedOut);
    // The document was read and answered with the bad-read signal: a closed
    // stdout is an output that cannot be written (exit 7), never one that
    // takes the document and loses it.
    EXPECT_EQ(player.Signals(), 1) << run.err;
    EXPECT_EQ(player.BadReads(), 1) << run.err;
    EXPECT_EQ(run.exitCode, 7) << run.err;
    // Nothing reached interface 0; interface 1 had whole output reports only.
    EXPECT_TRUE(player.WrittenToInputNode().empty())
        << std::string(player.WrittenToInputNode().begin(), player.WrittenToInputNode().end());
    const auto& commands = player.CommandBytes();
    EXPECT_EQ(commands.size() % sim::kOutputReportSize, 0u);
    for (std::size_t i = 0; i < commands.size(); i += sim::kOutputReportSize)
      EXPECT_EQ(commands[i], sim::kOutputReportId) << "byte " << i;
    EXPECT_FALSE(Contains(commands, "ERIKSSON"));
    if (!c.closed.count(1)) {
      EXPECT_NE(run.out.find("ERIKSSON"), std::string::npos) << run.out;
    }
  }
}

// Another program holding a lock on a node until the object goes.
class LockHolder {
 public:
  enum Kind { kFlockExclusive, kFlockShared, kRecordLock, kDescriptionLock };

  LockHolder(const std::string& node, Kind kind) {
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      const int fd = open(node.c_str(), O_RDWR | O_NONBLOCK);
      struct flock l {};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;  // the whole file
      const bool locked = fd >= 0 && (kind == kFlockExclusive ? flock(fd, LOCK_EX) == 0
                                      : kind == kFlockShared  ? flock(fd, LOCK_SH) == 0
                                      : kind == kRecordLock   ? fcntl(fd, F_SETLK, &l) == 0
                                                              : fcntl(fd, F_OFD_SETLK, &l) == 0);
      const char byte = locked ? 1 : 0;
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      char gone;
      while (read(release[0], &gone, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char byte = 0;
    locked_ = read(ready[0], &byte, 1) == 1 && byte == 1;
    close(ready[0]);
  }
  ~LockHolder() {
    if (release_ >= 0) close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool Locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

TEST(ToolOnFakeSystem, AnotherProgramsLockNeverHangsDiscovery) {
  struct Case {
    LockHolder::Kind kind;
    const char* name;
  } kinds[] = {{LockHolder::kFlockExclusive, "flock exclusive"},
               {LockHolder::kFlockShared, "flock shared"},
               {LockHolder::kRecordLock, "record lock"},
               {LockHolder::kDescriptionLock, "open file description lock"}};
  for (const Case& c : kinds) {
    for (const int node : {0, 3}) {
      SCOPED_TRACE(std::string(c.name) + " on hidraw" + std::to_string(node));
      FakeSystem sys;
      AddDevices(sys);
      LockHolder holder(sys.Dev() + "/hidraw" + std::to_string(node), c.kind);
      ASSERT_TRUE(holder.Locked());
      // Another device's lock is no business of ours; the reader's means
      // another program holds the reader.
      const bool reader = node == 3;
      const ToolRun list = RunTool(sys, {"--list"}, {}, nullptr);
      SKIP_WITHOUT_NAMESPACE(list);
      EXPECT_FALSE(list.timedOut);
      EXPECT_EQ(list.exitCode, reader ? 4 : 0) << list.out << list.err;
      Player player(sys, 3, 4, true);
      ASSERT_TRUE(player.Ready());
      const ToolRun read = RunTool(sys, {"--count", "1"}, {}, reader ? nullptr : &player);
      EXPECT_FALSE(read.timedOut);
      EXPECT_EQ(read.exitCode, reader ? 4 : 0) << read.err;
      if (reader)
        EXPECT_NE(read.err.find("another program holds /dev/hidraw3"), std::string::npos)
            << read.err;
      else
        EXPECT_NE(read.out.find(kDocument), std::string::npos) << read.out << read.err;
    }
  }
}

// With a descriptor limit that leaves the program too few to reach the
// reader, it says that the process has too many open files, whatever step
// ran out (the list, an interface's facts, the second interface held beside
// the first), and fails: never that there is no reader, that it changed, or
// to try again. --list judges alike.
TEST(ToolOnFakeSystem, ALowDescriptorLimitIsNamedAsTheCause) {
#ifdef ORVANE_ASAN
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own for its checks";
#endif
  const std::vector<std::string> runs[] = {{"--count", "1"}, {"--list"}, {"--json", "--list"}};
  for (const rlim_t nofile : {4, 5, 6, 7}) {
    for (const auto& args : runs) {
      const bool list = args.back() == "--list";
      SCOPED_TRACE(testing::Message() << "nofile " << nofile << " " << args.front());
      FakeSystem sys;
      AddDevices(sys);
      Player player(sys, 3, 4, true);
      ASSERT_TRUE(player.Ready());
      const ToolRun run = RunTool(sys, args, {}, list ? nullptr : &player, nofile);
      SKIP_WITHOUT_NAMESPACE(run);
      if (args.front() == "--json") {
        EXPECT_NE(run.out.find("\"verdict\":\"too_many_open_files\""), std::string::npos)
            << run.out;
      }
      EXPECT_FALSE(run.timedOut);
      EXPECT_EQ(run.exitCode, 4) << run.err;
      EXPECT_NE(run.err.find("too many open files"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("(ulimit -n) is " + std::to_string(nofile)), std::string::npos)
          << run.err;
      for (const char* wrong : {"no reader", "listed as", "try again", "error 4"})
        EXPECT_EQ(run.err.find(wrong), std::string::npos) << run.err;
    }
  }
}

}  // namespace
}  // namespace hidraw_test
