// End to end through the COM object with the simulated reader behind it (the
// test build of the server): a client that pumps its message loop receives
// each scanned document, answers it, uses AutoDisable and learns of the
// unplug. The poll timer is the system's own thread timer; the simulated
// device answers on a virtual clock. Given a device control DLL after the
// server (the test rig's gadget reader), the same client drives a real reader.
#include <gtest/gtest.h>
#include <ocidl.h>

#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "OrvaneHID_h.h"
#include "event_sink.h"
#include "wine_test_support.h"

namespace {

using wine_test::Bstr;
using wine_test::Com;
using wine_test::PumpUntil;

using GetClassObjectFn = HRESULT(__stdcall*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT(__stdcall*)();
using SimControlFn = int (*)(const char*, const char*);

// Generous: polls come every 40 ms or so; this only bounds a broken run.
constexpr DWORD kEventTimeoutMs = 10000;

class SimulatedReaderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, apartment_.Result());
    server_ = LoadLibraryW(wine_test::ServerPath().c_str());
    ASSERT_NE(nullptr, server_);
    const std::wstring& device = wine_test::DeviceControlPath();
    if (!device.empty()) device_ = LoadLibraryW(device.c_str());
    control_ = wine_test::Export<SimControlFn>(device_ ? device_ : server_, "OrvaneSimControl");
    canUnloadNow_ = wine_test::Export<CanUnloadNowFn>(server_, "DllCanUnloadNow");
    getClassObject_ = wine_test::Export<GetClassObjectFn>(server_, "DllGetClassObject");
    ASSERT_TRUE(control_ && canUnloadNow_ && getClassObject_);
    ASSERT_EQ(1, control_("attach", nullptr));
    control_("replug", nullptr);

    NewReader(&reader_);
    ASSERT_TRUE(reader_);
    Com<IConnectionPointContainer> container;
    ASSERT_EQ(S_OK, reader_->QueryInterface(IID_IConnectionPointContainer, container.OutVoid()));
    ASSERT_EQ(S_OK, container->FindConnectionPoint(DIID___clsLKM260, point_.Out()));
    ASSERT_EQ(S_OK, point_->Advise(&sink_, &cookie_));
  }

  void TearDown() override {
    if (point_) {
      point_->Unadvise(cookie_);
    }
    point_.Reset();
    if (reader_) {
      LONG code = 0;
      reader_->CloseDevice(&code);
    }
    reader_.Reset();
    if (canUnloadNow_) {
      EXPECT_EQ(S_OK, canUnloadNow_()) << "every object released";
    }
    if (server_) FreeLibrary(server_);
    if (device_) FreeLibrary(device_);
  }

  // One more reader object of the server's class.
  void NewReader(Com<_clsLKM260>* reader) {
    Com<IClassFactory> factory;
    ASSERT_EQ(S_OK, getClassObject_(CLSID_clsLKM260, IID_IClassFactory, factory.OutVoid()));
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID__clsLKM260, reader->OutVoid()));
  }

  int Device(const char* query) { return control_(query, nullptr); }
  // Both interfaces closed; a real reader's device side cannot count the
  // files (it answers -1), the simulated one can.
  void ExpectNoOpenFiles() {
    const int files = Device("open-files");
    if (files >= 0) {
      EXPECT_EQ(0, files) << "both interfaces closed";
    }
  }

  LONG ResultCode() {
    LONG code = -1;
    EXPECT_EQ(S_OK, reader_->get_ResultCode(&code));
    return code;
  }
  LONG State() {
    LONG state = -1;
    EXPECT_EQ(S_OK, reader_->get_State(&state));
    return state;
  }
  VARIANT_BOOL Enabled() {
    VARIANT_BOOL enabled = 1;
    EXPECT_EQ(S_OK, reader_->get_DeviceEnabled(&enabled));
    return enabled;
  }
  std::wstring LastRead() {
    Bstr text;
    EXPECT_EQ(S_OK, reader_->get_LastRead(text.Out()));
    return text.Text();
  }

  void OpenAndEnable() {
    LONG result = -1;
    ASSERT_EQ(S_OK, reader_->OpenDevice(&result));
    ASSERT_EQ(0, result);
    ASSERT_EQ(0, State());
    ASSERT_EQ(S_OK, reader_->put_DeviceEnabled(VARIANT_TRUE));
    ASSERT_EQ(0, ResultCode());
    ASSERT_EQ(VARIANT_TRUE, Enabled());
  }

  // Scans a document and pumps until its DataEvent arrived.
  void ScanAndReceive(const char* text) {
    const std::size_t before = sink_.data.size();
    ASSERT_EQ(1, control_("scan", text)) << "the reader accepts the document";
    ASSERT_TRUE(PumpUntil([&] { return sink_.data.size() > before; }, kEventTimeoutMs))
        << "no DataEvent";
  }

  wine_test::Apartment apartment_;
  HMODULE server_ = nullptr;
  HMODULE device_ = nullptr;
  SimControlFn control_ = nullptr;
  CanUnloadNowFn canUnloadNow_ = nullptr;
  GetClassObjectFn getClassObject_ = nullptr;
  Com<_clsLKM260> reader_;
  Com<IConnectionPoint> point_;
  wine_test::EventSink sink_;
  DWORD cookie_ = 0;
};

