// How many workers a run has, and what each thread of them is given.
#pragma once

#include <cstddef>
#include <cstdint>

// How many workers a run has: what SetWorkerCount set, else the environment
// variable TESSALINE_WORKERS (1 to 16), else one per core, at most 16. A
// value of TESSALINE_WORKERS that is not a whole number from 1 to 16 is told
// once on standard error, and the machine's count is used.
std::int32_t WorkerCount();
// For tests and the benchmark; 0 goes back to the machine's count.
void SetWorkerCount(std::int32_t count);

// A worker needs little stack: a thread gets a small one of its own, not
// the main thread's size, so that address space limited leaves room for
// the workers' memory.
inline constexpr std::size_t WorkerStack = 1 << 20;

// Of `asked` workers, how many the address space left holds where it is
// limited (ulimit -v): each is given its stack and its buffers, and half of
// what is left stays for the rest of the run, so that workers started
// together do not leave each other's files without memory. At least one;
// `asked` where nothing limits it.
std::int32_t WorkersTheAddressSpaceHolds(std::int32_t asked);
