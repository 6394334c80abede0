// ORVANE_ASAN is defined when the tests are built with AddressSanitizer
// (gcc says so with a macro, clang with __has_feature).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_ASAN 1
#endif
#endif
