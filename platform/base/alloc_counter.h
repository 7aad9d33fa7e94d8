// Allocation figures: bytes and calls through the global operator new on the calling thread.
// They count only where the counting operator new (target brenic_alloc_hook) is linked in: the
// engine program, the benchmarks and the render tests. Elsewhere, and in sanitizer builds, they
// read 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brenic::platform {

uint64_t ThreadAllocatedBytes();
uint64_t ThreadAllocationCount();
// True when the counting operator new is part of this program.
bool AllocCounterLinked();

namespace detail {
void CountAllocation(std::size_t bytes) noexcept;
void MarkAllocCounterLinked() noexcept;
}  // namespace detail

}  // namespace brenic::platform
