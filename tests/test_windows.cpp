/*
 * Drives the Qt main window and the windows it opens with real keys, clicks and posted events,
 * then checks the widgets, the plain Form1 controls behind them, the files of a temporary tree and
 * the message boxes the fixture recorded. A test builds a fresh QtWindowFixture, writes its files,
 * points the lists at a folder, presses something and reads the outcome back. Modal windows are
 * reached by a timer that fires inside their own event loop; the modeless Changes and History
 * windows are waited for by object name. What must happen in the middle of a run goes through the
 * fault hook, which is taken off once the run is over. The choosers, the palette, environment
 * variables and the undo budget belong to the whole process, so tests that replace them put them
 * back.
 */
#include "batch/worker_policy.h"
#include "files/fault_hook.h"
#include "files/paths.h"
#include "qt/changes_model.h"
#include "qt/changes_window.h"
#include "qt/form1_window.h"
#include "qt/qt_controls.h"
#include "review/changes_list.h"
#include "review/changes_report.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "tests/qt_window_fixture.h"
#include "ui/btn_go.h"
#include "ui/btn_history.h"
#include "ui/btn_undo.h"
#include "ui/form1.h"
#include "ui/pair_list.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QFontInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/stat.h>

using namespace Modulo1;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

// Searches the window's whole widget tree by object name and type. A name that is not there fails
// the test without stopping it, and nullptr still comes back, so callers that use the result at
// once rely on the name being right.
template <typename W> W* Find(QtWindowFixture& w, const char* name)
{
    W* found = w.form->window->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Runs `act` on the next modal window that opens, then lets `trigger` open it.
void OnModal(const std::function<void(QWidget*)>& act, const std::function<void()>& trigger)
{
    // Set before `act` runs, since `act` may itself process events and let the timer fire again;
    // without it the same window could be handled twice.
    bool done = false;
    // While a modal window is open, `trigger` does not return, so nothing written after that call
    // could reach the window. The timer goes on firing in the modal window's own event loop and
    // finds it there. `act` must close the window, or `trigger` never comes back.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget(); modal && !done) {
            done = true;
            act(modal);
        }
    });
    poll.start(10);
    trigger();
    EXPECT_TRUE(done) << "no modal window opened";
}

// Reads the names from the plain File1 control and not from its widget, in list order, which the
// comparisons depend on. That the widget shows the same is checked in a test of its own.
std::vector<std::string> FileListNames()
{
    Strings names;
    for (std::int16_t i = 0; i < Form1::File1->ListCount(); ++i)
        names.push_back(U8(Form1::File1->List(i)));
    return names;
}

// Fills a text with blanks to the 35 characters a field of a pair entry takes: Pad("new") is "new"
// and 32 blanks. The text must not be longer than 35, because the unsigned subtraction would wrap
// round to a huge count.
std::string Pad(const std::string& s) { return s + std::string(35 - s.size(), ' '); }

// The second pair's find text, "a | b", holds the same three characters that separate the two
// fields of a list entry. Tests that use these pairs therefore also show that an entry is split by
// position, at 35 characters, and not at the first bar.
const std::string Pairs = "Find     :old\r\nRepl     :new\r\nFind     :a | b\r\nRepl     :c\r\n";

} // namespace

TEST(MainWindow, LoadsTheSettingsBeforeItIsShown)
{
    // Built without loading the form: default.txt has to be in place before Form_Load is called by
    // hand below, since that call is what reads it.
    QtWindowFixture w(false);
    w.tree.Write("home/default.txt", Pairs + "Directory:\\site\r\nExtToOmit:.bak\r\nbogus\r\n");
    w.tree.Write("home/site/a.htm", "x");
    w.tree.Write("home/site/b.txt", "x");
    Form1::Form_Load();
    EXPECT_EQ(w.form->window->windowTitle(), QStringLiteral("Tessaline - Version 1.2"));
    EXPECT_EQ(w.Pairs().size(), 2u);
    EXPECT_EQ(U8(Form1::Dir1->Path()), "c:\\site");
    // b.txt stands in the same folder but is left out, since the mask starts as *.htm.
    EXPECT_EQ(FileListNames(), Strings { "a.htm" });
    EXPECT_EQ(U8(Form1::XExtention->GetText()), "*.htm");
    EXPECT_EQ(U8(Form1::XDirDone->GetText()), "0");
    EXPECT_EQ(U8(Form1::XFileDone->GetText()), "0");
    EXPECT_FALSE(Form1::XMessage->Visible());
    // The line "bogus" gives one box and does not stop the load: the pairs and the directory from
    // the lines before it are in place. The box came up while the window was not yet shown, which
    // windowShown records.
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_EQ(w.boxes[0].text, "Default Loading - Wrong code bogus");
    EXPECT_FALSE(w.boxes[0].windowShown);
    EXPECT_TRUE(fs::is_directory(w.tree.At("home/@QUORVAN.TMP")));
}

TEST(MainWindow, ControlsStandWhereTheyBelong)
{
    QtWindowFixture w;
    QWidget* win = w.form->window;
    win->show();
    // The rectangles below hold only at this size; a larger window stretches some controls and
    // moves others.
    EXPECT_EQ(win->size(), QSize(786, 377));
    struct Row {
        const char* name;
        QRect geometry;
    } rows[] = {
        { "Drive1", { 16, 24, 153, 24 } },
        { "Dir1", { 16, 48, 153, 96 } },
        { "File1", { 16, 144, 153, 118 } },
        { "ListBox1", { 184, 88, 593, 116 } },
        { "XMessage", { 184, 256, 593, 41 } },
        { "XExtention", { 32, 328, 57, 19 } },
        { "XDirDone", { 120, 328, 97, 33 } },
        { "XFileDone", { 240, 328, 97, 33 } },
        { "BtnGo", { 360, 312, 89, 49 } },
        { "BtnExit", { 464, 312, 97, 49 } },
        { "BtnClear", { 576, 312, 97, 49 } },
        { "btnHelp", { 688, 312, 65, 49 } },
    };
    for (const Row& row : rows)
        EXPECT_EQ(Find<QWidget>(w, row.name)->geometry(), row.geometry) << row.name;
    // Back at its own size after a resize, they stand where they were.
    win->resize(1000, 600);
    // Growing and shrinking back catches a layout that adds each change to the current rectangles,
    // where rounding would slowly shift a control from its place.
    win->resize(786, 377);
    EXPECT_EQ(Find<QWidget>(w, "BtnGo")->geometry(), QRect(360, 312, 89, 49));
    // The pair list is fixed-pitch, so the two fields line up.
    EXPECT_TRUE(QFontInfo(Find<QListWidget>(w, "ListBox1")->font()).fixedPitch());
    EXPECT_EQ(win->focusWidget(), Find<QWidget>(w, "Drive1"));

    const char* order[] = { "Drive1", "Dir1", "File1", "BtnGo", "BtnExit", "XExtention",
        "XFileDone", "XDirDone", "XMessage", "BtnClear", "btnHelp", "ListBox1" };
    // Walks Qt's focus chain from one widget to the next that Tab stops at and that has a name, so
    // inner unnamed parts of compound widgets are passed over. The chain is a ring that also holds
    // `from`, itself such a stop, so the loop ends. Hidden widgets stay in the chain, which is why
    // XMessage can be in the order before it is ever shown.
    auto nextTabStop = [](QWidget* from) {
        QWidget* next = from->nextInFocusChain();
        while (!(next->focusPolicy() & Qt::TabFocus) || next->objectName().isEmpty())
            next = next->nextInFocusChain();
        return next;
    };
    // Twelve names give eleven steps, each checked from the expected widget and not from the one
    // last reached, so a single wrong place does not make the later steps fail as well.
    for (std::size_t i = 1; i < std::size(order); ++i)
        EXPECT_EQ(nextTabStop(Find<QWidget>(w, order[i - 1]))->objectName(),
            QString::fromLatin1(order[i]));
}

TEST(MainWindow, TheMaskFiltersTheFileListAtEveryKeystroke)
{
    QtWindowFixture w;
    for (const char* f : { "a.htm", "b.html", "c.txt", "d.HTM" })
        w.tree.Write(std::string("home/site/") + f, "x");
    w.ChooseDirectory("c:\\site");
    // The mask ignores case, so d.HTM is taken, and it must match the whole name, so b.html is
    // not.
    EXPECT_EQ(FileListNames(), (Strings { "a.htm", "d.HTM" }));
    auto* mask = Find<QLineEdit>(w, "XExtention");
    mask->selectAll();
    QTest::keyClick(mask, Qt::Key_Delete);
    EXPECT_EQ(U8(Form1::XExtention->GetText()), "");
    // An empty mask takes no file; it does not mean "no restriction".
    EXPECT_EQ(FileListNames(), Strings {});
    QTest::keyClicks(mask, "*");
    EXPECT_EQ(FileListNames(), (Strings { "a.htm", "b.html", "c.txt", "d.HTM" }));
    // The text is now *.t, which has to match the whole name: c.txt ends in "txt" and is not taken
    // until the last two keys make it *.txt. The list is worked out anew after each key, so the
    // halfway states are visible too.
    QTest::keyClicks(mask, ".t");
    EXPECT_EQ(FileListNames(), Strings {});
    QTest::keyClicks(mask, "xt");
    EXPECT_EQ(FileListNames(), Strings { "c.txt" });
}

TEST(MainWindow, ClearKeepsCountersButResetsMaskPairsAndWorkDirectory)
{
    QtWindowFixture w(true, Pairs, true);
    w.tree.Write("home/site/p.htm", "old\r\n");
    w.ChooseDirectory("c:\\site");
    Form1::BtnGo_Click();
    // Kept to compare after Clear, which must leave the message and the counters of the last run
    // standing while it empties the pairs, resets the mask and clears the work directory.
    std::string summary = U8(Form1::XMessage->GetText());
    Form1::XExtention->SetText(u"*.txt");
    // A leftover put into the work directory by hand, so that finding it empty after Clear shows
    // that something was really removed.
    w.tree.Write("home/@QUORVAN.TMP/dummy.txt", "stale");
    Find<QPushButton>(w, "BtnClear")->click();
    EXPECT_EQ(U8(Form1::XExtention->GetText()), "*.htm");
    EXPECT_TRUE(w.Pairs().empty());
    EXPECT_EQ(U8(Form1::XMessage->GetText()), summary);
    EXPECT_TRUE(Form1::XMessage->Visible());
    EXPECT_EQ(U8(Form1::XFileDone->GetText()), "1");
    EXPECT_TRUE(fs::is_empty(w.tree.At("home/@QUORVAN.TMP")));

    // Go after Clear: no pair to apply, so the file is inspected and not written.
    w.tree.Write("home/site/p.htm", "old\rline\r\nold");
    // The inode is compared because the bytes alone cannot tell a file left alone from one written
    // again with the same content; a replacement by renaming would have another inode. The text
    // mixes a lone CR, a CR LF and a last line without an end, so a pass that evened out line ends
    // would show as well.
    struct stat before { };
    struct stat after { };
    stat(w.tree.At("home/site/p.htm").c_str(), &before);
    Find<QPushButton>(w, "BtnGo")->click();
    stat(w.tree.At("home/site/p.htm").c_str(), &after);
    EXPECT_EQ(w.tree.Read("home/site/p.htm"), "old\rline\r\nold");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(U8(Form1::XMessage->GetText()),
        "Inspected 1 files, over 0 directory \r\n  0 files changed, 0 files skipped due to rules.");
}

TEST(MainWindow, HelpShowsItsEightLines)
{
    QtWindowFixture w;
    Find<QPushButton>(w, "btnHelp")->click();
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_EQ(w.boxes[0].title, "Help window");
    const std::string& text = w.boxes[0].text;
    Strings lines;
    std::size_t start = 0;
    // Each turn takes the piece up to the next CR LF and goes on two characters behind it. The
    // last piece has no CR LF after it and is added below the loop, so eight lines mean seven
    // breaks.
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    lines.push_back(text.substr(start));
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "This program will search and replace a text in any Text file.");
    EXPECT_EQ(lines[1],
        "You can choose either a single file, or a directory (for the directory you can use the "
        "file mask). ");
    EXPECT_EQ(lines[2],
        "If you change always the same strings you can use the file default.txt to put your "
        "startup choices.");
    EXPECT_EQ(lines[3], "If you find this program useful, please send 15$ thank's a lot !!!! ");
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[7].rfind("Email : ", 0), 0u);
    // The search starts at the last character, so this only says that the text does not end in a
    // line break.
    EXPECT_EQ(text.find('\n', text.size() - 1), std::string::npos);
}

TEST(MainWindow, ExitRemovesTheWorkDirectoryTheCloseBoxLeavesIt)
{
    {
        QtWindowFixture w;
        w.form->window->show();
        // Closing the window is not the same as pressing Exit: the work directory stays and
        // `ended` remains false, while Exit in the next block removes the one and sets the other.
        w.form->window->close();
        EXPECT_TRUE(fs::is_directory(w.tree.At("home/@QUORVAN.TMP")));
        EXPECT_FALSE(w.ended);
    }
    {
        QtWindowFixture w;
        Find<QPushButton>(w, "BtnExit")->click();
        EXPECT_FALSE(w.tree.Exists("home/@QUORVAN.TMP"));
        EXPECT_TRUE(w.ended);
        EXPECT_TRUE(w.boxes.empty());
    }
    {
        // Something of the user's in the work directory stops its removal: told, kept.
        QtWindowFixture w;
        w.tree.Write("home/@QUORVAN.TMP/.keep", "mine");
        Find<QPushButton>(w, "BtnExit")->click();
        EXPECT_TRUE(w.ended);
        ASSERT_EQ(w.boxes.size(), 1u);
        EXPECT_EQ(w.tree.Read("home/@QUORVAN.TMP/.keep"), "mine");
    }
}

TEST(MainWindow, ADriveThatCannotBeReadIsRefusedAndTheWindowStays)
{
    QtWindowFixture w;
    w.tree.MkDir("home/site");
    w.ChooseDirectory("c:\\site");
    // Gives drive q: a root that does not exist on the host. The Refresh that follows makes the
    // drive list take up the new letter, and choosing it then fails as an unreadable drive would.
    SetDriveRoot(u'q', w.tree.At("no-such-root"));
    Form1::Drive1->Refresh();
    auto* drives = Find<QComboBox>(w, "Drive1");
    int q = drives->findText(QStringLiteral("q:"));
    ASSERT_GE(q, 0);
    // Shown beforehand so the two outcomes differ: a refused drive leaves the message where it is,
    // an accepted one hides it at the end of the test.
    Form1::XMessage->SetVisible(true);
    drives->setCurrentIndex(q);
    // Qt sends `activated` only for a choice the user makes, not for setCurrentIndex, so the
    // signal is sent by hand to follow the same path as a pick from the list.
    emit drives->activated(q);
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_EQ(U8(Form1::Drive1->Drive()), "c:");
    // The box had already moved to q: when the refusal came, so it has to be set back; otherwise
    // it would show a drive the folder and file lists are not on.
    EXPECT_EQ(drives->currentText(), QStringLiteral("c:"));
    EXPECT_EQ(U8(Form1::Dir1->Path()), "c:\\site");
    EXPECT_TRUE(Form1::XMessage->Visible());

    // A drive that can be read moves the directory and file lists along.
    SetDriveRoot(u'q', w.tree.At("q"));
    w.tree.Write("q/top.htm", "x");
    int again = drives->findText(QStringLiteral("q:"));
    drives->setCurrentIndex(again);
    emit drives->activated(again);
    EXPECT_EQ(U8(Form1::Dir1->Path()), "q:\\");
    EXPECT_EQ(FileListNames(), Strings { "top.htm" });
    EXPECT_FALSE(Form1::XMessage->Visible());
}

TEST(MainWindow, DirectoryListWalksDownOnDoubleClick)
{
    QtWindowFixture w;
    w.tree.Write("home/site/sub/in.htm", "x");
    w.ChooseDirectory("c:\\site");
    auto* dirs = Find<QListWidget>(w, "Dir1");
    QStringList rows;
    for (int i = 0; i < dirs->count(); ++i)
        rows << dirs->item(i)->text().trimmed();
    // The rows are the root, the folders on the way down to the open one, then its subfolders. The
    // indentation that shows the depth is trimmed here. So row 2 leads one step down and row 0
    // back to the root, whatever lies between.
    EXPECT_EQ(rows, (QStringList { "c:\\", "site", "sub" }));
    emit dirs->itemDoubleClicked(dirs->item(2));
    EXPECT_EQ(U8(Form1::Dir1->Path()), "c:\\site\\sub");
    EXPECT_EQ(FileListNames(), Strings { "in.htm" });
    emit dirs->itemDoubleClicked(dirs->item(0));
    EXPECT_EQ(U8(Form1::Dir1->Path()), "c:\\");
}

