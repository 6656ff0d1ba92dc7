/*
 * Builds the main window from Qt widgets and connects it to the Form1 event functions. CreateForm1
 * makes the widgets, wraps them in control objects, publishes those through the Form1 pointers and
 * only then wires the events; the Form1Window it returns owns both. Go, Preview and Undo run
 * inside RunTakingOnlyStop, which blocks the user's input except Stop through an application-wide
 * event filter. The destructor withdraws the shared pointers before the objects behind them go.
 */
#include "ui/form1_window.h"

#include "batch/run_record.h"
#include "controls/form_controls.h"
#include "ui/btn_go.h"
#include "ui/btn_undo.h"
#include "ui/changes_window.h"
#include "ui/form1.h"
#include "ui/form2_window.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {

// The named face where the machine has it, else the nearest of its kind.
QFont FontOf(
    const char* family, double points, QFont::StyleHint hint = QFont::SansSerif, bool bold = false)
{
    QFont font(QString::fromLatin1(family));
    if (hint == QFont::Monospace) {
        font.setFamilies({ QString::fromLatin1(family), QStringLiteral("Liberation Mono"),
            QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace") });
        font.setFixedPitch(true);
    } else {
        font.setFamilies({ QString::fromLatin1(family), QStringLiteral("Liberation Sans"),
            QStringLiteral("DejaVu Sans"), QStringLiteral("sans-serif") });
    }
    // Guides Qt's choice when none of the families listed is installed.
    font.setStyleHint(hint);
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

QFont Sans(double points) { return FontOf("MS Sans Serif", points); }

// A stand-in face may run wider than the one named: shrink it by quarter
// points until a whole entry fits, so that both fields stay in sight.
QFont PairListFont()
{
    QFont font = FontOf("Courier New", 10.5, QFont::Monospace, true);
    const QString entry(73, QLatin1Char('M'));
    // 593 is the width CreateForm1 gives the pair list, less 4 pixels a side: 585 pixels for 73
    // characters, about 8 each. Change both widths together.
    const int room = 593 - 2 * 4;
    // Ends after at most 14 steps, from 10.5 down to 7 points; at 7 the font is kept even if the
    // entry is still too wide.
    while (font.pointSizeF() > 7 && QFontMetrics(font).horizontalAdvance(entry) > room)
        font.setPointSizeF(font.pointSizeF() - 0.25);
    return font;
}

// Positions are fixed pixels within the parent; no layout moves the controls when the window is
// resized.
void Place(QWidget* w, int x, int y, int width, int height, const QFont& font)
{
    w->setGeometry(x, y, width, height);
    w->setFont(font);
}

// Sets both colour roles because a label paints its background with Window and a line edit with
// Base. Without the auto-fill a label would stay transparent.
void Background(QWidget* w, QColor color)
{
    QPalette palette = w->palette();
    palette.setColor(QPalette::Window, color);
    palette.setColor(QPalette::Base, color);
    w->setPalette(palette);
    w->setAutoFillBackground(true);
}

QLabel* MakeLabel(QWidget* parent, const char* caption, int x, int y, int width, int height,
    double points, Qt::Alignment alignment)
{
    auto* label = new QLabel(QString::fromLatin1(caption), parent);
    Place(label, x, y, width, height, Sans(points));
    label->setAlignment(alignment);
    return label;
}

// Only x and width vary, so buttons made here line up in one row. The object name is separate from
// the caption.
QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption, int x, int width)
{
    auto* button = new QPushButton(QString::fromLatin1(caption), parent);
    button->setObjectName(QString::fromLatin1(name));
    Place(button, x, 312, width, 49, Sans(13.5));
    return button;
}

QLineEdit* MakeCounter(QWidget* parent, const char* name, int x)
{
    auto* box = new QLineEdit(parent);
    box->setObjectName(QString::fromLatin1(name));
    Place(box, x, 328, 97, 33, Sans(13.5));
    box->setAlignment(Qt::AlignCenter);
    box->setReadOnly(true);
    Background(box, QColor(192, 255, 255));
    return box;
}

// Borrowed pointers, set by CreateForm1 and cleared by the destructor of the window they belong
// to. The input filter and the hooks read them, so they check for null where the window may be
// gone.
QWidget* gMainWindow = nullptr;
QPushButton* gStopButton = nullptr;

// During a run the window takes no input but Stop (Escape, or a press on the
// Stop button): what the user does meanwhile is dropped, not replayed once
// the run is over. A message box of the run takes its input as ever. A close
// asked for meanwhile comes once the run is over.
class RunInput : public QObject {
public:
    bool closeAsked = false;

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        // Returning false lets the event through, so an open modal box works normally, and Escape
        // there goes to the box and doesn't stop the run.
        if (QApplication::activeModalWidget())
            return false;
        switch (event->type()) {
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
                PressStop();
            return true;
        // The press is matched by its screen position because the object that gets it first is not
        // the button itself. It is swallowed in either case, so the button's own click doesn't
        // follow and PressStop isn't called a second time.
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // The window's own press comes first, then the button's.
            if (gStopButton && gStopButton->isVisible() && mouse->button() == Qt::LeftButton
                && (object == gStopButton
                    || gStopButton->rect().contains(
                        gStopButton->mapFromGlobal(mouse->globalPosition().toPoint()))))
                PressStop();
            return true;
        }
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyRelease:
        case QEvent::Wheel:
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride:
            return true;
        case QEvent::Close:
            // Only the main window's close is held back, and ignoring the event keeps the window
            // open. Other windows may close during a run.
            if (object == gMainWindow) {
                closeAsked = true;
                event->ignore();
                return true;
            }
            return false;
        // Painting, timers and the like pass, so the window can redraw while the run works.
        default:
            return false;
        }
    }
};

