// The counting global operator new: every form forwards to malloc/aligned_alloc and counts the
// bytes on the calling thread; every delete form frees. Not built into sanitizer trees.
#include <cstdlib>
#include <new>

#include "platform/base/alloc_counter.h"

#ifndef BRENIC_SANITIZED

namespace {

// Its constructor runs during static initialisation, so AllocCounterLinked turns true only in
// programs that link this file.
struct Marker {
  Marker() { brenic::platform::detail::MarkAllocCounterLinked(); }
} g_marker;

void* Allocate(std::size_t size) noexcept {
  // A zero-byte request is served as one byte so the pointer is non-null and distinct, and it
  // counts as 1.
  if (size == 0) size = 1;
  void* p = std::malloc(size);
  if (p) brenic::platform::detail::CountAllocation(size);
  return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t align) noexcept {
  // posix_memalign needs a multiple of sizeof(void*). On a 64-bit build, an alignment of 4 is
  // raised to 8.
  const std::size_t a = static_cast<std::size_t>(align) < sizeof(void*) ? sizeof(void*) : static_cast<std::size_t>(align);
  void* p = nullptr;
  if (posix_memalign(&p, a, size == 0 ? 1 : size) != 0) return nullptr;
  // Counts the requested size, so a zero-byte aligned request counts 0.
  brenic::platform::detail::CountAllocation(size);
  return p;
}

// Retries after each installed new handler and throws std::bad_alloc once none is set; the nothrow
// forms skip this loop.
void* AllocateOrThrow(std::size_t size) {
  for (;;) {
    if (void* p = Allocate(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* AllocateAlignedOrThrow(std::size_t size, std::align_val_t align) {
  for (;;) {
    if (void* p = AllocateAligned(size, align)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return AllocateAlignedOrThrow(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return AllocateAlignedOrThrow(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, align);
}

// Both malloc and posix_memalign memory is released by free, so every form ignores its size and
// alignment arguments.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

#endif  // BRENIC_SANITIZED