TEST(PairEditor, RoundTripsAnEntry)
{
    // Each row changes the first pair in the open editor and gives the exact entry expected back:
    // two fields of 35 characters with " | " between them, 73 in all. "  two" therefore comes back
    // as its five characters and 30 blanks, and an emptied field as 35 blanks.
    struct Row {
        const char* name;
        std::function<void(QLineEdit* search, QLineEdit* replace)> edit;
        std::string entry;
    } rows[] = {
        { "untouched", [](QLineEdit*, QLineEdit*) {},
            std::string("old") + std::string(32, ' ') + " | new" + std::string(32, ' ') },
        { "40 characters cut",
            [](QLineEdit* s, QLineEdit*) { s->setText(QString(40, QLatin1Char('x'))); },
            std::string(35, 'x') + " | new" + std::string(32, ' ') },
        { "40 characters typed, 35 taken: what does not fit is seen not to",
            [](QLineEdit* s, QLineEdit* r) {
                // Checked inside the open editor, before an entry is written: the field itself has
                // to stop at 35, so that the user sees the 36th key has no effect and does not
                // lose text later.
                s->clear();
                QTest::keyClicks(s, QString(40, QLatin1Char('y')));
                EXPECT_EQ(s->text().toStdString(), std::string(35, 'y'));
                r->clear();
                QTest::keyClicks(r, QString(36, QLatin1Char('z')));
                EXPECT_EQ(r->text().toStdString(), std::string(35, 'z'));
            },
            std::string(35, 'y') + " | " + std::string(35, 'z') },
        { "emptied search", [](QLineEdit* s, QLineEdit*) { s->clear(); },
            std::string(35, ' ') + " | new" + std::string(32, ' ') },
        { "leading blanks stay",
            [](QLineEdit*, QLineEdit* r) { r->setText(QStringLiteral("  two")); },
            std::string("old") + std::string(32, ' ') + " |   two" + std::string(30, ' ') },
    };
    for (const Row& row : rows) {
        // A new window for each row, because an edit changes the pair list and the next row
        // expects to start from "old" and "new" again.
        QtWindowFixture w(true, Pairs, true);
        auto* list = Find<QListWidget>(w, "ListBox1");
        list->setCurrentRow(0);
        QString shownSearch, shownReplace, caption;
        QSize size;
        OnModal(
            [&](QWidget* modal) {
                auto* search = modal->findChild<QLineEdit*>(QStringLiteral("TxtSearch"));
                auto* replace = modal->findChild<QLineEdit*>(QStringLiteral("TxtReplace"));
                shownSearch = search->text();
                shownReplace = replace->text();
                caption = modal->windowTitle();
                size = modal->size();
                row.edit(search, replace);
                // Closing is what writes the two texts back into the entry, and it also ends the
                // modal loop so that the trigger below can return.
                modal->close();
            },
            [&] { emit list->itemDoubleClicked(list->item(0)); });
        EXPECT_EQ(caption, QStringLiteral("Search & Replace field"));
        EXPECT_EQ(size, QSize(504, 84));
        // The editor opens on the padded fields, blanks included: "old" arrives as 35 characters.
        // Texts that came in trimmed would have three.
        EXPECT_EQ(shownSearch.size(), 35) << row.name;
        EXPECT_EQ(shownReplace.size(), 35) << row.name;
        ASSERT_EQ(w.Pairs().size(), 2u);
        EXPECT_EQ(w.Pairs()[0], row.entry) << row.name;
        EXPECT_EQ(w.Pairs()[1].substr(0, 5), "a | b")
            << row.name; // the other entry keeps its place
    }
}

TEST(PairEditor, DoubleClickWithoutASelectionDoesNothing)
{
    QtWindowFixture w;
    // Called directly, with nothing selected and an empty list. If an editor did open, it would
    // wait here for someone to close it, so the test relies on the call returning at once.
    Form1::ListBox1_DblClick();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(w.Pairs().empty());
}

TEST(MessageBoxes, CopyTitleAndTextWithCtrlC)
{
    QtWindowFixture w;
    // From here message boxes are real QMessageBox windows and no longer only recorded by the
    // fixture, so OnModal can find one and send it keys.
    InstallQtMessageBoxes();
    QString copied;
    bool selectable = false;
    OnModal(
        [&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            selectable = box->textInteractionFlags() & Qt::TextSelectableByMouse;
            EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
            EXPECT_EQ(box->buttons().size(), 1);
            QTest::keyClick(box, Qt::Key_C, Qt::ControlModifier);
            // Read while the box is still open: the copy has to come from the key press, and the
            // box is dismissed only afterwards.
            copied = QApplication::clipboard()->text();
            box->accept();
        },
        [] { MsgBox(u"Directory c:\\nowhere not found, use 'C:\\' instead"); });
    EXPECT_TRUE(selectable);
    EXPECT_TRUE(copied.contains(QStringLiteral("Tessaline")));
    EXPECT_TRUE(copied.contains(QStringLiteral("c:\\nowhere not found")));
}

TEST(MainWindow, WhatTheUserDoesDuringARunIsDropped)
{
    QtWindowFixture w(true, Pairs, true);
    w.tree.Write("home/site/p.htm", "old\r\n");
    w.ChooseDirectory("c:\\site");
    w.form->window->show();
    auto* clear = Find<QPushButton>(w, "BtnClear");
    bool clicked = false;
    // The hook is called at steps of the run, on its way through a file, which makes it the place
    // to do something "while the run goes on". `clicked` limits this to the first read. Returning
    // false lets the step go ahead as usual.
    SetFaultHook([&](FaultStep step, const std::string&) {
        if (step == FaultStep::Read && !clicked) {
            clicked = true; // a click on Clear while the run goes on
            QPointF at(10, 10);
            // Posted and not sent: a sent event would reach the button at once, while a posted one
            // waits in the queue as a real click during a run does. The window must take it out
            // and drop it before the run ends.
            QCoreApplication::postEvent(clear,
                new QMouseEvent(QEvent::MouseButtonPress, at, clear->mapToGlobal(at),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
            QCoreApplication::postEvent(clear,
                new QMouseEvent(QEvent::MouseButtonRelease, at, clear->mapToGlobal(at),
                    Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
        }
        return false;
    });
    Find<QPushButton>(w, "BtnGo")->click();
    SetFaultHook(nullptr);
    // Gives a click still waiting in the queue its chance to be delivered. Had the run only put it
    // off, Clear would run here and empty the two pairs.
    QCoreApplication::processEvents();
    EXPECT_TRUE(clicked);
    EXPECT_EQ(w.Pairs().size(), 2u); // Clear did not run afterwards
    EXPECT_EQ(w.tree.Read("home/site/p.htm"), "new\r\n");
}

// The logic reads the plain controls; what the user sees and picks must be
// the same things.
TEST(MainWindow, TheWidgetsShowAndTakeWhatTheControlsHold)
{
    QtWindowFixture w(true, Pairs, true);
    for (const char* f : { "a.htm", "b.htm" })
        w.tree.Write(std::string("home/site/") + f, "x");
    w.tree.MkDir("home/site/sub");
    w.ChooseDirectory("c:\\site");

    auto* pairs = Find<QListWidget>(w, "ListBox1");
    auto shownPairs = [&] {
        Strings items;
        for (int i = 0; i < pairs->count(); ++i)
            items.push_back(pairs->item(i)->text().toStdString());
        return items;
    };
    EXPECT_EQ(shownPairs(), w.Pairs());
    Form1::ListBox1->SetList(1, u"changed");
    EXPECT_EQ(shownPairs(), w.Pairs());
    // Both directions are tried: a row picked in the widget must reach ListIndex, and a ListIndex
    // set in code must reach the widget. -1 stands for no selection, and emptying the list brings
    // the index back to it.
    pairs->setCurrentRow(1);
    EXPECT_EQ(Form1::ListBox1->ListIndex(), 1);
    Form1::ListBox1->SetListIndex(-1);
    EXPECT_TRUE(pairs->selectedItems().isEmpty());
    Form1::ListBox1->SetListIndex(0);
    EXPECT_EQ(pairs->currentRow(), 0);
    Form1::ListBox1->Clear();
    EXPECT_EQ(pairs->count(), 0);
    EXPECT_EQ(Form1::ListBox1->ListIndex(), -1);

    auto* files = Find<QListWidget>(w, "File1");
    ASSERT_EQ(files->count(), 2);
    EXPECT_EQ(FileListNames(), (Strings { "a.htm", "b.htm" }));
    files->setCurrentRow(1);
    EXPECT_EQ(U8(Form1::File1->FileName()), "b.htm");
    Form1::File1->SetListIndex(0);
    // The selection is looked at and not the current row, since Qt keeps the two apart: an item
    // can stay current with nothing selected, and it is the selection that the user sees.
    ASSERT_EQ(files->selectedItems().size(), 1);
    EXPECT_EQ(files->row(files->selectedItems().first()), 0);
    Form1::File1->SetListIndex(-1);
    EXPECT_TRUE(files->selectedItems().isEmpty());
    EXPECT_EQ(Form1::File1->ListIndex(), -1);

    auto* dirs = Find<QListWidget>(w, "Dir1");
    // Three rows: the root, the open folder and its one subfolder, indented by two blanks a level,
    // so "sub" at depth two has four. The current row is 1, the open folder, not the subfolder
    // below it.
    ASSERT_EQ(dirs->count(), 3);
    EXPECT_EQ(dirs->item(2)->text(), QStringLiteral("    sub"));
    EXPECT_EQ(dirs->currentRow(), 1);

    SetDriveRoot(u'q', w.tree.At("q"));
    w.tree.MkDir("q");
    Form1::Drive1->Refresh();
    // Set with a capital letter and shown as "q:", so the widget must find its entry whatever case
    // the code uses.
    Form1::Drive1->SetDrive(u"Q:");
    EXPECT_EQ(Find<QComboBox>(w, "Drive1")->currentText(), QStringLiteral("q:"));

    Form1::XMessage->SetText(u"one\r\ntwo");
    Form1::XMessage->Refresh();
    // The text holds CR LF, but the text widget gives its lines back with a bare newline, so the
    // two sides are not equal character for character.
    EXPECT_EQ(Find<QPlainTextEdit>(w, "XMessage")->toPlainText(), QStringLiteral("one\ntwo"));
    Form1::XMessage->SetVisible(false);
    EXPECT_TRUE(Find<QPlainTextEdit>(w, "XMessage")->isHidden());
}

// Preview and Changes stand in free space: no control of the window is
// moved or covered, and Alt+P and Alt+C press them.
TEST(ChangesWindow, PreviewAndChangesButtonsStandInFreeSpace)
{
    QtWindowFixture w;
    QWidget* win = w.form->window;
    win->show();
    auto* preview = Find<QPushButton>(w, "BtnPreview");
    auto* changes = Find<QPushButton>(w, "BtnChanges");
    EXPECT_EQ(preview->text(), QStringLiteral("&Preview"));
    EXPECT_EQ(changes->text(), QStringLiteral("&Changes"));
    EXPECT_FALSE(changes->isEnabled()); // no run yet
    // Only the window's direct children are compared, because geometry() counts from the parent,
    // and rectangles with different parents cannot be set against each other. Controls hidden at
    // the moment are passed over, so XMessage gets a check of its own below.
    for (QPushButton* added : { preview, changes }) {
        EXPECT_TRUE(QRect(QPoint(0, 0), win->size()).contains(added->geometry()));
        for (QWidget* other : win->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (other != added && other->isVisibleTo(win))
                EXPECT_FALSE(other->geometry().intersects(added->geometry()))
                    << added->objectName().toStdString() << " covers "
                    << other->objectName().toStdString() << " or "
                    << (qobject_cast<QLabel*>(other)
                               ? qobject_cast<QLabel*>(other)->text().toStdString()
                               : "");
    }
    // The message box, shown after a run, stays clear of them too.
    EXPECT_FALSE(Find<QWidget>(w, "XMessage")->geometry().intersects(preview->geometry()));
}

namespace {

// Finds the Changes window among the top-level widgets by its object name. It has to be visible,
// so a window that was closed but not yet deleted counts as gone; the tests wait on this function
// both for the window to come and for it to go.
QDialog* ChangesDialog()
{
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == QStringLiteral("Changes") && top->isVisible())
            return qobject_cast<QDialog*>(top);
    return nullptr;
}

// The changes list, its rows and what they show, through the view's model.
QTreeView* ChangesView(QDialog* dialog)
{
    // A null dialog gives a null view, so tests can hand on the result of PreviewByKeys or
    // ChangesByKeys unchecked and need only one assertion on the view.
    return dialog ? dialog->findChild<QTreeView*>(QStringLiteral("ChangesTree")) : nullptr;
}
int Rows(QTreeView* list, const QModelIndex& parent = QModelIndex())
{
    return list->model()->rowCount(parent);
}
// Column 0 is the one that carries a row's check box and its child rows, so this index is the one
// used as a parent and for the checks.
QModelIndex RowAt(QTreeView* list, int row, const QModelIndex& parent = QModelIndex())
{
    return list->model()->index(row, 0, parent);
}
QString TextAt(QTreeView* list, int row, const QModelIndex& parent = QModelIndex(), int column = 0)
{
    return list->model()->index(row, column, parent).data().toString();
}
// A row without a check box gives an invalid value, which toInt turns into 0, the same as
// Qt::Unchecked. Tests that must tell "no box" from "not checked" look at isValid() themselves.
Qt::CheckState CheckOf(const QModelIndex& index)
{
    return Qt::CheckState(index.data(Qt::CheckStateRole).toInt());
}

// Stands in for what the user picks in the Save dialog; an empty path means the dialog was
// cancelled. It lives outside the test so that the free function below can read it.
QString gReportPath;
QString ReportPathForTest(QWidget*) { return gReportPath; }

} // namespace

TEST(ChangesWindow, PreviewOpensItAndItCopiesSavesAndClosesWithEscape)
{
    QtWindowFixture w(true, "Find     :old\r\nRepl     :new\r\n", true);
    w.tree.Write("home/site/p.htm", "an old\nkeep\n");
    w.tree.Write("home/site/q.htm", "nothing\n");
    w.ChooseDirectory("c:\\site");
    QWidget* win = w.form->window;
    win->show();
    win->activateWindow();
    // Keys sent to a window that is not active may not reach its shortcuts, so the tests wait for
    // activation before they press Alt and a letter.
    ASSERT_TRUE(QTest::qWaitForWindowActive(win));
    EXPECT_EQ(
        Find<QPushButton>(w, "BtnPreview")->shortcut(), QKeySequence(QStringLiteral("Alt+P")));
    EXPECT_EQ(
        Find<QPushButton>(w, "BtnChanges")->shortcut(), QKeySequence(QStringLiteral("Alt+C")));
    // A button pressed by its key clicks a moment later, as it shows itself pressed.
    QTest::keyClick(win, Qt::Key_P, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([] { return ChangesDialog() != nullptr; }, 10000));
    QDialog* dialog = ChangesDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->windowTitle().startsWith(QStringLiteral("Tessaline - Changes")));
    EXPECT_FALSE(dialog->isModal());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // A preview writes nothing: the file still holds "old" although the window lists a line to
    // change. The same file is changed for real by the Go further down.
    EXPECT_EQ(w.tree.Read("home/site/p.htm"), "an old\nkeep\n");
    EXPECT_TRUE(Find<QPushButton>(w, "BtnChanges")->isEnabled());

    // Ctrl+C in the list, and Copy, copy the list as plain text.
    const std::string expected = U8(ChangesReport(*Form1::LastRun()));
    QTreeView* list = ChangesView(dialog);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->hasFocus());
    // Emptied before each copy, so that text left by the copy before cannot make the next check
    // pass.
    QApplication::clipboard()->clear();
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), expected);
    QApplication::clipboard()->clear();
    dialog->findChild<QPushButton*>(QStringLiteral("ChangesCopy"))->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), expected);
    EXPECT_NE(expected.find("c:\\site\\p.htm - 1 line to change"), std::string::npos);

    // Save writes the same text to the file chosen; cancelling writes nothing.
    gReportPath = QString::fromStdString(w.tree.At("saved.txt"));
    ChooseReportFile = ReportPathForTest;
    dialog->findChild<QPushButton*>(QStringLiteral("ChangesSave"))->click();
    EXPECT_EQ(w.tree.Read("saved.txt"), expected);
    gReportPath.clear();
    dialog->findChild<QPushButton*>(QStringLiteral("ChangesSave"))->click();
    // The cancelled Save must leave the earlier file as it was, neither emptied nor removed.
    EXPECT_EQ(w.tree.Read("saved.txt"), expected);
    // A file that cannot be written is told, and the window stays.
    gReportPath = QString::fromStdString(w.tree.At("no/such/dir/saved.txt"));
    // The folders on this path do not exist, so the file cannot be created. The chooser itself
    // succeeds, which makes it the writing that fails and is told.
    dialog->findChild<QPushButton*>(QStringLiteral("ChangesSave"))->click();
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_NE(w.boxes[0].text.find("The changes were not saved to"), std::string::npos);

    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([] { return ChangesDialog() == nullptr; }, 10000));
    EXPECT_EQ(ChangesDialog(), nullptr);

    // Go, then Alt+C opens the window on what Go changed.
    Find<QPushButton>(w, "BtnGo")->click();
    EXPECT_EQ(w.tree.Read("home/site/p.htm"), "an new\nkeep\n");
    // A Go does not open the list by itself, as a preview does; the user asks for it with Alt+C.
    EXPECT_EQ(ChangesDialog(), nullptr);
    win->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(win));
    QTest::keyClick(win, Qt::Key_C, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([] { return ChangesDialog() != nullptr; }, 10000));
    dialog = ChangesDialog();
    ASSERT_NE(dialog, nullptr);
    // Compared whole, where the preview's title above was only compared by its beginning. The
    // wording of the rows differs as well: the report says "1 line to change" for the preview and
    // "1 line changed" for the Go.
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Tessaline - Changes"));
    list = ChangesView(dialog);
    ASSERT_EQ(Rows(list), 1);
    EXPECT_EQ(TextAt(list, 0), QStringLiteral("c:\\site\\p.htm - 1 line"));
    QApplication::clipboard()->clear();
    dialog->findChild<QPushButton*>(QStringLiteral("ChangesCopy"))->click();
    EXPECT_EQ(
        QApplication::clipboard()->text().toStdString(), U8(ChangesReport(*Form1::LastRun())));
    EXPECT_NE(QApplication::clipboard()->text().indexOf(
                  QStringLiteral("c:\\site\\p.htm - 1 line changed")),
        -1);
    ChooseReportFile = nullptr;
}

namespace {

// VISUAL set to a script that writes its arguments, one a line, to a file of
// the tree; unset again at the end.
struct RecordingEditor {
    // The file the script leaves its arguments in. That it exists is the sign that the editor was
    // started, so Next removes it after reading.
    std::string out;
    explicit RecordingEditor(const TempTree& tree)
        : out(tree.At("visual.out"))
    {
        const std::string script = tree.At("editor.sh");
        // The script writes to a second name and then renames it. A rename within a folder happens
        // in one step, so Next never finds the file there but only half written.
        tree.Write("editor.sh",
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out + ".new' && mv '" + out + ".new' '" + out
                + "'\n");
        chmod(script.c_str(), 0755);
        // Two words: split on the blank, with no shell between.
        setenv("VISUAL", (script + "  --wait").c_str(), 1);
    }
    ~RecordingEditor() { unsetenv("VISUAL"); }
    // The arguments of its next start.
    std::string Next()
    {
        // The editor runs as a separate process, so its file comes some time after the key press.
        // If it never comes, the wait fails the test and an empty text is returned. Removing the
        // file at the end makes the following call wait for the next start and not read this one
        // again.
        EXPECT_TRUE(QTest::qWaitFor([this] { return fs::exists(out); }, 10000));
        std::string got;
        if (FILE* f = std::fopen(out.c_str(), "r")) {
            char buffer[4096];
            got.assign(buffer, std::fread(buffer, 1, sizeof buffer, f));
            std::fclose(f);
        }
        fs::remove(out);
        return got;
    }
};

// A preview by Alt+P on the main window, shown and given the focus: the
// changes window once it has the focus, nullptr where it did not come.
QDialog* PreviewByKeys(QWidget* win)
{
    win->show();
    win->activateWindow();
    if (!QTest::qWaitForWindowActive(win))
        return nullptr;
    // The key only starts things off: the button clicks a moment later, the preview runs, and then
    // the window opens. Hence the two waits, one for the window to exist and one for it to have
    // the focus that the list's keys need.
    QTest::keyClick(win, Qt::Key_P, Qt::AltModifier);
    if (!QTest::qWaitFor([] { return ChangesDialog() != nullptr; }, 10000))
        return nullptr;
    QDialog* dialog = ChangesDialog();
    return QTest::qWaitForWindowActive(dialog) ? dialog : nullptr;
}

} // namespace

