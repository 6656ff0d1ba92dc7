#include "qt/form1_window.h"

#include "batch/run_record.h"
#include "controls/form_controls.h"
#include "files/paths.h"
#include "qt/changes_window.h"
#include "qt/form2_window.h"
#include "qt/history_window.h"
#include "review/changes_report.h"
#include "settings/carica_default.h"
#include "text/errors.h"
#include "ui/btn_go.h"
#include "ui/btn_undo.h"
#include "ui/form1.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QShortcut>
#include <QStyle>
#include <QUrl>
#include <algorithm>
#include <limits>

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
    const int room = 593 - 2 * 4;
    while (font.pointSizeF() > 7 && QFontMetrics(font).horizontalAdvance(entry) > room)
        font.setPointSizeF(font.pointSizeF() - 0.25);
    return font;
}

void Place(QWidget* w, int x, int y, int width, int height, const QFont& font)
{
    w->setGeometry(x, y, width, height);
    w->setFont(font);
}

// A fixed background gets a fixed text colour that reads on it, whatever
// the theme; everything else follows the system's palette.
void Background(QWidget* w, QColor color)
{
    QPalette palette = w->palette();
    palette.setColor(QPalette::Window, color);
    palette.setColor(QPalette::Base, color);
    for (QPalette::ColorRole text : { QPalette::WindowText, QPalette::Text })
        palette.setColor(text, Qt::black);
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

QWidget* gMainWindow = nullptr;
QPushButton* gStopButton = nullptr;
// Set while a run pressed in the window goes, which takes the input.
bool gTakingInput = false;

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
        if (QApplication::activeModalWidget())
            return false;
        switch (event->type()) {
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
                PressStop();
            return true;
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
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
        case QEvent::KeyRelease:
        case QEvent::Wheel:
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride:
            return true;
        case QEvent::Close:
            if (object == gMainWindow) {
                closeAsked = true;
                event->ignore();
                return true;
            }
            return false;
        default:
            return false;
        }
    }
};

void RunTakingOnlyStop(const std::function<void()>& run)
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    RunInput input;
    qApp->installEventFilter(&input);
    if (gStopButton)
        gStopButton->setEnabled(true);
    gTakingInput = true;
    run();
    // What came after the last look is dropped too.
    QApplication::processEvents();
    gTakingInput = false;
    if (gStopButton)
        gStopButton->setEnabled(false);
    qApp->removeEventFilter(&input);
    QApplication::restoreOverrideCursor();
    if (input.closeAsked && gMainWindow)
        gMainWindow->close();
}

// Keys of one control: each runs its step and goes no further.
class ControlKeys : public QObject {
public:
    struct Key {
        int key;
        Qt::KeyboardModifiers modifiers;
        std::function<void()> step;
    };
    ControlKeys(QWidget* control, std::vector<Key> keys)
        : QObject(control)
        , keys_(std::move(keys))
    {
        control->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
        for (const Key& k : keys_)
            if (key->key() == k.key && modifiers == k.modifiers) {
                // Taken here, not by a shortcut of the window.
                if (event->type() == QEvent::ShortcutOverride) {
                    event->accept();
                    return true;
                }
                k.step();
                return true;
            }
        return false;
    }

private:
    std::vector<Key> keys_;
};

// A folder dropped from a file manager, or a file (its folder), anywhere on
// the window moves the drive and directory lists there.
class FolderDrop : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* drag = static_cast<QDropEvent*>(event);
            if (!DroppedFolder(drag->mimeData()).isEmpty()) {
                drag->acceptProposedAction();
                return true;
            }
            return false;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            const QString folder = DroppedFolder(drop->mimeData());
            if (folder.isEmpty())
                return false;
            drop->acceptProposedAction();
            Form1::GoToFolder(FromQ(folder));
            return true;
        }
        default:
            return false;
        }
    }

private:
    static QString DroppedFolder(const QMimeData* data)
    {
        if (!data || !data->hasUrls() || data->urls().isEmpty() || !data->urls()[0].isLocalFile())
            return {};
        const QString path = data->urls()[0].toLocalFile();
        const QFileInfo info(path);
        return info.isDir() ? path : info.absolutePath();
    }
};

