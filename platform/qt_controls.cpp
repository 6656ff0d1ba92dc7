/*
 * Puts the program's drive, directory, file, list and text controls, and its message boxes, on top
 * of Qt widgets. The drive, directory and text controls keep their own state and treat the widget
 * as a view of it. Their setters check the new value, store it and only then fire Change, so a
 * handler reads the new state and a refused value leaves the old one standing. The file list and
 * the list box keep their rows in the widget itself. Directory contents come from the file
 * services, whose listing cursor is shared by the whole program.
 */
#include "platform/qt_controls.h"

#include "platform/errors.h"
#include "platform/files.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSignalBlocker>

QString ToQ(const Text& text) { return QString::fromUtf16(text.data(), qsizetype(text.size())); }

Text FromQ(const QString& text)
{
    // The length is passed along, so zero characters inside the text survive the conversion.
    return Text(reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size()));
}

namespace {

// "C:" counts as a bare drive, "c:\" does not: with its three characters it is treated as an
// ordinary path.
bool IsDriveText(const Text& t)
{
    return t.size() == 2 && t[1] == u':' && ((t[0] | 0x20) >= u'a' && (t[0] | 0x20) <= u'z');
}

// A root such as "c:\" already ends in a backslash and stays as it is; "c:\site" becomes
// "c:\site\".
Text WithSlash(const Text& path)
{
    return (!path.empty() && path.back() == u'\\') ? path : path + u'\\';
}

} // namespace

// ---- Drive list ---------------------------------------------------------------

QtDriveList::QtDriveList(QComboBox* w)
    : widget(w)
{
    letter_ = CurrentDirectoryPath()[0];
    Fill();
    QObject::connect(widget, &QComboBox::activated, widget, [this](int index) {
        Text chosen = FromQ(widget->itemText(index));
        if (!chosen.empty() && chosen[0] != letter_) {
            // Stored before Change fires, so that the handler reads the new drive and can still
            // set another one.
            letter_ = chosen[0];
            Fire(Change);
        }
        Fill(); // the list shows the drive that stands, also after a refusal
    });
}

void QtDriveList::Fill()
{
    QSignalBlocker block(widget);
    widget->clear();
    for (char16_t letter : DriveLetters()) {
        widget->addItem(ToQ(Text(1, letter) + u":"));
        if (letter == letter_)
            widget->setCurrentIndex(widget->count() - 1);
    }
}

Text QtDriveList::Drive() const { return Text(1, letter_) + u":"; }

void QtDriveList::SetDrive(const Text& drive)
{
    // The first letter names the drive; blanks before it are no part of it.
    Text named = TrimBlanks(drive);
    // Setting bit 0x20 lowers an ASCII letter: "C:" (0x43) gives 'c' (0x63). Blank text gives 0,
    // which is refused below.
    char16_t letter = named.empty() ? 0 : char16_t(named[0] | 0x20);
    if (!letter || !DriveAvailable(letter))
        RaiseError(ErrNo::DeviceUnavailable, u"Device unavailable: " + drive);
    if (letter == letter_)
        return;
    letter_ = letter;
    Fill();
    Fire(Change);
}

void QtDriveList::Refresh()
{
    // When the chosen drive has left the table, the first remaining letter takes its place,
    // without a Change.
    if (!DriveAvailable(letter_))
        letter_ = DriveLetters().empty() ? u'c' : DriveLetters()[0];
    Fill();
}

// ---- Directory list -------------------------------------------------------------

QtDirList::QtDirList(QListWidget* w)
    : widget(w)
{
    path_ = CurrentDirectoryPath();
    lastOnDrive_[path_[0]] = path_;
    QObject::connect(
        widget, &QListWidget::itemDoubleClicked, widget, [this](QListWidgetItem* item) {
            try {
                // The path is copied out of the item before the call, because SetPath may refresh
                // the list and so delete the item. It must not be used afterwards.
                SetPath(FromQ(item->data(Qt::UserRole).toString()));
            } catch (const TessError& e) {
                MsgBox(e.Description);
                Refresh();
            }
        });
    Refresh();
}

Text QtDirList::Path() const { return path_; }

void QtDirList::SetPath(const Text& path)
{
    Text target;
    if (IsDriveText(path)) {
        char16_t letter = char16_t(path[0] | 0x20);
        if (!DriveAvailable(letter))
            RaiseError(ErrNo::DeviceUnavailable, u"Device unavailable: " + path);
        auto last = lastOnDrive_.find(letter);
        // A bare drive returns to the directory last shown on it, so "c:" may lead to "c:\site".
        // If that directory is gone the root is tried, and only a missing root is refused.
        target = last != lastOnDrive_.end() ? last->second : Text(1, letter) + u":\\";
        if (!DirectoryExists(target))
            target = Text(1, letter) + u":\\";
        if (!DirectoryExists(target))
            RaiseError(ErrNo::DeviceUnavailable,
                u"Device unavailable: drive " + path + u" cannot be read");
    } else {
        target = AbsolutePath(path, path_);
        if (!DirectoryExists(target))
            RaiseError(ErrNo::PathNotFound, u"Path not found: " + path);
        // A chosen link is replaced by the place it leads to, since listings do not pass through
        // links and would otherwise find nothing below it.
        target = ResolvedDirectoryPath(target);
    }
    // Compared after resolving, so another spelling of the current directory neither redraws the
    // list nor fires Change.
    if (target == path_)
        return;
    path_ = target;
    lastOnDrive_[path_[0]] = path_;
    Refresh();
    Fire(Change);
}

