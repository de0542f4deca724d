#include "ovra/domain/testing/allocation_peak.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

// The sanitizers bring allocation functions of their own: a block one of them hands out and
// ours frees (or the other way round) breaks the program.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OVRA_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OVRA_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef OVRA_COUNTS_ALLOCATIONS
#define OVRA_COUNTS_ALLOCATIONS 1
#endif

namespace {

// Each block carries its size and the counting it was counted in (0: none), ahead of what the
// caller gets (a whole alignment unit, so the caller's block stays aligned as malloc's). A block
// that outlives its counting no longer counts when it is freed.
struct alignas(std::max_align_t) Header {
  std::size_t size;
  std::uint64_t counting;
};

std::atomic<bool> counting_taken{false};
std::atomic<std::uint64_t> current_counting{0};
thread_local std::uint64_t counting_here = 0;
std::atomic<std::size_t> held_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

#if OVRA_COUNTS_ALLOCATIONS
void* allocate(std::size_t size) {
  auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (header == nullptr) throw std::bad_alloc();
  header->size = size;
  header->counting = counting_here;
  if (header->counting != 0) {
    const std::size_t now = held_bytes.fetch_add(size) + size;
    std::size_t seen = peak_bytes.load();
    while (now > seen && !peak_bytes.compare_exchange_weak(seen, now)) {
    }
  }
  return header + 1;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  Header* header = static_cast<Header*>(p) - 1;
  if (header->counting != 0 && header->counting == current_counting) {
    held_bytes.fetch_sub(header->size);
  }
  std::free(header);
}
#endif

}  // namespace

#if OVRA_COUNTS_ALLOCATIONS
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
#endif

namespace ovra::domain::testing {

bool AllocationPeak::counts() { return OVRA_COUNTS_ALLOCATIONS != 0; }

AllocationPeak::AllocationPeak() {
  if (counting_taken.exchange(true)) std::abort();
  held_bytes = 0;
  peak_bytes = 0;
  counting_here = ++current_counting;
}

AllocationPeak::~AllocationPeak() {
  counting_here = 0;
  counting_taken = false;
}

std::size_t AllocationPeak::peak() const { return peak_bytes; }

}  // namespace ovra::domain::testing
