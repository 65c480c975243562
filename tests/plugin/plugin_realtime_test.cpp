// The IO path takes no lock and allocates nothing: this test executable replaces malloc, calloc,
// realloc, free and pthread_mutex_lock and counts the calls made by the IO thread. It also makes
// the ring's allocation fail. Built without sanitizers only, since they replace the same calls.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin_host.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
int real_pthread_mutex_lock(pthread_mutex_t* mutex);
__asm__(".symver real_pthread_mutex_lock, __pthread_mutex_lock@GLIBC_2.2.5");
}

namespace {

thread_local bool t_counting = false;
std::atomic<long> g_locks{0};
std::atomic<long> g_allocations{0};
std::atomic<long> g_frees{0};
// A calloc of exactly this many bytes fails while it is nonzero.
std::atomic<size_t> g_failing_calloc{0};

}  // namespace

extern "C" {

void* malloc(size_t size) {
    if (t_counting) ++g_allocations;
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    if (t_counting) ++g_allocations;
    const size_t failing = g_failing_calloc.load();
    if (failing != 0 && count * size == failing) return nullptr;
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
    if (t_counting) ++g_allocations;
    return __libc_realloc(pointer, size);
}

void free(void* pointer) {
    if (t_counting && pointer != nullptr) ++g_frees;
    __libc_free(pointer);
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
    if (t_counting) ++g_locks;
    return real_pthread_mutex_lock(mutex);
}

}  // extern "C"

namespace fwtest {
namespace {

struct Counts {
    long locks;
    long allocations;
    long frees;
};

// Runs work on a new thread with counting on, and returns what it did.
template <class Work>
Counts count_on_thread(Work work) {
    g_locks = 0;
    g_allocations = 0;
    g_frees = 0;
    std::thread thread([&] {
        t_counting = true;
        work();
        t_counting = false;
    });
    thread.join();
    return {g_locks.load(), g_allocations.load(), g_frees.load()};
}

TEST(PlugInRealtime, CountingSeesLocksAndAllocations) {
    std::mutex mutex;
    const Counts counts = count_on_thread([&] {
        std::lock_guard lock(mutex);
        auto* block = new std::vector<int>(100);
        delete block;
    });
    EXPECT_GE(counts.locks, 1);
    EXPECT_GE(counts.allocations, 2);
    EXPECT_GE(counts.frees, 2);
}

TEST(PlugInRealtime, IoPathTakesNoLockAndAllocatesNothing) {
    PluginHost host;
    ASSERT_EQ(host.initialize(), 0);
    ASSERT_EQ(host.start(3), 0);
    ASSERT_EQ(host.write(8, c("lcsv"), 0.5f), 0);
    std::vector<float> out(1024, 0.25f);
    std::vector<float> in(1024);
    OSStatus failed = 0;
    const Counts counts = count_on_thread([&] {
        for (int cycle = 0; cycle < 1000; ++cycle) {
            const Float64 time = cycle * 512.0;
            failed |= host.write_mix(512, time, out.data(), time);
            failed |= host.read_input(512, time, in.data());
            // A silent read past the latest write, which also wipes the ring.
            failed |= host.read_input(512, time + 1.0, in.data());
        }
        failed |= host.calls().DoIOOperation(host.driver(), 3, 4, 0, fourcc("cycl"), 512, nullptr,
                                             nullptr, nullptr);
    });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(counts.locks, 0);
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
    EXPECT_EQ(host.stop(3), 0);
}

TEST(PlugInRealtime, FailedRingAllocationUndoesTheStart) {
    PluginHost host;
    ASSERT_EQ(host.initialize(), 0);
    g_failing_calloc = 65536 * 2 * sizeof(Float32);
    EXPECT_EQ(host.start(3), kAudioHardwareUnspecifiedError);
    EXPECT_EQ(host.start(12), kAudioHardwareUnspecifiedError);
    g_failing_calloc = 0;
    EXPECT_EQ(host.read<UInt32>(3, c("goin")), 0u);
    EXPECT_EQ(host.stop(3), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(host.stop(12), kAudioHardwareIllegalOperationError);
    ASSERT_EQ(host.start(3), 0);
    EXPECT_EQ(host.read<UInt32>(3, c("goin")), 1u);
    EXPECT_EQ(host.stop(3), 0);
}

}  // namespace
}  // namespace fwtest