void QtDirList::Refresh()
{
    widget->clear();
    // The path from the root down, each level indented, then the subdirectories.
    Text root = path_.substr(0, 3);
    std::vector<std::pair<Text, Text>> rows; // shown text, full path
    rows.emplace_back(root, root);
    Text sofar = root;
    std::size_t start = 3;
    // For "c:\site\www" the rows become "c:\", then "site" with "c:\site", then "www" with
    // "c:\site\www". A bare root has length 3 and skips the loop.
    while (start < path_.size()) {
        std::size_t end = path_.find(u'\\', start);
        if (end == Text::npos)
            end = path_.size();
        Text name = path_.substr(start, end - start);
        sofar = WithSlash(sofar) + name;
        rows.emplace_back(name, sofar);
        start = end + 1;
    }
    int depth = 0;
    for (auto& [shown, full] : rows) {
        auto* item = new QListWidgetItem(QString(depth * 2, QLatin1Char(' ')) + ToQ(shown), widget);
        item->setData(Qt::UserRole, ToQ(full));
        ++depth;
    }
    widget->setCurrentRow(int(rows.size()) - 1);
    try {
        // Nothing in this loop may start another listing, because ListNext continues whichever one
        // was started last.
        for (Text name = ListFirst(WithSlash(path_) + u"*", Attr::Directory); !name.empty();
             name = ListNext()) {
            // The directory bit in the mask admits directories in addition to plain files, so the
            // files are dropped here.
            if (!(AttributesOf(WithSlash(path_) + name) & Attr::Directory))
                continue;
            auto* item
                = new QListWidgetItem(QString(depth * 2, QLatin1Char(' ')) + ToQ(name), widget);
            item->setData(Qt::UserRole, ToQ(WithSlash(path_) + name));
        }
    } catch (const TessError&) {
        // An unreadable directory shows no subdirectories.
    }
}

// ---- File list --------------------------------------------------------------------

QtFileList::QtFileList(QListWidget* w)
    : widget(w)
{
    widget->setSelectionMode(QAbstractItemView::SingleSelection);
    // Nothing is listed yet: the rows appear with the first SetPath, SetPattern or Refresh.
    path_ = CurrentDirectoryPath();
}

Text QtFileList::Path() const { return path_; }

void QtFileList::SetPath(const Text& path)
{
    path_ = path;
    Refresh();
}

void QtFileList::SetPattern(const Text& pattern)
{
    pattern_ = pattern;
    Refresh();
}

void QtFileList::Refresh()
{
    widget->clear();
    try {
        for (const Text& name : ListFiles(path_, pattern_))
            widget->addItem(ToQ(name));
    } catch (const TessError&) {
        // A directory that cannot be listed shows no files.
    }
}

std::int16_t QtFileList::ListCount() const
{
    // Held at 32767, the largest 16-bit count; a directory of 40000 matching files would otherwise
    // give a negative number.
    return std::int16_t(std::min(widget->count(), 32767));
}

Text QtFileList::List(std::int16_t index) const
{
    QListWidgetItem* item = index >= 0 ? widget->item(index) : nullptr;
    return item ? FromQ(item->text()) : Text();
}

std::int16_t QtFileList::ListIndex() const
{
    // The selection is asked, not the current row, since Qt can keep a current row while nothing
    // is selected.
    QList<QListWidgetItem*> selected = widget->selectedItems();
    if (selected.isEmpty())
        return -1;
    return std::int16_t(widget->row(selected.first()));
}

void QtFileList::SetListIndex(std::int16_t index)
{
    if (index < 0 || index >= widget->count()) {
        widget->clearSelection();
        widget->setCurrentRow(-1);
        return;
    }
    widget->setCurrentRow(index);
}

Text QtFileList::FileName() const
{
    std::int16_t index = ListIndex();
    return index < 0 ? Text() : List(index);
}

// ---- List box -----------------------------------------------------------------------

QtListBox::QtListBox(QListWidget* w)
    : widget(w)
{
    widget->setSelectionMode(QAbstractItemView::SingleSelection);
    // Rows stay in the order they were added, so an index keeps naming the same entry.
    widget->setSortingEnabled(false);
    widget->setUniformItemSizes(true);
    QObject::connect(widget, &QListWidget::itemDoubleClicked, widget, [this] { Fire(DblClick); });
}

void QtListBox::AddItem(const Text& item)
{
    // The limit keeps the count and every index within 16 bits: the last entry allowed has index
    // 32766.
    if (widget->count() >= 32767)
        RaiseError(7, u"Out of memory: the list holds 32767 entries already");
    widget->addItem(ToQ(item));
}

