/*
 * Keeps Qt widgets and the plain controls under them in step, in both directions. What the user
 * does arrives through signals connected in the constructors and is passed to the plain control's
 * own operations, such as Choose, Open, Select, Toggled and Typed. Changes from the program go the
 * other way: the plain control holds the state, and the overrides copy it into the widget. Signals
 * are blocked where that copying would otherwise come back as if the user had acted. Message boxes
 * are routed separately, through a sink that shows a modal box.
 */
#include "qt/qt_controls.h"

#include "files/paths.h"

#include <QApplication>
#include <QCheckBox>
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
    // The length is passed explicitly, so a null unit inside the text does not cut it short.
    return Text(reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size()));
}

// ---- Drive list ---------------------------------------------------------------

QtDriveList::QtDriveList(QComboBox* w)
    : widget(w)
{
    // Called here because a base constructor cannot reach this override.
    Display();
    // The activated signal comes only from the user's choice, not from setCurrentIndex. A row "C:"
    // gives Choose the letter C.
    QObject::connect(widget, &QComboBox::activated, widget, [this](int index) {
        Text chosen = FromQ(widget->itemText(index));
        Choose(chosen.empty() ? char16_t(0) : chosen[0]);
    });
}

void QtDriveList::Display()
{
    QSignalBlocker block(widget);
    widget->clear();
    for (char16_t letter : DriveLetters()) {
        widget->addItem(ToQ(Text(1, letter) + u":"));
        if (letter == Letter())
            widget->setCurrentIndex(widget->count() - 1);
    }
}

// ---- Directory list -------------------------------------------------------------

QtDirList::QtDirList(QListWidget* w)
    : widget(w)
{
    Display();
    // The row number is taken before Open runs, as a Display deletes the items and would leave the
    // pointer dangling.
    QObject::connect(widget, &QListWidget::itemDoubleClicked, widget,
        [this](QListWidgetItem* item) { Open(std::size_t(widget->row(item))); });
}

void QtDirList::Display()
{
    // No signals are blocked here: clearing and setting the current row do not raise the double
    // click, the one signal connected.
    widget->clear();
    for (const DirRow& row : Rows())
        widget->addItem(QString(row.depth * 2, QLatin1Char(' ')) + ToQ(row.shown));
    widget->setCurrentRow(int(CurrentRow()));
}

// ---- File list --------------------------------------------------------------------

QtFileList::QtFileList(QListWidget* w)
    : widget(w)
{
    widget->setSelectionMode(QAbstractItemView::SingleSelection);
    Display();
    QObject::connect(widget, &QListWidget::itemSelectionChanged, widget, [this] {
        // An empty selection is passed on as index -1.
        QList<QListWidgetItem*> selected = widget->selectedItems();
        Select(selected.isEmpty() ? std::int16_t(-1) : std::int16_t(widget->row(selected.first())));
    });
}

void QtFileList::Display()
{
    QSignalBlocker block(widget);
    widget->clear();
    for (const Text& name : Names())
        widget->addItem(ToQ(name));
}

void QtFileList::DisplaySelection()
{
    QSignalBlocker block(widget);
    if (ListIndex() < 0) {
        widget->clearSelection();
        // Clearing the selection alone would leave the current row where it was.
        widget->setCurrentRow(-1);
        return;
    }
    widget->setCurrentRow(ListIndex());
}

// ---- List box -----------------------------------------------------------------------

QtListBox::QtListBox(QListWidget* w)
    : widget(w)
{
    widget->setSelectionMode(QAbstractItemView::SingleSelection);
    // Row numbers serve as indexes into the plain list, so the widget must keep the order of
    // adding.
    widget->setSortingEnabled(false);
    widget->setUniformItemSizes(true);
    QObject::connect(widget, &QListWidget::itemDoubleClicked, widget, [this] { Fire(DblClick); });
    QObject::connect(widget, &QListWidget::itemSelectionChanged, widget, [this] {
        QList<QListWidgetItem*> selected = widget->selectedItems();
        Select(selected.isEmpty() ? std::int16_t(-1) : std::int16_t(widget->row(selected.first())));
    });
}

void QtListBox::AddItem(const Text& item)
{
    PlainListBox::AddItem(item);
    widget->addItem(ToQ(item));
}

void QtListBox::Clear()
{
    PlainListBox::Clear();
    // Unblocked, clearing a selected row would call Select with -1 on top of what the plain list
    // has already done.
    QSignalBlocker block(widget);
    widget->clear();
}

