// Regular expressions over 16-bit text, and the case shape a replacement
// takes from what it replaces.
#pragma once

#include "text/text.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Raised where matching a line meets the match or depth limit: a pattern
// that backtracks without end on it.
struct PatternTooLong {
    std::int64_t line = 0; // from 1, once known
};

// One match in a line: [begin, end), and the captured groups' stretches
// (npos where a group took no part).
struct PatternMatch {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<std::size_t> groups; // begin, end of group 0, 1, ...
};

// A compiled pattern, shared by the threads of a run: matching keeps its
// work space per thread.
class Pattern {
public:
    // The pattern compiled, or none with `error` saying why and where.
    static std::shared_ptr<const Pattern> Compile(TextView source, bool caseless, Text& error);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The first match in `line` that begins at `from` or later; with
    // `notEmptyAt`, none that is empty and begins at `from`, and only one
    // that begins there. Raises PatternTooLong.
    bool Find(TextView line, std::size_t from, bool notEmptyAt, PatternMatch& match) const;
    // `replace` with $1..$9, ${name} and $$ taken from the match; any other
    // $ stands for itself.
    Text Expand(TextView replace, TextView line, const PatternMatch& match) const;
    // ASCII text that every line holding a match holds, for finding by
    // bytes the lines that may hold one: the plain text every match begins
    // with, or else a character every match needs; empty if none is known.
    // Folded where LineTextFolded: to be sought in either case.
    const std::string& LineText() const { return lineText_; }
    bool LineTextFolded() const { return lineTextFolded_; }
    const Text& Source() const { return source_; }
    bool Caseless() const { return caseless_; }

private:
    Pattern() = default;
    void* code_ = nullptr;
    Text source_;
    bool caseless_ = false;
    std::uint32_t captures_ = 0;
    std::string lineText_;
    bool lineTextFolded_ = false;
};

// `replace` in the case shape of `matched`: all upper, all lower, or
// capitalised (first letter upper, the rest lower); as typed otherwise.
Text KeepCase(TextView matched, TextView replace);