TEST_F(SimulatedReaderTest, DocumentArrivesAndGoodReadShowsGreenAndBeeps) {
  OpenAndEnable();
  EXPECT_EQ(1, Device("enabled"));
  EXPECT_EQ(0, Device("red")) << "red light off once enabled";

  ScanAndReceive("P<UTOERIKSSON<<ANNA<MARIA");
  ASSERT_EQ(1u, sink_.data.size());
  EXPECT_EQ(L"P<UTOERIKSSON<<ANNA<MARIA", sink_.data[0]) << "framing removed";
  EXPECT_EQ(L"P<UTOERIKSSON<<ANNA<MARIA", LastRead());
  EXPECT_EQ(L"", LastRead()) << "delivered once";

  const int beeps = Device("beeps"), goodReads = Device("good-reads");
  LONG result = -1;
  ASSERT_EQ(S_OK, reader_->LastReadSuccess(VARIANT_TRUE, &result));
  EXPECT_EQ(0, result);
  EXPECT_EQ(1, Device("green"));
  EXPECT_EQ(beeps + 1, Device("beeps"));
  EXPECT_EQ(goodReads + 1, Device("good-reads"));
  EXPECT_EQ(VARIANT_TRUE, Enabled()) << "still enabled without AutoDisable";
}

TEST_F(SimulatedReaderTest, BadReadShowsRedAndBeepsThreeTimes) {
  OpenAndEnable();
  ScanAndReceive("L898902C<3UTO6908061F9406236");
  const int beeps = Device("beeps");
  LONG result = -1;
  ASSERT_EQ(S_OK, reader_->LastReadSuccess(VARIANT_FALSE, &result));
  EXPECT_EQ(0, result);
  EXPECT_EQ(1, Device("red"));
  EXPECT_EQ(0, Device("green"));
  EXPECT_EQ(beeps + 3, Device("beeps"));
}

TEST_F(SimulatedReaderTest, AutoDisableDisablesAfterEachDelivery) {
  OpenAndEnable();
  ASSERT_EQ(S_OK, reader_->put_AutoDisable(VARIANT_TRUE));
  EXPECT_EQ(0, ResultCode());
  // The sink still sees the reader enabled while it handles the event.
  VARIANT_BOOL enabledInEvent = 0;
  sink_.onData = [&](const std::wstring&) { reader_->get_DeviceEnabled(&enabledInEvent); };

  ScanAndReceive("FIRST");
  EXPECT_EQ(VARIANT_TRUE, enabledInEvent);
  EXPECT_EQ(VARIANT_FALSE, Enabled());
  EXPECT_EQ(0, ResultCode());
  EXPECT_EQ(0, Device("enabled")) << "the device got the disable";
  EXPECT_EQ(0, control_("scan", "IGNORED")) << "a disabled reader takes no document";

  ASSERT_EQ(S_OK, reader_->put_DeviceEnabled(VARIANT_TRUE));
  ScanAndReceive("SECOND");
  EXPECT_EQ((std::vector<std::wstring>{L"FIRST", L"SECOND"}), sink_.data);
  EXPECT_EQ(L"SECOND", LastRead());
}

// What the samples do with AutoDisable: an enable from inside DataEvent is
// refused (the reader is still enabled) and the disable follows; an enable
// posted to the thread runs after the handler and reads the next document.
TEST_F(SimulatedReaderTest, AutoDisableReenabledAfterTheHandlerReadsTheNext) {
  OpenAndEnable();
  ASSERT_EQ(S_OK, reader_->put_AutoDisable(VARIANT_TRUE));
  constexpr UINT kEnableAgain = WM_APP + 1;
  LONG codeInEvent = -1;
  sink_.onData = [&](const std::wstring&) {
    reader_->put_DeviceEnabled(VARIANT_TRUE);
    reader_->get_ResultCode(&codeInEvent);
    PostThreadMessageW(GetCurrentThreadId(), kEnableAgain, 0, 0);
  };
  ScanAndReceive("FIRST");
  EXPECT_EQ(106, codeInEvent);
  EXPECT_EQ(VARIANT_FALSE, Enabled()) << "the enable inside the handler was undone";

  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, kEnableAgain, kEnableAgain, PM_REMOVE));
  ASSERT_EQ(S_OK, reader_->put_DeviceEnabled(VARIANT_TRUE));
  EXPECT_EQ(0, ResultCode());
  ScanAndReceive("SECOND");
  EXPECT_EQ((std::vector<std::wstring>{L"FIRST", L"SECOND"}), sink_.data);
}