// Order matters here: the filter is installed before the run starts and removed only after the
// last pending input has been delivered to it. The run works inside this call, which returns when
// it is over.
void RunTakingOnlyStop(const std::function<void()>& run)
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    RunInput input;
    qApp->installEventFilter(&input);
    if (gStopButton)
        gStopButton->setEnabled(true);
    // The run holds this thread, so a press on Stop reaches the filter only when events are
    // processed; this hook lets the run do that between its steps.
    TakeStopInput = [] { QApplication::processEvents(); };
    run();
    // What came after the last look is dropped too.
    QApplication::processEvents();
    TakeStopInput = nullptr;
    if (gStopButton)
        gStopButton->setEnabled(false);
    // Taken out only after the last processEvents above; any sooner, and clicks queued during the
    // run would press buttons now.
    qApp->removeEventFilter(&input);
    QApplication::restoreOverrideCursor();
    // The filter is gone by now, so this close is no longer held back.
    if (input.closeAsked && gMainWindow)
        gMainWindow->close();
}

} // namespace

// Carries two sizes so that Qt can choose the one nearest to what a title bar or task switcher
// asks for.
QIcon AppIcon()
{
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/tessaline-32.png"), QSize(32, 32));
    icon.addFile(QStringLiteral(":/icons/tessaline-16.png"), QSize(16, 16));
    return icon;
}

Form1Window::~Form1Window()
{
    // If another window has been created since, the pointers are that window's and must stay.
    if (gMainWindow == window) {
        gMainWindow = nullptr;
        gStopButton = nullptr;
    }
    // The shared pointers and hooks are emptied first, so that nothing can reach a control through
    // them while the controls are being destroyed.
    Form1::ClearControls();
    Form1::SetCaption = nullptr;
    Form1::ShowChanges = nullptr;
    // The controls first: their widgets go with the window.
    Drive1.reset();
    Dir1.reset();
    File1.reset();
    ListBox1.reset();
    XExtention.reset();
    XMessage.reset();
    XDirDone.reset();
    XFileDone.reset();
    // The window has no Qt parent, so it is deleted here, and its child widgets go with it.
    delete window;
}

