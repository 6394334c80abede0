// The service's log file: moved aside while running, failures said where
// they can be seen, whole lines, nothing appended through a link.
#include "tools/orvane-serve/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/orvane-serve/log_file.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace serve_test {
namespace {

namespace fs = std::filesystem;
using orvane_serve::LogFile;
using orvane_serve::LogFileSystem;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder of its own for each test, and what the log reported.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(::testing::TempDir()) /
              ("serve-log-" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    path_ = (folder_ / "serve.log").string();
    files_ = orvane_serve::PlatformLogFiles("serve-log-test");
    files_.report = [this](const std::string& text) { reports_.push_back(text); };
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  void Batch(LogFile& log, const std::string& text) {
    log.Write(text);
    log.EndBatch();
  }

  fs::path folder_;
  std::string path_;
  LogFileSystem files_;
  std::vector<std::string> reports_;
};

const std::string kLine(59, 'a');  // 60 bytes with its newline

TEST_F(LogFileTest, MovesAsideWhenPastTheSizeWhileRunningKeepingOneOlder) {
  LogFile log(path_, 100, files_);
  std::string error;
  ASSERT_TRUE(log.Open(&error)) << error;
  std::FILE* const stream = log.Stream();
  Batch(log, "1" + kLine.substr(1) + "\n");
  EXPECT_FALSE(fs::exists(path_ + ".old"));
  Batch(log, "2" + kLine.substr(1) + "\n");  // 120 bytes: moved aside
  Batch(log, "3" + kLine.substr(1) + "\n");
  EXPECT_EQ(Read(path_ + ".old"), "1" + kLine.substr(1) + "\n2" + kLine.substr(1) + "\n");
  EXPECT_EQ(Read(path_), "3" + kLine.substr(1) + "\n");
  // Whoever holds the stream writes to the new file.
  EXPECT_EQ(log.Stream(), stream);
  std::fputs("4\n", stream);
  Batch(log, "5" + kLine.substr(1) + "\n");  // moved again: the older one goes
  EXPECT_EQ(Read(path_ + ".old"), "3" + kLine.substr(1) + "\n4\n5" + kLine.substr(1) + "\n");
  EXPECT_EQ(Read(path_), "");
  EXPECT_TRUE(reports_.empty());
}

// What is printed to the stream directly counts toward the size as well.
TEST_F(LogFileTest, LinesPrintedToTheStreamCountTowardTheMove) {
  LogFile log(path_, 100, files_);
  std::string error;
  ASSERT_TRUE(log.Open(&error)) << error;
  std::fputs((kLine + "\n" + kLine + "\n").c_str(), log.Stream());
  Batch(log, "x\n");
  EXPECT_EQ(Read(path_ + ".old"), kLine + "\n" + kLine + "\nx\n");
  EXPECT_EQ(Read(path_), "");
}

// A log deleted or renamed away while running is made again at its path.
TEST_F(LogFileTest, ALogDeletedOrRenamedAwayIsMadeAgain) {
  const std::string moved = (folder_ / "renamed.log").string();
  struct Case {
    const char* what;
    void (*take)(const std::string& path, const std::string& moved);
  };
  const Case cases[] = {
#ifndef _WIN32
      // Wine, like Windows before its POSIX-style deletes, keeps a deleted
      // file's name while it is open: nothing is lost there.
      {"deleted", [](const std::string& p, const std::string&) { fs::remove(p); }},
#endif
      {"renamed", [](const std::string& p, const std::string& m) { fs::rename(p, m); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path_);
    LogFile log(path_, 1 << 20, files_);
    std::string error;
    ASSERT_TRUE(log.Open(&error)) << error;
    Batch(log, "before\n");
    c.take(path_, moved);
    Batch(log, "after 1\n");
    Batch(log, "after 2\n");
    const std::string text = Read(path_);
    EXPECT_EQ(text.find("before"), std::string::npos) << text;
    EXPECT_NE(text.find("made again"), std::string::npos) << text;
    EXPECT_NE(text.find("after 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("after 2\n"), std::string::npos) << text;
  }
  EXPECT_EQ(Read(moved), "before\n");
  EXPECT_TRUE(reports_.empty());
}

TEST_F(LogFileTest, OneAlreadyPastTheSizeMovesAsideAtOpen) {
  std::ofstream(path_) << std::string(150, 'o') << "\n";
  LogFile log(path_, 100, files_);
  std::string error;
  ASSERT_TRUE(log.Open(&error)) << error;
  Batch(log, "new\n");
  EXPECT_EQ(Read(path_ + ".old"), std::string(150, 'o') + "\n");
  EXPECT_EQ(Read(path_), "new\n");
}

// A move that fails (another process holds the file) is said in the log, and
// tried again once as much more has been written.
TEST_F(LogFileTest, AFailedMoveIsSaidInTheLogItself) {
  int moves = 0;
  files_.move = [&moves](const std::string&, const std::string&, std::string* error) {
    ++moves;
    *error = "in use";
    return false;
  };
  LogFile log(path_, 100, files_);
  std::string error;
  ASSERT_TRUE(log.Open(&error)) << error;
  Batch(log, kLine + "\n" + kLine + "\n");
  const std::string text = Read(path_);
  EXPECT_NE(text.find("could not be moved to " + path_ + ".old (in use)"), std::string::npos)
      << text;
  EXPECT_EQ(moves, 1);
  Batch(log, "x\n");
  EXPECT_EQ(moves, 1);
  Batch(log, kLine + "\n" + kLine + "\n");
  EXPECT_EQ(moves, 2);
  EXPECT_FALSE(fs::exists(path_ + ".old"));
}

// Every write failing (the descriptor no longer writable): reported once.
TEST_F(LogFileTest, TheFirstFailureToWriteIsReportedOnce) {
  LogFile log(path_, 1 << 20, files_);
  std::string error;
  ASSERT_TRUE(log.Open(&error)) << error;
  const int readOnly = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(readOnly, 0);
  ASSERT_GE(dup2(readOnly, fileno(log.Stream())), 0);
  close(readOnly);
  Batch(log, "lost\n");
  Batch(log, "lost too\n");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find(path_ + " cannot be written"), std::string::npos) << reports_[0];
}

// What is in the log's place and is not a plain file of its own is not
// appended to (whatever it leads to is not touched).
TEST_F(LogFileTest, RefusesWhatIsNotAPlainFileOfItsOwn) {
  const std::string target = (folder_ / "elsewhere").string();
  struct Case {
    const char* what;
    void (*plant)(const std::string& target, const std::string& path);
  };
  const Case cases[] = {
      {"hard link", [](const std::string& t, const std::string& p) { fs::create_hard_link(t, p); }},
      {"folder", [](const std::string&, const std::string& p) { fs::create_directory(p); }},
#ifndef _WIN32
      // Wine shows no link to a file as one; the package stage plants a link
      // in place of the folder.
      {"symbolic link",
       [](const std::string& t, const std::string& p) { fs::create_symlink(t, p); }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path_);
    std::ofstream(target) << "keep\n";
    c.plant(target, path_);
    LogFile log(path_, 1 << 20, files_);
    std::string error;
    EXPECT_FALSE(log.Open(&error));
    EXPECT_NE(error.find(path_), std::string::npos) << error;
    EXPECT_EQ(Read(target), "keep\n");
  }
}

TEST_F(LogFileTest, ALongLineStaysWholeWithItsNewline) {
  LogFile file(path_, 1 << 20, files_);
  std::string error;
  ASSERT_TRUE(file.Open(&error)) << error;
  orvane_serve::LogQueue queue;
  queue.SetOutput(&file);
  const std::string text(2000, 'l');
  queue.Printf("long: %s\n", text.c_str());
  queue.Printf("next\n");
  queue.Flush(std::chrono::seconds(10));
  EXPECT_EQ(Read(path_), "long: " + text + "\nnext\n");
}

}  // namespace
}  // namespace serve_test