// Two documents scanned while the client did not pump: one DataEvent and
// one LastRead each, in order; with AutoDisable the second waits for the
// next enable.
TEST_F(SimulatedReaderTest, DocumentsWaitingTogetherAreOneEventEach) {
  for (const bool autoDisable : {false, true}) {
    SCOPED_TRACE(autoDisable);
    sink_.data.clear();
    OpenAndEnable();
    ASSERT_EQ(S_OK, reader_->put_AutoDisable(autoDisable ? VARIANT_TRUE : VARIANT_FALSE));
    std::vector<std::wstring> lastReads;
    sink_.onData = [&](const std::wstring&) { lastReads.push_back(LastRead()); };
    ASSERT_EQ(1, control_("scan", "DOC-A"));
    ASSERT_EQ(1, control_("scan", "DOC-B"));
    ASSERT_TRUE(PumpUntil([&] { return !sink_.data.empty(); }, kEventTimeoutMs));
    if (autoDisable) {
      PumpUntil([] { return false; }, 500);
      EXPECT_EQ(std::vector<std::wstring>{L"DOC-A"}, sink_.data);
      EXPECT_EQ(VARIANT_FALSE, Enabled());
      ASSERT_EQ(S_OK, reader_->put_DeviceEnabled(VARIANT_TRUE));
    }
    ASSERT_TRUE(PumpUntil([&] { return sink_.data.size() >= 2; }, kEventTimeoutMs));
    EXPECT_EQ((std::vector<std::wstring>{L"DOC-A", L"DOC-B"}), sink_.data);
    EXPECT_EQ((std::vector<std::wstring>{L"DOC-A", L"DOC-B"}), lastReads);
    sink_.onData = nullptr;
    LONG result = -1;
    ASSERT_EQ(S_OK, reader_->CloseDevice(&result));
  }
}

TEST_F(SimulatedReaderTest, VisibleLightModeReachesTheDevice) {
  LONG result = -1;
  ASSERT_EQ(S_OK, reader_->OpenDevice(&result));
  ASSERT_EQ(S_OK, reader_->put_VisibleLightMode(VARIANT_TRUE));
  EXPECT_EQ(0, ResultCode());
  EXPECT_EQ(1, Device("visible"));
  ASSERT_EQ(S_OK, reader_->put_VisibleLightMode(VARIANT_FALSE));
  EXPECT_EQ(0, Device("visible"));
}

TEST_F(SimulatedReaderTest, UnplugWhileEnabledRaisesClosedEvent109) {
  OpenAndEnable();
  LONG stateInEvent = -1;
  ASSERT_EQ(1, control_("unplug", nullptr));
  ASSERT_TRUE(PumpUntil([&] { return !sink_.closed.empty(); }, kEventTimeoutMs))
      << "no ClosedEvent";
  reader_->get_State(&stateInEvent);
  EXPECT_EQ((std::vector<LONG>{109}), sink_.closed);
  EXPECT_EQ(1, State());
  EXPECT_EQ(0, ResultCode());
  EXPECT_EQ(VARIANT_FALSE, Enabled());
  ExpectNoOpenFiles();
}

TEST_F(SimulatedReaderTest, CloseDisablesAndReleasesTheDevice) {
  OpenAndEnable();
  LONG result = -1;
  ASSERT_EQ(S_OK, reader_->CloseDevice(&result));
  EXPECT_EQ(0, result);
  EXPECT_EQ(1, State());
  EXPECT_EQ(0, Device("enabled"));
  EXPECT_EQ(1, Device("red"));
  EXPECT_TRUE(sink_.closed.empty()) << "a client's close raises no event";
  // Pumping after the close delivers nothing.
  PumpUntil([] { return false; }, 200);
  EXPECT_TRUE(sink_.data.empty());
}

TEST_F(SimulatedReaderTest, LateBoundClientReceivesTheSameDocument) {
  const wine_test::LateBound late(reader_.Get());
  VARIANT v;
  ASSERT_EQ(S_OK, late.Method(L"OpenDevice", &v));
  ASSERT_EQ(0, v.lVal);
  ASSERT_EQ(S_OK, late.Put(L"DeviceEnabled", wine_test::BoolArg(true)));
  ScanAndReceive("BY NAME");
  ASSERT_EQ(S_OK, late.Get(L"LastRead", &v));
  ASSERT_EQ(VT_BSTR, v.vt);
  EXPECT_EQ(L"BY NAME", std::wstring(v.bstrVal, SysStringLen(v.bstrVal)));
  VariantClear(&v);
}

// A released open reader keeps polling (the poll timer holds it) until the
// reader is lost; then it goes away and the server can unload.
TEST_F(SimulatedReaderTest, ReleasedOpenReaderLivesUntilTheReaderIsLost) {
  OpenAndEnable();
  point_->Unadvise(cookie_);
  point_.Reset();
  reader_.Reset();
  EXPECT_EQ(S_FALSE, canUnloadNow_()) << "the poll timer holds the object";
  ASSERT_EQ(1, control_("unplug", nullptr));
  EXPECT_TRUE(PumpUntil([&] { return canUnloadNow_() == S_OK; }, kEventTimeoutMs));
}

