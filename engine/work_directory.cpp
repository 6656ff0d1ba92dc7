#include "engine/work_directory.h"

#include "files/file_moves.h"
#include "files/listing.h"
#include "text/errors.h"
#include "text/text.h"

const Text WorkDirectory = u"C:\\@QUORVAN.TMP";
const Text WorkFile = u"C:\\@QUORVAN.TMP\\dummy.txt";

Text WorkFileOf(std::int32_t worker)
{
    if (worker <= 0)
        return WorkFile;
    return WorkDirectory + u"\\dummy" + NumberText(double(worker + 1)) + u".txt";
}

namespace {

// True when the work directory exists; an entry of that name that is no
// directory, a link, or a directory of another user is refused rather than
// emptied or written into.
bool WorkDirectoryExists()
{
    try {
        AttributesOf(WorkDirectory);
    } catch (const TessError& e) {
        if (e.Kind == ErrorKind::NotFound)
            return false;
        throw;
    }
    MakePrivateDirectory(WorkDirectory);
    return true;
}

void EmptyWorkDirectory()
{
    if (!ListFirst(WorkDirectory + u"\\*.*", Attr::Normal).empty())
        DeleteFiles(WorkDirectory + u"\\*.*");
    // A device, FIFO or socket, under a work file's name or another, is
    // none of ours: it stays as it is, and is told.
    const std::vector<Text> left = SpecialFilesIn(WorkDirectory);
    if (left.empty())
        return;
    Text told;
    for (const Text& line : left)
        told += (told.empty() ? u"" : u"\r\n") + Text(u"Path/File access error: ") + line;
    RaiseError(ErrNo::PathFileAccess, ErrorKind::NotPlainFile, told);
}

} // namespace

void PrepareWorkDirectory()
{
    // The user's own, 0700, whatever the umask, an ACL or another user did
    // before; what is noted in it is trusted only then.
    if (!MakePrivateDirectory(WorkDirectory)) {
        // A run that was killed may have left a copy beside a file of its
        // tree, one for each worker.
        for (std::int32_t worker = 0; worker < MostWorkers; ++worker)
            UndoInterruptedMove(WorkFileOf(worker));
        EmptyWorkDirectory();
    }
}

void RemoveWorkDirectory()
{
    if (!WorkDirectoryExists())
        return;
    EmptyWorkDirectory();
    DeleteDirectory(WorkDirectory);
}
