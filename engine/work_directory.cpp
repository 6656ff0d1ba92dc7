#include "engine/work_directory.h"

#include "platform/errors.h"
#include "platform/file_moves.h"
#include "platform/listing.h"
#include "platform/text.h"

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
// directory is refused rather than deleted or written into.
bool WorkDirectoryExists()
{
    if (ListFirst(WorkDirectory, Attr::Directory).empty())
        return false;
    if (!(AttributesOf(WorkDirectory) & Attr::Directory))
        RaiseAccessError(WorkDirectory, u"exists and is not a directory");
    return true;
}

void EmptyWorkDirectory()
{
    if (!ListFirst(WorkDirectory + u"\\*.*", Attr::Normal).empty())
        DeleteFiles(WorkDirectory + u"\\*.*");
}

} // namespace

void PrepareWorkDirectory()
{
    if (WorkDirectoryExists()) {
        // A run that was killed may have left a copy beside a file of its
        // tree, one for each worker.
        for (std::int32_t worker = 0; worker < MostWorkers; ++worker)
            UndoInterruptedMove(WorkFileOf(worker));
        EmptyWorkDirectory();
    } else
        MakeDirectory(WorkDirectory);
}

void RemoveWorkDirectory()
{
    if (!WorkDirectoryExists())
        return;
    EmptyWorkDirectory();
    DeleteDirectory(WorkDirectory);
}
