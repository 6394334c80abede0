// The reader's identity on the bus: its vendor and product IDs and the roles
// of its two HID interfaces. The transport finds the reader by them; the
// simulator, the diagnosis and the tests make or recognise the same device;
// tests/transport/discovery_test.cpp holds the search by them.
#pragma once

#include <cstdint>

// The build defines the vendor ID (CMake's ORVANE_READER_VENDOR_ID).
#ifndef ORVANE_READER_VENDOR_ID
#error "ORVANE_READER_VENDOR_ID is not defined: build with CMake, which defines it"
#endif

namespace OrvaneHID {

constexpr std::uint16_t kReaderVendorId = ORVANE_READER_VENDOR_ID;
constexpr std::uint16_t kReaderProductId = 0x0120;  // 288

// The interface numbers of the composite device and what each does.
constexpr int kReadInterface = 0;   // sends input reports: documents and readiness
constexpr int kWriteInterface = 1;  // takes output reports: enable state and commands

// The markers of the two interfaces in a device path ("&mi_00#", "&mi_01#").
constexpr wchar_t kReadInterfaceMarker[] = L"&mi_00#";
constexpr wchar_t kWriteInterfaceMarker[] = L"&mi_01#";

}  // namespace OrvaneHID