// The keys of the list: Home, End, arrows, Right and Left, Space, Return,
// Ctrl+F; Escape closes.
TEST(ChangesWindow, KeysCheckOpenFilterAndClose)
{
    QtWindowFixture w(true, "Find     :old\r\nRepl     :new\r\n", true);
    w.tree.Write("home/site/a.htm", "old a\nkeep\nold b\n");
    w.tree.Write("home/site/b.htm", "x old\n");
    w.tree.Write("home/site/c.htm", "old c\n");
    w.ChooseDirectory("c:\\site");
    RecordingEditor editor(w.tree);
    QWidget* win = w.form->window;
    QDialog* dialog = PreviewByKeys(win);
    QTreeView* list = ChangesView(dialog);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(Rows(list), 3);
    const std::string host = w.tree.At("home/site/a.htm");

    QTest::keyClick(list, Qt::Key_End);
    // The current index may stand in another column of the row, so it is brought to column 0
    // before it is compared with RowAt.
    EXPECT_EQ(list->currentIndex().siblingAtColumn(0), RowAt(list, 2));
    QTest::keyClick(list, Qt::Key_Home);
    const QModelIndex first = RowAt(list, 0);
    EXPECT_EQ(list->currentIndex().siblingAtColumn(0), first);
    EXPECT_TRUE(first.data().toString().startsWith(QStringLiteral("c:\\site\\a.htm - 2 lines")));
    // Right opens the file's lines, read from it; Down goes to the first.
    QTest::keyClick(list, Qt::Key_Right);
    EXPECT_TRUE(list->isExpanded(first));
    ASSERT_EQ(Rows(list, first), 2);
    EXPECT_EQ(TextAt(list, 0, first), QStringLiteral("line 1"));
    EXPECT_EQ(TextAt(list, 0, first, 1), QStringLiteral("old a"));
    EXPECT_EQ(TextAt(list, 0, first, 2), QStringLiteral("new a"));
    EXPECT_EQ(TextAt(list, 1, first), QStringLiteral("line 3"));
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(list->currentIndex().siblingAtColumn(0), RowAt(list, 0, first));
    // Return opens the editor at the line: VISUAL's words, +LINE, the path.
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(editor.Next(), "--wait\n+1\n" + host + "\n");
    EXPECT_TRUE(dialog->isVisible());
    // Space on a line row toggles it; the file shows it partly checked.
    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_EQ(CheckOf(RowAt(list, 0, first)), Qt::Unchecked);
    EXPECT_EQ(CheckOf(first), Qt::PartiallyChecked);
    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_EQ(CheckOf(first), Qt::Checked);
    // Left goes up to the file, and closes it; Return there opens the file.
    QTest::keyClick(list, Qt::Key_Left);
    EXPECT_EQ(list->currentIndex().siblingAtColumn(0), first);
    QTest::keyClick(list, Qt::Key_Left);
    EXPECT_FALSE(list->isExpanded(first));
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(editor.Next(), "--wait\n" + host + "\n");
    // Space on the file toggles all its lines.
    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_EQ(CheckOf(first), Qt::Unchecked);
    // The file was closed by Left, so its rows have to be opened again before the check on a line
    // can be read.
    QTest::keyClick(list, Qt::Key_Right);
    EXPECT_EQ(CheckOf(RowAt(list, 1, first)), Qt::Unchecked);
    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_EQ(CheckOf(first), Qt::Checked);
    // A double-click on a line opens it too.
    const QRect row = list->visualRect(RowAt(list, 1, first));
    const QPoint at(list->columnWidth(0) + 20, row.center().y());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(editor.Next(), "--wait\n+3\n" + host + "\n");
    // Ctrl+F goes to the filter, which narrows the rows.
    QTest::keyClick(list, Qt::Key_F, Qt::ControlModifier);
    auto* filter = dialog->findChild<QLineEdit*>(QStringLiteral("ChangesFilter"));
    ASSERT_NE(filter, nullptr);
    EXPECT_TRUE(filter->hasFocus());
    QTest::keyClicks(filter, QStringLiteral("x old"));
    ASSERT_EQ(Rows(list), 1);
    EXPECT_TRUE(TextAt(list, 0).startsWith(QStringLiteral("c:\\site\\b.htm")));
    filter->clear();
    EXPECT_EQ(Rows(list), 3);
    // Escape closes the window.
    QTest::keyClick(list, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([] { return ChangesDialog() == nullptr; }, 10000));
}

// A filter over more files than one piece reads: Copy, pressed while the
// files are read, takes the whole filter's list; the rows come in run order
// with their checks; a text typed over it, and Escape while it reads, stop it.
TEST(ChangesWindow, AFilterOverManyFilesCopiedWhileItReads)
{
    QtWindowFixture w(true, "Find     :old\r\nRepl     :new\r\n", true);
    // Of 1200 files, those whose number ends in 3 hold "zebra": 3, 13 and so on up to 1193, which
    // makes 120. The other 1080 hold "line". Both counts are used below.
    for (int i = 0; i < 1200; ++i)
        w.tree.Write("home/site/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".htm",
            i % 10 == 3 ? "an old zebra\n" : "an old line\n");
    w.ChooseDirectory("c:\\site");
    QDialog* dialog = PreviewByKeys(w.form->window);
    QTreeView* list = ChangesView(dialog);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(Rows(list), 1200);
    RunRecord* run = Form1::LastRunToReview();
    ASSERT_NE(run, nullptr);
    // A zebra's file unchecked first: its row keeps the check.
    std::size_t off = 0;
    // Looks for the first such file in the order of the run's record, which follows the folders
    // and not the numbers, so its place cannot be worked out beforehand.
    while (off < run->changes.size() && !U8(run->changes[off].path).ends_with("3.htm"))
        ++off;
    ASSERT_LT(off, run->changes.size());
    QTest::keyClick(list, Qt::Key_Home);
    // One Down moves one file on because no file is opened; with lines showing, the count would no
    // longer match the position in the record.
    for (std::size_t i = 0; i < off; ++i)
        QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_EQ(CheckOf(RowAt(list, int(off))), Qt::Unchecked);
    // A second list over the same record, filtered directly with no window involved, serves as the
    // measure for what the window shows. It is made after the file was unchecked, so its text
    // belongs to the same state.
    ChangesList alone(*run);
    alone.SetFilter(u"zebra");
    ASSERT_EQ(alone.ShownFiles().size(), 120u);
    const std::string expected = U8(alone.PlainText());

    auto* filter = dialog->findChild<QLineEdit*>(QStringLiteral("ChangesFilter"));
    auto* looking = dialog->findChild<QLabel*>(QStringLiteral("ChangesLooking"));
    ASSERT_NE(filter, nullptr);
    ASSERT_NE(looking, nullptr);
    QApplication::clipboard()->clear();
    filter->setText(QStringLiteral("zebra"));
    dialog->findChild<QPushButton*>(QStringLiteral("ChangesCopy"))->click();
    // Copy comes right after the text was set, with no time for the events to run. The copied text
    // must still be that of the finished filter, so Copy has to complete the reading first; the
    // hidden "looking" label confirms that it did.
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), expected);
    EXPECT_FALSE(looking->isVisible());
    ASSERT_EQ(Rows(list), 120);
    for (int row = 0; row < 120; ++row) {
        const std::size_t f = alone.ShownFiles()[std::size_t(row)];
        // The row's text begins with the path and goes on with the number of lines, so only the
        // length of the path is compared. The row numbers must match `alone` one for one, which
        // checks the order as well.
        EXPECT_EQ(
            FromQ(TextAt(list, row)).substr(0, run->changes[f].path.size()), run->changes[f].path);
        EXPECT_EQ(CheckOf(RowAt(list, row)), f == off ? Qt::Unchecked : Qt::Checked);
    }
    // Typed over while it reads: the last text's rows, once it has looked.
    filter->clear();
    // Typed, cut back to "lin" and completed again, so several filters start in quick succession.
    // The first letter alone is in the "old" of all 1200 files; rows left over from an earlier
    // filter would make the count differ from 1080.
    QTest::keyClicks(filter, QStringLiteral("line"));
    QTest::keyClick(filter, Qt::Key_Backspace);
    QTest::keyClick(filter, Qt::Key_E);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !looking->isVisible(); }, 30000));
    EXPECT_EQ(Rows(list), 1080);
    // Escape while it reads closes the window.
    filter->setText(QStringLiteral("zebra"));
    QTest::keyClick(list, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([] { return ChangesDialog() == nullptr; }, 10000));
}

// Alt+P, Home, Space, Escape, Go: the first file stays as it was, the others
// change; a new Alt+P, Home, Right, Down, Return opens the editor at the
// first changed line of the first file.
TEST(ChangesWindow, ReviewedFromTheKeysThenGo)
{
    QtWindowFixture w(true, "Find     :old\r\nRepl     :new\r\n", true);
    w.tree.Write("home/site/a.htm", "old a\n");
    w.tree.Write("home/site/b.htm", "old b\n");
    w.tree.Write("home/site/c.htm", "keep\nold c\n");
    w.ChooseDirectory("c:\\site");
    RecordingEditor editor(w.tree);
    QWidget* win = w.form->window;
    QDialog* dialog = PreviewByKeys(win);
    QTreeView* list = ChangesView(dialog);
    ASSERT_NE(list, nullptr);
    QTest::keyClick(list, Qt::Key_Home);
    // The check taken off here is kept by the run's record and not by the window, which is closed
    // with Escape before Go is pressed.
    QTest::keyClick(list, Qt::Key_Space);
    QTest::keyClick(list, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([] { return ChangesDialog() == nullptr; }, 10000));
    win->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(win));
    QTest::keyClick(win, Qt::Key_G, Qt::AltModifier);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return w.tree.Read("home/site/c.htm") == "keep\nnew c\n"; }, 10000));
    EXPECT_EQ(w.tree.Read("home/site/a.htm"), "old a\n");
    EXPECT_EQ(w.tree.Read("home/site/b.htm"), "new b\n");
    // a.htm was unchecked as a whole, so it counts as one file and not as a file with one line.
    EXPECT_NE(U8(Form1::XMessage->GetText()).find("1 files and 0 lines left out as unchecked."),
        std::string::npos);

    dialog = PreviewByKeys(win);
    list = ChangesView(dialog);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(Rows(list), 1);
    QTest::keyClick(list, Qt::Key_Home);
    QTest::keyClick(list, Qt::Key_Right);
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(editor.Next(), "--wait\n+1\n" + w.tree.At("home/site/a.htm") + "\n");
    QTest::keyClick(list, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([] { return ChangesDialog() == nullptr; }, 10000));
}

// A file beyond the lines kept opens into its first lines and a row "and N
// more lines"; its lines have no check boxes, since it is checked whole,
// and Space on one changes nothing. Memory that runs out while its row
// opens is told, the row stays closed and opens once there is memory.
TEST(ChangesWindow, AFileBeyondTheLinesKeptAndMemoryThatRunsOutOpeningIt)
{
    QtWindowFixture w(true, "Find     :old\r\nRepl     :new\r\n", true);
    // Two lines more than the list keeps, each with a match, so the count in the last row is 2 and
    // the file counts as beyond the limit.
    std::string big;
    for (std::int64_t n = 1; n <= LinesKeptMost + 2; ++n)
        big += "old " + std::to_string(n) + "\n";
    w.tree.Write("home/site/big.htm", big);
    w.ChooseDirectory("c:\\site");
    QWidget* win = w.form->window;
    QDialog* dialog = PreviewByKeys(win);
    QTreeView* list = ChangesView(dialog);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(Rows(list), 1);
    const QModelIndex file = RowAt(list, 0);
    EXPECT_EQ(file.data().toString(),
        ToQ(u"c:\\site\\big.htm - " + NumberText(double(LinesKeptMost + 2)) + u" lines"));
    const std::string host = w.tree.At("home/site/big.htm");
    w.boxes.clear();
    // Throws as soon as this file is read, which is what opening its row does, so the allocation
    // fails at a known place. The comparison is with the host path, the form in which the hook is
    // given it.
    SetFaultHook([&](FaultStep step, const std::string& path) -> bool {
        if (step == FaultStep::Read && path == host)
            throw std::bad_alloc();
        return false;
    });
    list->setCurrentIndex(file);
    QTest::keyClick(list, Qt::Key_Right);
    // Taken off before the row is tried again; the second Right has to succeed under ordinary
    // conditions.
    SetFaultHook(nullptr);
    EXPECT_EQ(w.BoxTexts(),
        std::vector<std::string> { "Out of memory: the lines of c:\\site\\big.htm cannot be "
                                   "shown" });
    EXPECT_EQ(Rows(list, file), 0);
    EXPECT_FALSE(list->isExpanded(file));
    QTest::keyClick(list, Qt::Key_Right);
    ASSERT_TRUE(list->isExpanded(file));
    // The lines kept and one more row for the rest. With rows counted from 0, the last kept line
    // stands at LinesKeptMost - 1 and the "and 2 more lines" row at LinesKeptMost.
    ASSERT_EQ(Rows(list, file), int(LinesKeptMost) + 1);
    EXPECT_EQ(TextAt(list, 0, file, 1), QStringLiteral("old 1"));
    EXPECT_EQ(TextAt(list, int(LinesKeptMost) - 1, file),
        ToQ(u"line " + NumberText(double(LinesKeptMost))));
    EXPECT_EQ(TextAt(list, int(LinesKeptMost), file), QStringLiteral("and 2 more lines"));
    EXPECT_FALSE(RowAt(list, 0, file).data(Qt::CheckStateRole).isValid());
    EXPECT_EQ(CheckOf(file), Qt::Checked);
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_EQ(CheckOf(file), Qt::Checked);
    EXPECT_FALSE(RowAt(list, 0, file).data(Qt::CheckStateRole).isValid());
    // Back up to the file's own row, where Space does work: the file can only be taken or left as
    // a whole.
    QTest::keyClick(list, Qt::Key_Left);
    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_EQ(CheckOf(file), Qt::Unchecked);
    QTest::keyClick(list, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([] { return ChangesDialog() == nullptr; }, 10000));
}

namespace {

// Alt+C on the main window: the changes window on the latest run, with the
// focus; nullptr where it did not come.
QDialog* ChangesByKeys(QWidget* win)
{
    // Unlike PreviewByKeys this does not show the window first, so it has to be visible already;
    // and it starts no run but opens the list of the one made last.
    win->activateWindow();
    if (!QTest::qWaitForWindowActive(win))
        return nullptr;
    QTest::keyClick(win, Qt::Key_C, Qt::AltModifier);
    if (!QTest::qWaitFor([] { return ChangesDialog() != nullptr; }, 10000))
        return nullptr;
    QDialog* dialog = ChangesDialog();
    return QTest::qWaitForWindowActive(dialog) ? dialog : nullptr;
}

// The columns of `cell` in which the list's picture has the amber ground
// of a replaced stretch.
int AmberColumns(const QImage& shot, const QRect& cell)
{
    int columns = 0;
    // Counts a column once, at its first amber pixel from the top, so letters drawn over the
    // ground do not lower the count as long as some ground shows above or below them. The cell is
    // cut to the picture, since a wide column may reach beyond the visible part.
    for (int x = std::max(cell.left(), 0); x <= cell.right() && x < shot.width(); ++x)
        for (int y = std::max(cell.top(), 0); y <= cell.bottom() && y < shot.height(); ++y)
            if (shot.pixelColor(x, y) == QColor(255, 200, 60)) {
                ++columns;
                break;
            }
    return columns;
}

} // namespace

// A Go's list is only read: no row has a check box, and Space changes
// nothing; a preview's rows have theirs.
TEST(ChangesWindow, AGosListHasNoCheckBoxes)
{
    QtWindowFixture w(true, "Find     :old\r\nRepl     :new\r\n", true);
    w.tree.Write("home/site/a.htm", "old a\nkeep\nold b\n");
    w.ChooseDirectory("c:\\site");
    QWidget* win = w.form->window;
    QDialog* dialog = PreviewByKeys(win);
    QTreeView* list = ChangesView(dialog);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(Rows(list), 1);
    EXPECT_TRUE(RowAt(list, 0).flags() & Qt::ItemIsUserCheckable);
    EXPECT_EQ(CheckOf(RowAt(list, 0)), Qt::Checked);
    QTest::keyClick(list, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([] { return ChangesDialog() == nullptr; }, 10000));

    // The same file as in the preview before, now really changed: what takes the check boxes away
    // is that the record is a Go's.
    Find<QPushButton>(w, "BtnGo")->click();
    ASSERT_EQ(w.tree.Read("home/site/a.htm"), "new a\nkeep\nnew b\n");
    dialog = ChangesByKeys(win);
    list = ChangesView(dialog);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(Rows(list), 1);
    QTest::keyClick(list, Qt::Key_Home);
    QTest::keyClick(list, Qt::Key_Right);
    const QModelIndex file = RowAt(list, 0);
    ASSERT_EQ(Rows(list, file), 2);
    for (const QModelIndex& row : { file, RowAt(list, 0, file), RowAt(list, 1, file) }) {
        // Both signs are checked, the value that makes the view draw a box and the flag that lets
        // the user change it.
        EXPECT_FALSE(row.data(Qt::CheckStateRole).isValid()) << row.data().toString().toStdString();
        EXPECT_FALSE(row.flags() & Qt::ItemIsUserCheckable);
    }
    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_FALSE(RowAt(list, 0).data(Qt::CheckStateRole).isValid());
    QTest::keyClick(list, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([] { return ChangesDialog() == nullptr; }, 10000));
}

