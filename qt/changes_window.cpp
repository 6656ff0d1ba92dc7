#include "qt/changes_window.h"

#include "controls/controls.h"
#include "files/paths.h"
#include "qt/qt_controls.h"
#include "review/changes_list.h"
#include "review/changes_report.h"
#include "text/errors.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <new>
#include <string>

namespace {

// Memory that runs out while the window fills is told; the window shows
// what it had, and the step may be tried again.
template <typename Step> void TellingOutOfMemory(const Text& what, Step step)
{
    try {
        step();
    } catch (const std::bad_alloc&) {
        MsgBox(u"Out of memory: " + what);
    }
}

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
    if (!file.open(QIODevice::WriteOnly)
        || file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size())
        || !file.commit()) {
        MsgBox(u"The changes were not saved to " + FromQ(path) + u": " + FromQ(file.errorString()));
    }
}

// What a row is, and what it stands for.
enum Role {
    KindRole = Qt::UserRole, // RowKind
    FileRole, // the file's place in the run's changes
    LineRole, // a line row's number
    StretchesRole, // of a text column: the stretches replaced, as QPoint(from, to)
};
enum RowKind { FileRow, LineRow, NoteRow };

// The editor the user named, else the desktop's handler for the file.
void OpenAt(const Text& path, std::int64_t line)
{
    std::string host;
    try {
        host = HostPathOf(path);
    } catch (const TessError& e) {
        MsgBox(u"The file " + path + u" cannot be opened: " + e.Description);
        return;
    }
    const QString file = QString::fromStdString(host);
    const QString visual = qEnvironmentVariable("VISUAL");
    // The words of VISUAL, split on blanks alone, with no shell between.
    QStringList words
        = visual.split(QRegularExpression(QStringLiteral("[ \t]+")), Qt::SkipEmptyParts);
    if (!words.isEmpty()) {
        const QString program = words.takeFirst();
        if (line > 0)
            words << QStringLiteral("+%1").arg(line);
        words << file;
        if (!QProcess::startDetached(program, words))
            MsgBox(u"The editor " + FromQ(program) + u" (VISUAL) could not be started for " + path);
        return;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(file)))
        MsgBox(u"No program opens " + path + u" on this desktop; set VISUAL to an editor.");
}

// Draws a text column with its replaced stretches on a coloured ground.
class StretchDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
        const QModelIndex& index) const override
    {
        const QVariantList stretches = index.data(StretchesRole).toList();
        if (stretches.isEmpty()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QString text = opt.text;
        opt.text.clear();
        QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
        const QRect area = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, opt.widget)
                               .adjusted(2, 0, -2, 0);
        const QFontMetrics metrics(opt.font);
        painter->save();
        painter->setClipRect(area);
        painter->setFont(opt.font);
        const bool selected = opt.state & QStyle::State_Selected;
        const QColor ink = opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        int x = area.left();
        const int baseline
            = area.top() + (area.height() + metrics.ascent() - metrics.descent()) / 2;
        int at = 0;
        auto draw = [&](int from, int to, bool marked) {
            if (to <= from && !marked)
                return;
            const QString part = text.mid(from, to - from);
            const int width
                = std::max(metrics.horizontalAdvance(part), marked && to == from ? 2 : 0);
            if (marked) {
                painter->fillRect(QRect(x, area.top() + 1, width, area.height() - 2),
                    QColor(255, 200, 60)); // amber, readable on light and dark
                painter->setPen(Qt::black);
            } else {
                painter->setPen(ink);
            }
            painter->drawText(x, baseline, part);
            x += width;
        };
        for (const QVariant& v : stretches) {
            const QPoint s = v.toPoint();
            draw(at, s.x(), false);
            draw(s.x(), s.y(), true);
            at = s.y();
        }
        draw(at, int(text.size()), false);
        painter->restore();
    }
};

QVariantList StretchList(const std::vector<Stretch>& stretches)
{
    QVariantList out;
    for (const Stretch& s : stretches)
        out << QPoint(int(s.from), int(s.to));
    return out;
}

