#include "files/instance_lock.h"
#include "qt/form1_window.h"
#include "qt/qt_controls.h"
#include "ui/form1.h"
#include "undo/undo_store.h"

#include <QApplication>
#include <QScreen>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tessaline"));
    QApplication::setWindowIcon(AppIcon());
    InstallQtMessageBoxes();
    // Two copies would share one work file.
    if (!LockProgramInstance()) {
        MsgBox(u"Tessaline is already running. Only one copy can run at a time.");
        return 1;
    }
    std::unique_ptr<Form1Window> form = CreateForm1();
    SetEndProgram([] { QApplication::exit(0); });
    Form1::Form_Load();
    if (QScreen* screen = QApplication::primaryScreen())
        form->window->move(screen->availableGeometry().center() - form->window->rect().center());
    form->window->show();
    const int status = QApplication::exec();
    // The window is gone; the run put aside by the last Go may still be
    // being removed.
    FinishEmptyingAtEnd();
    return status;
}
