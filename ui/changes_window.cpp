/*
 * Shows a report in one reusable, non-modal window and saves it to a file on request.
 * ShowChangesWindow creates the window if none is open, then Show gives it the new title and text
 * and brings it to the front. The Save button passes the window's own copy of the report to
 * SaveReport, which asks for a path through the replaceable ChooseReportFile pointer.
 */
#include "ui/changes_window.h"

#include "controls/qt_controls.h"
#include "text/errors.h"

#include <QDialog>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>

#include <string>

namespace {

QString AskForFile(QWidget* parent)
{
    return QFileDialog::getSaveFileName(parent, QStringLiteral("Save the changes"),
        QStringLiteral("changes.txt"), QStringLiteral("Text files (*.txt);;All files (*)"));
}

// Written whole or not at all: a failure leaves any file there as it was.
void SaveReport(QWidget* parent, const Text& report)
{
    const QString path = ChooseReportFile(parent);
    if (path.isEmpty())
        return;
    const std::string bytes = ToUtf8(report);
    QSaveFile file(path);
    // The tests run in order and stop at the first failure; a short write counts as one. QSaveFile
    // writes to a temporary file, and only commit puts it in place of the target.
    if (!file.open(QIODevice::WriteOnly)
        || file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size())
        || !file.commit()) {
        MsgBox(u"The changes were not saved to " + FromQ(path) + u": " + FromQ(file.errorString()));
    }
}

class ChangesWindow : public QDialog {
public:
    explicit ChangesWindow(QWidget* parent)
        : QDialog(parent, Qt::Window)
    {
        setObjectName(QStringLiteral("Changes"));
        setModal(false);
        // Closing deletes the window, which empties gOpen, so the next report gets a new window.
        setAttribute(Qt::WA_DeleteOnClose);
        resize(760, 480);
        text = new QPlainTextEdit(this);
        text->setObjectName(QStringLiteral("ChangesText"));
        text->setReadOnly(true);
        text->setLineWrapMode(QPlainTextEdit::NoWrap);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        auto* save = new QPushButton(QStringLiteral("&Save\u2026"), this);
        save->setObjectName(QStringLiteral("ChangesSave"));
        // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then
        // press Save.
        save->setAutoDefault(false);
        auto* close = new QPushButton(QStringLiteral("Close"), this);
        close->setObjectName(QStringLiteral("ChangesClose"));
        close->setAutoDefault(false);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        buttons->addWidget(save);
        buttons->addWidget(close);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(text);
        layout->addLayout(buttons);
        connect(save, &QPushButton::clicked, this, [this] { SaveReport(this, report); });
        connect(close, &QPushButton::clicked, this, &QDialog::close);
    }

    void Show(const Text& title, const Text& shown)
    {
        // Save writes this copy, not the widget's text, whose line ends Qt normalises.
        report = shown;
        setWindowTitle(ToQ(title));
        text->setPlainText(ToQ(shown));
        show();
        raise();
        activateWindow();
        text->setFocus();
    }

private:
    QPlainTextEdit* text;
    Text report;
};

// Becomes null by itself when the window is deleted, so it never dangles.
QPointer<ChangesWindow> gOpen;

} // namespace

QString (*ChooseReportFile)(QWidget* parent) = AskForFile;

void ShowChangesWindow(QWidget* parent, const Text& title, const Text& report)
{
    if (!gOpen)
        gOpen = new ChangesWindow(parent);
    gOpen->Show(title, report);
}
