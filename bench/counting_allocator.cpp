/*
 * The operator new forms here all end in one malloc-backed function that raises a process-wide
 * atomic and a per-thread counter before allocating, so failed attempts count too; the deletes
 * only free and lower neither.
 */
#include "bench/counting_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace bench {
namespace {

std::atomic<std::uint64_t> g_allocations{0};
// Trivial, so it needs no construction or destruction of its own.
thread_local std::uint64_t t_allocations = 0;

void* CountedAllocate(std::size_t size) {
  // Relaxed order suffices: the total publishes no other memory.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  // malloc(0) may return null, which would be mistaken for exhaustion, so zero bytes become one.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

std::uint64_t ThreadAllocations() { return t_allocations; }
std::uint64_t ProcessAllocations() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace bench

void* operator new(std::size_t size) { return bench::CountedAllocate(size); }
void* operator new[](std::size_t size) { return bench::CountedAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // An exception leaving this noexcept function would terminate the program.
  try {
    return bench::CountedAllocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
