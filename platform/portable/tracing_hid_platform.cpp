#include "platform/tracing_hid_platform.h"

#include <cstdio>

#include "platform/trace.h"

namespace OrvaneHID::platform {
namespace {

std::string Hex(std::uint64_t value) {
  char text[24];
  // The longest text is "0x", 16 digits and the terminator, 19 characters in all.
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string H(Handle h) { return h == kInvalidHandle ? "INVALID" : Hex(h); }
std::string Bool(bool b) { return b ? "true" : "false"; }
std::string N(std::uint64_t n) { return std::to_string(n); }
// The count pointers are optional; "-" tells a missing one from a count of 0.
std::string Count(const std::uint32_t* n) { return n ? N(*n) : "-"; }

// Output reports are the host's commands, not personal data: their bytes.
std::string Bytes(const void* buffer, std::uint32_t size) {
  // Shows at most the first 16 bytes, with no sign that more follow: 02 and 0a give "02 0a". A
  // null buffer gives an empty text.
  std::string out;
  const auto* b = static_cast<const std::uint8_t*>(buffer);
  for (std::uint32_t i = 0; b && i < size && i < 16; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof(byte), "%s%02x", i ? " " : "", b[i]);
    out += byte;
  }
  return out;
}

}  // namespace

void TracingHidPlatform::Traced(const char* name, const std::string& args,
                                const std::string& result, bool failed) {
  if (!failed) {
    trace::Linef("call %s(%s) -> %s", name, args.c_str(), result.c_str());
    return;
  }
  // Read before Linef, because writing the line can itself change the thread's last error. It is
  // put back afterwards so that the caller's own GetLastError still sees the error of the
  // forwarded call.
  const std::uint32_t error = ForwardingHidPlatform::GetLastError();
  trace::Linef("call %s(%s) -> %s, error %u", name, args.c_str(), result.c_str(), error);
  ForwardingHidPlatform::SetLastError(error);
}

Handle TracingHidPlatform::SetupDiGetClassDevsA(const Guid* guid, std::uint32_t flags) {
  const Handle r = ForwardingHidPlatform::SetupDiGetClassDevsA(guid, flags);
  Traced("SetupDiGetClassDevsA", Hex(flags), H(r), r == kInvalidHandle || r == 0);
  return r;
}

bool TracingHidPlatform::SetupDiEnumDeviceInterfaces(Handle set, const Guid* guid,
                                                     std::uint32_t index,
                                                     DeviceInterfaceData* data) {
  const bool r = ForwardingHidPlatform::SetupDiEnumDeviceInterfaces(set, guid, index, data);
  // The end of the enumeration is also a false return, so a normal listing closes with a line
  // marked as failed, with error 259 on Windows.
  Traced("SetupDiEnumDeviceInterfaces", H(set) + ", " + N(index), Bool(r), !r);
  return r;
}

bool TracingHidPlatform::SetupDiGetDeviceInterfaceDetailA(Handle set, DeviceInterfaceData* data,
                                                          std::uint8_t* detail,
                                                          std::uint32_t detailSize,
                                                          std::uint32_t* requiredSize) {
  const bool r = ForwardingHidPlatform::SetupDiGetDeviceInterfaceDetailA(set, data, detail,
                                                                         detailSize, requiredSize);
  std::string result = Bool(r);
  // Added for failures too: callers usually ask for the size first with no buffer, and that call
  // fails with error 122 while it delivers the size.
  if (requiredSize) result += ", needed " + N(*requiredSize);
  // The path is read only after a success and only when the buffer reaches past the path's offset;
  // otherwise there may be no terminated string there.
  if (r && detail && detailSize > kDetailPathOffset)
    result +=
        ", \"" + std::string(reinterpret_cast<const char*>(detail + kDetailPathOffset)) + "\"";
  Traced("SetupDiGetDeviceInterfaceDetailA", H(set) + ", " + N(detailSize), result, !r);
  return r;
}

bool TracingHidPlatform::SetupDiDestroyDeviceInfoList(Handle set) {
  const bool r = ForwardingHidPlatform::SetupDiDestroyDeviceInfoList(set);
  Traced("SetupDiDestroyDeviceInfoList", H(set), Bool(r), !r);
  return r;
}

bool TracingHidPlatform::HidD_GetAttributes(Handle device, HidAttributes* attributes) {
  const bool r = ForwardingHidPlatform::HidD_GetAttributes(device, attributes);
  std::string result = Bool(r);
  if (r && attributes) {
    char ids[40];
    // The masks keep each identifier to four hex digits, whatever the type of the field.
    std::snprintf(ids, sizeof(ids), ", vid %04x pid %04x", attributes->VendorID & 0xFFFF,
                  attributes->ProductID & 0xFFFF);
    result += ids;
  }
  Traced("HidD_GetAttributes", H(device), result, !r);
  return r;
}

Handle TracingHidPlatform::CreateFileA(const char* path, std::uint32_t access, std::uint32_t share,
                                       SecurityAttributes* security, std::uint32_t disposition,
                                       std::uint32_t flags) {
  const Handle r =
      ForwardingHidPlatform::CreateFileA(path, access, share, security, disposition, flags);
  // A null path is shown as an empty one, since a std::string must not be built from null.
  Traced("CreateFileA",
         "\"" + std::string(path ? path : "") + "\", " + Hex(access) + ", " + N(share) + ", " +
             N(disposition) + ", " + Hex(flags),
         H(r), r == kInvalidHandle);
  return r;
}

bool TracingHidPlatform::CloseHandle(Handle h) {
  const bool r = ForwardingHidPlatform::CloseHandle(h);
  Traced("CloseHandle", H(h), Bool(r), !r);
  return r;
}

Handle TracingHidPlatform::CreateEventA(SecurityAttributes* security, bool manualReset,
                                        bool initialState, const char* name) {
  const Handle r = ForwardingHidPlatform::CreateEventA(security, manualReset, initialState, name);
  // An event that cannot be created gives 0, unlike CreateFileA, which gives kInvalidHandle.
  Traced("CreateEventA",
         Bool(manualReset) + ", " + Bool(initialState) + ", " + (name ? name : "unnamed"), H(r),
         r == 0);
  return r;
}

bool TracingHidPlatform::ResetEvent(Handle event) {
  const bool r = ForwardingHidPlatform::ResetEvent(event);
  Traced("ResetEvent", H(event), Bool(r), !r);
  return r;
}

bool TracingHidPlatform::ReadFile(Handle file, void* buffer, std::uint32_t size,
                                  std::uint32_t* read, Overlapped* overlapped) {
  // An overlapped read that has only been started returns false with error 997. The trace shows it
  // as failed although the read is under way; its outcome appears in the later GetOverlappedResult
  // line.
  const bool r = ForwardingHidPlatform::ReadFile(file, buffer, size, read, overlapped);
  // The bytes read may carry a document: only their count.
  Traced("ReadFile", H(file) + ", " + N(size), Bool(r) + ", " + Count(read) + " bytes", !r);
  return r;
}

bool TracingHidPlatform::WriteFile(Handle file, const void* buffer, std::uint32_t size,
                                   std::uint32_t* written, Overlapped* overlapped) {
  const bool r = ForwardingHidPlatform::WriteFile(file, buffer, size, written, overlapped);
  // Shows the bytes the caller asked to send, while the count is what the call reported as
  // written, so the two can differ.
  Traced("WriteFile", H(file) + ", [" + Bytes(buffer, size) + "]",
         Bool(r) + ", " + Count(written) + " bytes", !r);
  return r;
}

std::uint32_t TracingHidPlatform::WaitForSingleObject(Handle object, std::uint32_t milliseconds) {
  const std::uint32_t r = ForwardingHidPlatform::WaitForSingleObject(object, milliseconds);
  // A time-out is an ordinary answer to a wait, so it is named and not counted as a failure. Any
  // other value is printed in hex and traced with the last error.
  const char* name = r == kWaitObject0 ? "WAIT_OBJECT_0" : r == kWaitTimeout ? "WAIT_TIMEOUT" : "";
  Traced("WaitForSingleObject", H(object) + ", " + N(milliseconds), *name ? name : Hex(r),
         r != kWaitObject0 && r != kWaitTimeout);
  return r;
}

bool TracingHidPlatform::GetOverlappedResult(Handle file, Overlapped* overlapped,
                                             std::uint32_t* transferred, bool wait) {
  // With wait false, an operation still running gives false and error 996, so polling one can
  // leave several such lines before its result.
  const bool r = ForwardingHidPlatform::GetOverlappedResult(file, overlapped, transferred, wait);
  Traced("GetOverlappedResult", H(file) + ", " + Bool(wait),
         Bool(r) + ", " + Count(transferred) + " bytes", !r);
  return r;
}

bool TracingHidPlatform::CancelIo(Handle file) {
  const bool r = ForwardingHidPlatform::CancelIo(file);
  Traced("CancelIo", H(file), Bool(r), !r);
  return r;
}

std::uint32_t TracingHidPlatform::FormatMessageA(std::uint32_t flags, std::uint32_t code,
                                                 char* buffer, std::uint32_t size) {
  const std::uint32_t r = ForwardingHidPlatform::FormatMessageA(flags, code, buffer, size);
  // The result is the number of characters stored, and 0 is the failure value. The message text
  // itself is not traced.
  Traced("FormatMessageA", Hex(flags) + ", " + N(code), N(r), r == 0);
  return r;
}

}  // namespace OrvaneHID::platform
