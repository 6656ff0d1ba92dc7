// The program as it starts for real (one copy only, window built, Load from
// the current directory's settings file), but pressing Go by itself, offscreen,
// and ending as if its window had been closed. Tests start it as a child
// process and kill it wherever they like.
//   stdout: "go" just before the run begins, then the summary's two lines,
//           then "vm peak: N kB", the most address space it took.
//   stderr: every message box, one per line.
//   exit status: 0 after a run, 3 when another copy holds the lock.
// With "undo" it presses Undo instead of Go; with "die-at-rename N" it dies
// (exit status 9) at the Nth rename of the run, just before it, as if killed
// there: the file's old self is kept and recorded, its rename never happens.
// With "go-unkept" it presses Go keeping nothing for Undo, so that the run
// starts no thread of the undo store. With "changes" it presses Changes
// instead, and writes "changes: PATH, N lines, M kept" for each file of the
// run it shows. With "go-removal-held" it presses Go while the undo store's
// thread removes nothing until something waits for it, as on a disk that
// frees the old files more slowly than the program lives.
#include "controls/controls.h"
#include "files/fault_hook.h"
#include "files/instance_lock.h"
#include "qt/form1_window.h"
#include "ui/btn_go.h"
#include "ui/btn_undo.h"
#include "ui/form1.h"
#include "undo/undo_store.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    SetMessageSink([](const Text& prompt, const Text&) {
        std::fprintf(stderr, "box: %s\n", ToUtf8(prompt).c_str());
    });
    if (!LockProgramInstance()) {
        std::fprintf(stderr, "already running\n");
        return 3;
    }
    std::unique_ptr<Form1Window> form = CreateForm1();
    SetEndProgram([] { QApplication::exit(0); });
    Form1::Form_Load();
    const bool undo = argc > 1 && std::strcmp(argv[1], "undo") == 0;
    if (argc > 1 && std::strcmp(argv[1], "changes") == 0) {
        Form1::BtnChanges_Click();
        if (const RunRecord* run = Form1::LastRun())
            for (const FileChange& f : run->changes)
                std::printf("changes: %s, %lld lines, %lld kept\n", ToUtf8(f.path).c_str(),
                    static_cast<long long>(f.linesChanged),
                    static_cast<long long>(ChangedLineNumbers(f).size()));
        std::fflush(stdout);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "go-unkept") == 0)
        SetUndoKeeping(false);
    if (argc > 1 && std::strcmp(argv[1], "go-removal-held") == 0)
        SetRemovalHeld(true);
    if (argc > 2 && std::strcmp(argv[1], "die-at-rename") == 0) {
        const long dieAt = std::atol(argv[2]);
        SetFaultHook([dieAt, calls = 0L](FaultStep step, const std::string&) mutable {
            if (step == FaultStep::Rename && ++calls == dieAt)
                _exit(9);
            return false;
        });
    }
    std::fputs("go\n", stdout);
    std::fflush(stdout);
    if (undo)
        Form1::BtnUndo_Click();
    else
        Form1::BtnGo_Click();
    std::printf("%s\n", ToUtf8(Form1::XMessage->GetText()).c_str());
    // The most address space the run took, for tests that limit it.
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::strncmp(line, "VmPeak:", 7) == 0)
                std::printf("vm peak: %ld kB\n", std::atol(line + 7));
        std::fclose(status);
    }
    std::fflush(stdout);
    // As the program's own end.
    FinishEmptyingAtEnd();
    return 0;
}
