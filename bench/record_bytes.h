// What a run's list of changed files holds on the heap (what the allocator
// adds on top of each block aside), for the benchmarks' memory lines.
#pragma once

#include "batch/run_record.h"
#include "engine/file_change.h"

#include <cstddef>
#include <string>

inline std::size_t RecordBytes(const RunRecord& run)
{
    auto text = [](const Text& t) {
        return t.capacity() > 7 ? (t.capacity() + 1) * sizeof(char16_t) : 0;
    };
    auto bytesOf = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
    std::size_t bytes = run.changes.size() * sizeof(FileChange);
    for (const FileChange& f : run.changes)
        bytes += text(f.path) + text(f.encoding) + bytesOf(f.marks);
    return bytes;
}
