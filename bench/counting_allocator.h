// Counts heap allocations made through operator new, per thread and in all.
//
// Linking counting_allocator.cpp into an executable replaces the global
// allocation functions of that executable, the static core library included.
#pragma once

#include <cstdint>

namespace bench {

// Allocations made so far on the calling thread, and by the whole process.
std::uint64_t ThreadAllocations();
std::uint64_t ProcessAllocations();

}  // namespace bench