QString AskForFolder(QWidget* parent, const QString& start)
{
    return QFileDialog::getExistingDirectory(parent, QStringLiteral("Tessaline - Folder"), start);
}

QPushButton* SmallButton(
    QWidget* parent, const char* name, const QString& caption, int x, int y, int width, int height)
{
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QString::fromLatin1(name));
    Place(button, x, y, width, height, Sans(9.75));
    return button;
}

// Where the window is made larger than its own size, the lists, the pair
// list, the message area and the mask field take the room: the left column
// a quarter of the width gained, the pair list and the message the rest, the
// directory and file lists half the height each and the pair list all of
// it; what stands right of or below them moves along. At its own size every
// control stands where it was placed.
class Growth : public QObject {
public:
    // Parts of the width and height gained: a control's x, y, width and
    // height grow by the sum of its parts.
    enum Part : std::uint8_t { None = 0, Left = 1, Right = 2, Wide = 3, Half = 4, High = 8 };
    struct Rule {
        QWidget* control;
        QRect placed;
        int x, y, width, height;
    };
    Growth(QWidget* window, QSize size)
        : QObject(window)
        , size_(size)
    {
        window->installEventFilter(this);
    }
    void Add(QWidget* control, int x, int y, int width, int height)
    {
        rules_.push_back({ control, control->geometry(), x, y, width, height });
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() == QEvent::Resize && object == parent())
            Lay(static_cast<QResizeEvent*>(event)->size());
        return false;
    }

private:
    void Lay(QSize now) const
    {
        const int dx = std::max(0, now.width() - size_.width());
        const int dy = std::max(0, now.height() - size_.height());
        auto gain = [&](int parts) {
            const int left = dx / 4;
            int g = 0;
            if (parts & Left)
                g += left;
            if (parts & Right)
                g += dx - left;
            if (parts & Half)
                g += dy / 2;
            if (parts & High)
                g += dy;
            return g;
        };
        for (const Rule& r : rules_)
            r.control->setGeometry(r.placed.x() + gain(r.x), r.placed.y() + gain(r.y),
                r.placed.width() + gain(r.width), r.placed.height() + gain(r.height));
    }
    QSize size_;
    std::vector<Rule> rules_;
};

QStringList GuidePlaces()
{
    const QString dir = QCoreApplication::applicationDirPath();
    return { dir + QStringLiteral("/../share/doc/tessaline/using.md"),
        dir + QStringLiteral("/docs/using.md") };
}

bool OpenInViewer(const QUrl& url) { return QDesktopServices::openUrl(url); }

} // namespace

QStringList (*GuideFiles)() = GuidePlaces;
bool (*OpenGuideUrl)(const QUrl& url) = OpenInViewer;

QString (*ChooseFolder)(QWidget* parent, const QString& start) = AskForFolder;

void OpenUserGuide()
{
    const QStringList places = GuideFiles ? GuideFiles() : QStringList();
    for (const QString& place : places) {
        const QFileInfo info(place);
        if (!info.isFile())
            continue;
        const QString guide = info.canonicalFilePath();
        if (!OpenGuideUrl || !OpenGuideUrl(QUrl::fromLocalFile(guide)))
            MsgBox(u"The user guide " + FromQ(guide)
                + u" could not be opened: the desktop has no viewer for it.");
        return;
    }
    Text where;
    for (const QString& place : places)
        where += u"\r\n" + FromQ(QDir::cleanPath(QFileInfo(place).absoluteFilePath()));
    MsgBox(
        u"The user guide is not installed, nor beside the program. It was looked for as:" + where);
}

QIcon AppIcon()
{
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/tessaline-32.png"), QSize(32, 32));
    icon.addFile(QStringLiteral(":/icons/tessaline-16.png"), QSize(16, 16));
    return icon;
}

