#include "review/run_history_text.h"

#include "files/paths.h"
#include "text/errors.h"

namespace {

// A drive path: a letter, a colon, a backslash.
bool IsDrivePath(const Text& path)
{
    return path.size() >= 3 && path[1] == u':' && path[2] == u'\\';
}

} // namespace

Text RunFolderText(const RunAbout& run)
{
    std::string host;
    std::string home;
    try {
        host = IsDrivePath(run.folder) ? HostPathOf(run.folder) : ToUtf8(run.folder);
    } catch (const TessError&) {
        return run.folder;
    }
    try {
        home = HostPathOf(u"c:\\");
    } catch (const TessError&) {
        return FromUtf8(host); // no home in the table: nothing to shorten
    }
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    if (home.size() > 1 && host.compare(0, home.size(), home) == 0
        && (host.size() == home.size() || host[home.size()] == '/'))
        host = "~" + host.substr(home.size());
    return FromUtf8(host);
}

Text RunPairsText(const RunAbout& run)
{
    // A run read from its record alone has no pairs to tell: why is told.
    if (run.pairs.empty() && !run.why.empty())
        return u"(" + run.why + u")";
    Text text;
    for (const auto& [find, replace] : run.pairs)
        text += (text.empty() ? u"\"" : u", \"") + find + u"\" -> \"" + replace + u"\"";
    return text;
}

Text RunFilesText(const RunAbout& run) { return NumberText(double(run.filesChanged)) + u" files"; }