// Before and After show the first replaced stretch whole, wherever it
// stands in the line: at its start, past the cell's width, and past the
// first 40 characters of a line cut around it.
TEST(ChangesWindow, BeforeAndAfterShowTheFirstStretchWhole)
{
    QtWindowFixture w(true, "Find     :Python\r\nRepl     :Snake\r\n", true);
    // Three places for the word: at the start, after 101 characters and after 201. In the last two
    // it stands behind a long run of x, so a cell that simply began with the start of the line
    // would not reach it.
    const std::string lines[] = {
        "Python at the start\n",
        std::string(100, 'x') + " Python " + std::string(15, 'y') + "\n",
        std::string(200, 'x') + " Python " + std::string(150, 'y') + "\n",
    };
    w.tree.Write("home/site/a.htm", lines[0] + lines[1] + lines[2]);
    w.ChooseDirectory("c:\\site");
    QDialog* dialog = PreviewByKeys(w.form->window);
    QTreeView* list = ChangesView(dialog);
    ASSERT_NE(list, nullptr);
    QTest::keyClick(list, Qt::Key_Home);
    QTest::keyClick(list, Qt::Key_Right);
    const QModelIndex file = RowAt(list, 0);
    ASSERT_EQ(Rows(list, file), 3);
    const QFontMetrics metrics(list->font());
    const QImage shot = list->viewport()->grab().toImage();
    for (int row = 0; row < 3; ++row) {
        const QModelIndex line = RowAt(list, row, file);
        const QRect before = list->visualRect(line.siblingAtColumn(1));
        const QRect after = list->visualRect(line.siblingAtColumn(2));
        // The amber ground must be just as wide as the word in the list's font: fewer columns
        // would mean that the word is cut off, more that the ground covers something beside it.
        // "Python" is measured in the Before column and "Snake" in the After column.
        EXPECT_EQ(AmberColumns(shot, before), metrics.horizontalAdvance(QStringLiteral("Python")))
            << "line " << row + 1;
        EXPECT_EQ(AmberColumns(shot, after), metrics.horizontalAdvance(QStringLiteral("Snake")))
            << "line " << row + 1;
    }
    QTest::keyClick(list, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([] { return ChangesDialog() == nullptr; }, 10000));
}

// The window fits the screen, buttons and all; at its size on a screen that
// holds it, Before and After are each at least 40 characters wide; the list
// and both columns grow with the window.
TEST(ChangesWindow, FitsTheScreenAndItsListGrowsWithIt)
{
    QtWindowFixture w(true, "Find     :old\r\nRepl     :new\r\n", true);
    w.tree.Write("home/site/a.htm", "old a\n");
    w.ChooseDirectory("c:\\site");
    QDialog* dialog = PreviewByKeys(w.form->window);
    QTreeView* list = ChangesView(dialog);
    ASSERT_NE(list, nullptr);
    // The available part of the screen leaves out panels and docks. The frame is compared and not
    // only the content, since title bar and borders need room too.
    const QRect screen = dialog->screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(dialog->frameGeometry()))
        << dialog->frameGeometry().width() << "x" << dialog->frameGeometry().height() << " on "
        << screen.width() << "x" << screen.height();
    for (const char* name : { "ChangesCopy", "ChangesSave", "ChangesClose" }) {
        auto* button = dialog->findChild<QPushButton*>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr) << name;
        // A button's own position counts from its parent, so it is turned into screen coordinates
        // before it is compared with the screen.
        const QRect global(button->mapToGlobal(QPoint(0, 0)), button->size());
        EXPECT_TRUE(screen.contains(global)) << name;
    }
    dialog->resize(900, 520);
    // The layout follows a resize through events, so the column widths are right only after these
    // have been handled.
    QApplication::processEvents();
    const int chars40 = QFontMetrics(list->font()).horizontalAdvance(QString(40, u'x'));
    EXPECT_GE(list->columnWidth(1), chars40);
    EXPECT_GE(list->columnWidth(2), chars40);
    const QSize was = list->size();
    const int beforeWas = list->columnWidth(1);
    const int afterWas = list->columnWidth(2);
    dialog->resize(1100, 700);
    QApplication::processEvents();
    EXPECT_GT(list->width(), was.width());
    EXPECT_GT(list->height(), was.height());
    EXPECT_GT(list->columnWidth(1), beforeWas);
    EXPECT_GT(list->columnWidth(2), afterWas);
    QTest::keyClick(list, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([] { return ChangesDialog() == nullptr; }, 10000));
}

// The model over a preview's record: a row per file and one per failure,
// a file's lines read when it is opened, the filter narrowing the rows, and
// the checks set through it left out by the Go that follows.
TEST(ChangesModel, RowsLinesFilterAndChecksCarriedToTheGo)
{
    QtWindowFixture w(true, "Find     :old\r\nRepl     :new\r\n", true);
    w.tree.Write("home/site/a.htm", "old a\nkeep\nold b\n");
    w.tree.Write("home/site/b.htm", "x old\n");
    w.tree.Write("home/site/c.htm", "old c\n");
    // The length is given because the text holds a zero byte, at which a plain C string would end.
    // That byte makes the file binary, so the run leaves it and the model shows it as its note
    // row.
    w.tree.Write("home/site/d.htm", std::string("old\0bin\n", 8));
    w.ChooseDirectory("c:\\site");
    Find<QPushButton>(w, "BtnPreview")->click();
    ASSERT_TRUE(QTest::qWaitFor([] { return ChangesDialog() != nullptr; }, 10000));
    // The window was only the way to a preview. It is closed so that the model made below is the
    // one through which the record is read and changed.
    ChangesDialog()->close();
    RunRecord* run = Form1::LastRunToReview();
    ASSERT_NE(run, nullptr);
    // A shared pointer that points at the record but owns nothing: the record belongs to Form1 and
    // must not be deleted along with the model. In turn it has to stay alive as long as the model
    // is used.
    ChangesModel model(std::shared_ptr<RunRecord>(std::shared_ptr<RunRecord>(), run));
    ASSERT_EQ(model.rowCount(), 4);
    const QModelIndex a = model.index(0, 0);
    EXPECT_EQ(a.data().toString(), QStringLiteral("c:\\site\\a.htm - 2 lines"));
    EXPECT_EQ(model.KindOf(a), ChangesModel::FileRow);
    EXPECT_EQ(model.KindOf(model.index(3, 0)), ChangesModel::NoteRow);
    EXPECT_TRUE(model.index(3, 0).data().toString().startsWith(QStringLiteral("Left unchanged: ")));
    // Lines read when the row is opened, not before.
    EXPECT_TRUE(model.hasChildren(a));
    // The file says it has children before one of them exists, so the view can draw its arrow;
    // until FetchLines is called the row count stays 0 and the file is not read.
    EXPECT_FALSE(model.LinesFetched(a));
    EXPECT_EQ(model.rowCount(a), 0);
    model.FetchLines(a);
    ASSERT_EQ(model.rowCount(a), 2);
    EXPECT_EQ(model.index(1, 0, a).data().toString(), QStringLiteral("line 3"));
    EXPECT_EQ(model.index(1, 1, a).data().toString(), QStringLiteral("old b"));
    EXPECT_EQ(model.index(1, 2, a).data().toString(), QStringLiteral("new b"));
    // Asked from column 2, the parent is still the file's index in column 0, as Qt's views expect
    // of a tree model.
    EXPECT_EQ(model.parent(model.index(1, 2, a)), a);
    EXPECT_EQ(model.LineOf(model.index(1, 0, a)), 3);
    // Checks: line 3 of a.htm off, c.htm off by its box.
    model.Toggle(model.index(1, 0, a));
    EXPECT_EQ(CheckOf(a), Qt::PartiallyChecked);
    EXPECT_TRUE(model.setData(model.index(2, 0), Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_EQ(CheckOf(model.index(2, 0)), Qt::Unchecked);
    // A failure's row has nothing to check, so the model refuses and the Go is not affected.
    EXPECT_FALSE(model.setData(model.index(3, 0), Qt::Unchecked, Qt::CheckStateRole));
    // The filter narrows the rows in the model; failures stay.
    model.BeginFilter(u"x old");
    // Does the rest of the filter's reading at once, where the window lets it go on in pieces
    // between events. Two rows remain: b.htm and the failure.
    model.FinishFilter();
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.index(0, 0).data().toString(), QStringLiteral("c:\\site\\b.htm - 1 line"));
    // An empty filter has nothing to read, so the four rows are back without FinishFilter. The
    // lines of a.htm were dropped with the old rows and would be read again when opened.
    model.BeginFilter(Text());
    EXPECT_EQ(model.rowCount(), 4);
    EXPECT_FALSE(model.LinesFetched(model.index(0, 0)));

    Find<QPushButton>(w, "BtnGo")->click();
    EXPECT_EQ(w.tree.Read("home/site/a.htm"), "new a\nkeep\nold b\n");
    EXPECT_EQ(w.tree.Read("home/site/b.htm"), "x new\n");
    EXPECT_EQ(w.tree.Read("home/site/c.htm"), "old c\n");
}

// Undo and Stop stand in the same band, clear of every other control; Alt+U
// presses Undo, which is enabled only while the last run has something to
// take back; Stop is enabled only during a run.
TEST(UndoAndStop, ButtonsStandInFreeSpaceAndUndoByItsKey)
{
    QtWindowFixture w(true, "Find     :old\r\nRepl     :new\r\n", true);
    w.tree.Write("home/site/p.htm", "an old\r\n");
    w.ChooseDirectory("c:\\site");
    QWidget* win = w.form->window;
    win->show();
    auto* undo = Find<QPushButton>(w, "BtnUndo");
    auto* stop = Find<QPushButton>(w, "BtnStop");
    EXPECT_EQ(undo->text(), QStringLiteral("&Undo"));
    EXPECT_EQ(stop->text(), QStringLiteral("Stop"));
    EXPECT_EQ(undo->shortcut(), QKeySequence(QStringLiteral("Alt+U")));
    for (QPushButton* added : { undo, stop }) {
        EXPECT_TRUE(QRect(QPoint(0, 0), win->size()).contains(added->geometry()));
        for (QWidget* other : win->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (other != added && other->isVisibleTo(win))
                EXPECT_FALSE(other->geometry().intersects(added->geometry()))
                    << added->objectName().toStdString() << " covers "
                    << other->objectName().toStdString();
    }
    EXPECT_FALSE(undo->isEnabled());
    EXPECT_FALSE(stop->isEnabled());

    bool stopEnabledDuringRun = false;
    SetFaultHook([&](FaultStep, const std::string&) {
        // Remembers whether Stop was enabled at one of the steps at least; looking at it only
        // after the run would show it disabled again.
        stopEnabledDuringRun = stopEnabledDuringRun || stop->isEnabled();
        return false;
    });
    Find<QPushButton>(w, "BtnGo")->click();
    SetFaultHook(nullptr);
    EXPECT_TRUE(stopEnabledDuringRun);
    EXPECT_FALSE(stop->isEnabled());
    EXPECT_EQ(w.tree.Read("home/site/p.htm"), "an new\r\n");
    EXPECT_TRUE(undo->isEnabled());

    win->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(win));
    QTest::keyClick(win, Qt::Key_U, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !undo->isEnabled(); }, 10000));
    EXPECT_EQ(w.tree.Read("home/site/p.htm"), "an old\r\n");
    // The summary names what Undo did, and the file is back to its old bytes, CR LF included. With
    // nothing left to take back, the button is disabled, which is what the wait above looks for.
    EXPECT_EQ(
        U8(Form1::XMessage->GetText()), "Undo: 1 files restored as they were before the last run.");
}

// A run of 40,000 files, more than a 16-bit count holds: the summary, the
// record's header that Changes shows and Undo's summary tell them all.
TEST(UndoAndStop, FortyThousandFilesAreCountedWhole)
{
    QtWindowFixture w(true, "Find     :old\r\nRepl     :new\r\n", true);
    for (int d = 0; d < 40; ++d)
        for (int f = 0; f < 1000; ++f)
            w.tree.Write(
                "home/many/d" + std::to_string(d) + "/f" + std::to_string(f) + ".htm", "an old\n");
    w.ChooseDirectory("c:\\many");
    Find<QPushButton>(w, "BtnGo")->click();
    // 40 folders of 1000 files each. A signed 16-bit count ends at 32767 and would show a wrong or
    // negative number here.
    EXPECT_EQ(U8(Form1::XMessage->GetText()), Summary(40000, 40, 40000, 0));
    EXPECT_EQ(U8(Form1::XFileDone->GetText()), "40000");
    EXPECT_EQ(w.tree.Read("home/many/d39/f999.htm"), "an new\n");
    ASSERT_NE(Form1::LastRun(), nullptr);
    const std::string report = U8(ChangesReport(*Form1::LastRun()));
    // The header ends at the blank line before the first path, which begins with "c:". The rest,
    // one entry for each of 40000 files, is not compared.
    EXPECT_EQ(report.substr(0, report.find("\n\nc:")),
        "Inspected 40000 files, over 40 directory \n  40000 files changed, 0 files skipped due "
        "to rules.\n\nFiles changed: 40000")
        << report.substr(0, 300);
    Find<QPushButton>(w, "BtnUndo")->click();
    EXPECT_EQ(U8(Form1::XMessage->GetText()),
        "Undo: 40000 files restored as they were before the last run.");
    // Undo leaves the counter of the last Go standing; only the message changes.
    EXPECT_EQ(U8(Form1::XFileDone->GetText()), "40000");
    EXPECT_EQ(w.tree.Read("home/many/d39/f999.htm"), "an old\n");
    EXPECT_TRUE(w.boxes.empty()) << w.BoxTexts()[0];
}