Form1Window::~Form1Window()
{
    if (gMainWindow == window) {
        gMainWindow = nullptr;
        gStopButton = nullptr;
    }
    if (Form1::Front == this)
        Form1::Front = nullptr;
    Form1::ClearControls();
    // The controls first: their widgets go with the window.
    Drive1.reset();
    Dir1.reset();
    File1.reset();
    ListBox1.reset();
    XExtention.reset();
    XMessage.reset();
    XDirDone.reset();
    XFileDone.reset();
    ChkMatchCase.reset();
    ChkWholeWord.reset();
    ChkAllInLine.reset();
    ChkSkipIgnored.reset();
    ChkRegex.reset();
    ChkKeepCase.reset();
    delete window;
}

void Form1Window::SetCaption(const Text& caption) { window->setWindowTitle(ToQ(caption)); }

void Form1Window::ShowChanges(const std::shared_ptr<RunRecord>& run)
{
    ShowChangesWindow(window, run);
}

void Form1Window::ShowChangesOfRun(const std::shared_ptr<RunRecord>& run, std::uint64_t number)
{
    ShowChangesWindow(window, run, ToQ(RunChangesTitle(number)));
}

void Form1Window::ShowProgress(const RunProgress& shown)
{
    if (!progress)
        return;
    // The bar counts in ints: a larger count is shown in millionths.
    constexpr std::int64_t Most = 1000000;
    const bool scaled = shown.found > std::numeric_limits<int>::max();
    const std::int64_t done = std::clamp<std::int64_t>(shown.done, 0, shown.found);
    progress->setRange(0, int(scaled ? Most : shown.found));
    progress->setValue(
        int(scaled ? std::int64_t(double(done) / double(shown.found) * Most) : done));
    // Our own words, with no '%' for the bar to take as a field.
    progress->setFormat(
        ToQ(NumberText(double(shown.done)) + u" of " + NumberText(double(shown.found)) + u" files"
            + (shown.left.empty() ? Text() : u", " + shown.left)));
    progress->setVisible(shown.going);
    if (shown.going)
        progress->repaint();
}

void Form1Window::TakeStopInput()
{
    if (gTakingInput)
        QApplication::processEvents();
}

