#include "cli/command_line.h"
#include "undo/undo_store.h"

int main(int argc, char** argv)
{
    const int status = RunCommandLine(argc, argv);
    // The run put aside by the last Go may still be being removed.
    FinishEmptyingAtEnd();
    return status;
}
