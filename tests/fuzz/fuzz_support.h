// What the fuzz targets share: a temporary tree with the drive table pointed
// into it, property checks that stop the run, and naive references for the
// codec and the line splitting, written without the project's code.
#pragma once

#include "text/text.h"

#include <string>
#include <vector>

// A failed property: tells what and aborts, so that libFuzzer keeps the input.
[[noreturn]] void PropertyFailed(const char* what, const std::string& detail = std::string());
#define CHECK_PROPERTY(condition, ...)                                                             \
    do {                                                                                           \
        if (!(condition))                                                                          \
            PropertyFailed(#condition, ##__VA_ARGS__);                                             \
    } while (false)

// A temporary directory for the whole run, removed at exit: c: is its "home",
// z: the directory itself. The current directory stays, so that libFuzzer's
// relative paths (corpus, artifacts) keep their meaning.
struct FuzzTree {
    std::string root;
    std::string home;
};
const FuzzTree& MakeFuzzTree();

void WriteHostFile(const std::string& path, const std::string& bytes);
std::string ReadHostFile(const std::string& path);
// Names in a host directory, "." and ".." left out.
std::vector<std::string> HostEntries(const std::string& directory);

// UTF-8 as the well-formed byte sequences of the Unicode standard; every
// other byte becomes the character EscapeBase + byte.
Text NaiveDecode(const std::string& bytes);
// The reverse: a pair of surrogates as one 4-byte sequence, a byte escape as
// its byte, every other character as its 1-, 2- or 3-byte form.
std::string NaiveEncode(const Text& text);
// A line and the bytes that ended it: CR LF, LF, a CR not followed by LF, or
// nothing for a last line that runs to the end; such a line counts when it
// holds something.
struct NaiveLine {
    std::string text;
    std::string end;
};
std::vector<NaiveLine> NaiveSplit(const std::string& bytes);
// The lines alone.
std::vector<std::string> NaiveLines(const std::string& bytes);

// Comparisons built without coverage, as the rest of this file: large texts
// would otherwise spend the run in the fuzzer's comparison hooks.
bool Same(const Text& a, const Text& b);
bool Same(const std::string& a, const std::string& b);

// A pair entry's parts as a naive reading gives them: blanks trimmed at both
// ends; a 35-character field that takes a character of two 16-bit halves
// whole or not at all.
Text NaiveTrim(const Text& t);
Text NaiveField(const Text& t);

std::string Hex(const std::string& bytes);
std::string Hex(const Text& text);