std::unique_ptr<Form1Window> CreateForm1()
{
    auto f = std::make_unique<Form1Window>();
    QWidget* w = new QWidget(nullptr, Qt::Window);
    f->window = w;
    gMainWindow = w;
    w->setObjectName(QStringLiteral("Form1"));
    w->resize(786, 377);
    // Smaller, the window would cut off its controls.
    w->setMinimumSize(786, 377);
    w->setWindowIcon(AppIcon());
    w->setFont(Sans(9.75));

    QLabel* Label1 = MakeLabel(w, "Tessaline", 192, 0, 553, 41, 18, Qt::AlignCenter);
    Background(Label1, QColor(128, 255, 255));
    Label1->setAccessibleName(QStringLiteral("Tessaline"));

    auto* drive = new QComboBox(w);
    drive->setObjectName(QStringLiteral("Drive1"));
    Place(drive, 16, 24, 153, 24, Sans(9.75));
    auto* dir = new QListWidget(w);
    dir->setObjectName(QStringLiteral("Dir1"));
    Place(dir, 16, 48, 153, 96, Sans(9.75));
    auto* file = new QListWidget(w);
    file->setObjectName(QStringLiteral("File1"));
    Place(file, 16, 144, 153, 118, Sans(9.75));

    QLabel* Label3 = MakeLabel(w, "Search", 192, 64, 273, 25, 12, Qt::AlignCenter);
    QLabel* Label4 = MakeLabel(w, "Replace", 464, 64, 281, 25, 12, Qt::AlignCenter);

    auto* pairs = new QListWidget(w);
    pairs->setObjectName(QStringLiteral("ListBox1"));
    Place(pairs, 184, 88, 593, 116, PairListFont());

    auto* message = new QPlainTextEdit(w);
    message->setObjectName(QStringLiteral("XMessage"));
    Place(message, 184, 256, 593, 41, Sans(9.75));
    message->setReadOnly(true);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    {
        QPalette palette = message->palette();
        // White whatever the theme, so its text is black whatever the theme.
        palette.setColor(QPalette::Base, Qt::white);
        palette.setColor(QPalette::Text, Qt::black);
        message->setPalette(palette);
    }

    QLabel* Label2
        = MakeLabel(w, "File Mask", 32, 312, 65, 17, 9.75, Qt::AlignLeft | Qt::AlignVCenter);
    auto* mask = new QLineEdit(w);
    mask->setObjectName(QStringLiteral("XExtention"));
    Place(mask, 32, 328, 57, 19, Sans(9.75));
    mask->setMaxLength(int(MaskWidth));

    QLabel* Label5 = MakeLabel(w, "Dir Done", 120, 304, 97, 25, 13.5, Qt::AlignCenter);
    QLineEdit* dirDone = MakeCounter(w, "XDirDone", 120);
    QLabel* Label6 = MakeLabel(w, "File Done", 240, 304, 97, 25, 13.5, Qt::AlignCenter);
    QLineEdit* fileDone = MakeCounter(w, "XFileDone", 240);

    QPushButton* BtnGo = MakeButton(w, "BtnGo", "Go", 360, 89);
    QPushButton* BtnExit = MakeButton(w, "BtnExit", "Exit", 464, 97);
    QPushButton* BtnClear = MakeButton(w, "BtnClear", "Clear", 576, 97);
    QPushButton* btnHelp = MakeButton(w, "btnHelp", "Help", 688, 65);

    // Preview, Changes, History, Undo and Stop stand in the free band
    // between the pair list and the message box, left of the option boxes,
    // so that no other control moves; the Tab key reaches them last.
    constexpr int BandWidth = 80;
    constexpr int BandStep = 88;
    auto* BtnPreview = new QPushButton(QStringLiteral("&Preview"), w);
    BtnPreview->setObjectName(QStringLiteral("BtnPreview"));
    Place(BtnPreview, 184, 214, BandWidth, 33, Sans(9.75));
    auto* BtnChanges = new QPushButton(QStringLiteral("&Changes"), w);
    BtnChanges->setObjectName(QStringLiteral("BtnChanges"));
    Place(BtnChanges, 184 + BandStep, 214, BandWidth, 33, Sans(9.75));
    // The last Go's changes outlive a restart, as its Undo does.
    Form1::TakeKeptRun();
    BtnChanges->setEnabled(Form1::ChangesEnabled());
    // The runs kept, beside the changes of the last.
    auto* BtnHistory = new QPushButton(QStringLiteral("History"), w);
    BtnHistory->setObjectName(QStringLiteral("BtnHistory"));
    Place(BtnHistory, 184 + 2 * BandStep, 214, BandWidth, 33, Sans(9.75));
    // Undo and Stop beside them, in the same band.
    auto* BtnUndo = new QPushButton(QStringLiteral("&Undo"), w);
    BtnUndo->setObjectName(QStringLiteral("BtnUndo"));
    Place(BtnUndo, 184 + 3 * BandStep, 214, BandWidth, 33, Sans(9.75));
    BtnUndo->setEnabled(Form1::UndoEnabled());
    auto* BtnStop = new QPushButton(QStringLiteral("Stop"), w);
    BtnStop->setObjectName(QStringLiteral("BtnStop"));
    BtnStop->setToolTip(QStringLiteral("Stops the run after the files in hand (Escape)"));
    Place(BtnStop, 184 + 4 * BandStep, 214, BandWidth, 33, Sans(9.75));
    BtnStop->setEnabled(false);
    gStopButton = BtnStop;

    // The progress of a run's files in the free band between the message box
    // and the buttons, right of the counters' captions; hidden between runs.
    f->progress = new QProgressBar(w);
    f->progress->setObjectName(QStringLiteral("XProgress"));
    Place(f->progress, 360, 298, 393, 13, Sans(7.5));
    f->progress->setRange(0, 0);
    f->progress->setTextVisible(true);
    f->progress->setAlignment(Qt::AlignCenter);
    f->progress->setAccessibleName(QStringLiteral("Files done of those found"));
    f->progress->setFocusPolicy(Qt::NoFocus);
    f->progress->hide();

    // The folder field and Browse... in the band under the title.
    auto* folder = new QLineEdit(w);
    folder->setObjectName(QStringLiteral("XFolder"));
    Place(folder, 184, 42, 480, 21, Sans(9.75));
    folder->setPlaceholderText(QStringLiteral("Folder (Ctrl+L): /srv/www, ~/site, c:\\site"));
    QPushButton* BtnBrowse
        = SmallButton(w, "BtnBrowse", QStringLiteral("Browse\u2026"), 672, 42, 105, 21);
    BtnBrowse->setAccessibleName(QStringLiteral("Browse for a folder"));
    // The matching options beside Stop.
    auto makeCheck = [w](const char* name, const char* caption, int y) {
        auto* box = new QCheckBox(QString::fromLatin1(caption), w);
        box->setObjectName(QString::fromLatin1(name));
        Place(box, 628, y, 156, 16, Sans(9));
        box->setAccessibleName(QString::fromLatin1(caption));
        return box;
    };
    QCheckBox* matchCase = makeCheck("ChkMatchCase", "Match case", 206);
    QCheckBox* wholeWord = makeCheck("ChkWholeWord", "Whole words", 222);
    QCheckBox* allInLine = makeCheck("ChkAllInLine", "Every occurrence", 238);
    // In the free strip between the pair buttons and the counters' labels.
    auto* skipIgnored = new QCheckBox(QStringLiteral("Skip ignored files"), w);
    skipIgnored->setObjectName(QStringLiteral("ChkSkipIgnored"));
    Place(skipIgnored, 8, 297, 110, 14, Sans(7.5));
    skipIgnored->setAccessibleName(QStringLiteral("Skip ignored files"));
    // In the free strip under the buttons and the counters.
    auto makeSmallCheck = [w](const char* name, const char* caption, int x, int width) {
        auto* box = new QCheckBox(QString::fromLatin1(caption), w);
        box->setObjectName(QString::fromLatin1(name));
        Place(box, x, 362, width, 14, Sans(7.5));
        box->setAccessibleName(QString::fromLatin1(caption));
        return box;
    };
    QCheckBox* regex = makeSmallCheck("ChkRegex", "Regular expressions", 8, 124);
    QCheckBox* keepCase = makeSmallCheck("ChkKeepCase", "Keep case", 136, 80);
    // The pair list's keys as buttons, under the file list.
    QPushButton* BtnAdd = SmallButton(w, "BtnAdd", QStringLiteral("&Add"), 8, 268, 52, 28);
    QPushButton* BtnRemove
        = SmallButton(w, "BtnRemove", QStringLiteral("&Remove"), 64, 268, 62, 28);
    QPushButton* BtnSave = SmallButton(w, "BtnSave", QStringLiteral("&Save"), 130, 268, 50, 28);

    // What assistive technology says of each control, and the keys of those
    // that have one.
    struct Named {
        QWidget* control;
        const char* name;
        const char* key;
    };
    const Named names[] = { { drive, "Drive", nullptr }, { dir, "Directory", "Enter opens" },
        { file, "Files", nullptr },
        { pairs, "Search and replace pairs", "Ctrl+P; Insert, Delete, Ctrl+Up, Ctrl+Down" },
        { message, "Message", nullptr }, { mask, "File mask", "Ctrl+M" },
        { dirDone, "Directories done", nullptr }, { fileDone, "Files done", nullptr },
        { BtnGo, "Go", "Alt+G" }, { BtnExit, "Exit", "Alt+X" }, { BtnClear, "Clear", "Alt+L" },
        { btnHelp, "Help", "F1" }, { BtnPreview, "Preview", "Alt+P" },
        { BtnChanges, "Changes", "Alt+C" }, { BtnHistory, "History", "Ctrl+H" },
        { BtnUndo, "Undo", "Alt+U" }, { BtnStop, "Stop", "Escape" },
        { folder, "Folder", "Ctrl+L; Enter goes there; Alt+Down, the recent folders" },
        { BtnAdd, "Add a pair", "Insert in the pair list" },
        { BtnRemove, "Remove the selected pair", "Delete in the pair list" },
        { BtnSave, "Save the pairs and options", "Ctrl+S" } };
    for (const Named& n : names) {
        n.control->setAccessibleName(QString::fromLatin1(n.name));
        if (n.key) {
            n.control->setAccessibleDescription(QString::fromLatin1(n.key));
            if (n.control->toolTip().isEmpty() && qobject_cast<QPushButton*>(n.control))
                n.control->setToolTip(QString::fromLatin1(n.name) + QStringLiteral(" (")
                    + QString::fromLatin1(n.key) + QStringLiteral(")"));
        }
    }

    // The window's own controls in their fixed order, then the additions as they read.
    QWidget* order[] = { drive, dir, file, BtnGo, BtnExit, mask, fileDone, dirDone, message,
        BtnClear, btnHelp, pairs, folder, BtnBrowse, BtnPreview, BtnChanges, BtnHistory, BtnUndo,
        BtnStop, matchCase, wholeWord, allInLine, BtnAdd, BtnRemove, BtnSave, skipIgnored, regex,
        keepCase };
    for (QWidget* c : order)
        c->setFocusPolicy(Qt::StrongFocus);
    for (std::size_t i = 1; i < std::size(order); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);

    {
        using G = Growth;
        auto* growth = new Growth(w, QSize(786, 377));
        growth->Add(Label1, G::Left, G::None, G::Right, G::None);
        growth->Add(drive, G::None, G::None, G::Left, G::None);
        growth->Add(dir, G::None, G::None, G::Left, G::Half);
        growth->Add(file, G::None, G::Half, G::Left, G::Half);
        for (QWidget* c : std::initializer_list<QWidget*> { BtnAdd, BtnRemove, BtnSave, Label2 })
            growth->Add(c, G::None, G::High, G::None, G::None);
        growth->Add(mask, G::None, G::High, G::Left, G::None);
        growth->Add(folder, G::Left, G::None, G::Right, G::None);
        growth->Add(BtnBrowse, G::Wide, G::None, G::None, G::None);
        growth->Add(Label3, G::Left, G::None, G::None, G::None);
        growth->Add(Label4, G::Left, G::None, G::None, G::None);
        growth->Add(pairs, G::Left, G::None, G::Right, G::High);
        growth->Add(message, G::Left, G::High, G::Right, G::None);
        for (QWidget* c :
            std::initializer_list<QWidget*> { BtnPreview, BtnChanges, BtnHistory, BtnUndo, BtnStop,
                Label5, dirDone, Label6, fileDone, BtnGo, BtnExit, BtnClear, btnHelp })
            growth->Add(c, G::Left, G::High, G::None, G::None);
        for (QWidget* c : std::initializer_list<QWidget*> { matchCase, wholeWord, allInLine })
            growth->Add(c, G::Wide, G::High, G::None, G::None);
    }

    f->Drive1 = std::make_unique<QtDriveList>(drive);
    f->Dir1 = std::make_unique<QtDirList>(dir);
    f->File1 = std::make_unique<QtFileList>(file);
    f->File1->SetPath(f->Dir1->Path());
    f->ListBox1 = std::make_unique<QtListBox>(pairs);
    f->XExtention = std::make_unique<QtTextBox>(mask);
    f->XMessage = std::make_unique<QtTextBox>(message);
    f->XDirDone = std::make_unique<QtTextBox>(dirDone);
    f->XFileDone = std::make_unique<QtTextBox>(fileDone);
    f->Form2 = std::make_unique<Form2Window>(w);
    f->ChkMatchCase = std::make_unique<QtCheckBox>(matchCase);
    f->ChkWholeWord = std::make_unique<QtCheckBox>(wholeWord);
    f->ChkAllInLine = std::make_unique<QtCheckBox>(allInLine);
    f->ChkSkipIgnored = std::make_unique<QtCheckBox>(skipIgnored);
    f->ChkRegex = std::make_unique<QtCheckBox>(regex);
    f->ChkKeepCase = std::make_unique<QtCheckBox>(keepCase);

    Form1::Drive1 = f->Drive1.get();
    Form1::Dir1 = f->Dir1.get();
    Form1::File1 = f->File1.get();
    Form1::ListBox1 = f->ListBox1.get();
    Form1::XExtention = f->XExtention.get();
    Form1::XMessage = f->XMessage.get();
    Form1::XDirDone = f->XDirDone.get();
    Form1::XFileDone = f->XFileDone.get();
    Form1::Form2 = f->Form2.get();
    Form1::ChkMatchCase = f->ChkMatchCase.get();
    Form1::ChkWholeWord = f->ChkWholeWord.get();
    Form1::ChkAllInLine = f->ChkAllInLine.get();
    Form1::ChkSkipIgnored = f->ChkSkipIgnored.get();
    Form1::ChkRegex = f->ChkRegex.get();
    Form1::ChkKeepCase = f->ChkKeepCase.get();
    Form1::Front = f.get();
    Form1::WireEvents();
    // The folder field shows the folder the lists show, however they got there.
    f->Dir1->Change = [change = f->Dir1->Change, folder] {
        Fire(change);
        folder->setText(ToQ(FromUtf8(Form1::ShownFolder())));
    };
    folder->setText(ToQ(FromUtf8(Form1::ShownFolder())));
    // After the list's own handler has taken the selection.
    QObject::connect(file, &QListWidget::itemSelectionChanged, w, [] { Form1::File1_Click(); });

    QObject::connect(BtnGo, &QPushButton::clicked, w, [BtnChanges, BtnUndo] {
        RunTakingOnlyStop(Form1::BtnGo_Click);
        Form1::RememberFolder(Form1::ShownFolder());
        BtnChanges->setEnabled(Form1::ChangesEnabled());
        BtnUndo->setEnabled(Form1::UndoEnabled());
        RefreshHistoryWindow();
    });
    QObject::connect(BtnPreview, &QPushButton::clicked, w, [BtnChanges] {
        RunTakingOnlyStop(Form1::BtnPreview_Click);
        Form1::RememberFolder(Form1::ShownFolder());
        BtnChanges->setEnabled(Form1::ChangesEnabled());
    });
    QObject::connect(BtnUndo, &QPushButton::clicked, w, [BtnUndo] {
        RunTakingOnlyStop(Form1::BtnUndo_Click);
        BtnUndo->setEnabled(Form1::UndoEnabled());
        RefreshHistoryWindow();
    });
    // The History window's Undo and Redo run as Undo does, and Undo's
    // state follows them.
    QObject::connect(BtnHistory, &QPushButton::clicked, w, [w, BtnUndo] {
        ShowHistoryWindow(w,
            { [](const std::function<void()>& step) { RunTakingOnlyStop(step); },
                [BtnUndo] { BtnUndo->setEnabled(Form1::UndoEnabled()); } });
    });
    // Outside a run Stop is disabled; during one the run's input takes it.
    QObject::connect(BtnStop, &QPushButton::clicked, w, [] { PressStop(); });
    // A record of changes that cannot be read is told once, then Changes is disabled.
    QObject::connect(BtnChanges, &QPushButton::clicked, w, [BtnChanges] {
        Form1::BtnChanges_Click();
        BtnChanges->setEnabled(Form1::ChangesEnabled());
    });
    QObject::connect(BtnExit, &QPushButton::clicked, w, [] { Form1::BtnExit_Click(); });
    QObject::connect(BtnClear, &QPushButton::clicked, w, [] { Form1::BtnClear_Click(); });
    QObject::connect(btnHelp, &QPushButton::clicked, w, [] { Form1::btnHelp_Click(); });

    // Keys for the buttons whose captions carry none.
    const std::pair<QPushButton*, QKeySequence> keys[] = { { BtnGo, QKeySequence("Alt+G") },
        { BtnExit, QKeySequence("Alt+X") }, { BtnClear, QKeySequence("Alt+L") },
        { btnHelp, QKeySequence(Qt::Key_F1) }, { BtnHistory, QKeySequence("Ctrl+H") } };
    for (const auto& entry : keys) {
        QPushButton* button = entry.first;
        QObject::connect(new QShortcut(entry.second, w), &QShortcut::activated, button, [button] {
            if (button->isEnabled())
                button->click();
        });
    }

    // The user guide in the desktop's viewer; F1 keeps its box.
    QObject::connect(new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F1), w), &QShortcut::activated,
        w, [] { OpenUserGuide(); });
    // The mask and the pair list, which no caption gives a key.
    QObject::connect(new QShortcut(QKeySequence("Ctrl+M"), w), &QShortcut::activated, mask, [mask] {
        mask->setFocus(Qt::ShortcutFocusReason);
        mask->selectAll();
    });
    QObject::connect(new QShortcut(QKeySequence("Ctrl+P"), w), &QShortcut::activated, pairs,
        [pairs] { pairs->setFocus(Qt::ShortcutFocusReason); });

    // The pair list's keys, and its buttons.
    new ControlKeys(pairs,
        { { Qt::Key_Insert, Qt::NoModifier, Form1::PairInsert },
            { Qt::Key_Delete, Qt::NoModifier, Form1::PairDelete },
            { Qt::Key_Up, Qt::ControlModifier, [] { Form1::PairMove(-1); } },
            { Qt::Key_Down, Qt::ControlModifier, [] { Form1::PairMove(1); } } });
    QObject::connect(
        new QShortcut(QKeySequence::Save, w), &QShortcut::activated, w, [] { Form1::PairsSave(); });
    QObject::connect(BtnAdd, &QPushButton::clicked, w, [] { Form1::PairInsert(); });
    QObject::connect(BtnRemove, &QPushButton::clicked, w, [] { Form1::PairDelete(); });
    QObject::connect(BtnSave, &QPushButton::clicked, w, [] { Form1::PairsSave(); });

    // The folder: Ctrl+L, Enter, Browse..., a drop, and Enter in the directory list.
    QObject::connect(
        new QShortcut(QKeySequence("Ctrl+L"), w), &QShortcut::activated, folder, [folder] {
            folder->setFocus(Qt::ShortcutFocusReason);
            folder->selectAll();
        });
    QObject::connect(folder, &QLineEdit::returnPressed, w,
        [folder] { Form1::GoToFolder(FromQ(folder->text())); });
    QObject::connect(BtnBrowse, &QPushButton::clicked, w, [w] {
        QString start;
        try {
            start = ToQ(FromUtf8(HostPathOf(Form1::Dir1->Path())));
        } catch (const TessError&) {
            // A drive gone from the table: the dialog's own start.
        }
        const QString chosen = ChooseFolder(w, start);
        if (!chosen.isEmpty())
            Form1::GoToFolder(FromQ(chosen));
    });
    // The recent folders, offered under the folder field.
    auto* recent = new QMenu(folder);
    recent->setObjectName(QStringLiteral("RecentFolders"));
    auto showRecent = [folder, recent] {
        recent->clear();
        const std::vector<std::string> folders = Form1::RecentFolders();
        if (folders.empty())
            recent->addAction(QStringLiteral("No folder gone to yet"))->setEnabled(false);
        for (const std::string& host : folders) {
            const QString shown = ToQ(FromUtf8(host));
            QObject::connect(recent->addAction(shown), &QAction::triggered, folder,
                [shown] { Form1::GoToFolder(FromQ(shown)); });
        }
        recent->popup(folder->mapToGlobal(QPoint(0, folder->height())));
    };
    QAction* recentAction = folder->addAction(
        w->style()->standardIcon(QStyle::SP_ArrowDown), QLineEdit::TrailingPosition);
    recentAction->setToolTip(QStringLiteral("Recent folders (Alt+Down)"));
    QObject::connect(recentAction, &QAction::triggered, folder, showRecent);
    new ControlKeys(folder,
        { { Qt::Key_Down, Qt::AltModifier, showRecent },
            { Qt::Key_F4, Qt::NoModifier, showRecent } });
    QtDirList* dirList = f->Dir1.get();
    auto openHighlighted = [dir, dirList] {
        if (dir->currentRow() >= 0)
            dirList->Open(std::size_t(dir->currentRow()));
    };
    new ControlKeys(dir,
        { { Qt::Key_Return, Qt::NoModifier, openHighlighted },
            { Qt::Key_Enter, Qt::NoModifier, openHighlighted } });
    w->setAcceptDrops(true);
    auto* drop = new FolderDrop(w);
    w->installEventFilter(drop);
    for (QWidget* child : w->findChildren<QWidget*>())
        child->installEventFilter(drop);
    drive->setFocus();
    return f;
}