// A second apartment thread opens, enables and closes the reader, releases
// its object and ends: the server's per-thread state lets it go.
struct ThreadRun {
  HMODULE server;
  HRESULT result = E_PENDING;
  LONG openResult = -1;
};

DWORD WINAPI ReaderThread(void* arg) {
  auto* run = static_cast<ThreadRun*>(arg);
  wine_test::Apartment apartment;
  const auto getClassObject = wine_test::Export<GetClassObjectFn>(run->server, "DllGetClassObject");
  Com<IClassFactory> factory;
  run->result = getClassObject(CLSID_clsLKM260, IID_IClassFactory, factory.OutVoid());
  if (FAILED(run->result)) return 0;
  Com<_clsLKM260> reader;
  run->result = factory->CreateInstance(nullptr, IID__clsLKM260, reader.OutVoid());
  if (FAILED(run->result)) return 0;
  reader->OpenDevice(&run->openResult);
  reader->put_DeviceEnabled(VARIANT_TRUE);
  PumpUntil([] { return false; }, 100);
  LONG closed = 0;
  run->result = reader->CloseDevice(&closed);
  return 0;
}

TEST_F(SimulatedReaderTest, ApartmentThreadWithAnOpenedReaderExits) {
  ThreadRun run{server_};
  HANDLE thread = CreateThread(nullptr, 0, ReaderThread, &run, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 20000)) << "the thread hangs";
  CloseHandle(thread);
  EXPECT_EQ(S_OK, run.result);
  EXPECT_EQ(0, run.openResult);
  ExpectNoOpenFiles();
}

// A raw pointer handed to another thread (no marshalling) reaches the object
// there: every call is refused with RPC_E_WRONG_THREAD and changes nothing of
// the object, its connection or its polling.
struct ForeignCalls {
  _clsLKM260* reader;
  IConnectionPoint* point;
  IEnumConnectionPoints* points;
  IEnumConnections* connections;
  std::vector<std::pair<const char*, HRESULT>> results;
};

DWORD WINAPI ForeignThread(void* arg) {
  auto* run = static_cast<ForeignCalls*>(arg);
  _clsLKM260* r = run->reader;
  LONG code = -1;
  VARIANT_BOOL flag = 0;
  BSTR text = nullptr;
  LPOLESTR name = const_cast<LPOLESTR>(L"CloseDevice");
  DISPID id = 0;
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  VARIANT v;
  VariantInit(&v);
  UINT count = 0;
  wine_test::EventSink sink;
  DWORD cookie = 0;
  Com<IConnectionPoint> found, listed;
  Com<IConnectionPointContainer> container;
  r->QueryInterface(IID_IConnectionPointContainer, container.OutVoid());
  Com<IEnumConnectionPoints> pointsClone;
  Com<IEnumConnections> connectionsClone;
  CONNECTDATA connection = {};
  const std::pair<const char*, HRESULT> calls[] = {
      {"CloseDevice", r->CloseDevice(&code)},
      {"DeviceEnabled = False", r->put_DeviceEnabled(VARIANT_FALSE)},
      {"AutoDisable = True", r->put_AutoDisable(VARIANT_TRUE)},
      {"VisibleLightMode = True", r->put_VisibleLightMode(VARIANT_TRUE)},
      {"OpenDevice", r->OpenDevice(&code)},
      {"ClearInput", r->ClearInput(&code)},
      {"LastReadSuccess", r->LastReadSuccess(VARIANT_FALSE, &code)},
      {"State", r->get_State(&code)},
      {"DeviceEnabled", r->get_DeviceEnabled(&flag)},
      {"LastRead", r->get_LastRead(&text)},
      {"GetTypeInfoCount", r->GetTypeInfoCount(&count)},
      {"GetIDsOfNames", r->GetIDsOfNames(IID_NULL, &name, 1, 0, &id)},
      {"Invoke CloseDevice",
       r->Invoke(0x6003000D, IID_NULL, 0, DISPATCH_METHOD, &none, &v, nullptr, nullptr)},
      {"FindConnectionPoint",
       container ? container->FindConnectionPoint(DIID___clsLKM260, found.Out()) : E_FAIL},
      {"Advise", run->point->Advise(&sink, &cookie)},
      {"IEnumConnectionPoints::Next", run->points->Next(1, listed.Out(), nullptr)},
      {"IEnumConnectionPoints::Skip", run->points->Skip(1)},
      {"IEnumConnectionPoints::Reset", run->points->Reset()},
      {"IEnumConnectionPoints::Clone", run->points->Clone(pointsClone.Out())},
      {"IEnumConnections::Next", run->connections->Next(1, &connection, nullptr)},
      {"IEnumConnections::Skip", run->connections->Skip(1)},
      {"IEnumConnections::Reset", run->connections->Reset()},
      {"IEnumConnections::Clone", run->connections->Clone(connectionsClone.Out())},
  };
  run->results.assign(std::begin(calls), std::end(calls));
  // What a call let through is undone, so that only the failure shows.
  if (connection.pUnk) connection.pUnk->Release();
  if (cookie) run->point->Unadvise(cookie);
  SysFreeString(text);
  VariantClear(&v);
  return 0;
}

