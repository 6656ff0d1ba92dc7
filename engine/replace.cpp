#include "engine/replace.h"

#include "engine/work_directory.h"
#include "platform/errors.h"
#include "platform/file_moves.h"
#include "platform/listing.h"
#include "platform/text_files.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

using namespace Modulo1;

namespace {

using Pair = ReplacePair;

void CloseQuietly(TextHandle& handle)
{
    if (handle) {
        try {
            CloseText(handle);
        } catch (const TessError&) {
        }
        handle = 0;
    }
}

// Applies the pairs to one line; true if any of them found its text.
bool ApplyPairs(Text& line, const std::vector<Pair>& pairs)
{
    bool found = false;
    for (const Pair& pair : pairs) {
        std::int64_t p = PositionOfFolded(line, pair.foldedFind);
        if (p == 0)
            continue;
        found = true;
        line.replace(std::size_t(p - 1), pair.foldedFind.size(), pair.replace);
    }
    return found;
}

// Whether a pair finds its text in any line of the file, read up to the
// first where one does. Most files of a run hold nothing to replace: nothing
// at all is written for those, not even the work file.
bool AnyLineReplaced(const Text& path, const std::vector<Pair>& pairs)
{
    TextHandle in = OpenTextRead(path);
    bool replaced = false;
    try {
        Text line;
        while (!replaced && !AtEndOfText(in)) {
            ReadTextLine(in, line);
            replaced = ApplyPairs(line, pairs);
        }
    } catch (...) {
        CloseQuietly(in);
        throw;
    }
    CloseText(in);
    return replaced;
}

} // namespace

std::vector<ReplacePair> PairsInUse()
{
    std::vector<ReplacePair> pairs;
    for (float j = 0; j < PairCount; ++j) {
        Text find = Form1::fncGetFind(j);
        Text replace = Form1::fncGetReplace(j);
        if (!find.empty())
            pairs.push_back({ FoldText(find), std::move(replace) });
    }
    return pairs;
}

bool RewriteFile(const Text& strFilename, const std::vector<Pair>& pairs, const Text& workFile)
{
    // What cannot be replaced is refused before anything is written for it.
    std::int32_t attributes = AttributesOf(strFilename);
    if (attributes & Attr::Directory)
        RaiseAccessError(strFilename, u"is a directory");
    if (attributes & Attr::ReadOnly)
        RaiseAccessError(strFilename, u"is read-only");

    bool replaced = false;
    TextHandle in = 0;
    TextHandle out = 0;
    try {
        if (!AnyLineReplaced(strFilename, pairs))
            return false;
        // Read again, and written this time. Should the file have changed
        // since, what this reading finds counts.
        in = OpenTextRead(strFilename);
        out = OpenTextWrite(workFile);
        Text line;
        LineEnd end;
        while (!AtEndOfText(in)) {
            ReadTextLine(in, line, end);
            replaced = ApplyPairs(line, pairs) || replaced;
            WriteTextLine(out, line, end);
        }
        TextHandle done = in;
        in = 0;
        CloseText(done);
        done = out;
        out = 0;
        CloseText(done);
        if (!replaced) {
            // Nothing to put in place: the file keeps its bytes, times, inode
            // and links. A work file left here is emptied by the next rewrite.
            try {
                DeleteFiles(workFile);
            } catch (const TessError&) {
            }
            return false;
        }
        // One rename: the file is its old or its new self at every moment.
        MoveFileOver(workFile, strFilename);
    } catch (const TessError&) {
        CloseQuietly(in);
        CloseQuietly(out);
        try {
            DeleteFiles(workFile);
        } catch (const TessError&) {
        }
        throw;
    } catch (const std::bad_alloc&) {
        // A line too long for the memory left: the file stays, the run goes on.
        CloseQuietly(in);
        CloseQuietly(out);
        try {
            DeleteFiles(workFile);
        } catch (const TessError&) {
        }
        RaiseError(ErrNo::OutOfMemory,
            u"not enough memory for a line of " + NumberText(LongestLineMegabytes(strFilename))
                + u" MB");
    }
    return true;
}

namespace Form1 {

Text FncReplaceNew(const Text& strFilename)
{
    if (!RewriteFile(strFilename, PairsInUse(), WorkFile))
        return u"no replace done";
    // Counts only files whose new content is in place; stays at its top.
    if (ChangedCount < INT16_MAX)
        ++ChangedCount;
    return u"replace done";
}

} // namespace Form1