// Set while the window fills its rows, so that no check it sets is taken
// as the user's; cleared also where the filling ran out of memory.
struct Filling {
    bool& flag;
    explicit Filling(bool& f)
        : flag(f)
    {
        flag = true;
    }
    ~Filling() { flag = false; }
};

class ChangesWindow;

// The tree, with the keys of the list: Space checks, Return opens.
class ChangesTree : public QTreeWidget {
public:
    explicit ChangesTree(ChangesWindow* owner);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    ChangesWindow* owner_;
};

class ChangesWindow : public QDialog {
public:
    explicit ChangesWindow(QWidget* parent)
        : QDialog(parent, Qt::Window)
    {
        setObjectName(QStringLiteral("Changes"));
        setModal(false);
        setAttribute(Qt::WA_DeleteOnClose);
        resize(900, 520);
        summary = new QLabel(this);
        summary->setObjectName(QStringLiteral("ChangesSummary"));
        summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
        filter = new QLineEdit(this);
        filter->setObjectName(QStringLiteral("ChangesFilter"));
        filter->setPlaceholderText(
            QStringLiteral("Filter: paths or lines holding this text (Ctrl+F)"));
        filter->setClearButtonEnabled(true);
        tree = new ChangesTree(this);
        tree->setObjectName(QStringLiteral("ChangesTree"));
        tree->setColumnCount(3);
        tree->setHeaderLabels(
            { QStringLiteral("File or line"), QStringLiteral("Before"), QStringLiteral("After") });
        tree->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        tree->setItemDelegate(new StretchDelegate(tree));
        tree->setUniformRowHeights(true);
        tree->setSelectionMode(QAbstractItemView::SingleSelection);
        tree->setExpandsOnDoubleClick(false);
        tree->header()->setStretchLastSection(true);
        tree->setColumnWidth(0, 300);
        tree->setColumnWidth(1, 290);
        auto* copy = new QPushButton(QStringLiteral("C&opy"), this);
        copy->setObjectName(QStringLiteral("ChangesCopy"));
        copy->setAutoDefault(false);
        auto* save = new QPushButton(QStringLiteral("&Save\u2026"), this);
        save->setObjectName(QStringLiteral("ChangesSave"));
        save->setAutoDefault(false);
        auto* close = new QPushButton(QStringLiteral("Close"), this);
        close->setObjectName(QStringLiteral("ChangesClose"));
        close->setAutoDefault(false);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        buttons->addWidget(copy);
        buttons->addWidget(save);
        buttons->addWidget(close);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(summary);
        layout->addWidget(filter);
        layout->addWidget(tree);
        layout->addLayout(buttons);
        connect(copy, &QPushButton::clicked, this, [this] { Copy(); });
        connect(save, &QPushButton::clicked, this, [this] {
            TellingOutOfMemory(
                u"the changes were not saved", [this] { SaveReport(this, list->PlainText()); });
        });
        connect(close, &QPushButton::clicked, this, &QDialog::close);
        connect(filter, &QLineEdit::textChanged, this, [this](const QString& text) {
            TellingOutOfMemory(u"the changes cannot be filtered so", [this, &text] {
                list->SetFilter(FromQ(text));
                Fill();
            });
        });
        connect(tree, &QTreeWidget::itemExpanded, this,
            [this](QTreeWidgetItem* item) { FillLines(item); });
        connect(tree, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int) { Open(item); });
        connect(tree, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
            if (!filling && column == 0)
                Clicked(item);
        });
        auto* find = new QShortcut(QKeySequence(QStringLiteral("Ctrl+F")), this);
        connect(find, &QShortcut::activated, this, [this] {
            filter->setFocus();
            filter->selectAll();
        });
    }

    void Show(const std::shared_ptr<RunRecord>& shown)
    {
        run = shown;
        list = std::make_unique<ChangesList>(*run);
        setWindowTitle(ToQ(ChangesTitle(*run)));
        Text text = run->summary;
        for (Text::size_type at = 0; (at = text.find(u"\r\n", at)) != Text::npos;)
            text.replace(at, 2, u"\n");
        summary->setText(ToQ(text));
        filling = true;
        filter->clear();
        filling = false;
        Fill();
        show();
        raise();
        activateWindow();
        tree->setFocus();
        if (tree->topLevelItemCount() > 0 && !tree->currentItem())
            tree->setCurrentItem(tree->topLevelItem(0));
    }

    void Copy()
    {
        TellingOutOfMemory(u"the changes were not copied",
            [this] { QApplication::clipboard()->setText(ToQ(list->PlainText())); });
    }

    // Space on the selected row.
    void Toggle(QTreeWidgetItem* item)
    {
        if (!item || !list->Checkable())
            return;
        const std::size_t f = item->data(0, FileRole).toULongLong();
        if (item->data(0, KindRole).toInt() == FileRow)
            list->ToggleFile(f);
        else if (item->data(0, KindRole).toInt() == LineRow)
            list->ToggleLine(f, item->data(0, LineRole).toLongLong());
        else
            return;
        ShowChecks(item->parent() ? item->parent() : item);
    }

    // Return or a double-click: the file in the editor, at the line.
    void Open(QTreeWidgetItem* item)
    {
        if (!item || item->data(0, KindRole).toInt() == NoteRow)
            return;
        const std::size_t f = item->data(0, FileRole).toULongLong();
        const std::int64_t line
            = item->data(0, KindRole).toInt() == LineRow ? item->data(0, LineRole).toLongLong() : 0;
        OpenAt(list->File(f).path, line);
    }