void QtListBox::Clear() { widget->clear(); }

std::int16_t QtListBox::ListCount() const { return std::int16_t(widget->count()); }

std::int16_t QtListBox::ListIndex() const
{
    QList<QListWidgetItem*> selected = widget->selectedItems();
    return selected.isEmpty() ? std::int16_t(-1) : std::int16_t(widget->row(selected.first()));
}

void QtListBox::SetListIndex(std::int16_t index)
{
    if (index < 0 || index >= widget->count())
        widget->clearSelection();
    else
        widget->setCurrentRow(index);
}

Text QtListBox::List(std::int16_t index) const
{
    QListWidgetItem* item = index >= 0 ? widget->item(index) : nullptr;
    return item ? FromQ(item->text()) : Text();
}

void QtListBox::SetList(std::int16_t index, const Text& item)
{
    if (QListWidgetItem* row = index >= 0 ? widget->item(index) : nullptr)
        row->setText(ToQ(item));
}

// ---- Text box ---------------------------------------------------------------------------

QtTextBox::QtTextBox(QLineEdit* w)
    : widget(w)
    , line_(w)
{
    text_ = FromQ(line_->text());
    QObject::connect(line_, &QLineEdit::textChanged, line_, [this] { Typed(); });
}

QtTextBox::QtTextBox(QPlainTextEdit* w)
    : widget(w)
    , plain_(w)
{
    text_ = FromQ(plain_->toPlainText());
    QObject::connect(plain_, &QPlainTextEdit::textChanged, plain_, [this] { Typed(); });
}

void QtTextBox::Typed()
{
    QString text = line_ ? line_->text() : plain_->toPlainText();
    // The document keeps paragraphs; the text box's own line breaks are CR LF.
    if (plain_)
        text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    // Typing overtakes a display that is still waiting; showing it later would overwrite what the
    // user entered.
    pending_ = false;
    // Signals that leave the text as it was end here, without a Change.
    if (FromQ(text) == text_)
        return;
    text_ = FromQ(text);
    Fire(Change);
}

void QtTextBox::Show()
{
    if (!pending_)
        return;
    pending_ = false;
    // Without the blocker, filling the widget would run Typed, although SetText fires Change
    // itself.
    QSignalBlocker block(
        widget == line_ ? static_cast<QObject*>(line_) : static_cast<QObject*>(plain_));
    if (line_) {
        line_->setText(ToQ(text_));
        line_->setCursorPosition(0);
        return;
    }
    QString shown = ToQ(text_);
    // The reverse of the replacement in Typed: "a\r\nb" is shown as two paragraphs and read back
    // as "a\r\nb".
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    plain_->setPlainText(shown);
}

Text QtTextBox::GetText() const { return text_; }

void QtTextBox::SetText(const Text& text)
{
    if (text == text_)
        return;
    text_ = text;
    bool readOnly = line_ ? line_->isReadOnly() : plain_->isReadOnly();
    if (!readOnly) {
        // What the user edits must hold the text before the next keystroke.
        pending_ = true;
        Show();
    } else if (!pending_) {
        // A read-only box is redrawn from the event loop. While one display waits, further calls
        // only replace text_, so a hundred quick changes cost one redraw, with the last text.
        pending_ = true;
        std::weak_ptr<bool> alive = alive_;
        QMetaObject::invokeMethod(
            widget,
            [this, alive] {
                // The call may arrive after this object is gone; the expired pointer then keeps it
                // from touching the members.
                if (alive.lock())
                    Show();
            },
            Qt::QueuedConnection);
    }
    Fire(Change);
}

// Tells whether the box itself was hidden; isVisible would also be false while its window is not
// yet shown.
bool QtTextBox::Visible() const { return !widget->isHidden(); }

void QtTextBox::SetVisible(bool visible) { widget->setVisible(visible); }

void QtTextBox::Refresh()
{
    Show();
    // Paints at once rather than on return to the event loop, so the text appears even while the
    // caller is busy.
    if (widget->isVisible())
        widget->repaint();
}

// ---- Message boxes ------------------------------------------------------------------------

namespace {

class CopyableBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->matches(QKeySequence::Copy)) {
            QApplication::clipboard()->setText(windowTitle() + QStringLiteral("\n\n") + text());
            return;
        }
        QMessageBox::keyPressEvent(event);
    }
};

} // namespace

void InstallQtMessageBoxes()
{
    SetMessageSink([](const Text& prompt, const Text& title) {
        CopyableBox box(QMessageBox::NoIcon, ToQ(title), ToQ(prompt), QMessageBox::Ok,
            QApplication::activeWindow());
        // Qt would otherwise guess the format, and a message holding HTML tags could be rendered
        // instead of shown literally.
        box.setTextFormat(Qt::PlainText);
        box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // Blocks the caller until the box is closed, but events go on being handled, including
        // queued text displays.
        box.exec();
    });
}
