// orvane-read run as a user runs it, against the simulated reader in virtual
// time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/shared/document_format.h"
#include "tools/shared/simulation.h"

namespace orvane_read {
namespace {

using namespace orvane_tools;

struct ToolRun {
  int exitCode;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file name of the test's own: named after the test and the process, as
// tests may run side by side.
std::string TestFile(const std::string& suffix) {
  return ::testing::TempDir() + "orvane-read-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
         std::to_string(getpid()) + suffix;
}

// Runs the tool with its output to a file of the test's own, or to `output`.
ToolRun RunTool(const std::string& args, const std::string& output = std::string()) {
  const std::string out = TestFile(".out"), err = TestFile(".err");
  const std::string command = std::string(ORVANE_READ_BINARY) + " " + args + " >" +
                              (output.empty() ? out : output) + " 2>" + err + " </dev/null";
  const int status = std::system(command.c_str());
  ToolRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return run;
}

// The text as the client receives it: each CR followed by an LF.
std::wstring Received(const std::string& sent) {
  std::wstring received;
  for (const char c : sent) {
    received.push_back(static_cast<unsigned char>(c));
    if (c == '\r') received.push_back(L'\n');
  }
  return received;
}

std::string Expected(std::size_t documents, bool json) {
  std::string text;
  const auto& samples = SampleDocuments();
  for (std::size_t i = 0; i < documents; ++i) {
    const std::wstring received = Received(samples[i % samples.size()].text);
    text += json ? FormatJson(i + 1, received) : FormatPlain(received);
  }
  return text;
}

// A file of documents for --simulate-documents, removed with the object.
class DocumentsFile {
 public:
  explicit DocumentsFile(const std::string& content, const std::string& suffix = ".docs")
      : path_(TestFile(suffix)) {
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~DocumentsFile() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Where `first` occurs, then `second` after it, and so on: each one found in
// the order given.
bool InOrder(const std::string& text, std::initializer_list<std::string> parts) {
  std::size_t at = 0;
  for (const std::string& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return false;
    at += part.size();
  }
  return true;
}

TEST(Session, PrintsEachSampleDocumentAndAnswersIt) {
  const ToolRun run = RunTool("--simulate --virtual-time --count 4");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, Expected(4, false));
  // The reader's lights and beeps, as the person at it sees them.
  EXPECT_NE(run.err.find("red light off"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("green light on, beep"), std::string::npos) << run.err;
}

TEST(Session, JsonGivesOneObjectPerDocument) {
  const ToolRun run = RunTool("--simulate --virtual-time --count 3 --json");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, Expected(3, true));
}

TEST(Session, AutoDisableEnablesAgainForEachDocument) {
  const ToolRun run = RunTool("--simulate --virtual-time --count 3 --auto-disable --visible-light");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, Expected(3, false));
  EXPECT_NE(run.err.find("visible-light lamp on"), std::string::npos) << run.err;
}

TEST(Session, LostReaderEndsWithAMessageAndItsOwnCode) {
  const ToolRun run = RunTool("--simulate --virtual-time --unplug-after 2");
  EXPECT_EQ(run.exitCode, 5);
  EXPECT_EQ(run.out, Expected(2, false));
  EXPECT_NE(run.err.find("the reader was lost"), std::string::npos) << run.err;
}

TEST(Session, WithNoReaderSaysSoAndExitsWithItsOwnCode) {
  // On a machine with HID devices, one of them might be a reader.
  if (std::system("ls /dev/hidraw* >/dev/null 2>&1") == 0) GTEST_SKIP() << "HID devices present";
  const ToolRun run = RunTool("--count 1");
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_TRUE(run.out.empty());
  EXPECT_NE(run.err.find("no reader found"), std::string::npos) << run.err;
}

TEST(Session, HelpVersionAndBadOptions) {
  ToolRun run = RunTool("--help");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find("--simulate"), std::string::npos);
  run = RunTool("--version");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out.rfind("orvane-read ", 0), 0u);
  run = RunTool("--count zero");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("--count"), std::string::npos);
  run = RunTool("--simulate --virtual-time --count 1 --simulate-documents /dev/null");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_TRUE(run.out.empty());
  EXPECT_NE(run.err.find("--simulate and --simulate-documents cannot be used together"),
            std::string::npos)
      << run.err;
}