TEST_F(SimulatedReaderTest, CallsFromAnotherThreadAreRefusedAndChangeNothing) {
  OpenAndEnable();
  Com<IConnectionPointContainer> container;
  ASSERT_EQ(S_OK, reader_->QueryInterface(IID_IConnectionPointContainer, container.OutVoid()));
  Com<IEnumConnectionPoints> points;
  ASSERT_EQ(S_OK, container->EnumConnectionPoints(points.Out()));
  Com<IEnumConnections> connections;
  ASSERT_EQ(S_OK, point_->EnumConnections(connections.Out()));
  ForeignCalls run{reader_.Get(), point_.Get(), points.Get(), connections.Get(), {}};
  HANDLE thread = CreateThread(nullptr, 0, ForeignThread, &run, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 20000)) << "the thread hangs";
  CloseHandle(thread);
  ASSERT_FALSE(run.results.empty());
  for (const auto& r : run.results) EXPECT_EQ(RPC_E_WRONG_THREAD, r.second) << r.first;

  EXPECT_EQ(0, State());
  EXPECT_EQ(VARIANT_TRUE, Enabled());
  EXPECT_EQ(0, ResultCode());
  VARIANT_BOOL value = 1;
  EXPECT_EQ(S_OK, reader_->get_AutoDisable(&value));
  EXPECT_EQ(VARIANT_FALSE, value);
  EXPECT_EQ(1, Device("enabled"));
  ScanAndReceive("STILL THE OWNER'S");
  EXPECT_EQ((std::vector<std::wstring>{L"STILL THE OWNER'S"}), sink_.data);

  // The owner's own close and a new open work on its connection.
  LONG result = -1;
  ASSERT_EQ(S_OK, reader_->CloseDevice(&result));
  ExpectNoOpenFiles();
  ASSERT_EQ(S_OK, reader_->OpenDevice(&result));
  EXPECT_EQ(0, result);
  // The enumerators, untouched, still start at their first item.
  Com<IConnectionPoint> listed;
  EXPECT_EQ(S_OK, points->Next(1, listed.Out(), nullptr));
  CONNECTDATA connection = {};
  ASSERT_EQ(S_OK, connections->Next(1, &connection, nullptr));
  EXPECT_EQ(cookie_, connection.dwCookie);
  connection.pUnk->Release();
}

DWORD WINAPI RunBody(void* body) {
  (*static_cast<std::function<void()>*>(body))();
  return 0;
}

// A thread that runs body, which must outlive it.
HANDLE StartThread(std::function<void()>* body) {
  return CreateThread(nullptr, 0, RunBody, body, 0, nullptr);
}

void Join(HANDLE thread) {
  ASSERT_NE(nullptr, thread);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 60000)) << "the thread hangs";
  CloseHandle(thread);
}

void OnAnotherThread(std::function<void()> body) { Join(StartThread(&body)); }

// The last reference of an object of this thread, released on another
// thread (by a client that handed a raw pointer over): destroyed there, it
// took this thread's connection with it, and the next object's open
// corrupted the heap. It is kept for its own thread, which frees it when it
// next creates an object; meanwhile the server stays loaded.
TEST_F(SimulatedReaderTest, LastReleaseOnAnotherThreadLeavesTheObjectToItsOwnThread) {
  point_->Unadvise(cookie_);
  point_.Reset();
  reader_.Reset();
  ASSERT_EQ(S_OK, canUnloadNow_());
  for (const bool throughEnumerator : {false, true}) {
    SCOPED_TRACE(throughEnumerator ? "the enumerator of its connection points" : "the object");
    // The one reference left to this thread's connection.
    Com<_clsLKM260> object;
    NewReader(&object);
    Com<IEnumConnectionPoints> points;
    if (throughEnumerator) {
      Com<IConnectionPointContainer> container;
      ASSERT_EQ(S_OK, object->QueryInterface(IID_IConnectionPointContainer, container.OutVoid()));
      ASSERT_EQ(S_OK, container->EnumConnectionPoints(points.Out()));
    }
    IUnknown* last = throughEnumerator ? static_cast<IUnknown*>(points.Get()) : object.Get();
    last->AddRef();
    points.Reset();
    object.Reset();
    OnAnotherThread([&] { EXPECT_EQ(0u, last->Release()); });
    EXPECT_EQ(S_FALSE, canUnloadNow_()) << "kept for its own thread";

    for (int round = 0; round < 3; ++round) {
      NewReader(&reader_);
      LONG result = -1;
      ASSERT_EQ(S_OK, reader_->OpenDevice(&result));
      EXPECT_EQ(0, result) << "round " << round;
      ASSERT_EQ(S_OK, reader_->CloseDevice(&result));
      ExpectNoOpenFiles();
      reader_.Reset();
      EXPECT_EQ(S_OK, canUnloadNow_()) << "the kept object freed by the next one";
    }
  }
  NewReader(&reader_);
}

