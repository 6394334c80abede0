// modHidAPIs: the HID transport to the document reader.
//
// Finds the reader's two HID interfaces, opens and closes them, writes output
// reports, encodes command text and reads and decodes input reports. All of it
// works on one state record per thread, shared by every reader object of that
// thread. No operation lets a failure escape: outcomes are booleans, flags and
// texts.
//
// The reader object uses the discovery, open/close, device command and
// ReadData members. The steps below them (ThreadState, EncodeCommandText,
// IsAllDigits, MinLong, GetErrorText, DecodeInputReport) are public so that
// the tests, fuzz targets and benchmarks can drive each one alone.
// tests/transport and the contract suite (tests/contract) hold its behaviour;
// the reader's bytes and timings are wire/'s.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/orvane_types.h"
#include "platform/hid_platform.h"
#include "wire/reader_identity.h"
#include "wire/reports.h"
#include "wire/timings.h"

namespace OrvaneHID::modHidAPIs {

using OrvaneHID::Boolean;
using OrvaneHID::Text;

// The reader's identity on the bus, as the transport's procedures take it.
constexpr std::uint16_t kReaderVendorId = OrvaneHID::kReaderVendorId;
constexpr std::int32_t kReaderProductId = OrvaneHID::kReaderProductId;
constexpr const wchar_t* kReadMarker = OrvaneHID::kReadInterfaceMarker;
constexpr const wchar_t* kWriteMarker = OrvaneHID::kWriteInterfaceMarker;

// One ReadData call stops reading once it has read for kMaxReadMs (counted
// from the end of its first pass that delivered bytes), or after
// kMaxReadPasses passes on a clock that does not move (wire/timings.h).
constexpr std::uint32_t kMaxReadMs = OrvaneHID::wire::kMaxReadMs;
constexpr int kMaxReadPasses = OrvaneHID::wire::kMaxReadPasses;

// Size of one read, and of the receive buffer: one report and two positions
// no read fills.
constexpr std::uint32_t kInputReportSize = OrvaneHID::wire::kInputReportSize;
constexpr std::size_t kReceiveBufferSize = OrvaneHID::wire::kInputReportSize + 2;
constexpr std::size_t kOutputReportSize = OrvaneHID::wire::kOutputReportSize;

// The per-thread transport state.
struct TransportState {
  Text mstrReadDevicePath;
  Text mstrWriteDevicePath;
  platform::Handle mhReadHandle = 0;
  platform::Handle mhWriteHandle = 0;
  platform::SecurityAttributes mudtSecurity{};
  platform::Overlapped mudtReadOverlapped{};
  Boolean mblnReaderEnabled = 0;
  Boolean mblnDeviceReady = 0;
  // The interfaces of the reader a search found, opened by the search as the
  // open keeps them (the first open of a USB HID node waits for the device,
  // so each is opened once): OpenHIDInterfaces adopts them while the paths
  // are still these. The next search, and the discarding of the state, close
  // them when nothing adopted them.
  platform::Handle mhFoundReadHandle = 0;
  platform::Handle mhFoundWriteHandle = 0;
  Text mstrFoundReadPath;
  Text mstrFoundWritePath;
};

// The state record and its overlapped read (defined in the module).
struct ThreadRecord;

// Holds a thread's transport: its state record, with the receive buffer and
// the overlapped read that belong to it. The thread's connection holds one for
// as long as the thread has reader objects; used alone (tests, fuzz targets,
// benchmarks), the module holds one itself from the first use of its state
// until DiscardThreadState.
//
// While it lives it is the calling thread's transport: the procedures work on
// its record. Its construction takes over the state the thread already has;
// its destruction closes the interfaces and the read event and lets the
// record go. A read still outstanding then keeps its record and buffer for
// the life of the process, since the system may still complete into them.
// Constructed and destroyed on the same thread; one per thread at a time.
class ThreadTransport {
 public:
  ThreadTransport();
  ~ThreadTransport();
  ThreadTransport(const ThreadTransport&) = delete;
  ThreadTransport& operator=(const ThreadTransport&) = delete;

  // The record, created all zero on first use.
  ThreadRecord& Record();
  // Closes the interfaces and lets the record go; the next use starts from
  // zero again.
  void Discard();
  // Puts fresh in the place of the record and returns the record it held.
  ThreadRecord* Replace(ThreadRecord* fresh);

 private:
  ThreadRecord* record_ = nullptr;  // null until first use
};

// The calling thread's state, created all zero on first use. A close whose
// cancelled read outlives its wait moves the state to a fresh record (with a
// fresh read event), so a reference taken before CloseHIDInterfaces or
// OpenHIDInterfaces is taken again after it.
TransportState& ThreadState();
// Discards the calling thread's state: closes whatever it holds, the read
// event included. The next use starts from zero again, under the same holder
// when a connection holds it.
void DiscardThreadState();

// Flags.
Boolean GetReaderEnabled();
Boolean GetDeviceReady();

// Discovery.
Boolean FindTheHIDDevice(std::int32_t vlngProductID, const Text& vstrReadMarker,
                         const Text& vstrWriteMarker);
Boolean FindReader();
Boolean IsDeviceConnected();

// Open and close.
Boolean OpenHIDInterfaces();
void CloseHIDInterfaces();

// Output reports.
Text writedatawithdata(const std::vector<std::uint8_t>& vbytPayload);
void SendStatusReport();
void SetReaderEnabled(Boolean vblnEnabled);
std::int32_t MinLong(std::int32_t vlngFirst, std::int32_t vlngSecond);
Text GetErrorText(std::uint32_t vlngErrorCode);

// Command text and device commands.
// Encodes command text into payload bytes; false when the text cannot be
// encoded (too long, or a character with no single-byte code).
bool EncodeCommandText(const Text& vstrCommand, Boolean vblnParseTokens,
                       std::vector<std::uint8_t>* payload);
Text SendCommandText(const Text& vstrCommand, Boolean vblnParseTokens, Boolean vblnAwaitReply);
Boolean IsAllDigits(const Text& vstrText);
void SetLightMode(Boolean vblnVisible);
void SignalReadResult(Boolean vblnGoodRead);

// Input reports.
// Whether the text a call has read so far is complete, asked after every pass
// that delivered bytes: true ends the call there, without the wait for
// silence.
using ReadComplete = std::function<bool(const Text&)>;
Text ReadData(std::int32_t timeout, const ReadComplete& complete = ReadComplete());

// Decodes the blocks of one read of byteCount bytes held in buffer (which
// must hold kReceiveBufferSize bytes) and appends their text. Returns the
// ready bit of the read. crFlag carries the CR/LF rule across reads.
Boolean DecodeInputReport(std::uint8_t* buffer, std::int32_t byteCount, Text* text,
                          Boolean* crFlag);

}  // namespace OrvaneHID::modHidAPIs