const char kTd3[] =
    "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\n"
    "L898902C36UTO7408122F1204159ZE184226B<<<<<10\n";
const char kTd3DamagedBirthCheck[] =
    "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\n"
    "L898902C36UTO7408123F1204159ZE184226B<<<<<10\n";
const char kTd1[] =
    "I<UTOD231458907<<<<<<<<<<<<<<<\n"
    "7408122F1204159UTO<<<<<<<<<<<6\n"
    "ERIKSSON<<ANNA<MARIA<<<<<<<<<<\n";

// Two documents in one read come in one poll: --count 1 prints, and
// answers, the first only, and says the second was not printed.
TEST(Session, CountStopsAtItsDocumentWhenSeveralComeTogether) {
  const DocumentsFile docs(
      "DOC-A\x03\x1d\x1c\x02"
      "DOC-B\n\nDOC-C\n");
  for (const std::string json : {"", " --json"}) {
    SCOPED_TRACE(json);
    const ToolRun run =
        RunTool("--simulate-documents " + docs.Path() + " --virtual-time --count 1" + json);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("DOC-A"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("DOC-B"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("1 more document, read with the last one counted, not printed"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("stopped after 1 document\n"), std::string::npos) << run.err;
  }
}

TEST(Session, VerifyGivesAGoodReadOnlyForASoundZone) {
  const DocumentsFile docs(std::string(kTd3) + "\n" + kTd3DamagedBirthCheck + "\n" + kTd1);
  const std::string failure =
      "the date of birth check digit fails: line 2, column 20 has '3', the digit is 2; "
      "the composite check digit fails: line 2, column 44 has '0', the digit is 3";
  ToolRun run =
      RunTool("--simulate-documents " + docs.Path() + " --virtual-time --count 3 --verify");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::string td3 =
      FormatPlain(Received("P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<"
                           "\rL898902C36UTO7408122F1204159ZE184226B<<<<<10\r"));
  EXPECT_TRUE(InOrder(
      run.out, {td3, "L898902C36UTO7408123F1204159ZE184226B<<<<<10\nFAILED: " + failure + "\n\n",
                "ERIKSSON<<ANNA<MARIA<<<<<<<<<<\n\n"}))
      << run.out;
  // Good read: green and one beep; bad read: red and three beeps, and why.
  EXPECT_TRUE(InOrder(
      run.err,
      {"document 1 of " + docs.Path() + " is scanned", "green light on, beep\n",
       "document 2 of " + docs.Path() + " is scanned",
       "document 2 failed: " + failure + "; scan it again", "red light on, beep beep beep\n",
       "document 3 of " + docs.Path() + " is scanned", "green light on, beep\n"}))
      << run.err;
  EXPECT_EQ(run.err.find("document 1 failed"), std::string::npos);
  EXPECT_EQ(run.err.find("document 3 failed"), std::string::npos);

  run =
      RunTool("--simulate-documents " + docs.Path() + " --virtual-time --count 3 --verify --json");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(
      InOrder(run.out, {"\"format\":\"TD3\"", "\"read\":\"good\"}\n", "\"date_of_birth\":false",
                        "\"read\":\"bad\",\"reason\":\"" + failure + "\"}\n", "\"format\":\"TD1\"",
                        "\"read\":\"good\"}\n"}))
      << run.out;
}

TEST(Session, WithoutVerifyEveryReadIsGoodAndTheZoneIsShown) {
  const DocumentsFile docs(std::string("HELLO\n\n") + kTd3DamagedBirthCheck);
  ToolRun run = RunTool("--simulate-documents " + docs.Path() + " --virtual-time --count 2 --mrz");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(InOrder(run.out, {"HELLO\n  not a machine-readable zone: 1 line;", "\n\n",
                                "  format            TD3\n", "date of birth FAILS"}))
      << run.out;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos);
  EXPECT_EQ(run.err.find("beep beep beep"), std::string::npos) << run.err;
  run = RunTool("--simulate-documents " + docs.Path() + " --virtual-time --count 1 --json");
  EXPECT_NE(run.out.find("\"mrz\":null}\n"), std::string::npos) << run.out;
}

TEST(Session, AnUnreadableOrEmptyDocumentsFileHasItsOwnCode) {
  const DocumentsFile empty("\n\n");
  const DocumentsFile nul(std::string("HELLO\n\nWOR\0LD\n", 14), ".nul.docs");
  const struct {
    std::string path, message;
  } cases[] = {
      {"/nonexistent/docs", "orvane-read: cannot read /nonexistent/docs: No such file"},
      {"/", "orvane-read: cannot read /: Is a directory"},
      {empty.Path(), "orvane-read: " + empty.Path() + ": holds no document"},
      {nul.Path(), "orvane-read: " + nul.Path() + ": line 3, column 4 holds a NUL byte"},
  };
  for (const auto& c : cases) {
    const ToolRun run = RunTool("--virtual-time --count 1 --simulate-documents " + c.path);
    EXPECT_EQ(run.exitCode, 8);
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
  }
}

// The simulated reader sends a long document at a reader's pace, so none of
// it is lost from the host's buffer on the way.
TEST(Session, ALongDocumentArrivesWhole) {
  const std::string line(3999, 'L');  // 4,000 characters with its line end
  const DocumentsFile docs(line + "\n");
  const ToolRun run = RunTool("--simulate-documents " + docs.Path() + " --virtual-time --count 1");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, FormatPlain(Received(line + "\r")));
  EXPECT_EQ(run.err.find("lost"), std::string::npos) << run.err;
}