private:
    // A check box clicked: the list follows the box.
    void Clicked(QTreeWidgetItem* item)
    {
        const bool on = item->checkState(0) != Qt::Unchecked;
        const std::size_t f = item->data(0, FileRole).toULongLong();
        const bool was = item->data(0, KindRole).toInt() == FileRow
            ? list->FileChecked(f) && !list->FilePartly(f)
            : list->LineChecked(f, item->data(0, LineRole).toLongLong());
        if (on != was)
            Toggle(item);
        else
            ShowChecks(item->parent() ? item->parent() : item);
    }

    void ShowChecks(QTreeWidgetItem* fileItem)
    {
        filling = true;
        const std::size_t f = fileItem->data(0, FileRole).toULongLong();
        fileItem->setCheckState(0,
            !list->FileChecked(f)     ? Qt::Unchecked
                : list->FilePartly(f) ? Qt::PartiallyChecked
                                      : Qt::Checked);
        // A file beyond the lines kept is checked whole: its lines have no box.
        for (int i = 0; list->LinesCheckable(f) && i < fileItem->childCount(); ++i) {
            QTreeWidgetItem* child = fileItem->child(i);
            if (child->data(0, KindRole).toInt() == LineRow)
                child->setCheckState(0,
                    list->LineChecked(f, child->data(0, LineRole).toLongLong()) ? Qt::Checked
                                                                                : Qt::Unchecked);
        }
        filling = false;
    }

    void Fill()
    {
        Filling filled(filling);
        tree->clear();
        const RunRecord& r = list->Run();
        for (const std::size_t f : list->ShownFiles()) {
            const FileChange& file = r.changes[f];
            auto* item = new QTreeWidgetItem(tree);
            Text label = file.path;
            if (!file.encoding.empty())
                label += u" (" + file.encoding + u")";
            label += u" - " + NumberText(double(file.linesChanged))
                + (file.linesChanged == 1 ? u" line" : u" lines");
            item->setText(0, ToQ(label));
            item->setToolTip(0, ToQ(file.path));
            item->setData(0, KindRole, FileRow);
            item->setData(0, FileRole, qulonglong(f));
            item->setFirstColumnSpanned(true);
            item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
            if (list->Checkable()) {
                item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
                item->setCheckState(0, Qt::Checked);
            }
        }
        for (const RunFailure& failure : r.failures) {
            auto* item = new QTreeWidgetItem(tree);
            item->setText(0,
                ToQ(u"Left unchanged: " + (failure.path.empty() ? Text() : failure.path + u" - ")
                    + failure.why));
            item->setData(0, KindRole, NoteRow);
            item->setFirstColumnSpanned(true);
        }
        filling = false;
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            if (tree->topLevelItem(i)->data(0, KindRole).toInt() == FileRow)
                ShowChecks(tree->topLevelItem(i));
        if (tree->topLevelItemCount() > 0)
            tree->setCurrentItem(tree->topLevelItem(0));
    }

    // A file's lines, read from the file when it is first expanded; where
    // memory runs out, the row is left closed and empty, to be opened again.
    void FillLines(QTreeWidgetItem* item)
    {
        if (item->data(0, KindRole).toInt() != FileRow || item->childCount() > 0)
            return;
        const std::size_t f = item->data(0, FileRole).toULongLong();
        try {
            FillLinesOf(item, f);
        } catch (const std::bad_alloc&) {
            for (QTreeWidgetItem* child : item->takeChildren())
                delete child;
            filling = true;
            item->setExpanded(false);
            item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
            filling = false;
            MsgBox(u"Out of memory: the lines of " + list->File(f).path + u" cannot be shown");
        }
    }

    void FillLinesOf(QTreeWidgetItem* item, std::size_t f)
    {
        Filling filled(filling);
        const ShownFile lines = list->LinesShown(f);
        if (!lines.note.empty()) {
            auto* note = new QTreeWidgetItem(item);
            note->setText(0, ToQ(u"(" + lines.note + u")"));
            note->setData(0, KindRole, NoteRow);
            note->setFirstColumnSpanned(true);
        }
        for (const ShownChange& line : lines.lines) {
            auto* row = new QTreeWidgetItem(item);
            row->setText(0, ToQ(u"line " + NumberText(double(line.number))));
            row->setData(0, KindRole, LineRow);
            row->setData(0, FileRole, qulonglong(f));
            row->setData(0, LineRole, qlonglong(line.number));
            if (line.haveText) {
                row->setText(1, ToQ(line.before.text));
                row->setData(1, StretchesRole, StretchList(line.before.stretches));
                row->setText(2, ToQ(line.after.text));
                row->setData(2, StretchesRole, StretchList(line.after.stretches));
                row->setToolTip(1, ToQ(line.marked.before));
                row->setToolTip(2, ToQ(line.marked.after));
            }
            if (list->LinesCheckable(f)) {
                row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
                row->setCheckState(0, Qt::Checked);
            }
        }
        if (lines.more > 0) {
            auto* more = new QTreeWidgetItem(item);
            more->setText(0, ToQ(MoreLinesText(lines.more)));
            more->setData(0, KindRole, NoteRow);
            more->setFirstColumnSpanned(true);
        }
        if (item->childCount() == 0)
            item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
        filled.flag = false;
        ShowChecks(item);
    }

    std::shared_ptr<RunRecord> run;
    std::unique_ptr<ChangesList> list;
    QLabel* summary;
    QLineEdit* filter;
    ChangesTree* tree;
    bool filling = false;
};

ChangesTree::ChangesTree(ChangesWindow* owner)
    : QTreeWidget(owner)
    , owner_(owner)
{
}

void ChangesTree::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
        owner_->Toggle(currentItem());
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && event->modifiers() == Qt::NoModifier) {
        owner_->Open(currentItem());
        return;
    }
    if (event->matches(QKeySequence::Copy)) {
        owner_->Copy();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

QPointer<ChangesWindow> gOpen;

} // namespace

QString (*ChooseReportFile)(QWidget* parent) = AskForFile;

void ShowChangesWindow(QWidget* parent, const std::shared_ptr<RunRecord>& run)
{
    TellingOutOfMemory(u"the changes cannot be shown", [&] {
        if (!gOpen)
            gOpen = new ChangesWindow(parent);
        gOpen->Show(run);
    });
}