// Returns the window built and wired but not shown, and without calling Form_Load; both are left
// to the caller.
std::unique_ptr<Form1Window> CreateForm1()
{
    auto f = std::make_unique<Form1Window>();
    QWidget* w = new QWidget(nullptr, Qt::Window);
    f->window = w;
    gMainWindow = w;
    w->setObjectName(QStringLiteral("Form1"));
    w->resize(786, 377);
    w->setWindowIcon(AppIcon());
    w->setFont(Sans(9.75));

    QLabel* Label1 = MakeLabel(w, "Tessaline", 192, 0, 553, 41, 18, Qt::AlignCenter);
    Background(Label1, QColor(128, 255, 255));

    auto* drive = new QComboBox(w);
    drive->setObjectName(QStringLiteral("Drive1"));
    Place(drive, 16, 24, 153, 24, Sans(9.75));
    auto* dir = new QListWidget(w);
    dir->setObjectName(QStringLiteral("Dir1"));
    Place(dir, 16, 48, 153, 96, Sans(9.75));
    auto* file = new QListWidget(w);
    file->setObjectName(QStringLiteral("File1"));
    Place(file, 16, 144, 153, 118, Sans(9.75));

    MakeLabel(w, "Search", 192, 64, 273, 25, 12, Qt::AlignCenter);
    MakeLabel(w, "Replace", 464, 64, 281, 25, 12, Qt::AlignCenter);

    auto* pairs = new QListWidget(w);
    pairs->setObjectName(QStringLiteral("ListBox1"));
    Place(pairs, 184, 88, 593, 116, PairListFont());

    auto* message = new QPlainTextEdit(w);
    message->setObjectName(QStringLiteral("XMessage"));
    Place(message, 184, 256, 593, 41, Sans(9.75));
    message->setReadOnly(true);
    // Comes after setReadOnly, which sets these flags itself and would undo the keyboard
    // selection.
    message->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    {
        QPalette palette = message->palette();
        palette.setColor(QPalette::Base, Qt::white);
        palette.setColor(QPalette::Text, palette.color(QPalette::ButtonText));
        message->setPalette(palette);
    }

    MakeLabel(w, "File Mask", 32, 312, 65, 17, 9.75, Qt::AlignLeft | Qt::AlignVCenter);
    auto* mask = new QLineEdit(w);
    mask->setObjectName(QStringLiteral("XExtention"));
    Place(mask, 32, 328, 57, 19, Sans(9.75));

    MakeLabel(w, "Dir Done", 120, 304, 97, 25, 13.5, Qt::AlignCenter);
    QLineEdit* dirDone = MakeCounter(w, "XDirDone", 120);
    MakeLabel(w, "File Done", 240, 304, 97, 25, 13.5, Qt::AlignCenter);
    QLineEdit* fileDone = MakeCounter(w, "XFileDone", 240);

    QPushButton* BtnGo = MakeButton(w, "BtnGo", "Go", 360, 89);
    QPushButton* BtnExit = MakeButton(w, "BtnExit", "Exit", 464, 97);
    QPushButton* BtnClear = MakeButton(w, "BtnClear", "Clear", 576, 97);
    QPushButton* btnHelp = MakeButton(w, "btnHelp", "Help", 688, 65);

    // Preview and Changes stand in the free band between the pair list and
    // the message box, so that no other control moves; the Tab key reaches
    // them last.
    auto* BtnPreview = new QPushButton(QStringLiteral("&Preview"), w);
    BtnPreview->setObjectName(QStringLiteral("BtnPreview"));
    Place(BtnPreview, 184, 214, 97, 33, Sans(9.75));
    auto* BtnChanges = new QPushButton(QStringLiteral("&Changes"), w);
    BtnChanges->setObjectName(QStringLiteral("BtnChanges"));
    Place(BtnChanges, 296, 214, 97, 33, Sans(9.75));
    // Stays disabled until a run has left something for LastRun to return.
    BtnChanges->setEnabled(false);
    // Undo and Stop beside them, in the same band.
    auto* BtnUndo = new QPushButton(QStringLiteral("&Undo"), w);
    BtnUndo->setObjectName(QStringLiteral("BtnUndo"));
    Place(BtnUndo, 408, 214, 97, 33, Sans(9.75));
    // Asked at creation too, because a run from before a restart can still be undone.
    BtnUndo->setEnabled(Form1::UndoEnabled());
    auto* BtnStop = new QPushButton(QStringLiteral("Stop"), w);
    BtnStop->setObjectName(QStringLiteral("BtnStop"));
    BtnStop->setToolTip(QStringLiteral("Stops the run after the files in hand (Escape)"));
    Place(BtnStop, 520, 214, 97, 33, Sans(9.75));
    BtnStop->setEnabled(false);
    // From here on the input filter and RunTakingOnlyStop can find the Stop button.
    gStopButton = BtnStop;

    // The Tab order, which differs from the order of creation: Go and Exit come before the mask.
    QWidget* order[] = { drive, dir, file, BtnGo, BtnExit, mask, fileDone, dirDone, message,
        BtnClear, btnHelp, pairs, BtnPreview, BtnChanges, BtnUndo, BtnStop };
    // Every control listed takes the focus by click and by Tab, the read-only boxes included.
    for (QWidget* c : order)
        c->setFocusPolicy(Qt::StrongFocus);
    // Each call links a control to the one before it, so the loop starts at 1: 16 controls give 15
    // links.
    for (std::size_t i = 1; i < std::size(order); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);

    f->Drive1 = std::make_unique<QtDriveList>(drive);
    f->Dir1 = std::make_unique<QtDirList>(dir);
    f->File1 = std::make_unique<QtFileList>(file);
    // The events are not wired yet, so no directory change would bring the file list to the
    // starting folder; it is set by hand.
    f->File1->SetPath(f->Dir1->Path());
    f->ListBox1 = std::make_unique<QtListBox>(pairs);
    f->XExtention = std::make_unique<QtTextBox>(mask);
    f->XMessage = std::make_unique<QtTextBox>(message);
    f->XDirDone = std::make_unique<QtTextBox>(dirDone);
    f->XFileDone = std::make_unique<QtTextBox>(fileDone);
    f->Form2 = std::make_unique<Form2Window>(w);

    // Plain borrowed pointers; the unique_ptr members of the returned object keep the controls
    // alive, and its destructor clears these.
    Form1::Drive1 = f->Drive1.get();
    Form1::Dir1 = f->Dir1.get();
    Form1::File1 = f->File1.get();
    Form1::ListBox1 = f->ListBox1.get();
    Form1::XExtention = f->XExtention.get();
    Form1::XMessage = f->XMessage.get();
    Form1::XDirDone = f->XDirDone.get();
    Form1::XFileDone = f->XFileDone.get();
    Form1::Form2 = f->Form2.get();
    // Captures nothing and looks the window up at each call, so a call after the window has gone
    // does nothing.
    Form1::SetCaption = [](const Text& caption) {
        if (gMainWindow)
            gMainWindow->setWindowTitle(ToQ(caption));
    };
    // Needs the pointers assigned above, since it sets handlers on the controls behind them.
    Form1::WireEvents();

    Form1::ShowChanges = [](const Text& title, const Text& report) {
        ShowChangesWindow(gMainWindow, title, report);
    };
    // Both buttons are asked about again after the run, as it may have left changes to show and
    // files to undo. With w as the context, the connection ends with the window.
    QObject::connect(BtnGo, &QPushButton::clicked, w, [BtnChanges, BtnUndo] {
        RunTakingOnlyStop(Form1::BtnGo_Click);
        BtnChanges->setEnabled(Form1::LastRun() != nullptr);
        BtnUndo->setEnabled(Form1::UndoEnabled());
    });
    // Updates Changes alone; the state of Undo is left as it was.
    QObject::connect(BtnPreview, &QPushButton::clicked, w, [BtnChanges] {
        RunTakingOnlyStop(Form1::BtnPreview_Click);
        BtnChanges->setEnabled(Form1::LastRun() != nullptr);
    });
    QObject::connect(BtnUndo, &QPushButton::clicked, w, [BtnUndo] {
        RunTakingOnlyStop(Form1::BtnUndo_Click);
        // Undo stays enabled while an older run can still be taken back, so repeated presses go
        // back through the history.
        BtnUndo->setEnabled(Form1::UndoEnabled());
    });
    // Outside a run Stop is disabled; during one the run's input takes it.
    QObject::connect(BtnStop, &QPushButton::clicked, w, [] { PressStop(); });
    QObject::connect(BtnChanges, &QPushButton::clicked, w, [] { Form1::BtnChanges_Click(); });
    QObject::connect(BtnExit, &QPushButton::clicked, w, [] { Form1::BtnExit_Click(); });
    QObject::connect(BtnClear, &QPushButton::clicked, w, [] { Form1::BtnClear_Click(); });
    QObject::connect(btnHelp, &QPushButton::clicked, w, [] { Form1::btnHelp_Click(); });
    drive->setFocus();
    return f;
}