// A document holding every control byte the reader can send: shown escaped
// in plain output, exact in JSON. (The input decoding skips zero bytes, so NUL
// never arrives; the format test covers it.)
TEST(Session, ControlBytesReachTheTerminalOnlyEscaped) {
  std::string line;
  for (int c = 1; c < 0xA0; ++c)
    if (c != '\r' && c != '\n' && (c < 0x20 || c >= 0x7F)) line.push_back(static_cast<char>(c));
  line += "\\END";
  const DocumentsFile docs(line + "\n");
  const std::wstring received = Received(line + "\r");
  ToolRun run = RunTool("--simulate-documents " + docs.Path() + " --virtual-time --count 1");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, FormatPlain(received));
  for (const char ch : run.out) {
    const auto c = static_cast<unsigned char>(ch);
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << static_cast<int>(c);
  }
  EXPECT_TRUE(InOrder(run.out, {"\\x01\\x02", "\\x1b", "\\x7f\\x80", "\\x9f\\\\END\n\n"}));
  run = RunTool("--simulate-documents " + docs.Path() + " --virtual-time --count 1 --json");
  EXPECT_EQ(run.out, FormatJson(1, received));
}

// How long the tests below wait for the tool at most, in steps of 10 ms:
// only a fault (or a very slow sanitizer build) waits that long.
constexpr int kPatienceSteps = 2000;

// What the tool inherits beyond its descriptors, as a shell or nohup sets it.
struct Inherited {
  std::vector<int> ignoredSignals;  // SIG_IGN survives exec
  std::vector<int> closedFds;       // of 0, 1, 2
  bool pipeIsStderr = false;        // stderr on the pipe, stdout to the file
};