// AddRef and Release, which are not bound to the object's thread, counted
// from two threads at once: every one of them is counted, on the object and
// on its enumerators alike.
TEST_F(SimulatedReaderTest, ReferencesCountedFromTwoThreadsAtOnceAreAllCounted) {
  Com<IConnectionPointContainer> container;
  ASSERT_EQ(S_OK, reader_->QueryInterface(IID_IConnectionPointContainer, container.OutVoid()));
  Com<IEnumConnectionPoints> points;
  ASSERT_EQ(S_OK, container->EnumConnectionPoints(points.Out()));
  for (IUnknown* counted :
       {static_cast<IUnknown*>(reader_.Get()), static_cast<IUnknown*>(points.Get())}) {
    const ULONG held = counted->AddRef();
    volatile LONG started = 0;
    std::function<void()> churn = [&] {
      InterlockedIncrement(&started);
      while (started < 2) {
      }
      for (int i = 0; i < 1000000; ++i) {
        counted->AddRef();
        counted->Release();
      }
    };
    HANDLE thread = StartThread(&churn);
    ASSERT_NE(nullptr, thread);
    churn();
    Join(thread);
    EXPECT_EQ(held - 1, counted->Release());
  }
}

// A LastRead whose text cannot be allocated fails, and the document waits
// for the next LastRead.
TEST_F(SimulatedReaderTest, LastReadThatRunsOutOfMemoryKeepsTheDocument) {
  OpenAndEnable();
  ScanAndReceive("KEPT THROUGH A FAILED READ");
  ASSERT_EQ(1, control_("fail-allocation", "1"));
  Bstr text;
  EXPECT_EQ(E_OUTOFMEMORY, reader_->get_LastRead(text.Out()));
  EXPECT_EQ(nullptr, text.Get());
  control_("fail-allocation", "0");
  EXPECT_EQ(L"KEPT THROUGH A FAILED READ", LastRead());
  EXPECT_EQ(L"", LastRead()) << "still delivered once";
}

// Advise running out of memory at each of its allocations in turn: every
// failure leaves no reference to the sink behind, and the advise that
// finally succeeds delivers events as usual.
TEST_F(SimulatedReaderTest, AdviseThatRunsOutOfMemoryHoldsNoSinkReference) {
  OpenAndEnable();
  wine_test::EventSink other;
  DWORD cookie = 0;
  HRESULT hr = E_OUTOFMEMORY;
  for (int n = 1; hr == E_OUTOFMEMORY && n < 20; ++n) {
    ASSERT_EQ(1, control_("fail-allocation", std::to_string(n).c_str()));
    hr = point_->Advise(&other, &cookie);
    if (hr == E_OUTOFMEMORY) {
      EXPECT_EQ(0u, other.refs) << "allocation " << n << " failed";
      EXPECT_EQ(0u, cookie);
    }
  }
  control_("fail-allocation", "0");
  ASSERT_EQ(S_OK, hr);
  EXPECT_GT(other.refs, 0u);
  ScanAndReceive("TO BOTH SINKS");
  EXPECT_EQ((std::vector<std::wstring>{L"TO BOTH SINKS"}), other.data);
  EXPECT_EQ(S_OK, point_->Unadvise(cookie));
  EXPECT_EQ(0u, other.refs);
}

// A platform whose every call throws: each member still answers through
// its result (or an automation error), and the client goes on.
TEST_F(SimulatedReaderTest, PlatformFailuresNeverReachTheClientAsACrash) {
  ASSERT_EQ(1, control_("throwing-platform", nullptr));
  const auto answered = [](HRESULT hr) { return SUCCEEDED(hr) || hr == E_UNEXPECTED; };
  LONG result = -1;
  EXPECT_TRUE(answered(reader_->OpenDevice(&result)));
  EXPECT_NE(0, result) << "nothing opened";
  EXPECT_TRUE(answered(reader_->put_DeviceEnabled(VARIANT_TRUE)));
  EXPECT_TRUE(answered(reader_->put_VisibleLightMode(VARIANT_TRUE)));
  EXPECT_TRUE(answered(reader_->ClearInput(&result)));
  EXPECT_TRUE(answered(reader_->LastReadSuccess(VARIANT_TRUE, &result)));
  EXPECT_TRUE(answered(reader_->CloseDevice(&result)));
  PumpUntil([] { return false; }, 200);
  EXPECT_EQ(1, State());
  ASSERT_EQ(1, control_("attach", nullptr));
  // The same object works again on a sound platform.
  OpenAndEnable();
}

// --- Hostile clients. Each test runs under a watchdog: a hang ends the run
// with a failure instead of holding it up.
constexpr DWORD kHangMs = 30000;

// A client timer whose handler takes longer than its interval: its tick is
// due again whenever the handler returns.
void CALLBACK SlowTimerProc(HWND, UINT, UINT_PTR, DWORD) { Sleep(30); }

// A window that posts to itself from its own handler while posting is on.
constexpr UINT kSelfPost = WM_APP + 7;
bool g_posting = false;
int g_selfPosts = 0;