// Escape, or a press on Stop, during a run stops it after the file in hand:
// the window takes them at its next look (a look comes at most every 33 ms,
// so the hook waits that long), and drops all else as ever.
TEST(UndoAndStop, EscapeOrStopDuringARunStopsItAfterTheFileInHand)
{
    struct Row {
        const char* name;
        bool escape;
    } rows[] = { { "Escape", true }, { "a press on Stop", false } };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QtWindowFixture w(true, "Find     :old\r\nRepl     :new\r\n", true);
        for (int i = 0; i < 5; ++i)
            w.tree.Write("home/site/f" + std::to_string(i) + ".htm", "old\r\n");
        w.ChooseDirectory("c:\\site");
        QWidget* win = w.form->window;
        win->show();
        auto* stop = Find<QPushButton>(w, "BtnStop");
        auto* clear = Find<QPushButton>(w, "BtnClear");
        bool pressed = false;
        SetFaultHook([&](FaultStep step, const std::string& path) {
            // Acts once, while the third file is being read. f0 and f1 are then done, and f2 is
            // the file in hand that still has to be finished.
            if (step == FaultStep::Read && !pressed && path.find("f2.htm") != std::string::npos) {
                pressed = true;
                QWidget* to = row.escape ? win : static_cast<QWidget*>(stop);
                QPointF at(10, 10);
                // Escape goes to the window, while the press goes to the Stop button itself. The
                // press alone has to be enough: no release is posted for it.
                if (row.escape)
                    QCoreApplication::postEvent(
                        to, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
                else
                    QCoreApplication::postEvent(to,
                        new QMouseEvent(QEvent::MouseButtonPress, at, to->mapToGlobal(at),
                            Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
                // And a click on Clear, which is dropped.
                QCoreApplication::postEvent(clear,
                    new QMouseEvent(QEvent::MouseButtonPress, at, clear->mapToGlobal(at),
                        Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
                QCoreApplication::postEvent(clear,
                    new QMouseEvent(QEvent::MouseButtonRelease, at, clear->mapToGlobal(at),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
                // Longer than the 33 ms between two looks, so the next look is due when the run
                // goes on, and the events are taken before f3 is begun.
                QTest::qSleep(40);
            }
            return false;
        });
        Find<QPushButton>(w, "BtnGo")->click();
        SetFaultHook(nullptr);
        QCoreApplication::processEvents();
        EXPECT_TRUE(pressed);
        // f0, f1 and f2 are changed, f3 and f4 untouched: the run stops between files and never
        // leaves one half done. The summary counts the same three.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(w.tree.Read("home/site/f" + std::to_string(i) + ".htm"),
                i <= 2 ? "new\r\n" : "old\r\n")
                << i;
        EXPECT_EQ(U8(Form1::XMessage->GetText()),
            "Stopped: inspected 3 files, over 0 directory \r\n  3 files changed, 0 files skipped "
            "due to rules.");
        EXPECT_EQ(w.Pairs().size(), 1u); // Clear did not run
        EXPECT_FALSE(stop->isEnabled());
    }
}

namespace {

// The window shown and active, so that its keys reach it.
QWidget* Shown(QtWindowFixture& w)
{
    QWidget* win = w.form->window;
    win->show();
    win->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(win));
    return win;
}

// A control added in free space: inside the window, covering nothing.
void ExpectInFreeSpace(QWidget* win, QWidget* added)
{
    EXPECT_TRUE(QRect(QPoint(0, 0), win->size()).contains(added->geometry()))
        << added->objectName().toStdString();
    // Captions are children of the window too, so a control that hides part of a label is caught
    // as well. Rectangles that only touch at their edges do not count as covering each other.
    for (QWidget* other : win->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (other != added && other->isVisibleTo(win))
            EXPECT_FALSE(other->geometry().intersects(added->geometry()))
                << added->objectName().toStdString() << " covers "
                << other->objectName().toStdString();
}

// One-letter finds, so that the order of the list can be read off as a short word. The leading
// comment line belongs to the user and must still be there after each save.
const std::string ThreePairs
    = "# mine\nFind     :a\nRepl     :1\nFind     :b\nRepl     :2\nFind     :c\nRepl     :3\n";

// Gives the first letter of each row as one word: the pairs above read "abc", and "bac" after the
// first is moved down. It reads the widget and checks its length against the plain list, so that
// the two cannot drift apart unseen.
std::string FindsShown(QtWindowFixture& w)
{
    auto* list = Find<QListWidget>(w, "ListBox1");
    std::string s;
    for (int i = 0; i < list->count(); ++i)
        s += list->item(i)->text().trimmed().left(1).toStdString();
    EXPECT_EQ(list->count(), Form1::ListBox1->ListCount());
    return s;
}

// Types into the pair editor that `trigger` opens, then closes it with Escape.
void TypePair(const char* find, const char* replace, const std::function<void()>& trigger)
{
    OnModal(
        [&](QWidget* modal) {
            auto* search = modal->findChild<QLineEdit*>(QStringLiteral("TxtSearch"));
            auto* repl = modal->findChild<QLineEdit*>(QStringLiteral("TxtReplace"));
            EXPECT_EQ(modal->windowTitle(), QStringLiteral("Search & Replace field"));
            // For a new pair the fields are really empty, not 35 blanks as when an existing entry
            // is edited.
            EXPECT_EQ(search->text(), QString());
            EXPECT_EQ(repl->text(), QString());
            QTest::keyClicks(search, QString::fromUtf8(find));
            QTest::keyClicks(repl, QString::fromUtf8(replace));
            // Escape closes this editor without discarding: the texts typed are taken, and the
            // tests see the pair added afterwards.
            QTest::keyClick(modal, Qt::Key_Escape);
        },
        trigger);
}

// What the replaced folder dialog answers, where an empty text means cancelled, and the folder it
// was asked to open at, so tests can check both directions of the call.
QString gFolderChosen;
QString gFolderStart;
QString FolderForTest(QWidget*, const QString& start)
{
    gFolderStart = start;
    return gFolderChosen;
}

} // namespace

TEST(AddedControls, StandInFreeSpaceWithTheirTexts)
{
    QtWindowFixture w;
    QWidget* win = w.form->window;
    win->show();
    struct Row {
        const char* name;
        const char* text;
    } rows[] = {
        { "XFolder", nullptr },
        { "BtnBrowse", "Browse\xe2\x80\xa6" },
        { "ChkMatchCase", "Match case" },
        { "ChkWholeWord", "Whole words" },
        { "ChkAllInLine", "Every occurrence" },
        { "BtnAdd", "&Add" },
        { "BtnRemove", "&Remove" },
        { "BtnSave", "&Save" },
        { "BtnHistory", "History" },
    };
    for (const Row& row : rows) {
        QWidget* added = Find<QWidget>(w, row.name);
        ASSERT_NE(added, nullptr);
        ExpectInFreeSpace(win, added);
        // A check box is a button as well, so it goes through both checks, its text and its state.
        // XFolder is neither, and its missing text is never looked at.
        if (auto* button = qobject_cast<QAbstractButton*>(added))
            EXPECT_EQ(button->text().toStdString(), row.text);
        if (auto* box = qobject_cast<QCheckBox*>(added))
            EXPECT_FALSE(box->isChecked()) << row.name; // the rules of today
    }
    EXPECT_FALSE(Form1::ChkMatchCase->Value());
    EXPECT_FALSE(Form1::ChkWholeWord->Value());
    EXPECT_FALSE(Form1::ChkAllInLine->Value());
}

// The progress of a run's files, in free space beside the counters: shown
// while the files are done, files done of those found, and hidden again at
// the run's end, which it shows whole.
TEST(AddedControls, TheProgressBarShowsTheFilesDoneOfThoseFound)
{
    QtWindowFixture w(true, "Find     :old\r\nRepl     :new\r\n", true);
    for (int i = 0; i < 5; ++i)
        w.tree.Write("home/site/f" + std::to_string(i) + ".htm", "old\r\n");
    // Not taken by the mask *.htm, so it must not count towards the total: the bar goes to 5, not
    // 6.
    w.tree.Write("home/site/other.txt", "old\r\n");
    w.ChooseDirectory("c:\\site");
    QWidget* win = w.form->window;
    win->show();
    auto* bar = Find<QProgressBar>(w, "XProgress");
    ASSERT_NE(bar, nullptr);
    EXPECT_FALSE(bar->isVisible());
    // One worker, so that the hook looks at the bar on the window thread.
    SetWorkerCount(1);
    std::vector<std::pair<int, int>> seen; // value and maximum, as each file is read
    bool visible = true;
    SetFaultHook([&](FaultStep step, const std::string&) {
        if (step == FaultStep::Read) {
            visible = visible && bar->isVisible();
            seen.push_back({ bar->value(), bar->maximum() });
            // The bar is visible only during the run, so its place has to be checked from inside
            // the hook; once is enough as the window does not change size.
            if (seen.size() == 1)
                ExpectInFreeSpace(win, bar);
        }
        return false;
    });
    Find<QPushButton>(w, "BtnGo")->click();
    SetFaultHook(nullptr);
    SetWorkerCount(0);
    EXPECT_TRUE(visible);
    ASSERT_EQ(seen.size(), 5u);
    // The total is known before the first file is read, so the bar starts at 0 of 5 and its
    // maximum does not grow along the way.
    EXPECT_EQ(seen.front(), std::make_pair(0, 5));
    for (const auto& [value, most] : seen) {
        // A file being read is not yet done, so at the fifth read the value is 4 at most. The full
        // 5 is reached only afterwards and is still there when the bar has been hidden.
        EXPECT_LE(value, 4);
        EXPECT_EQ(most, 5);
    }
    EXPECT_FALSE(bar->isVisible());
    EXPECT_EQ(bar->value(), 5);
    EXPECT_EQ(bar->maximum(), 5);
    EXPECT_EQ(bar->text(), QStringLiteral("5 of 5 files"));
}

TEST(AddedControls, TheWindowCannotBeMadeSmallerThanItsLayout)
{
    QtWindowFixture w;
    QWidget* win = w.form->window;
    win->show();
    win->resize(400, 200);
    EXPECT_EQ(win->size(), QSize(786, 377));
    EXPECT_EQ(win->minimumSize(), QSize(786, 377));
    // Adds up the rectangles of the window's direct children. Starting from an empty rectangle,
    // the union is the smallest one that holds them, and it must fit into the minimum size.
    QRect all;
    for (QWidget* c : win->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        all |= c->geometry();
    EXPECT_TRUE(QRect(QPoint(0, 0), win->minimumSize()).contains(all));
}

// Every control has a name for assistive technology; the Tab key goes
// through all of them, the window's own in their fixed order first.
TEST(Keyboard, EveryControlHasANameAndTheTabKeyReachesIt)
{
    QtWindowFixture w;
    QWidget* win = w.form->window;
    win->show();
    std::set<QString> focusable;
    for (QWidget* c : win->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (qobject_cast<QLabel*>(c) && c->objectName().isEmpty())
            continue; // the captions
        EXPECT_FALSE(c->accessibleName().isEmpty()) << c->objectName().toStdString();
        if (c->focusPolicy() & Qt::TabFocus)
            focusable.insert(c->objectName());
    }
    // The 28 names in the order of the Tab key: the first twelve are those of the main window's
    // fixed order, the controls added later follow. A new control that takes the focus has to be
    // entered here too.
    const char* order[] = { "Drive1", "Dir1", "File1", "BtnGo", "BtnExit", "XExtention",
        "XFileDone", "XDirDone", "XMessage", "BtnClear", "btnHelp", "ListBox1", "XFolder",
        "BtnBrowse", "BtnPreview", "BtnChanges", "BtnHistory", "BtnUndo", "BtnStop", "ChkMatchCase",
        "ChkWholeWord", "ChkAllInLine", "BtnAdd", "BtnRemove", "BtnSave", "ChkSkipIgnored",
        "ChkRegex", "ChkKeepCase" };
    std::set<QString> inOrder;
    for (const char* name : order)
        inOrder.insert(QString::fromLatin1(name));
    // The walk below only follows the names listed, so this comparison is what catches a control
    // that takes the Tab key and is not in the list.
    EXPECT_EQ(focusable, inOrder);
    QWidget* at = Find<QWidget>(w, "Drive1");
    for (std::size_t i = 1; i < std::size(order); ++i) {
        // Follows the chain itself and does not press Tab, since Tab would skip disabled buttons;
        // Undo and Stop are disabled without a run and must still have their place.
        QWidget* next = at->nextInFocusChain();
        while (!(next->focusPolicy() & Qt::TabFocus) || next->objectName().isEmpty())
            next = next->nextInFocusChain();
        EXPECT_EQ(next->objectName().toStdString(), order[i]);
        at = next;
    }
}

// Go, Exit, Clear and Help by their keys; their captions stay as they are.
TEST(Keyboard, GoExitClearAndHelpHaveKeys)
{
    QtWindowFixture w(true, "Find     :old\r\nRepl     :new\r\n", true);
    w.tree.Write("home/site/p.htm", "old\r\n");
    w.ChooseDirectory("c:\\site");
    QWidget* win = Shown(w);
    // The captions hold no ampersand, so these keys cannot come from Qt's usual underlined letters
    // but have to be set up as shortcuts.
    for (auto [name, caption] : { std::pair { "BtnGo", "Go" }, { "BtnExit", "Exit" },
             { "BtnClear", "Clear" }, { "btnHelp", "Help" } })
        EXPECT_EQ(Find<QPushButton>(w, name)->text().toStdString(), caption);
    QTest::keyClick(win, Qt::Key_G, Qt::AltModifier);
    EXPECT_EQ(w.tree.Read("home/site/p.htm"), "new\r\n");
    EXPECT_EQ(U8(Form1::XFileDone->GetText()), "1");
    QTest::keyClick(win, Qt::Key_F1);
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_EQ(w.boxes[0].title, "Help window");
    // Changed first, so that the reset to *.htm shows that Alt+L really pressed Clear.
    Form1::XExtention->SetText(u"*.txt");
    QTest::keyClick(win, Qt::Key_L, Qt::AltModifier);
    EXPECT_EQ(U8(Form1::XExtention->GetText()), "*.htm");
    EXPECT_TRUE(w.Pairs().empty());
    EXPECT_FALSE(w.ended);
    // Comes last because Exit ends the program as far as the fixture is concerned and removes the
    // work directory.
    QTest::keyClick(win, Qt::Key_X, Qt::AltModifier);
    EXPECT_TRUE(w.ended);
    EXPECT_FALSE(w.tree.Exists("home/@QUORVAN.TMP"));
}

TEST(PairListKeys, InsertOpensTheEditorOnANewPairAddedAtTheEnd)
{
    QtWindowFixture w(true, ThreePairs, true);
    Shown(w);
    auto* list = Find<QListWidget>(w, "ListBox1");
    list->setFocus();
    list->setCurrentRow(0);
    TypePair("new", "neu", [&] { QTest::keyClick(list, Qt::Key_Insert); });
    // The first row was selected, yet the new pair goes to the end and not beside it: "abcn". It
    // becomes the current row so that the user sees what was added.
    EXPECT_EQ(FindsShown(w), "abcn");
    ASSERT_EQ(w.Pairs().size(), 4u);
    EXPECT_EQ(w.Pairs()[3], Pad("new") + " | " + Pad("neu"));
    EXPECT_EQ(list->currentRow(), 3);
    // An empty find adds nothing.
    TypePair("", "only a replace", [&] { QTest::keyClick(list, Qt::Key_Insert); });
    EXPECT_EQ(w.Pairs().size(), 4u);
    // The Add button does the same.
    TypePair("btn", "x", [&] { Find<QPushButton>(w, "BtnAdd")->click(); });
    EXPECT_EQ(FindsShown(w), "abcnb");
}

TEST(PairListKeys, DeleteRemovesAndCtrlUpDownMove)
{
    QtWindowFixture w(true, ThreePairs, true);
    Shown(w);
    auto* list = Find<QListWidget>(w, "ListBox1");
    list->setFocus();
    list->setCurrentRow(0);
    QTest::keyClick(list, Qt::Key_Down, Qt::ControlModifier);
    // The moved pair stays selected, so repeated presses carry it on: "abc" becomes "bac", then
    // "bca", and the third press finds it at the bottom and changes nothing.
    EXPECT_EQ(FindsShown(w), "bac");
    EXPECT_EQ(list->currentRow(), 1);
    EXPECT_EQ(Form1::ListBox1->ListIndex(), 1);
    QTest::keyClick(list, Qt::Key_Down, Qt::ControlModifier);
    QTest::keyClick(list, Qt::Key_Down, Qt::ControlModifier); // at the bottom: stays
    EXPECT_EQ(FindsShown(w), "bca");
    QTest::keyClick(list, Qt::Key_Up, Qt::ControlModifier);
    EXPECT_EQ(FindsShown(w), "bac");
    EXPECT_EQ(Form1::ListBox1->ListIndex(), 1);
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_EQ(FindsShown(w), "bc");
    // After the removal the same position stays selected, which now holds c, the pair that
    // followed. Remove can therefore be pressed again at once and leaves only b.
    EXPECT_EQ(Form1::ListBox1->ListIndex(), 1);
    EXPECT_EQ(list->currentRow(), 1);
    // The Remove button does the same.
    Find<QPushButton>(w, "BtnRemove")->click();
    EXPECT_EQ(FindsShown(w), "b");
    EXPECT_EQ(U8(Form1::fncGetFind(0)), "b");
}

// Ctrl+S and Save write the list and the options into the settings file in use.
TEST(PairListKeys, CtrlSAndSaveWriteTheSettingsFile)
{
    QtWindowFixture w(true, ThreePairs + "Drive    :c:\n", true);
    QWidget* win = Shown(w);
    auto* list = Find<QListWidget>(w, "ListBox1");
    list->setFocus();
    list->setCurrentRow(2);
    QTest::keyClick(list, Qt::Key_Up, Qt::ControlModifier);
    Find<QCheckBox>(w, "ChkMatchCase")->click();
    list->setFocus();
    QTest::keyClick(list, Qt::Key_S, Qt::ControlModifier);
    // The comment and the Drive line stay where they stood and the pairs are written in their new
    // order, a, c, b. Directory, FileMask and MatchCase had no line yet and are added at the end;
    // of the option boxes only the one that was changed gets a line.
    EXPECT_EQ(w.tree.Read("home/default.txt"),
        "# mine\nFind     :a\nRepl     :1\nFind     :c\nRepl     :3\nFind     :b\nRepl     :2\n"
        "Drive    :c:\nDirectory:\\\nFileMask :*.htm\nMatchCase:1\n");
    EXPECT_EQ(U8(Form1::XMessage->GetText()), "Saved 3 pairs to " + w.tree.At("home/default.txt"));
    EXPECT_TRUE(Find<QPlainTextEdit>(w, "XMessage")->isVisible());
    QTest::keyClick(list, Qt::Key_Delete); // c, the one moved
    Find<QCheckBox>(w, "ChkMatchCase")->click();
    Find<QPushButton>(w, "BtnSave")->click();
    // MatchCase now has a line of its own, so it is set to 0 and not taken out, although 0 is what
    // an absent line would mean.
    EXPECT_EQ(w.tree.Read("home/default.txt"),
        "# mine\nFind     :a\nRepl     :1\nFind     :b\nRepl     :2\nDrive    "
        ":c:\nDirectory:\\\nFileMask :*.htm\nMatchCase:0\n");
    // From anywhere in the window.
    Find<QWidget>(w, "XExtention")->setFocus();
    list->setCurrentRow(0);
    // Removed from the plain list and not by a key, so the focus stays in the mask field; Ctrl+S
    // then has to work from there and write what the list holds now.
    Form1::ListBox1->RemoveItem(0);
    QTest::keyClick(win, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(w.tree.Read("home/default.txt"),
        "# mine\nFind     :b\nRepl     :2\nDrive    :c:\nDirectory:\\\nFileMask "
        ":*.htm\nMatchCase:0\n");
    EXPECT_TRUE(w.boxes.empty());
}

// The boxes show what the settings say and reach the pairs of a run.
TEST(MatchingOptions, TheBoxesFollowTheSettingsAndReachTheRun)
{
    QtWindowFixture w(true, "MatchCase:1\nAllInLine:0\nFind     :Old\nRepl     :new\n", true);
    EXPECT_TRUE(Find<QCheckBox>(w, "ChkMatchCase")->isChecked());
    EXPECT_FALSE(Find<QCheckBox>(w, "ChkAllInLine")->isChecked());
    Find<QCheckBox>(w, "ChkWholeWord")->click();
    Find<QCheckBox>(w, "ChkMatchCase")->click();
    // PairsInUse is called here directly, with no Go before it, so the number of pairs is set by
    // hand first.
    PairCount = Form1::ListBox1->ListCount();
    std::vector<ReplacePair> pairs = PairsInUse();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_FALSE(pairs[0].how.matchCase);
    EXPECT_TRUE(pairs[0].how.wholeWord);
    EXPECT_FALSE(pairs[0].how.allInLine);
    // With case ignored the find text is kept in lower case, "old", ready to be compared; with
    // Match case on it stays "Old". The change of the box shows as soon as PairsInUse is called
    // again.
    EXPECT_EQ(U8(pairs[0].foldedFind), "old");
    Find<QCheckBox>(w, "ChkMatchCase")->click();
    pairs = PairsInUse();
    EXPECT_TRUE(pairs[0].how.matchCase);
    EXPECT_EQ(U8(pairs[0].foldedFind), "Old");
}

TEST(Folder, CtrlLFocusesTheFieldAndEnterGoesThere)
{
    QtWindowFixture w;
    w.tree.Write("srv/www/index.htm", "x");
    QWidget* win = Shown(w);
    auto* folder = Find<QLineEdit>(w, "XFolder");
    QTest::keyClick(win, Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), folder);
    QTest::keyClicks(folder, QString::fromStdString(w.tree.At("srv/www")));
    QTest::keyClick(folder, Qt::Key_Return);
    // A host path was typed and is shown in drive form: the home folder of the tree is c:, and
    // what lies outside it is reached through z:, which starts at the tree's root.
    EXPECT_EQ(U8(Form1::Dir1->Path()), "z:\\srv\\www");
    EXPECT_EQ(Find<QComboBox>(w, "Drive1")->currentText(), QStringLiteral("z:"));
    EXPECT_EQ(FileListNames(), Strings { "index.htm" });
    // Ctrl+L selects what the field holds, so that typing replaces it.
    Find<QWidget>(w, "Dir1")->setFocus();
    QTest::keyClick(win, Qt::Key_L, Qt::ControlModifier);
    QTest::keyClicks(folder, QStringLiteral("c:\\nowhere"));
    QTest::keyClick(folder, Qt::Key_Return);
    // The text that did not lead to a folder stays in the field so that it can be corrected, while
    // the lists stay where they were.
    EXPECT_EQ(folder->text(), QStringLiteral("c:\\nowhere"));
    EXPECT_EQ(w.BoxTexts(), Strings { "The folder c:\\nowhere does not exist." });
    EXPECT_EQ(U8(Form1::Dir1->Path()), "z:\\srv\\www");
}

// A path typed that names something other than a folder says what it is;
// the lists stay where they were.
TEST(Folder, CtrlLOnAFileOrAnotherEntryTellsItIsNoFolder)
{
    QtWindowFixture w;
    w.tree.Write("home/site/a.htm", "x");
    w.tree.Write("srv/www/index.htm", "x");
    // Two links: one leads to a file and is told as a file, the other leads nowhere. The second
    // does exist as an entry, so it is told as "not a folder" and not as missing.
    fs::create_symlink("a.htm", w.tree.At("home/site/to-file"));
    fs::create_symlink("gone", w.tree.At("home/site/to-nothing"));
    // A pipe is neither file nor folder. Opening one for reading waits until someone writes to it,
    // so the kind has to be found out by looking at the entry, not by opening it.
    ASSERT_EQ(mkfifo(w.tree.At("home/site/pipe").c_str(), 0600), 0);
    QWidget* win = Shown(w);
    auto* folder = Find<QLineEdit>(w, "XFolder");
    struct Row {
        const char* typed; // ROOT stands for the tree's root
        std::string told;
    } rows[] = {
        { "~/site/a.htm", "~/site/a.htm is a file, not a folder." },
        { "ROOT/srv/www/index.htm", "ROOT/srv/www/index.htm is a file, not a folder." },
        { "c:\\site\\a.htm", "c:\\site\\a.htm is a file, not a folder." },
        { "site/a.htm", "site/a.htm is a file, not a folder." },
        { "~/site/to-file", "~/site/to-file is a file, not a folder." },
        { "~/site/pipe", "~/site/pipe is not a folder." },
        { "c:\\site\\pipe", "c:\\site\\pipe is not a folder." },
        { "~/site/to-nothing", "~/site/to-nothing is not a folder." },
        { "~/site/none", "The folder ~/site/none does not exist." },
        { "~/site/a.htm/sub", "The folder ~/site/a.htm/sub does not exist." },
    };
    const char* home = std::getenv("HOME");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv. HOME is
    // pointed at the tree so that "~" leads into it.
    const std::string homeBefore = home ? home : "";
    setenv("HOME", w.tree.home.c_str(), 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        w.boxes.clear();
        std::string typed = row.typed;
        if (typed.rfind("ROOT", 0) == 0)
            typed = w.tree.root + typed.substr(4);
        QTest::keyClick(win, Qt::Key_L, Qt::ControlModifier);
        QTest::keyClicks(folder, QString::fromStdString(typed));
        QTest::keyClick(folder, Qt::Key_Return);
        // Compared with the tree's root written as ROOT again, since the real path differs from
        // one test run to the next.
        EXPECT_EQ(w.BoxTextsFromRoot(), Strings { row.told });
        EXPECT_EQ(U8(Form1::Dir1->Path()), "c:\\");
    }
    setenv("HOME", homeBefore.c_str(), 1);
}

// A folder that cannot be read, typed in the folder field or double-clicked
// in the directory list, is told in words that say what to do, and the lists
// stay where they were; one that a folder on its way shuts off is told so,
// not as missing.
TEST(Folder, AFolderThatCannotBeReadIsToldAndNotEntered)
{
    QtWindowFixture w;
    w.tree.Write("home/site/a.htm", "x");
    w.tree.MkDir("home/site/locked");
    w.tree.MkDir("home/site/shut/inner");
    w.ChooseDirectory("c:\\site");
    QWidget* win = Shown(w);
    auto* folder = Find<QLineEdit>(w, "XFolder");
    auto* dirs = Find<QListWidget>(w, "Dir1");
    const std::string locked = "The folder c:\\site\\locked cannot be opened: you have no "
                               "permission to read it. Ask its owner for access, or choose "
                               "another folder.";
    struct Row {
        const char* typed; // empty: a double-click on the directory list's row "locked"
        std::string told;
    } rows[] = {
        { "c:\\site\\locked", locked },
        { "", locked },
        { "c:\\site\\shut\\inner",
            "The folder c:\\site\\shut\\inner cannot be reached: you have no permission to enter "
            "a folder on its way. Ask its owner for access, or choose another folder." },
    };
    // Taken away only after the folder list was filled, so "locked" has its row. `locked` cannot
    // itself be read, while `shut` blocks the way to a folder inside it; the two are told in
    // different words.
    chmod(w.tree.At("home/site/locked").c_str(), 0);
    chmod(w.tree.At("home/site/shut").c_str(), 0);
    {
        // Permission bits do not stop the superuser, so the test means something only where they
        // count. Where that cannot be arranged, `why` holds the reason and the test is skipped
        // with it.
        ModesBindRoot binding;
        if (!binding.why.empty())
            GTEST_SKIP() << binding.why;
        for (const Row& row : rows) {
            SCOPED_TRACE(*row.typed ? row.typed : "a double-click");
            w.boxes.clear();
            if (*row.typed) {
                QTest::keyClick(win, Qt::Key_L, Qt::ControlModifier);
                QTest::keyClicks(folder, QString::fromUtf8(row.typed));
                QTest::keyClick(folder, Qt::Key_Return);
            } else {
                // The rows are indented by their depth, so the name is looked for at the end of
                // the text.
                const auto found = dirs->findItems(QStringLiteral("locked"), Qt::MatchEndsWith);
                ASSERT_EQ(found.size(), 1);
                emit dirs->itemDoubleClicked(found[0]);
            }
            EXPECT_EQ(w.BoxTexts(), Strings { row.told });
            EXPECT_EQ(U8(Form1::Dir1->Path()), "c:\\site");
            EXPECT_EQ(FileListNames(), Strings { "a.htm" });
        }
    }
    // The modes are put back so that the tree can be cleared away afterwards.
    chmod(w.tree.At("home/site/locked").c_str(), 0755);
    chmod(w.tree.At("home/site/shut").c_str(), 0755);
}

TEST(Folder, BrowseOpensTheFolderDialog)
{
    QtWindowFixture w;
    w.tree.Write("home/site/a.htm", "x");
    Shown(w);
    ChooseFolder = FolderForTest;
    gFolderChosen = QString::fromStdString(w.tree.At("home/site"));
    Find<QPushButton>(w, "BtnBrowse")->click();
    // The dialog is asked to start at the folder shown, given as a host path: the home folder
    // first, and after the first choice the new one.
    EXPECT_EQ(gFolderStart.toStdString(), w.tree.home);
    EXPECT_EQ(U8(Form1::Dir1->Path()), "c:\\site");
    EXPECT_EQ(FileListNames(), Strings { "a.htm" });
    gFolderChosen.clear(); // cancelled: nothing moves
    Find<QPushButton>(w, "BtnBrowse")->click();
    EXPECT_EQ(gFolderStart.toStdString(), w.tree.At("home/site"));
    EXPECT_EQ(U8(Form1::Dir1->Path()), "c:\\site");
    EXPECT_TRUE(w.boxes.empty());
    ChooseFolder = nullptr;
}

TEST(Folder, AFolderOrAFileDroppedOnTheWindowMovesTheLists)
{
    QtWindowFixture w;
    w.tree.Write("srv/www/index.htm", "x");
    w.tree.Write("home/site/a.htm", "x");
    QWidget* win = Shown(w);
    struct Row {
        const char* onto;
        std::string dropped;
        std::string dir;
    } rows[] = {
        { "Form1", "srv/www", "z:\\srv\\www" },
        { "XExtention", "home/site/a.htm", "c:\\site" },
        { "ListBox1", "srv", "z:\\srv" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.onto);
        // findChild looks only below the window, so the window itself has to be picked separately.
        // The other two targets are the mask field and the pair list; a line edit would normally
        // take dropped text for itself, so the window has to get there first.
        QWidget* target = std::string(row.onto) == "Form1" ? win : Find<QWidget>(w, row.onto);
        QMimeData data;
        data.setUrls({ QUrl::fromLocalFile(QString::fromStdString(w.tree.At(row.dropped))) });
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
        EXPECT_TRUE(drop.isAccepted());
        // A dropped folder is opened itself, while for a dropped file the lists go to the folder
        // that holds it: home/site/a.htm leads to c:\site.
        EXPECT_EQ(U8(Form1::Dir1->Path()), row.dir);
    }
    EXPECT_EQ(U8(Form1::XExtention->GetText()), "*.htm"); // no text dropped into the mask
    EXPECT_TRUE(w.boxes.empty());
}

TEST(Folder, EnterInTheDirectoryListOpensTheHighlightedFolder)
{
    QtWindowFixture w;
    w.tree.Write("home/site/sub/in.htm", "x");
    w.ChooseDirectory("c:\\site");
    Shown(w);
    auto* dirs = Find<QListWidget>(w, "Dir1");
    dirs->setFocus();
    dirs->setCurrentRow(2);
    EXPECT_EQ(U8(Form1::Dir1->Path()), "c:\\site"); // highlighting alone opens nothing
    QTest::keyClick(dirs, Qt::Key_Return);
    EXPECT_EQ(U8(Form1::Dir1->Path()), "c:\\site\\sub");
    EXPECT_EQ(FileListNames(), Strings { "in.htm" });
    dirs->setCurrentRow(0);
    // Enter on the number pad is a key of its own in Qt, different from Return, so it is tried
    // separately.
    QTest::keyClick(dirs, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(U8(Form1::Dir1->Path()), "c:\\");
}

// Under a dark theme the fixed backgrounds keep text that reads on them, and
// the rest follows the theme.
TEST(Theme, FixedBackgroundsGetTextThatReadsOnThem)
{
    const QPalette before = QApplication::palette();
    QPalette dark = before;
    for (QPalette::ColorRole role : { QPalette::Window, QPalette::Base, QPalette::Button })
        dark.setColor(role, QColor(30, 30, 30));
    for (QPalette::ColorRole role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText })
        dark.setColor(role, QColor(230, 230, 230));
    // The palette is set for the whole application and before the window is built, so the controls
    // get it from the start. The inner block destroys the window before the old palette is put
    // back.
    QApplication::setPalette(dark);
    {
        QtWindowFixture w;
        w.form->window->show();
        auto lightness = [](QColor c) { return c.lightnessF(); };
        QWidget* title = nullptr;
        // The title is a label without an object name, so it is found by its text.
        for (QLabel* label : w.form->window->findChildren<QLabel*>())
            if (label->text() == QStringLiteral("Tessaline"))
                title = label;
        ASSERT_NE(title, nullptr);
        struct Row {
            QWidget* control;
            QPalette::ColorRole back, text;
        } rows[] = {
            { title, QPalette::Window, QPalette::WindowText },
            { Find<QWidget>(w, "XDirDone"), QPalette::Base, QPalette::Text },
            { Find<QWidget>(w, "XFileDone"), QPalette::Base, QPalette::Text },
            { Find<QWidget>(w, "XMessage"), QPalette::Base, QPalette::Text },
        };
        for (const Row& row : rows) {
            const QPalette p = row.control->palette();
            // Lightness runs from 0 to 1, and the ground must be lighter than its text by more
            // than half. The theme's own text, 230 of 255, is about 0.9; on a white ground that
            // would leave 0.1 and fail. The inactive group counts as well, since a window keeps
            // its controls readable in the background.
            for (QPalette::ColorGroup group : { QPalette::Active, QPalette::Inactive })
                EXPECT_GT(
                    lightness(p.color(group, row.back)) - lightness(p.color(group, row.text)), 0.5)
                    << row.control->objectName().toStdString();
        }
        // The rest follows the theme.
        EXPECT_EQ(
            Find<QWidget>(w, "ListBox1")->palette().color(QPalette::Base), QColor(30, 30, 30));
        EXPECT_EQ(
            Find<QWidget>(w, "XExtention")->palette().color(QPalette::Text), QColor(230, 230, 230));
    }
    QApplication::setPalette(before);
}

// A drop, Ctrl+S or Insert during a run is dropped with everything else: the
// window takes what came during the run before the run ends, and drops it.
TEST(Folder, ADropOrAKeyDuringARunIsDropped)
{
    QtWindowFixture w(true, "Find     :old\r\nRepl     :new\r\n", true);
    w.tree.Write("home/site/p.htm", "old\r\n");
    w.tree.MkDir("srv");
    w.ChooseDirectory("c:\\site");
    QWidget* win = Shown(w);
    auto* list = Find<QListWidget>(w, "ListBox1");
    QMimeData data;
    data.setUrls({ QUrl::fromLocalFile(QString::fromStdString(w.tree.At("srv"))) });
    bool sent = false;
    SetFaultHook([&](FaultStep step, const std::string&) {
        if (step == FaultStep::Read && !sent) {
            sent = true;
            // The events are made with new because the queue owns and deletes what is posted to
            // it. The mime data is not owned by them and has to outlive them, so it stays with the
            // test.
            QCoreApplication::postEvent(win,
                new QDragEnterEvent(
                    QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier));
            QCoreApplication::postEvent(win,
                new QDropEvent(
                    QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier));
            QCoreApplication::postEvent(
                win, new QKeyEvent(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier));
            QCoreApplication::postEvent(
                list, new QKeyEvent(QEvent::KeyPress, Qt::Key_Insert, Qt::NoModifier));
        }
        return false;
    });
    Find<QPushButton>(w, "BtnGo")->click();
    SetFaultHook(nullptr);
    QCoreApplication::processEvents();
    EXPECT_TRUE(sent);
    EXPECT_EQ(w.tree.Read("home/site/p.htm"), "new\r\n");
    EXPECT_EQ(U8(Form1::Dir1->Path()), "c:\\site");
    // The same drop again, now with no run going on. That it works here shows that the first one
    // was dropped because of the run and not because the event was wrong.
    QCoreApplication::postEvent(win,
        new QDragEnterEvent(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(
        win, new QDropEvent(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::processEvents();
    EXPECT_EQ(U8(Form1::Dir1->Path()), "z:\\srv"); // the same drop, once the run is over
    // A save would have added Drive, Directory and FileMask lines, so the unchanged text shows
    // that Ctrl+S was dropped. No modal window means the same for Insert.
    EXPECT_EQ(w.tree.Read("home/default.txt"), "Find     :old\r\nRepl     :new\r\n");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(w.Pairs().size(), 1u);
    EXPECT_TRUE(w.boxes.empty());
}

// ---- The window in daily use: what it keeps, shows and grows ---------------

namespace {

std::string RecentFile(QtWindowFixture& w) { return w.tree.state + "/tessaline/recent-folders"; }

// Takes a whole host path, whereas the tree's own Read takes one below its root. A file that is
// not there gives an empty text.
std::string ReadHost(const std::string& host)
{
    std::ifstream in(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The window's recent-folders menu as Alt+Down in the folder field opens it.
QMenu* OpenRecent(QtWindowFixture& w)
{
    // Alt+Down needs the focus in the field. The menu is a child of that field, opens without
    // blocking, and is looked up after the key, so the pointer belongs to the menu as it stands
    // now.
    auto* folder = Find<QLineEdit>(w, "XFolder");
    folder->setFocus();
    QTest::keyClick(folder, Qt::Key_Down, Qt::AltModifier);
    auto* menu = folder->findChild<QMenu*>(QStringLiteral("RecentFolders"));
    EXPECT_NE(menu, nullptr);
    return menu;
}

QStringList MenuTexts(QMenu* menu)
{
    QStringList texts;
    for (QAction* a : menu->actions())
        texts << a->text();
    return texts;
}

} // namespace

// Ctrl+S keeps the folder and the mask; the next start shows them again.
TEST(DailyUse, CtrlSThenARestartKeepsTheMaskAndTheFolder)
{
    QtWindowFixture w(true, "Find     :a\nRepl     :1\n", true);
    w.tree.Write("home/site/sub/a.html", "x");
    w.tree.Write("home/site/sub/b.htm", "x");
    w.ChooseDirectory("c:\\site\\sub");
    QWidget* win = Shown(w);
    auto* mask = Find<QLineEdit>(w, "XExtention");
    mask->selectAll();
    QTest::keyClicks(mask, "*.html");
    QTest::keyClick(win, Qt::Key_S, Qt::ControlModifier);
    // The file had none of these three lines, so they are added after the pairs: drive, folder
    // below it, and mask.
    EXPECT_EQ(w.tree.Read("home/default.txt"),
        "Find     :a\nRepl     :1\nDrive    :c:\nDirectory:\\site\\sub\nFileMask :*.html\n");
    // Saved again from elsewhere: each line set where it stands, none twice.
    w.tree.Write(
        "home/default.txt", "Directory:\\old\nFileMask :*.txt\nFind     :a\nRepl     :1\n# end\n");
    QTest::keyClick(win, Qt::Key_S, Qt::ControlModifier);
    // Directory and FileMask are set in place, ahead of the pairs. Drive had no line and goes
    // directly before Directory, not to the end, and the user's last comment stays last.
    EXPECT_EQ(w.tree.Read("home/default.txt"),
        "Drive    :c:\nDirectory:\\site\\sub\nFileMask :*.html\nFind     :a\nRepl     :1\n# end\n");
    EXPECT_TRUE(w.boxes.empty());

    // The old form is destroyed before the new one is made. A plain assignment would build the
    // second while the first still exists, and both work through the static controls of Form1.
    w.form.reset();
    w.form = CreateForm1();
    Form1::Form_Load();
    EXPECT_EQ(U8(Form1::XExtention->GetText()), "*.html");
    EXPECT_EQ(U8(Form1::Dir1->Path()), "c:\\site\\sub");
    EXPECT_EQ(FileListNames(), Strings { "a.html" });
    EXPECT_EQ(Find<QLineEdit>(w, "XFolder")->text().toStdString(), w.tree.At("home/site/sub"));
    EXPECT_TRUE(w.boxes.empty());
}

// "Skip ignored files" in the window: ticked, a Go leaves what the folder's
// .gitignore names; unticked, it takes it; Ctrl+S keeps the box for the
// next start.
TEST(DailyUse, SkipIgnoredFilesLeavesTheIgnoredFileAndIsKept)
{
    QtWindowFixture w(true, "Find     :old\nRepl     :new\n", true);
    w.tree.Write("home/r/.gitignore", "*.log\n");
    w.ChooseDirectory("c:\\r");
    QWidget* win = Shown(w);
    Find<QLineEdit>(w, "XExtention")->setText(QStringLiteral("*.*"));
    auto* box = Find<QCheckBox>(w, "ChkSkipIgnored");
    ASSERT_FALSE(box->isChecked());
    struct Row {
        bool ticked;
        const char* log; // a.log after the Go
        std::string summary;
    };
    const Row rows[] = {
        { true, "old text\n",
            Summary(1, 0, 1, 0) + "\r\n  1 file or folder ignored or excluded was not searched" },
        { false, "new text\n", Summary(2, 0, 2, 0) },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ticked);
        w.tree.Write("home/r/a.log", "old text\n");
        w.tree.Write("home/r/a.txt", "old text\n");
        // Clicked only where the state differs, so the table gives the state wanted and not a
        // number of clicks.
        if (box->isChecked() != row.ticked)
            box->click();
        Find<QPushButton>(w, "BtnGo")->click();
        EXPECT_EQ(w.tree.Read("home/r/a.log"), row.log);
        EXPECT_EQ(w.tree.Read("home/r/a.txt"), "new text\n");
        EXPECT_EQ(U8(Form1::XMessage->GetText()), row.summary);
    }

    // The last row left the box unticked, so this click ticks it for the save.
    box->click();
    QTest::keyClick(win, Qt::Key_S, Qt::ControlModifier);
    EXPECT_NE(w.tree.Read("home/default.txt").find("\nSkipIgnored:1\n"), std::string::npos)
        << w.tree.Read("home/default.txt");
    EXPECT_TRUE(w.boxes.empty());

    w.form.reset();
    w.form = CreateForm1();
    Form1::Form_Load();
    EXPECT_TRUE(Find<QCheckBox>(w, "ChkSkipIgnored")->isChecked());
    w.tree.Write("home/r/a.log", "old text\n");
    Find<QPushButton>(w, "BtnGo")->click();
    EXPECT_EQ(w.tree.Read("home/r/a.log"), "old text\n");
    EXPECT_TRUE(w.boxes.empty());
}

// "Regular expressions" and "Keep case" in the window, in free space: a
// Go takes the find texts as patterns and keeps the case shape; Ctrl+S
// keeps both boxes, and the next start reads them back.
TEST(DailyUse, RegularExpressionsAndKeepCaseThroughTheWindow)
{
    QtWindowFixture w(true, "Find     :col(o|ou)r\nRepl     :h$1e\n", true);
    w.tree.MkDir("home/r");
    w.ChooseDirectory("c:\\r");
    QWidget* win = Shown(w);
    Find<QLineEdit>(w, "XExtention")->setText(QStringLiteral("*.*"));
    auto* regex = Find<QCheckBox>(w, "ChkRegex");
    auto* keepCase = Find<QCheckBox>(w, "ChkKeepCase");
    ASSERT_NE(regex, nullptr);
    ASSERT_NE(keepCase, nullptr);
    EXPECT_EQ(regex->text(), QStringLiteral("Regular expressions"));
    EXPECT_EQ(keepCase->text(), QStringLiteral("Keep case"));
    ExpectInFreeSpace(win, regex);
    ExpectInFreeSpace(win, keepCase);
    EXPECT_FALSE(regex->isChecked());
    EXPECT_FALSE(keepCase->isChecked());
    // Without it only the first match of a line would be replaced, and the rows below need the
    // three spellings that stand on one line.
    Find<QCheckBox>(w, "ChkAllInLine")->setChecked(true);
    struct Row {
        bool regex;
        bool keepCase;
        const char* after;
    } rows[] = {
        { false, false, "Colour COLOUR colour h$1e\n" },
        { false, true, "Colour COLOUR colour h$1e\n" },
        { true, false, "houe hOUe houe col(o|ou)r\n" },
        { true, true, "Houe HOUE houe col(o|ou)r\n" },
    };
    // As plain text the find matches only the last word, which becomes "h$1e" letter for letter.
    // As a pattern it matches the three spellings, and $1 is what the group caught: "ou" gives
    // "houe" and "OU" gives "hOUe". Keep case then shapes the whole result after the word found,
    // giving "Houe", "HOUE" and "houe". The last word stays, since "(" follows its "col".
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.regex << row.keepCase);
        w.tree.Write("home/r/a.txt", "Colour COLOUR colour col(o|ou)r\n");
        if (regex->isChecked() != row.regex)
            regex->click();
        if (keepCase->isChecked() != row.keepCase)
            keepCase->click();
        Find<QPushButton>(w, "BtnGo")->click();
        EXPECT_EQ(w.tree.Read("home/r/a.txt"), row.after);
    }
    QTest::keyClick(win, Qt::Key_S, Qt::ControlModifier);
    const std::string saved = w.tree.Read("home/default.txt");
    EXPECT_NE(saved.find("\nRegex:1\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\nKeepCase:1\n"), std::string::npos) << saved;
    EXPECT_TRUE(w.boxes.empty());

    w.form.reset();
    w.form = CreateForm1();
    Form1::Form_Load();
    EXPECT_TRUE(Find<QCheckBox>(w, "ChkRegex")->isChecked());
    EXPECT_TRUE(Find<QCheckBox>(w, "ChkKeepCase")->isChecked());
    EXPECT_TRUE(w.boxes.empty());
}

// A find text that is no pattern: told when the settings are read, with
// PCRE2's message and where, and left out; typed in later, a Go tells it
// and touches nothing.
TEST(DailyUse, ABadPatternIsToldAndLeftOut)
{
    QtWindowFixture w(
        true, "Regex:1\nFind     :a(b\nRepl     :x\nFind     :b+\nRepl     :B\n", true);
    ASSERT_EQ(w.boxes.size(), 1u);
    // The offset counts from 0 and points just behind the text: "a(b" has three characters, and it
    // is at its end that the parenthesis is missed. The second pair, b+, is sound and stays in the
    // list.
    EXPECT_EQ(w.boxes[0].text,
        "Default Loading - Find     :a(b: the pattern \"a(b\" is not valid: missing closing "
        "parenthesis (at offset 3); the pair is left out");
    EXPECT_EQ(Form1::ListBox1->ListCount(), 1);
    w.boxes.clear();
    w.tree.MkDir("home/r");
    w.ChooseDirectory("c:\\r");
    Shown(w);
    w.tree.Write("home/r/a.htm", "abb\n");
    // Put into the list through the two shared texts, past the check that the settings file went
    // through, as a pair typed in later would be.
    Modulo1::strFind = u"x[";
    Modulo1::strRepl = u"y";
    Form1::ListBox1->AddItem(JoinedPairEntry());
    Find<QPushButton>(w, "BtnGo")->click();
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_EQ(w.boxes[0].text,
        "the pattern \"x[\" is not valid: missing terminating ] for character class (at "
        "offset 2); nothing was run");
    // The other pair, b+, would have matched "abb". That the file is unchanged shows that one bad
    // pattern stops the whole Go and not only its own pair.
    EXPECT_EQ(w.tree.Read("home/r/a.htm"), "abb\n");
}

// The new key read back; its bad forms told like other bad lines, and the
// lines after them still read.
TEST(DailyUse, TheFileMaskKeyAndItsBadForms)
{
    // Follows the mask line in each file, so the one pair found at the end shows that reading went
    // on after a bad line.
    const std::string tail = "Find     :a\nRepl     :1\n";
    struct Row {
        std::string line;
        std::string mask;
        Strings boxes;
    } rows[] = {
        { "FileMask :*.txt", "*.txt", {} },
        { "FileMask :  *.htm;*.html  ", "*.htm;*.html", {} },
        { "FileMask :" + std::string(256, 'x'), "*.htm",
            { "Default Loading - FileMask :" + std::string(256, 'x')
                + " is longer than 255 characters; the mask stays *.htm" } },
        { "FileMask :   ", "*.htm",
            { "Default Loading - FileMask : is empty, not a file mask; the mask stays *.htm" } },
        { "FileMask :site\\*.htm", "*.htm",
            { "Default Loading - FileMask :site\\*.htm holds a path separator, which no file name "
              "matches; the mask stays *.htm" } },
        { "FileMask :*.h\ttm", "*.htm",
            { "Default Loading - FileMask :*.h\ttm holds a control character, not a file mask; "
              "the mask stays *.htm" } },
    };
    // Blanks round the mask are dropped and several masks may be joined by semicolons. 256
    // characters is one more than the limit of 255. In the bad cases the mask stays at *.htm, and
    // the box quotes the line as it stands.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        QtWindowFixture w(true, row.line + "\n" + tail, true);
        EXPECT_EQ(U8(Form1::XExtention->GetText()), row.mask);
        EXPECT_EQ(w.BoxTexts(), row.boxes);
        EXPECT_EQ(w.Pairs().size(), 1u);
    }
    // A mask that cannot be read back is told at the save, the rest saved.
    QtWindowFixture w(true, "FileMask :*.txt\n", true);
    Form1::XExtention->SetText(u"a/b");
    Form1::PairsSave();
    EXPECT_EQ(w.BoxTexts(),
        Strings { "The mask a/b holds a path separator, which no file name matches; the settings "
                  "file keeps the mask it had." });
    // The old FileMask line is kept because "a/b" would be refused at the next start; the drive
    // and the folder are saved all the same.
    EXPECT_EQ(w.tree.Read("home/default.txt"), "FileMask :*.txt\nDrive    :c:\nDirectory:\\\n");
}

// The last ten folders gone to, newest first, in the folder field's drop-down.
TEST(DailyUse, TheRecentFoldersTenKeptNewestFirstADamagedFileTold)
{
    QtWindowFixture w;
    for (int i = 0; i < 12; ++i)
        w.tree.MkDir("srv/f" + std::to_string(i));
    Shown(w);
    EXPECT_EQ(MenuTexts(OpenRecent(w)), QStringList { QStringLiteral("No folder gone to yet") });
    for (int i = 0; i < 12; ++i)
        EXPECT_TRUE(Form1::GoToFolder(FromUtf8(w.tree.At("srv/f" + std::to_string(i)))));
    EXPECT_TRUE(Form1::GoToFolder(FromUtf8(w.tree.At("srv/f5"))));
    // Twelve folders were visited, then f5 again. It moves to the front and is not listed twice:
    // f5, f11 down to f6, then f4, f3 and f2 make ten, and f0 and f1 have fallen off the end.
    std::string expected = w.tree.At("srv/f5") + "\n";
    QStringList shown { QString::fromStdString(w.tree.At("srv/f5")) };
    for (int i = 11; i >= 2; --i)
        if (i != 5) {
            expected += w.tree.At("srv/f" + std::to_string(i)) + "\n";
            shown << QString::fromStdString(w.tree.At("srv/f" + std::to_string(i)));
        }
    EXPECT_EQ(ReadHost(RecentFile(w)), expected);
    QMenu* menu = OpenRecent(w);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(MenuTexts(menu), shown);
    // Third in the list: f5, f11, f10. Choosing it goes there and makes it the newest in the file.
    menu->actions()[2]->trigger(); // f10
    EXPECT_EQ(U8(Form1::Dir1->Path()), "z:\\srv\\f10");
    EXPECT_EQ(ReadHost(RecentFile(w)).substr(0, w.tree.At("srv/f10").size() + 1),
        w.tree.At("srv/f10") + "\n");
    menu->close();
    EXPECT_TRUE(w.boxes.empty());

    // Damaged: told once, taken as none, replaced by the next folder gone to.
    for (const std::string& damaged :
        { std::string("srv/f1\n"), expected + expected, std::string("/srv") }) {
        SCOPED_TRACE(damaged);
        w.form.reset();
        w.boxes.clear();
        w.form = CreateForm1();
        Form1::Form_Load();
        Shown(w);
        // Written after the form was loaded; the list is read when the menu is opened, and it is
        // then that the damage is found.
        std::ofstream(RecentFile(w), std::ios::binary | std::ios::trunc) << damaged;
        EXPECT_EQ(
            MenuTexts(OpenRecent(w)), QStringList { QStringLiteral("No folder gone to yet") });
        OpenRecent(w)->close();
        // The menu was opened twice, but the box came only once.
        ASSERT_EQ(w.boxes.size(), 1u);
        EXPECT_EQ(
            w.boxes[0].text.rfind("The list of recent folders " + RecentFile(w) + " ", 0), 0u);
        EXPECT_NE(w.boxes[0].text.find("; it is ignored, and the folders gone to from now on "
                                       "replace it."),
            std::string::npos);
        EXPECT_EQ(ReadHost(RecentFile(w)), damaged); // nothing lost until a folder is gone to
        EXPECT_TRUE(Form1::GoToFolder(FromUtf8(w.tree.At("srv/f2"))));
        EXPECT_EQ(ReadHost(RecentFile(w)), w.tree.At("srv/f2") + "\n");
        EXPECT_EQ(w.boxes.size(), 1u);
    }
    // The boxes are emptied at the start of each round, so this is the one for the last damaged
    // text, "/srv".
    EXPECT_EQ(w.boxes[0].text,
        "The list of recent folders " + RecentFile(w)
            + " its last line has no end; it is ignored, and the folders gone to from now on "
              "replace it.");
}

// A file selected narrows Go to it: the message area says so while it is.
TEST(DailyUse, TheMessageAreaTellsWhileAFileIsSelected)
{
    QtWindowFixture w;
    w.tree.Write("home/site/a.htm", "x");
    w.tree.Write("home/site/b.htm", "x");
    w.ChooseDirectory("c:\\site");
    Shown(w);
    auto* files = Find<QListWidget>(w, "File1");
    auto* message = Find<QPlainTextEdit>(w, "XMessage");
    files->setFocus();
    QTest::mouseClick(files->viewport(), Qt::LeftButton, Qt::NoModifier,
        files->visualItemRect(files->item(0)).center());
    EXPECT_EQ(U8(Form1::XMessage->GetText()), "Go will process only a.htm");
    EXPECT_TRUE(message->isVisible());
    QTest::keyClick(files, Qt::Key_Down);
    EXPECT_EQ(U8(Form1::XMessage->GetText()), "Go will process only b.htm");
    // Ctrl and a click take the selection off the row again. With no file selected the index is
    // -1, Go is no longer narrowed, and the message goes away.
    QTest::mouseClick(files->viewport(), Qt::LeftButton, Qt::ControlModifier,
        files->visualItemRect(files->item(1)).center());
    EXPECT_EQ(Form1::File1->ListIndex(), -1);
    EXPECT_EQ(U8(Form1::XMessage->GetText()), "");
    EXPECT_FALSE(message->isVisible());
    // A new mask clears the selection, and the message with it.
    files->setCurrentRow(0);
    EXPECT_EQ(U8(Form1::XMessage->GetText()), "Go will process only a.htm");
    // The new mask still matches a.htm, so the selection is lost because the list was filled again
    // and not because the file left it.
    Form1::XExtention->SetText(u"*.ht?");
    EXPECT_EQ(Form1::File1->ListIndex(), -1);
    EXPECT_FALSE(message->isVisible());
}

// Ctrl+M and Ctrl+P reach the mask and the pair list; no caption changes.
TEST(DailyUse, TheMaskAndThePairListHaveKeys)
{
    QtWindowFixture w(true, ThreePairs, true);
    QWidget* win = Shown(w);
    auto* mask = Find<QLineEdit>(w, "XExtention");
    QTest::keyClick(win, Qt::Key_M, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), mask);
    // The old mask is selected, so what is typed next replaces it and does not join it.
    EXPECT_EQ(mask->selectedText(), QStringLiteral("*.htm"));
    QTest::keyClicks(mask, "*.txt");
    EXPECT_EQ(U8(Form1::XExtention->GetText()), "*.txt");
    QTest::keyClick(win, Qt::Key_P, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), Find<QWidget>(w, "ListBox1"));
    EXPECT_EQ(Find<QPushButton>(w, "BtnPreview")->text(), QStringLiteral("&Preview"));
    EXPECT_NE(mask->accessibleDescription().indexOf(QStringLiteral("Ctrl+M")), -1);
    EXPECT_NE(
        Find<QWidget>(w, "ListBox1")->accessibleDescription().indexOf(QStringLiteral("Ctrl+P")),
        -1);
}

// The folder field shows the folder the lists show, however they got there.
TEST(DailyUse, TheFolderFieldFollowsTheLists)
{
    QtWindowFixture w;
    w.tree.Write("home/site/sub/a.htm", "x");
    w.tree.MkDir("srv/www");
    Shown(w);
    auto* folder = Find<QLineEdit>(w, "XFolder");
    // The field shows host paths, while Dir1 has the drive form of the same folder. The steps
    // below move the lists by Browse, by a drop, in code and by Enter in the list, and the field
    // has to follow each time.
    EXPECT_EQ(folder->text().toStdString(), w.tree.home);
    ChooseFolder = FolderForTest;
    gFolderChosen = QString::fromStdString(w.tree.At("home/site"));
    Find<QPushButton>(w, "BtnBrowse")->click();
    ChooseFolder = nullptr;
    EXPECT_EQ(folder->text().toStdString(), w.tree.At("home/site"));
    QMimeData data;
    data.setUrls({ QUrl::fromLocalFile(QString::fromStdString(w.tree.At("srv/www"))) });
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.form->window, &enter);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.form->window, &drop);
    EXPECT_EQ(U8(Form1::Dir1->Path()), "z:\\srv\\www");
    EXPECT_EQ(folder->text().toStdString(), w.tree.At("srv/www"));
    w.ChooseDirectory("c:\\site");
    auto* dirs = Find<QListWidget>(w, "Dir1");
    dirs->setFocus();
    dirs->setCurrentRow(2);
    QTest::keyClick(dirs, Qt::Key_Return);
    EXPECT_EQ(U8(Form1::Dir1->Path()), "c:\\site\\sub");
    EXPECT_EQ(folder->text().toStdString(), w.tree.At("home/site/sub"));
    EXPECT_TRUE(w.boxes.empty());
}

// Enter in the pair editor closes it as its close box does, keeping the texts.
TEST(DailyUse, EnterClosesThePairEditorKeepingTheTexts)
{
    for (const char* box : { "TxtSearch", "TxtReplace" }) {
        SCOPED_TRACE(box);
        QtWindowFixture w(true, Pairs, true);
        auto* list = Find<QListWidget>(w, "ListBox1");
        list->setCurrentRow(0);
        bool closedByEnter = false;
        QRect placed;
        OnModal(
            [&](QWidget* modal) {
                placed = modal->geometry();
                auto* search = modal->findChild<QLineEdit*>(QStringLiteral("TxtSearch"));
                search->setText(QStringLiteral("older"));
                auto* at = modal->findChild<QLineEdit*>(QString::fromLatin1(box));
                at->setFocus();
                QTest::keyClick(at, Qt::Key_Return);
                // Noted inside the open window. If Enter did not close it, the close below does,
                // so the test fails and does not wait for ever.
                closedByEnter = !modal->isVisible();
                if (!closedByEnter)
                    modal->close();
            },
            [&] { emit list->itemDoubleClicked(list->item(0)); });
        EXPECT_TRUE(closedByEnter);
        EXPECT_EQ(placed.size(), QSize(504, 84));
        ASSERT_EQ(w.Pairs().size(), 2u);
        EXPECT_EQ(w.Pairs()[0], Pad("older") + " | " + Pad("new"));
    }
}

// Larger than its own size, the lists, the pair list and the mask grow; at
// its own size again every control is back where it was placed.
TEST(DailyUse, TheWindowMadeLargerGrowsItsLists)
{
    QtWindowFixture w;
    QWidget* win = w.form->window;
    win->show();
    // The labels have no object name and would all share one key, so the class and the position
    // are added to keep them apart.
    std::map<QString, QRect> placed;
    for (QWidget* c : win->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        placed[c->objectName() + c->metaObject()->className() + QString::number(c->geometry().y())
            + QString::number(c->geometry().x())]
            = c->geometry();
    win->resize(786 + 400, 377 + 200);
    struct Row {
        const char* name;
        QRect geometry;
    } rows[] = {
        { "Drive1", { 16, 24, 253, 24 } },
        { "Dir1", { 16, 48, 253, 196 } },
        { "File1", { 16, 244, 253, 218 } },
        { "ListBox1", { 284, 88, 893, 316 } },
        { "XMessage", { 284, 456, 893, 41 } },
        { "XExtention", { 32, 528, 157, 19 } },
        { "XDirDone", { 220, 528, 97, 33 } },
        { "BtnGo", { 460, 512, 89, 49 } },
        { "btnHelp", { 788, 512, 65, 49 } },
        { "XFolder", { 284, 42, 780, 21 } },
        { "BtnBrowse", { 1072, 42, 105, 21 } },
        { "BtnSave", { 130, 468, 50, 28 } },
        { "ChkAllInLine", { 1028, 438, 156, 16 } },
    };
    // Of 400 more in width the left column takes 100 and the pair list 300: Dir1 goes from 153 to
    // 253, ListBox1 from 593 to 893 and its left edge from 184 to 284. Of 200 more in height Dir1
    // and File1 take 100 each, and the pair list all 200. Controls below them move down and keep
    // their height.
    for (const Row& row : rows)
        EXPECT_EQ(Find<QWidget>(w, row.name)->geometry(), row.geometry) << row.name;
    for (QWidget* c : win->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        EXPECT_TRUE(QRect(QPoint(0, 0), win->size()).contains(c->geometry()))
            << c->objectName().toStdString();
    win->resize(786, 377);
    for (QWidget* c : win->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        const QRect now = c->geometry();
        bool found = false;
        // The keys were made from the old positions, so the search is by rectangle: each control
        // has to stand at one of the places recorded before.
        for (const auto& [key, rect] : placed)
            found = found || rect == now;
        EXPECT_TRUE(found) << c->objectName().toStdString();
    }
    EXPECT_EQ(Find<QWidget>(w, "BtnGo")->geometry(), QRect(360, 312, 89, 49));
    EXPECT_EQ(Find<QWidget>(w, "ListBox1")->geometry(), QRect(184, 88, 593, 116));
}

// Shift+F1 opens the user guide in the desktop's viewer; where it is
// nowhere, a box says where it was looked for. F1 keeps its box.
TEST(DailyUse, ShiftF1OpensTheUserGuideOrTellsItIsMissing)
{
    QtWindowFixture w;
    QWidget* win = Shown(w);
    // Static, so that the two functions below can use them without capturing; only a lambda that
    // captures nothing turns into the plain function pointer that is replaced here.
    static QStringList places;
    static std::vector<QUrl> opened;
    auto* guideBefore = GuideFiles;
    auto* openBefore = OpenGuideUrl;
    GuideFiles = [] { return places; };
    OpenGuideUrl = [](const QUrl& url) {
        opened.push_back(url);
        return true;
    };
    places = { QString::fromStdString(w.tree.At("usr/share/doc/tessaline/using.md")),
        QString::fromStdString(w.tree.At("build/docs/using.md")) };
    QTest::keyClick(win, Qt::Key_F1, Qt::ShiftModifier);
    EXPECT_EQ(w.BoxTexts(),
        Strings { "The user guide is not installed, nor beside the program. It was looked for "
                  "as:\r\n"
            + w.tree.At("usr/share/doc/tessaline/using.md") + "\r\n"
            + w.tree.At("build/docs/using.md") });
    EXPECT_TRUE(opened.empty());
    // Only the second of the two places exists now, so the search has to go on past the first. The
    // number of boxes stays at one, as nothing was missing this time.
    w.tree.Write("build/docs/using.md", "# guide\n");
    QTest::keyClick(win, Qt::Key_F1, Qt::ShiftModifier);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(
        opened[0], QUrl::fromLocalFile(QString::fromStdString(w.tree.At("build/docs/using.md"))));
    EXPECT_EQ(w.boxes.size(), 1u);
    QTest::keyClick(win, Qt::Key_F1);
    ASSERT_EQ(w.boxes.size(), 2u);
    EXPECT_EQ(w.boxes[1].title, "Help window");
    GuideFiles = guideBefore;
    OpenGuideUrl = openBefore;
}

// Where the mask takes no file of a tree that holds text files by other
// names, the summary says what the most common of them are.
TEST(DailyUse, TheSummaryTellsWhatAMaskThatTookNothingMissed)
{
    // The length is given because of the zero bytes at the end, at which a plain C string would
    // stop; they are what makes the file binary.
    const std::string binary("\x89PNG\0\0\0", 7);
    struct Row {
        const char* name;
        std::map<std::string, std::string> files;
        std::string told; // after the summary's own lines
    } rows[] = {
        { "text by another name, more binary files than text",
            { { "a.html", "old" }, { "sub/b.html", "x" }, { "sub/deep/c.HTML", "" },
                { "n.txt", "x" }, { "1.png", binary }, { "2.png", binary }, { "3.png", binary },
                { "4.png", binary }, { ".hidden.md", "x" }, { "noext", "x" } },
            "\r\n  the mask *.htm took no file here; 3 files are *.html" },
        { "the mask took one", { { "a.html", "x" }, { "sub/b.htm", "x" } }, "" },
        { "binary files only", { { "1.png", binary } }, "" },
        { "no file at all", {}, "" },
    };
    // In the first row three files count as *.html: the case of the ending does not matter, nor
    // that c.HTML is empty. The four .png files are more in number but binary, so they are not
    // named. The remaining rows show when nothing is added.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QtWindowFixture w(true, "Find     :old\r\nRepl     :new\r\n", true);
        w.tree.MkDir("home/site");
        for (const auto& [path, bytes] : row.files)
            w.tree.Write("home/site/" + path, bytes);
        w.ChooseDirectory("c:\\site");
        Find<QPushButton>(w, "BtnGo")->click();
        const std::string summary = U8(Form1::XMessage->GetText());
        // Six is the length of "rules.", the end of the summary's own lines, so what follows is
        // just the added note, or nothing.
        const std::size_t end = summary.find("rules.") + 6;
        EXPECT_EQ(summary.substr(end), row.told);
        EXPECT_TRUE(w.boxes.empty());
    }
}

namespace {

// Works as ChangesDialog does: only a visible window counts, so a closed one is gone at once for
// the tests that wait on it.
QDialog* HistoryDialog()
{
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == QStringLiteral("History") && top->isVisible())
            return qobject_cast<QDialog*>(top);
    return nullptr;
}

// Each run's row as the History window shows it: number, undone.
std::vector<std::pair<std::string, std::string>> HistoryShown(QTreeWidget* list)
{
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        rows.push_back({ list->topLevelItem(i)->text(0).toStdString(),
            list->topLevelItem(i)->text(5).toStdString() });
    return rows;
}

// The window's pair list holding one pair.
void OnePair(const char* find, const char* replace)
{
    // Empties the list first, then sets the two shared texts that JoinedPairEntry puts together;
    // they must be set before the entry is made.
    Form1::ListBox1->Clear();
    strFind = T(find);
    strRepl = T(replace);
    Form1::ListBox1->AddItem(JoinedPairEntry());
}

} // namespace

// History beside Changes, in free space: the band's buttons in their order,
// none covering another; Ctrl+H presses it.
TEST(HistoryWindow, TheButtonStandsBesideChangesAndCtrlHPressesIt)
{
    QtWindowFixture w;
    QWidget* win = Shown(w);
    auto* history = Find<QPushButton>(w, "BtnHistory");
    EXPECT_EQ(history->toolTip(), QStringLiteral("History (Ctrl+H)"));
    EXPECT_TRUE(history->isEnabled());
    // Carries the right edge of the button before, so each must begin beyond it; this checks the
    // order from left to right, and the common top keeps them in one band. The last one has to end
    // before the Match case box.
    int right = 0;
    for (const char* name : { "BtnPreview", "BtnChanges", "BtnHistory", "BtnUndo", "BtnStop" }) {
        QWidget* button = Find<QWidget>(w, name);
        ExpectInFreeSpace(win, button);
        EXPECT_EQ(button->geometry().top(), 214) << name;
        EXPECT_GT(button->geometry().left(), right) << name;
        right = button->geometry().right();
    }
    EXPECT_LT(right, Find<QWidget>(w, "ChkMatchCase")->geometry().left());
    QTest::keyClick(win, Qt::Key_H, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([] { return HistoryDialog() != nullptr; }, 10000));
    QDialog* dialog = HistoryDialog();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Tessaline - History"));
    EXPECT_FALSE(dialog->isModal());
    auto* list = dialog->findChild<QTreeWidget*>(QStringLiteral("HistoryTree"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->topLevelItemCount(), 0); // no run yet
    EXPECT_TRUE(dialog->findChild<QLabel*>(QStringLiteral("HistoryEmpty"))->isVisible());
    for (const char* name : { "HistoryUndo", "HistoryRedo", "HistoryChanges" })
        EXPECT_FALSE(dialog->findChild<QPushButton*>(QString::fromLatin1(name))->isEnabled())
            << name;
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([] { return HistoryDialog() == nullptr; }, 10000));
}

// Three Gos, each over a file of its own; run 2 undone and redone from the
// History window, which follows each step, as the main window's Undo does;
// then its Changes, a list to read.
TEST(HistoryWindow, ThreeGosThenRunTwoUndoneRedoneAndItsChangesShown)
{
    QtWindowFixture w(true, "Find     :one\r\nRepl     :1\r\n", true);
    w.tree.Write("home/site/a.htm", "one\n");
    w.tree.Write("home/site/b.htm", "two\n");
    w.tree.Write("home/site/c.htm", "three\n");
    w.ChooseDirectory("c:\\site");
    QWidget* win = Shown(w);
    auto* go = Find<QPushButton>(w, "BtnGo");
    auto* undo = Find<QPushButton>(w, "BtnUndo");
    const std::pair<const char*, const char*> runs[]
        = { { "one", "1" }, { "two", "2" }, { "three", "3" } };
    // The numbers of the runs follow from this order: run 1 changes a.htm, run 2 b.htm and run 3
    // c.htm, so undoing run 2 concerns b.htm alone.
    for (const auto& [find, replace] : runs) {
        OnePair(find, replace);
        go->click();
    }
    auto files = [&] {
        return Strings { w.tree.Read("home/site/a.htm"), w.tree.Read("home/site/b.htm"),
            w.tree.Read("home/site/c.htm") };
    };
    ASSERT_EQ(files(), (Strings { "1\n", "2\n", "3\n" }));

    win->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(win));
    QTest::keyClick(win, Qt::Key_H, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([] { return HistoryDialog() != nullptr; }, 10000));
    QDialog* dialog = HistoryDialog();
    auto* list = dialog->findChild<QTreeWidget*>(QStringLiteral("HistoryTree"));
    auto* runUndo = dialog->findChild<QPushButton*>(QStringLiteral("HistoryUndo"));
    auto* runRedo = dialog->findChild<QPushButton*>(QStringLiteral("HistoryRedo"));
    auto* runChanges = dialog->findChild<QPushButton*>(QStringLiteral("HistoryChanges"));
    using Shown = std::vector<std::pair<std::string, std::string>>;
    // The newest run stands on top, so run 2 is the middle row. The second text is empty until a
    // run is undone.
    ASSERT_EQ(HistoryShown(list), (Shown { { "3", "" }, { "2", "" }, { "1", "" } }));
    QTreeWidgetItem* two = list->topLevelItem(1);
    EXPECT_EQ(two->text(2).toStdString(), "~/site");
    EXPECT_EQ(two->text(3).toStdString(), "1");
    EXPECT_EQ(two->text(4).toStdString(), "\"two\" -> \"2\"");
    EXPECT_EQ(two->text(1), ToQ(RunTimeText(Form1::HistoryRows()[1].run.madeAt)));

    list->setCurrentItem(two);
    EXPECT_TRUE(runUndo->isEnabled());
    EXPECT_FALSE(runRedo->isEnabled());
    runUndo->click();
    EXPECT_EQ(files(), (Strings { "1\n", "two\n", "3\n" }));
    EXPECT_EQ(U8(Form1::XMessage->GetText()),
        "Undo of run 2: 1 files restored as they were before that run.");
    EXPECT_EQ(HistoryShown(list), (Shown { { "3", "" }, { "2", "undone" }, { "1", "" } }));
    // The window refreshes its rows after each step and must select the same run again, or Redo
    // would have nothing to work on.
    EXPECT_EQ(list->currentItem()->text(0), QStringLiteral("2"));
    EXPECT_FALSE(runUndo->isEnabled());
    EXPECT_TRUE(runRedo->isEnabled());
    EXPECT_TRUE(undo->isEnabled()); // runs 3 and 1 are not undone

    runRedo->click();
    EXPECT_EQ(files(), (Strings { "1\n", "2\n", "3\n" }));
    EXPECT_EQ(
        U8(Form1::XMessage->GetText()), "Redo of run 2: 1 files put back as that run left them.");
    EXPECT_EQ(HistoryShown(list), (Shown { { "3", "" }, { "2", "" }, { "1", "" } }));
    EXPECT_TRUE(runUndo->isEnabled());
    EXPECT_TRUE(w.boxes.empty()) << w.BoxTexts()[0];

    // Its changes, named after it: what it wrote, nothing to check.
    ASSERT_TRUE(runChanges->isEnabled());
    runChanges->click();
    ASSERT_TRUE(QTest::qWaitFor([] { return ChangesDialog() != nullptr; }, 10000));
    QDialog* changes = ChangesDialog();
    EXPECT_EQ(changes->windowTitle(), QStringLiteral("Tessaline - Changes of run 2"));
    QTreeView* shown = ChangesView(changes);
    ASSERT_EQ(Rows(shown), 1);
    EXPECT_EQ(TextAt(shown, 0), QStringLiteral("c:\\site\\b.htm - 1 line"));
    // The record of an old run can only be read, like that of a Go: there is nothing left to
    // choose.
    EXPECT_FALSE(RowAt(shown, 0).flags() & Qt::ItemIsUserCheckable);
    EXPECT_FALSE(RowAt(shown, 0).data(Qt::CheckStateRole).isValid());
    QTest::keyClick(shown, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([] { return ChangesDialog() == nullptr; }, 10000));

    // The main window's Undo takes the newest run not undone, and the list
    // follows it and the next Go.
    undo->click();
    EXPECT_EQ(files(), (Strings { "1\n", "2\n", "three\n" }));
    EXPECT_EQ(HistoryShown(list), (Shown { { "3", "undone" }, { "2", "" }, { "1", "" } }));
    // Changes a.htm a second time, from "1" to "I". The file is then no longer as run 1 left it,
    // which is what stops the undo of run 1 below.
    OnePair("1", "I");
    go->click();
    EXPECT_EQ(
        HistoryShown(list), (Shown { { "4", "" }, { "3", "undone" }, { "2", "" }, { "1", "" } }));

    // Run 1's file, changed again by run 4, is left and listed with why.
    list->setCurrentItem(list->topLevelItem(3));
    // Run 1 is the fourth row now that run 4 stands on top. Its undo restores nothing, and the box
    // names the run that has to be undone first.
    runUndo->click();
    EXPECT_EQ(files(), (Strings { "I\n", "2\n", "three\n" }));
    EXPECT_EQ(U8(Form1::XMessage->GetText()),
        "Undo of run 1: 0 files restored as they were before that run.\r\n  1 files were left "
        "as they are (listed).");
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_EQ(w.boxes[0].text,
        "These were left unchanged:\r\nc:\\site\\a.htm - changed again by run 4; undo run 4 "
        "first");
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([] { return HistoryDialog() == nullptr; }, 10000));
}

// UndoKeepRuns: of the settings file: the third Go drops the first run, and
// its summary says so; the History window lists the two kept.
TEST(HistoryWindow, TheSettingsBudgetDropsTheOldestRunAndTheGoTellsIt)
{
    QtWindowFixture w(true, "Find     :one\r\nRepl     :1\r\nUndoKeepRuns:2\r\n", true);
    w.tree.Write("home/site/a.htm", "one\n");
    w.tree.Write("home/site/b.htm", "two\n");
    w.tree.Write("home/site/c.htm", "three\n");
    w.ChooseDirectory("c:\\site");
    Shown(w);
    auto* go = Find<QPushButton>(w, "BtnGo");
    go->click();
    OnePair("two", "2");
    go->click();
    // Two runs are within the limit of two, so the second Go has nothing to tell yet.
    EXPECT_EQ(U8(Form1::XMessage->GetText()).find("no longer kept"), std::string::npos);
    OnePair("three", "3");
    go->click();
    const std::string summary = U8(Form1::XMessage->GetText());
    // Between the beginning and the end stands the time of the run, which differs each time, so
    // the two parts are checked separately. " is no longer kept" has 18 characters.
    EXPECT_NE(summary.find("\r\n  run 1 of "), std::string::npos) << summary;
    EXPECT_EQ(summary.substr(summary.size() - 18), " is no longer kept") << summary;
    EXPECT_TRUE(w.boxes.empty()) << w.BoxTexts()[0];
    Find<QPushButton>(w, "BtnHistory")->click();
    ASSERT_TRUE(QTest::qWaitFor([] { return HistoryDialog() != nullptr; }, 10000));
    auto* list = HistoryDialog()->findChild<QTreeWidget*>(QStringLiteral("HistoryTree"));
    using Shown = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(HistoryShown(list), (Shown { { "3", "" }, { "2", "" } }));
    QTest::keyClick(HistoryDialog(), Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([] { return HistoryDialog() == nullptr; }, 10000));
    // The limit came from this test's settings file but holds for the whole process; it is set
    // back so that later tests keep their runs.
    SetUndoBudget(0, 0);
}
