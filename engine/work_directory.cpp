#include "engine/work_directory.h"

#include "platform/errors.h"
#include "platform/file_moves.h"
#include "platform/listing.h"

const Text WorkDirectory = u"C:\\@QUORVAN.TMP";
const Text WorkFile = u"C:\\@QUORVAN.TMP\\dummy.txt";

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
        // A run that was killed may have left a copy beside a file of its tree.
        UndoInterruptedMove(WorkFile);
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
