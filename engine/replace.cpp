#include "engine/work_directory.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "state/modulo1.h"
#include "ui/form1.h"

#include <cstdint>
#include <utility>
#include <vector>

using namespace Modulo1;

namespace {

struct Pair {
    Text foldedFind;
    Text replace;
};

// The pairs as this run uses them, cut and folded once per file.
std::vector<Pair> PairsInUse()
{
    std::vector<Pair> pairs;
    for (float j = 0; j < PairCount; ++j) {
        Text find = Form1::fncGetFind(j);
        Text replace = Form1::fncGetReplace(j);
        if (!find.empty())
            pairs.push_back({ FoldText(find), std::move(replace) });
    }
    return pairs;
}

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

} // namespace

namespace Form1 {

Text FncReplaceNew(const Text& strFilename)
{
    // What cannot be replaced is refused before anything is written for it.
    std::int32_t attributes = AttributesOf(strFilename);
    if (attributes & Attr::Directory)
        RaiseError(
            ErrNo::PathFileAccess, u"Path/File access error: " + strFilename + u" is a directory");
    if (attributes & Attr::ReadOnly)
        RaiseError(
            ErrNo::PathFileAccess, u"Path/File access error: " + strFilename + u" is read-only");

    const std::vector<Pair> pairs = PairsInUse();
    bool replaced = false;
    TextHandle in = 0;
    TextHandle out = 0;
    try {
        in = OpenTextRead(strFilename);
        out = OpenTextWrite(WorkFile);
        Text line;
        LineEnd end;
        while (!AtEndOfText(in)) {
            ReadTextLine(in, line, end);
            for (const Pair& pair : pairs) {
                std::int64_t p = PositionOfFolded(line, pair.foldedFind);
                if (p == 0)
                    continue;
                line.replace(std::size_t(p - 1), pair.foldedFind.size(), pair.replace);
                replaced = true;
            }
            WriteTextLine(out, line, end);
        }
        TextHandle done = in;
        in = 0;
        CloseText(done);
        done = out;
        out = 0;
        CloseText(done);
        // One rename: the file is its old or its new self at every moment.
        MoveFileOver(WorkFile, strFilename);
    } catch (const TessError&) {
        CloseQuietly(in);
        CloseQuietly(out);
        try {
            DeleteFiles(WorkFile);
        } catch (const TessError&) {
        }
        throw;
    }
    if (!replaced)
        return u"no replace done";
    // Counts only files whose new content is in place; stays at its top.
    if (ChangedCount < INT16_MAX)
        ++ChangedCount;
    return u"replace done";
}

} // namespace Form1
