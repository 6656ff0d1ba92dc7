/*
 * Settles a run's worker count in two separate steps: the count itself, from the override, the
 * environment or the cores, and a cap by the address space still free under RLIMIT_AS. The
 * override is a plain global without a lock, so it is to be set while no other thread reads it.
 * Without an override the environment is read afresh at each call, though a refusal is printed
 * once per process.
 */
#include "batch/worker_policy.h"

#include "engine/work_directory.h"
#include "files/posix_support.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

std::int32_t gWorkerCount = 0; // 0: as the machine says

// A whole number from 1 to MostWorkers, digits only; 0 for anything else.
std::int32_t WorkersTold(const char* told)
{
    long n = 0;
    const char* c = told;
    // The bound on n ends the loop soon after the limit is passed, so a long string of digits
    // cannot overflow: "999" stops at n = 99 with a digit left over and gives 0.
    for (; *c >= '0' && *c <= '9' && n <= MostWorkers; ++c)
        n = n * 10 + (*c - '0');
    if (c == told || *c != '\0' || n < 1 || n > MostWorkers)
        return 0;
    return std::int32_t(n);
}

std::int32_t MachineWorkers()
{
    unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency gives 0 where the count is unknown, which the clamp turns into one
    // worker.
    const auto machine = std::int32_t(std::clamp<unsigned>(cores, 1, MostWorkers));
    if (const char* told = std::getenv("TESSALINE_WORKERS")) {
        if (const std::int32_t n = WorkersTold(told))
            return n;
        static std::atomic<bool> said { false };
        if (!said.exchange(true))
            std::fprintf(stderr,
                "tessaline: TESSALINE_WORKERS \"%s\" is refused (a whole number from 1 to %d "
                "is meant); one worker per core is used: %d\n",
                told, int(MostWorkers), int(machine));
    }
    return machine;
}

} // namespace

std::int32_t WorkerCount() { return gWorkerCount > 0 ? gWorkerCount : MachineWorkers(); }

void SetWorkerCount(std::int32_t count) { gWorkerCount = std::clamp(count, 0, MostWorkers); }

std::int32_t WorkersTheAddressSpaceHolds(std::int32_t asked)
{
    rlimit limit {};
    if (asked <= 1 || getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return asked;
    unsigned long long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%llu", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    // The first field of statm is the whole address space in pages, the same quantity that
    // RLIMIT_AS limits.
    const std::uint64_t used = std::uint64_t(pages) * std::uint64_t(sysconf(_SC_PAGESIZE));
    // Leaving here with one worker when the size is unknown or the limit is reached also keeps the
    // subtraction below from wrapping round.
    if (pages == 0 || used >= limit.rlim_cur)
        return 1;
    // A stack, a read and a write buffer, and a line or two of a file.
    constexpr std::uint64_t EachWorker = WorkerStack + 8 * BufferSize;
    const std::uint64_t held = (std::uint64_t(limit.rlim_cur) - used) / 2 / EachWorker;
    return std::int32_t(std::clamp<std::uint64_t>(held, 1, std::uint64_t(asked)));
}