LRESULT CALLBACK SelfPostingProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message != kSelfPost) return DefWindowProcW(window, message, w, l);
  ++g_selfPosts;
  if (g_posting) PostMessageW(window, kSelfPost, 0, 0);
  return 0;
}

// A message-only window of a class with the given handler.
HWND CreateMessageWindow(WNDPROC proc, const wchar_t* className) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = className;
  RegisterClassW(&wc);  // fails harmlessly when already registered
  return CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         wc.hInstance, nullptr);
}

HWND CreateSelfPostingWindow() {
  return CreateMessageWindow(SelfPostingProc, L"OrvaneSelfPosting");
}

// A window whose handler posts itself the next message, then creates and
// releases a reader object (whose release dispatches what waits), until
// g_chainLeft runs out. It notes how deep its handlers nest.
constexpr UINT kChain = WM_APP + 8;
int g_chainLeft = 0;
int g_chainHandled = 0;
int g_chainDepth = 0;
int g_chainDeepest = 0;
std::function<void()> g_createAndRelease;

LRESULT CALLBACK ChainProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message != kChain) return DefWindowProcW(window, message, w, l);
  ++g_chainHandled;
  if (++g_chainDepth > g_chainDeepest) g_chainDeepest = g_chainDepth;
  if (g_chainLeft > 0) {
    --g_chainLeft;
    PostMessageW(window, kChain, 0, 0);
  }
  g_createAndRelease();
  --g_chainDepth;
  return 0;
}

// Releasing a reader object dispatches what waits in the queue. A client timer
// that is always due, during a poll and during a release, neither hangs the
// release nor keeps a document from arriving.
TEST_F(SimulatedReaderTest, SlowClientTimerHangsNoReleaseAndDataArrives) {
  wine_test::Watchdog watchdog("a release beside a slow client timer", kHangMs);
  const UINT_PTR slow = SetTimer(nullptr, 0, 10, SlowTimerProc);
  ASSERT_NE(0u, slow);
  OpenAndEnable();
  Com<_clsLKM260> spare;
  NewReader(&spare);
  // Released inside the poll that raised the event.
  sink_.onData = [&](const std::wstring&) { spare.Reset(); };
  ScanAndReceive("SLOW ONE");
  EXPECT_FALSE(spare);
  {
    Com<_clsLKM260> another;
    NewReader(&another);
  }  // released outside a poll
  ScanAndReceive("SLOW TWO");
  PumpUntil([] { return false; }, 300);
  KillTimer(nullptr, slow);
  EXPECT_EQ((std::vector<std::wstring>{L"SLOW ONE", L"SLOW TWO"}), sink_.data);
}

// The same with a window that posts to itself while an object is released,
// inside an event and outside one.
TEST_F(SimulatedReaderTest, SelfPostingWindowHangsNoReleaseAndDataArrives) {
  wine_test::Watchdog watchdog("a release beside a self-posting window", kHangMs);
  const HWND window = CreateSelfPostingWindow();
  ASSERT_NE(nullptr, window);
  g_selfPosts = 0;
  const auto releaseWhilePosting = [&](Com<_clsLKM260>* reader) {
    g_posting = true;
    PostMessageW(window, kSelfPost, 0, 0);
    reader->Reset();
    g_posting = false;
  };
  OpenAndEnable();
  Com<_clsLKM260> spare;
  NewReader(&spare);
  sink_.onData = [&](const std::wstring&) { releaseWhilePosting(&spare); };
  ScanAndReceive("POSTED ONE");
  EXPECT_FALSE(spare);
  sink_.onData = nullptr;
  Com<_clsLKM260> another;
  NewReader(&another);
  releaseWhilePosting(&another);
  ScanAndReceive("POSTED TWO");
  PumpUntil([] { return false; }, 300);
  DestroyWindow(window);
  EXPECT_GT(g_selfPosts, 0);
  EXPECT_EQ((std::vector<std::wstring>{L"POSTED ONE", L"POSTED TWO"}), sink_.data);
}

// Releases inside a handler that a release's pass dispatched start no pass
// of their own: the handlers nest at most two deep (the client's loop, then
// one release's pass) however long the chain. Nested passes went one level
// deeper per message until the stack ran out.
TEST_F(SimulatedReaderTest, ReleasesInsideAReleasesPassDoNotNest) {
  wine_test::Watchdog watchdog("a chain of releases from a self-posting window", kHangMs);
  const HWND window = CreateMessageWindow(ChainProc, L"OrvaneReleaseChain");
  ASSERT_NE(nullptr, window);
  constexpr int kMessages = 3000;
  g_chainLeft = kMessages;
  g_chainHandled = g_chainDepth = g_chainDeepest = 0;
  g_createAndRelease = [&] {
    Com<_clsLKM260> reader;
    NewReader(&reader);
  };
  PostMessageW(window, kChain, 0, 0);
  EXPECT_TRUE(PumpUntil([] { return g_chainHandled == kMessages + 1; }, kHangMs));
  g_createAndRelease = nullptr;
  DestroyWindow(window);
  EXPECT_EQ(0, g_chainLeft);
  EXPECT_LE(g_chainDeepest, 2);
}

