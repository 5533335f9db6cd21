/*
 * Replaces the program's heap allocation functions and the socket calls send and recv with
 * versions that tally a call and then forward it to the C library. A per-thread flag decides
 * whether a call is tallied, and the tallies themselves run on without being reset. A scope object
 * notes the tallies at its start, raises the flag, and reports the difference since then. The
 * operators new reach the C library without passing through the counting malloc, so one allocation
 * adds one to the tally.
 */
#include "call_counters.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

// AddressSanitizer owns malloc; replacing it there would hide every heap
// block from the sanitizer, so that build counts operator new only.
#if defined(__SANITIZE_ADDRESS__)
#  define BENCH_COUNTS_MALLOC 0
#else
#  define BENCH_COUNTS_MALLOC 1
#endif

namespace {

// Both thread-locals start from constants, so malloc can touch them at any time without running an
// initialiser that might itself allocate.
thread_local bool counting = false;
thread_local bench::CallCounts totals;

inline void countAllocation() {
    if (counting) ++totals.allocations;
}

}  // namespace

namespace bench {

// The tallies are copied before counting starts and subtracted later: with 5 allocations at the
// start and 8 now, counts() gives 3. Scopes on one thread must not nest, because the flag is a
// single bool and the inner destructor would end the outer count too.
CountingScope::CountingScope() : start_(totals) { counting = true; }
CountingScope::~CountingScope() { counting = false; }

CallCounts CountingScope::counts() const {
    return {totals.allocations - start_.allocations, totals.sends - start_.sends, totals.receives - start_.receives};
}

bool countsMalloc() { return BENCH_COUNTS_MALLOC != 0; }

bool countingWorks() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    // Stays all zero if the byte does not make the round trip, which fails the final comparison.
    CallCounts counts;
    {
        const CountingScope scope;
        int* viaNew = new int(1);
        // Keeps the compiler from removing the new and delete pair as unused, which would leave
        // nothing to count.
        benchmark::DoNotOptimize(viaNew);
        delete viaNew;
        void* viaMalloc = std::malloc(16);
        benchmark::DoNotOptimize(viaMalloc);
        std::free(viaMalloc);
        char byte = 'x';
        const bool exchanged = ::send(pair[0], &byte, 1, 0) == 1 && ::recv(pair[1], &byte, 1, 0) == 1;
        counts = scope.counts();
        if (!exchanged) counts = {};
    }
    ::close(pair[0]);
    ::close(pair[1]);
    // Two are expected where malloc is seen (the new and the malloc), otherwise just the new. The
    // comparison is "at least" because library code inside the scope may allocate as well.
    const std::uint64_t expectedAllocations = countsMalloc() ? 2 : 1;
    return counts.allocations >= expectedAllocations && counts.sends == 1 && counts.receives == 1;
}

}  // namespace bench

// The C library's own entry points, which the replacements forward to.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

// Calling std::malloc here in the counting build would enter the replacement below and count each
// operator new twice.
void* rawAllocate(std::size_t size) {
#if BENCH_COUNTS_MALLOC
    return __libc_malloc(size);
#else
    return std::malloc(size);
#endif
}

void* rawAllocateAligned(std::size_t size, std::size_t alignment) {
#if BENCH_COUNTS_MALLOC
    return __libc_memalign(alignment, size);
#else
    // std::aligned_alloc expects a size that is a multiple of the alignment, so it is rounded up:
    // 20 bytes at alignment 16 become 35 / 16 * 16 = 32.
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
#endif
}

void rawFree(void* block) {
#if BENCH_COUNTS_MALLOC
    __libc_free(block);
#else
    std::free(block);
#endif
}

void* allocateOrThrow(std::size_t size) {
    countAllocation();
    // operator new must return a non-null pointer even for zero bytes, while malloc(0) may return
    // null, which the next line would take for exhausted memory.
    void* block = rawAllocate(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void* allocateAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
    countAllocation();
    void* block = rawAllocateAligned(size == 0 ? 1 : size, static_cast<std::size_t>(alignment));
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

template <typename Function>
Function realFunction(const char* name) {
    // RTLD_NEXT searches the objects after this one, so the lookup skips the replacement of the
    // same name; finding that would make it call itself without end.
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

#if BENCH_COUNTS_MALLOC
extern "C" {

void* malloc(std::size_t size) noexcept {
    countAllocation();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    countAllocation();
    return __libc_calloc(count, size);
}

// Counts one allocation per call, also when the block shrinks or stays in place.
void* realloc(void* block, std::size_t size) noexcept {
    countAllocation();
    return __libc_realloc(block, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    countAllocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
    countAllocation();
    *block = __libc_memalign(alignment, size);
    return *block == nullptr ? ENOMEM : 0;
}

}  // extern "C"
#endif

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAlignedOrThrow(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAlignedOrThrow(size, alignment); }

// The nothrow forms count like the others but hand a null result to the caller instead of
// throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    countAllocation();
    return rawAllocate(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    countAllocation();
    return rawAllocate(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    countAllocation();
    return rawAllocateAligned(size == 0 ? 1 : size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    countAllocation();
    return rawAllocateAligned(size == 0 ? 1 : size, static_cast<std::size_t>(alignment));
}

// Plain and aligned blocks come from the same heap, so every form of delete can ignore size and
// alignment and use one free. Frees are not counted.
void operator delete(void* block) noexcept { rawFree(block); }
void operator delete[](void* block) noexcept { rawFree(block); }
void operator delete(void* block, std::size_t) noexcept { rawFree(block); }
void operator delete[](void* block, std::size_t) noexcept { rawFree(block); }
void operator delete(void* block, std::align_val_t) noexcept { rawFree(block); }
void operator delete[](void* block, std::align_val_t) noexcept { rawFree(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { rawFree(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { rawFree(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { rawFree(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { rawFree(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { rawFree(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { rawFree(block); }

extern "C" {

ssize_t send(int socket, const void* bytes, std::size_t count, int flags) {
    using Send = ssize_t (*)(int, const void*, std::size_t, int);
    // Looked up on the first call and kept, so later calls pay for no lookup.
    static const Send realSend = realFunction<Send>("send");
    // Counted before forwarding, so a failed or partial send counts too. Data written to a socket
    // by other means, such as write or sendmsg, is not seen.
    if (counting) ++totals.sends;
    return realSend(socket, bytes, count, flags);
}

ssize_t recv(int socket, void* buffer, std::size_t capacity, int flags) {
    using Receive = ssize_t (*)(int, void*, std::size_t, int);
    static const Receive realReceive = realFunction<Receive>("recv");
    if (counting) ++totals.receives;
    return realReceive(socket, buffer, capacity, flags);
}

}  // extern "C"
