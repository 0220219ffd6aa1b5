// Waits that take no time, for targets whose code under test pauses between attempts (100 ms
// after a failed packet exchange, 10 ms slices while a greeting is awaited): nanosleep returns at
// once and adds its time to the monotonic clocks instead, so the code sees its pauses pass and
// its time limits run out exactly as they would, and the fuzzer is not held up. The wall clock
// (which the fuzzer measures with) is left alone. Include from one file of a program only.
#pragma once

#include <dlfcn.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kviron::fuzz {

inline std::atomic<long long> skippedNanoseconds{0};

}  // namespace kviron::fuzz

extern "C" int nanosleep(const struct timespec* requested, struct timespec* remaining) {
    if (requested == nullptr || requested->tv_sec < 0 || requested->tv_nsec < 0 ||
        requested->tv_nsec >= 1000000000L) {
        errno = EINVAL;
        return -1;
    }
    kviron::fuzz::skippedNanoseconds += requested->tv_sec * 1000000000LL + requested->tv_nsec;
    if (remaining != nullptr) *remaining = {};
    return 0;
}

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) noexcept {
    // The C library's own (through the vDSO: no system call).
    using ClockGetTime = int (*)(clockid_t, struct timespec*);
    static const auto next = reinterpret_cast<ClockGetTime>(dlsym(RTLD_NEXT, "clock_gettime"));
    const int result = next != nullptr ? next(clock, now) : syscall(SYS_clock_gettime, clock, now);
    if (result != 0) return -1;
    if (clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW ||
        clock == CLOCK_MONOTONIC_COARSE || clock == CLOCK_BOOTTIME) {
        const long long total = now->tv_nsec + kviron::fuzz::skippedNanoseconds.load();
        now->tv_sec += static_cast<time_t>(total / 1000000000LL);
        now->tv_nsec = static_cast<long>(total % 1000000000LL);
    }
    return 0;
}
