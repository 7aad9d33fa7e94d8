/*
 * Keeps per-thread allocation bytes and calls, raised by the counting operator new, and a
 * process-wide flag it sets so a reader can tell zero from no hook.
 */
#include "platform/base/alloc_counter.h"

#include <atomic>

namespace brenic::platform {

namespace {
// constinit gives zero without dynamic initialisation, so operator new may touch these from the
// start of any thread.
constinit thread_local uint64_t t_bytes = 0;
constinit thread_local uint64_t t_count = 0;
std::atomic<bool> g_linked{false};
}  // namespace

uint64_t ThreadAllocatedBytes() { return t_bytes; }
uint64_t ThreadAllocationCount() { return t_count; }
bool AllocCounterLinked() { return g_linked.load(std::memory_order_relaxed); }

namespace detail {
void CountAllocation(std::size_t bytes) noexcept {
  t_bytes += bytes;
  t_count += 1;
}
void MarkAllocCounterLinked() noexcept { g_linked.store(true, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace brenic::platform