void QtListBox::SetListIndex(std::int16_t index)
{
    PlainListBox::SetListIndex(index);
    QSignalBlocker block(widget);
    // The index is read back from the plain list, so the widget shows what that settled on rather
    // than the argument.
    if (ListIndex() < 0)
        widget->clearSelection();
    else
        widget->setCurrentRow(ListIndex());
}

void QtListBox::SetList(std::int16_t index, const Text& item)
{
    PlainListBox::SetList(index, item);
    if (QListWidgetItem* row = index >= 0 ? widget->item(index) : nullptr)
        row->setText(ToQ(item));
}

void QtListBox::RemoveItem(std::int16_t index)
{
    if (index < 0 || index >= ListCount())
        return;
    PlainListBox::RemoveItem(index);
    QSignalBlocker block(widget);
    // takeItem hands the item over to the caller, who must delete it. Qt may select a neighbouring
    // row meanwhile, so the plain list's index is applied again below.
    delete widget->takeItem(index);
    if (ListIndex() < 0)
        widget->clearSelection();
    else
        widget->setCurrentRow(ListIndex());
}

// ---- Check box ------------------------------------------------------------------------

QtCheckBox::QtCheckBox(QCheckBox* w)
    : widget(w)
{
    Toggled(widget->isChecked());
    QObject::connect(widget, &QCheckBox::toggled, widget, [this](bool on) { Toggled(on); });
}

void QtCheckBox::Display()
{
    QSignalBlocker block(widget);
    widget->setChecked(Value());
}

// ---- Text box ---------------------------------------------------------------------------

QtTextBox::QtTextBox(QLineEdit* w)
    : widget(w)
    , line_(w)
{
    WidgetChanged();
    QObject::connect(line_, &QLineEdit::textChanged, line_, [this] { WidgetChanged(); });
}

QtTextBox::QtTextBox(QPlainTextEdit* w)
    : widget(w)
    , plain_(w)
{
    WidgetChanged();
    QObject::connect(plain_, &QPlainTextEdit::textChanged, plain_, [this] { WidgetChanged(); });
}

void QtTextBox::WidgetChanged()
{
    QString text = line_ ? line_->text() : plain_->toPlainText();
    // The document keeps paragraphs; the text box's own line breaks are CR LF.
    if (plain_)
        text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    // The widget's text is now the newer one, so a paint still waiting must not overwrite it.
    pending_ = false;
    Typed(FromQ(text));
}

void QtTextBox::Paint()
{
    if (!pending_)
        return;
    pending_ = false;
    // Setting the text would otherwise raise textChanged, and WidgetChanged would report it as
    // typed.
    QSignalBlocker block(
        widget == line_ ? static_cast<QObject*>(line_) : static_cast<QObject*>(plain_));
    if (line_) {
        line_->setText(ToQ(GetText()));
        // setText leaves the cursor at the end, which would scroll a long text away from its
        // start.
        line_->setCursorPosition(0);
        return;
    }
    QString shown = ToQ(GetText());
    // The reverse of the change in WidgetChanged, so that a text with CR LF survives the round
    // trip.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    plain_->setPlainText(shown);
}

void QtTextBox::DisplayText()
{
    bool readOnly = line_ ? line_->isReadOnly() : plain_->isReadOnly();
    if (!readOnly) {
        // What the user edits must hold the text before the next keystroke.
        pending_ = true;
        Paint();
    } else if (!pending_) {
        // Only the first change queues a call; Paint reads the text when it runs. Three settings
        // in a row, "1", "2" and "3", cost one paint, showing "3".
        pending_ = true;
        // Qt drops the queued call if the widget is destroyed first; the weak pointer covers the
        // other case, where this box goes before its widget.
        std::weak_ptr<bool> alive = alive_;
        QMetaObject::invokeMethod(
            widget,
            [this, alive] {
                if (alive.lock())
                    Paint();
            },
            Qt::QueuedConnection);
    }
}

void QtTextBox::SetVisible(bool visible)
{
    PlainTextBox::SetVisible(visible);
    widget->setVisible(visible);
}

void QtTextBox::Refresh()
{
    // Paints without waiting for the event loop, so a busy run can show its progress. A call still
    // queued then finds nothing pending and returns.
    Paint();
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
        // Without this, Qt could take a prompt containing tags for rich text and not show it
        // literally.
        box.setTextFormat(Qt::PlainText);
        box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // Does not return until the box is closed, so the code that sent the message waits for the
        // user.
        box.exec();
    });
}
