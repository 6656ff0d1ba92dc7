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
