// A temporary directory for one test, with the drive table pointed into it.
#pragma once

#include "platform/text.h"

#include <cstdint>
#include <functional>
#include <string>

struct TempTree {
    std::string root; // host path of the temporary directory
    std::string home; // root + "/home", drive c:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    // Host path of a path relative to root.
    std::string At(const std::string& relative) const;
    void Write(const std::string& relative, const std::string& bytes) const;
    std::string Read(const std::string& relative) const;
    bool Exists(const std::string& relative) const;
    void MkDir(const std::string& relative) const;
};

Text T(const char* utf8);
std::string U8(const Text& text);

// The failure number that `step` raises; 0 when it succeeds.
std::int32_t FailureOf(const std::function<void()>& step);
