// Where the server allocates the BSTRs it hands to clients and raises in
// events. The shipped server uses the system's allocator (allocation.cpp);
// the test build links one that can be made to fail.
#pragma once

// clang-format off
#include <windows.h>
#include <oleauto.h>
// clang-format on

namespace OrvaneHID::server {

// A new BSTR holding `length` characters of `text`, or null when memory runs out.
BSTR AllocateBstr(const OLECHAR* text, UINT length);

}  // namespace OrvaneHID::server
