// The module's operator new over malloc, with a countdown to the allocation
// that fails. The library's array forms come through the plain ones.
#include "failing_allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace sim_server {
namespace {
// The allocations left before the failing one; 0: none is armed.
std::atomic<long> g_countdown{0};
}  // namespace

void FailAllocation(long n) { g_countdown = n > 0 ? n : 0; }

bool AllocationFails() {
  long left = g_countdown.load();
  while (left > 0 && !g_countdown.compare_exchange_weak(left, left - 1)) {
  }
  return left == 1;
}

}  // namespace sim_server

void* operator new(std::size_t size) {
  if (sim_server::AllocationFails()) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (sim_server::AllocationFails()) return nullptr;
  return std::malloc(size ? size : 1);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