// A window whose one message runs a loop of the client's own, as a modal
// dialog does, until that loop has dispatched kModalLoopMessages of the
// window's self-posted messages; the window posts itself the next one for as
// long as posting is on. It counts the self-posted messages its own loop
// dispatched apart from the rest.
constexpr UINT kRunModalLoop = WM_APP + 9;
constexpr UINT kWaiting = WM_APP + 10;
constexpr UINT kPostedNext = WM_APP + 11;
constexpr int kModalLoopMessages = 20;
bool g_inModalLoop = false;
bool g_postingNext = false;
int g_waitingHandled = 0;
int g_nextInModalLoop = 0;
int g_nextElsewhere = 0;

LRESULT CALLBACK ModalLoopProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case kWaiting:
      ++g_waitingHandled;
      return 0;
    case kRunModalLoop:
      g_inModalLoop = true;
      PostMessageW(window, kPostedNext, 0, 0);
      PumpUntil([] { return g_nextInModalLoop >= kModalLoopMessages; }, kHangMs);
      g_inModalLoop = false;
      return 0;
    case kPostedNext:
      ++(g_inModalLoop ? g_nextInModalLoop : g_nextElsewhere);
      if (g_postingNext) PostMessageW(window, kPostedNext, 0, 0);
      return 0;
    default:
      return DefWindowProcW(window, message, w, l);
  }
}

// A release's pass dispatches what waited when it began, also when a handler
// it dispatched ran a loop of its own that took the pass's end marker: the
// pass does not go on with what a self-posting window posted since. It went
// on to its bound, some 10,000 messages, each as slow as its handler.
TEST_F(SimulatedReaderTest, ModalLoopInsideAReleasesPassDoesNotKeepItGoing) {
  wine_test::Watchdog watchdog("a release whose pass runs a modal loop", kHangMs);
  const HWND window = CreateMessageWindow(ModalLoopProc, L"OrvaneModalLoop");
  ASSERT_NE(nullptr, window);
  g_inModalLoop = false;
  g_waitingHandled = g_nextInModalLoop = g_nextElsewhere = 0;
  g_postingNext = true;
  // Waiting before the release: some for the pass, then the modal one, then
  // some that the modal loop dispatches.
  for (int i = 0; i < 3; ++i) PostMessageW(window, kWaiting, 0, 0);
  PostMessageW(window, kRunModalLoop, 0, 0);
  for (int i = 0; i < 3; ++i) PostMessageW(window, kWaiting, 0, 0);
  {
    Com<_clsLKM260> reader;
    NewReader(&reader);
  }  // its pass dispatches the modal one
  const int waitingInRelease = g_waitingHandled;
  const int modalLoopInRelease = g_nextInModalLoop;
  const int passAfterModalLoop = g_nextElsewhere;
  g_postingNext = false;
  PumpUntil([] { return false; }, 100);
  DestroyWindow(window);
  EXPECT_EQ(6, waitingInRelease) << "everything that waited was dispatched";
  EXPECT_EQ(kModalLoopMessages, modalLoopInRelease);
  EXPECT_EQ(0, passAfterModalLoop) << "messages posted after the release began";
}

// A client that drops its references from inside the events: its own object
// inside DataEvent (the poll timer keeps it, polled), and the connection to
// it inside ClosedEvent, after which the object goes. A new object then reads
// the reader plugged in again.
TEST_F(SimulatedReaderTest, ClientReleasingObjectsInsideEventsLosesNothing) {
  wine_test::Watchdog watchdog("a client releasing objects inside events", kHangMs);
  OpenAndEnable();
  Com<_clsLKM260> spare;
  NewReader(&spare);
  sink_.onData = [&](const std::wstring&) {
    reader_.Reset();
    spare.Reset();
  };
  sink_.onClosed = [&](LONG) {
    point_->Unadvise(cookie_);
    point_.Reset();
  };
  ScanAndReceive("INSIDE");
  EXPECT_FALSE(reader_);
  EXPECT_EQ(S_FALSE, canUnloadNow_()) << "the poll timer holds the object";
  ASSERT_EQ(1, control_("unplug", nullptr));
  ASSERT_TRUE(PumpUntil([&] { return canUnloadNow_() == S_OK; }, kEventTimeoutMs));
  EXPECT_EQ((std::vector<LONG>{109}), sink_.closed);
  EXPECT_EQ((std::vector<std::wstring>{L"INSIDE"}), sink_.data);

  control_("replug", nullptr);
  NewReader(&reader_);
  OpenAndEnable();
  ASSERT_EQ(1, control_("scan", "AFTERWARDS"));
  std::wstring text;
  EXPECT_TRUE(PumpUntil(
      [&] {
        text = LastRead();
        return !text.empty();
      },
      kEventTimeoutMs));
  EXPECT_EQ(L"AFTERWARDS", text);
}

}  // namespace
