// Reader objects on several threads at once, each thread with its own reader
// on one shared simulated bus: every thread gets only its own documents, its
// reader gets only its thread's output reports, and no thread's read event
// is the same event as another's, so no thread can reset another's. Run under
// ThreadSanitizer by the sanitizer stage.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/robust/world.h"

using namespace OrvaneHID;

namespace robust {
namespace {

constexpr int kThreads = 4;
constexpr int kDocuments = 150;

struct ThreadResult {
  std::vector<std::string> errors;
  std::vector<OrvaneHID::Text> delivered;
  std::uintptr_t readEvent = 0;
};

// Opens happen one thread after another: a search skips the write interface
// that another thread holds, so each thread's search finds the next reader.
class Turns {
 public:
  void WaitFor(int turn) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return next_ == turn; });
  }
  void Pass() {
    std::lock_guard<std::mutex> lock(m_);
    ++next_;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int next_ = 0;
};

void RunReaderThread(int index, sim::SimulatedBus& bus, sim::ReaderId reader, Turns& turns,
                     ThreadResult& out) {
  platform::VirtualClock clock(1000);
  platform::ScopedThreadClock scopedClock(clock);
  platform::ScopedThreadHidPlatform scopedPlatform(bus);
  auto sink = std::make_shared<RecordingSink>();
  {
    auto obj = OrvaneHID::clsLKM260::Create();
    obj->Advise(sink);
    turns.WaitFor(index);
    const std::int32_t opened = obj->OpenDevice();
    obj->SetDeviceEnabled(OrvaneHID::kTrue);
    const std::int32_t enabled = obj->GetResultCode();
    turns.Pass();
    // Everyone holds a reader before anyone reads, and so before anyone
    // closes: a reader closed early would be found again by a later search.
    turns.WaitFor(kThreads);
    if (opened != 0 || enabled != 0) {
      out.errors.push_back("open " + std::to_string(opened) + ", enable " +
                           std::to_string(enabled));
      return;
    }
    out.readEvent = bus.EventObject(modHidAPIs::ThreadState().mudtReadOverlapped.hEvent);
    for (int d = 0; d < kDocuments; ++d) {
      const std::string text = "T" + std::to_string(index) + "-" + std::to_string(d);
      if (!bus.Scan(reader, text)) {
        out.errors.push_back("scan refused: " + text);
        break;
      }
      const std::size_t before = sink->events.size();
      if (!platform::RunMessageLoopUntil([&] { return sink->events.size() > before; }, 5000)) {
        out.errors.push_back("never arrived: " + text);
        break;
      }
      obj->LastReadSuccess(OrvaneHID::kTrue);
    }
    for (const Event& e : sink->events) {
      if (e.kind == Event::kData)
        out.delivered.push_back(e.text);
      else
        out.errors.push_back("ClosedEvent(" + std::to_string(e.code) + ")");
    }
    if (obj->CloseDevice() != 0) out.errors.push_back("close failed");
  }
}

TEST(RobustThreads, ReaderObjectsOnSeveralThreadsStayApart) {
  platform::VirtualClock busClock(1000);
  sim::SimulatedBus bus(busClock);
  std::vector<sim::ReaderId> readers;
  for (int i = 0; i < kThreads; ++i) readers.push_back(bus.AddReader());
  Turns turns;
  std::vector<ThreadResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back(RunReaderThread, i, std::ref(bus), readers[i], std::ref(turns),
                         std::ref(results[i]));
  for (auto& t : threads) t.join();

  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    for (const auto& e : results[i].errors) ADD_FAILURE() << e;
    ASSERT_EQ(results[i].delivered.size(), static_cast<std::size_t>(kDocuments));
    for (int d = 0; d < kDocuments; ++d)
      EXPECT_EQ(Narrow(results[i].delivered[d]), "T" + std::to_string(i) + "-" + std::to_string(d));
    // Each reader heard only its own thread: one good-read signal per
    // document, and the light-mode command of one enable.
    const sim::DeviceState state = bus.State(readers[i]);
    EXPECT_EQ(state.goodReads, kDocuments);
    EXPECT_EQ(state.lightModeCommands, 1);
    EXPECT_NE(results[i].readEvent, 0u);
    for (int j = 0; j < i; ++j) EXPECT_NE(results[i].readEvent, results[j].readEvent);
  }
  EXPECT_EQ(bus.OpenHandles().Total(), 0u);
}

}  // namespace
}  // namespace robust