// The tool with its stdout on a pipe that the test reads; stderr to a file.
class PipedTool {
 public:
  // With `unread`, nobody ever reads the pipe: its read end is closed before
  // the tool starts.
  explicit PipedTool(const std::vector<std::string>& args, bool unread = false,
                     const Inherited& inherited = Inherited())
      : errPath_(TestFile(".err")) {
    int fds[2];
    if (pipe(fds) != 0) return;
    if (unread) close(std::exchange(fds[0], -1));
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], inherited.pipeIsStderr ? 2 : 1);
      close(fds[1]);
      const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, inherited.pipeIsStderr ? 1 : 2);
      close(err);
      const int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      close(in);
      if (fds[0] >= 0) close(fds[0]);
      // Only what the test asks for: a suite started as a background job or
      // under nohup must not hand its own ignored signals or mask on.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (const int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE}) signal(sig, SIG_DFL);
      for (const int sig : inherited.ignoredSignals) signal(sig, SIG_IGN);
      for (const int fd : inherited.closedFds) close(fd);
      std::vector<char*> argv = {const_cast<char*>(ORVANE_READ_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(ORVANE_READ_BINARY, argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~PipedTool() {
    if (out_ >= 0) close(out_);
    if (pid_ > 0 && !waited_) waitpid(pid_, nullptr, 0);
    std::remove(errPath_.c_str());
  }

  // Reads until `text` has arrived; false at the end of the output.
  bool ReadUntil(const std::string& text) {
    while (read_.find(text) == std::string::npos)
      if (!ReadSome()) return false;
    return true;
  }
  void ReadToEnd() {
    while (ReadSome()) {
    }
  }
  void CloseOutput() {
    close(out_);
    out_ = -1;
  }
  void Signal(int sig) { kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  // The exit code, or -(signal) when a signal ended the tool.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  // As Wait, but a tool still running after kPatienceSteps is killed, and
  // kHung returned: the test then fails instead of hanging.
  static constexpr int kHung = -1000;
  int WaitBounded() {
    int status = 0;
    for (int i = 0; i < kPatienceSteps; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    Wait();
    return kHung;
  }
  std::string Err() const { return Slurp(errPath_); }

  // Waits, kPatienceSteps at most, until the pipe the test does not read is
  // full and the tool asleep, held up by its write.
  bool WaitUntilHeldUpByThePipe() const {
    const int capacity = fcntl(out_, F_GETPIPE_SZ);
    for (int i = 0; i < kPatienceSteps; ++i) {
      int queued = 0;
      // Pages of the pipe are not filled to the last byte.
      if (ioctl(out_, FIONREAD, &queued) == 0 && queued >= capacity / 2 && ProcessState() == 'S')
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  // The state letter of /proc/PID/stat: 'S' while it sleeps.
  char ProcessState() const {
    const std::string stat = Slurp("/proc/" + std::to_string(pid_) + "/stat");
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '?';
  }

  bool ReadSome() {
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    read_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  std::string errPath_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool waited_ = false;
  std::string read_;
};

// The reader was disabled (red light) and closed before the tool ended.
void ExpectReaderClosed(const std::string& err) {
  EXPECT_TRUE(InOrder(err, {"red light on", "closed by the host\n"})) << err;
  EXPECT_EQ(err.find("green light on", err.rfind("red light on")), std::string::npos) << err;
}

TEST(Session, AClosedOutputStopsAndClosesTheReader) {
  // As `orvane-read --json | head -n 1`.
  PipedTool tool({"--simulate", "--virtual-time", "--json"});
  ASSERT_TRUE(tool.ReadUntil("\n"));
  tool.CloseOutput();
  EXPECT_EQ(tool.Wait(), 7);
  const std::string err = tool.Err();
  EXPECT_NE(err.find("orvane-read: the output was closed; stopped after"), std::string::npos)
      << err;
  ExpectReaderClosed(err);
}

TEST(Session, ADocumentThatCannotBeWrittenIsABadRead) {
  // The person scans it again: it reached no one.
  const ToolRun run = RunTool("--simulate --virtual-time --json", "/dev/full");
  EXPECT_EQ(run.exitCode, 7);
  // The document never written is not counted.
  EXPECT_NE(run.err.find("cannot write the output: No space left on device; stopped after 0 "
                         "documents\n"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(InOrder(run.err, {"beep beep beep", "closed by the host\n"})) << run.err;
  EXPECT_EQ(run.err.find("green light on"), std::string::npos) << run.err;
}

TEST(Session, AnOutputThatNobodyReadsStopsBeforeTheNextDocument) {
  // The tool does not wait for a document to find the output gone: a reader
  // left enabled until the next scan would hold up the whole pipeline.
  PipedTool tool({"--simulate", "--virtual-time"}, /*unread=*/true);
  EXPECT_EQ(tool.Wait(), 7);
  const std::string err = tool.Err();
  EXPECT_NE(err.find("orvane-read: the output was closed; stopped after 0 documents"),
            std::string::npos)
      << err;
  EXPECT_TRUE(InOrder(err, {"opened by the host", "closed by the host\n"})) << err;
  EXPECT_EQ(err.find("beep"), std::string::npos) << err;
}

TEST(Session, HangUpAndTerminateStopAsCtrlCDoes) {
  for (const int sig : {SIGHUP, SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    PipedTool tool({"--simulate", "--virtual-time"});
    ASSERT_TRUE(tool.ReadUntil("\n\n"));
    tool.Signal(sig);
    tool.ReadToEnd();
    EXPECT_EQ(tool.WaitBounded(), 0);
    const std::string err = tool.Err();
    EXPECT_NE(err.find("orvane-read: stopped after"), std::string::npos) << err;
    ExpectReaderClosed(err);
  }
}

// What descriptor fd of the process is open on ("/dev/null"); empty if none.
std::string OpenOn(pid_t pid, int fd) {
  char target[4096] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  return readlink(link.c_str(), target, sizeof target - 1) > 0 ? target : "";
}

// Waits, kPatienceSteps at most, until the tool catches each of `signals`:
// from then on each one asks it to stop.
bool CatchesSignals(pid_t pid, std::initializer_list<int> signals) {
  for (int i = 0; i < kPatienceSteps; ++i) {
    std::istringstream status(Slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      bool all = true;
      for (const int sig : signals) all = all && (caught >> (sig - 1) & 1);
      if (all) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A FIFO of the test's own, removed with the object.
class Fifo {
 public:
  Fifo() : path_(TestFile(".fifo")) { mkfifo(path_.c_str(), 0600); }
  ~Fifo() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(Session, ClosedStandardDescriptorsAreNoPlaceForTheToolsFiles) {
  // Started as `orvane-read <&- >&- 2>&-`: what the tool opens (here the
  // documents file, a FIFO that holds it up) gets none of their numbers, and
  // output meant for them goes nowhere.
  const Fifo fifo;
  PipedTool tool({"--virtual-time", "--count", "1", "--simulate-documents", fifo.Path()}, false,
                 {{}, {0, 1, 2}});
  ASSERT_TRUE(CatchesSignals(tool.Pid(), {SIGTERM}));
  // The FIFO is opened after the handlers are in place.
  int fifoFd = -1;
  for (int i = 0; i < kPatienceSteps && fifoFd < 0; ++i) {
    for (int fd = 0; fd < 1024 && fifoFd < 0; ++fd)
      if (OpenOn(tool.Pid(), fd) == fifo.Path()) fifoFd = fd;
    if (fifoFd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const int fd : {0, 1, 2}) EXPECT_EQ(OpenOn(tool.Pid(), fd), "/dev/null") << fd;
  EXPECT_GE(fifoFd, 3);
  tool.Signal(SIGTERM);
  EXPECT_EQ(tool.WaitBounded(), 0);
}

TEST(Session, AClosedOutputCannotBeWrittenAndAClosedStderrChangesNothing) {
  // Started with stdout closed, the document reaches no one: it is a bad
  // read and the exit says the output could not be written. Messages that
  // cannot reach a closed stderr neither fail the run nor lose a document.
  struct Case {
    std::vector<int> closed;
    int exitCode;
  } cases[] = {{{1}, 7}, {{0, 1, 2}, 7}, {{2}, 0}, {{0, 2}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.closed));
    PipedTool tool({"--simulate", "--virtual-time", "--count", "2"}, false, {{}, c.closed});
    if (c.exitCode == 0) {
      EXPECT_TRUE(tool.ReadUntil("ERIKSSON"));
      tool.ReadToEnd();
    }
    EXPECT_EQ(tool.WaitBounded(), c.exitCode);
    if (c.closed == std::vector<int>{1}) {
      const std::string err = tool.Err();
      EXPECT_NE(err.find("orvane-read: cannot write the output: Bad file descriptor; stopped after "
                         "0 documents\n"),
                std::string::npos)
          << err;
      EXPECT_TRUE(InOrder(err, {"beep beep beep", "closed by the host\n"})) << err;
      EXPECT_EQ(err.find("green light on"), std::string::npos) << err;
    }
  }
}

TEST(Session, EachStopSignalEndsAWriteThatTheOutputHoldsUp) {
  // As `orvane-read | less` with less not reading: the pipe fills and the
  // write waits, on stdout or on stderr. Each stop signal still ends the run,
  // the reader disabled and closed; the document being written reached no
  // one (the bad-read signal) and is not counted.
  for (const bool onStderr : {false, true}) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::to_string(sig) + (onStderr ? " stderr" : " stdout"));
      Inherited inherited;
      inherited.pipeIsStderr = onStderr;
      PipedTool tool({"--simulate", "--virtual-time", "--count", "1000000"}, false, inherited);
      ASSERT_TRUE(CatchesSignals(tool.Pid(), {SIGINT, SIGTERM, SIGHUP}));
      ASSERT_TRUE(tool.WaitUntilHeldUpByThePipe());
      tool.Signal(sig);
      EXPECT_EQ(tool.WaitBounded(), 0);
      if (onStderr) continue;  // the messages are in the full pipe
      const std::string err = tool.Err();
      ExpectReaderClosed(err);
      const std::size_t last = err.rfind("red light on, beep beep beep\n");
      EXPECT_NE(last, std::string::npos) << err.substr(err.size() > 600 ? err.size() - 600 : 0);
      EXPECT_EQ(err.find("green light on", last), std::string::npos);
      EXPECT_NE(err.find("orvane-read: stopped after ", last), std::string::npos);
    }
  }
}

TEST(Session, ASignalIgnoredAtStartStaysIgnored) {
  // As `nohup orvane-read` (SIGHUP), a background job of a script (SIGINT),
  // or a parent that ignores SIGTERM: the tool reads all its documents.
  // It cannot be done before the signal: 3000 documents are far more than
  // the pipe holds while the test does not read.
  for (const int sig : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    PipedTool tool({"--simulate", "--virtual-time", "--count", "3000"}, false, {{sig}, {}});
    ASSERT_TRUE(tool.ReadUntil("\n\n"));
    tool.Signal(sig);
    tool.ReadToEnd();
    EXPECT_EQ(tool.WaitBounded(), 0);
    EXPECT_NE(tool.Err().find("orvane-read: stopped after 3000 documents\n"), std::string::npos)
        << tool.Err().substr(tool.Err().rfind("orvane-read:"));
  }
}

TEST(Session, ADocumentsFileThatNeverEndsStopsOnEachStopSignal) {
  // A FIFO nobody writes to, and one whose writer has sent half a document
  // and keeps it open. Each stop signal ends the tool wherever it is: before
  // the file is opened, in the open, or in a read.
  for (const bool writerKeepsItOpen : {false, true}) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::to_string(sig) + (writerKeepsItOpen ? " open writer" : " no writer"));
      const Fifo fifo;
      // Read and write: the open does not wait, and the pipe stays open.
      const int writer = writerKeepsItOpen ? open(fifo.Path().c_str(), O_RDWR) : -1;
      if (writer >= 0) {
        ASSERT_EQ(write(writer, "P<UTO", 5), 5);
      }
      PipedTool tool({"--virtual-time", "--count", "1", "--simulate-documents", fifo.Path()});
      ASSERT_TRUE(CatchesSignals(tool.Pid(), {SIGINT, SIGTERM, SIGHUP}));
      tool.Signal(sig);
      EXPECT_EQ(tool.WaitBounded(), 0);
      EXPECT_NE(tool.Err().find("orvane-read: stopped while reading " + fifo.Path() + "\n"),
                std::string::npos)
          << tool.Err();
      if (writer >= 0) close(writer);
    }
  }
}

TEST(Session, APipeOfDocumentsIsReadToItsEnd) {
  // `--simulate-documents /dev/stdin`, or a shell's <(...): read as it comes.
  const std::string out = TestFile(".out");
  const std::string command = "{ printf 'HELLO\\n'; sleep 0.2; printf '\\nWORLD\\n'; } | " +
                              std::string(ORVANE_READ_BINARY) +
                              " --simulate-documents /dev/stdin --virtual-time --count 2 >" + out +
                              " 2>/dev/null";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Slurp(out), "HELLO\n\nWORLD\n\n");
  std::remove(out.c_str());
}

TEST(Session, OutputThatCannotBeWrittenFailsEveryKindOfRun) {
  for (const std::string args : {"--help", "--version", "--list", "--list --json"}) {
    const ToolRun run = RunTool(args, "/dev/full");
    EXPECT_EQ(run.exitCode, 7) << args;
    EXPECT_NE(run.err.find("orvane-read: cannot write the output: No space left on device\n"),
              std::string::npos)
        << args << ": " << run.err;
  }
}

TEST(Session, VerifyCountsGoodReads) {
  // A failed read is scanned again; --count N waits for N good ones.
  const DocumentsFile docs(std::string(kTd3DamagedBirthCheck) + "\n" + kTd3);
  const ToolRun run =
      RunTool("--simulate-documents " + docs.Path() + " --virtual-time --count 2 --verify --json");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(InOrder(run.out, {"{\"document\":1,", "\"read\":\"bad\"", "{\"document\":2,",
                                "\"read\":\"good\"", "{\"document\":3,", "\"read\":\"bad\"",
                                "{\"document\":4,", "\"read\":\"good\"}\n"}))
      << run.out;
  EXPECT_EQ(run.out.find("{\"document\":5,"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("orvane-read: stopped after 4 documents (2 good reads)\n"),
            std::string::npos)
      << run.err;
}

TEST(Session, ListGivesTheVerdictAsAMessageAndJsonOnRequest) {
  if (std::system("ls /dev/hidraw* >/dev/null 2>&1") == 0) GTEST_SKIP() << "HID devices present";
  ToolRun run = RunTool("--list");
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_EQ(run.out.rfind("HID interfaces with the reader's IDs (", 0), 0u) << run.out;
  EXPECT_EQ(run.out.substr(run.out.find('\n')), "\n  none\n");
  EXPECT_EQ(run.err.rfind("orvane-read: no reader found: ", 0), 0u) << run.err;
  run = RunTool("--json --list");
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_EQ(run.out.rfind("{\"vendor_id\":\"", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("\"interfaces\":[],\"verdict\":\"nothing\",\"message\":\"no reader "
                         "found: "),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  EXPECT_EQ(run.err.rfind("orvane-read: no reader found: ", 0), 0u) << run.err;
}

TEST(Session, ListRefusesWhatItCannotHonour) {
  const ToolRun run = RunTool("--list --simulate --count 1");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_TRUE(run.out.empty()) << run.out;
  EXPECT_NE(run.err.find("orvane-read: --list takes only --json, not --simulate"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace orvane_read
