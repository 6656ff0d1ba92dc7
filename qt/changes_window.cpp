#include "qt/changes_window.h"

#include "controls/controls.h"
#include "files/paths.h"
#include "qt/changes_model.h"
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
#include <QHideEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScreen>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeView>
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

using Kind = ChangesModel::RowKind;

// The window's size where the screen holds it.
constexpr int DefaultWidth = 900;
constexpr int DefaultHeight = 520;

// How often the window takes the files the filter's threads have found.
constexpr int FoundPollMs = 20;

QColor Amber() { return QColor(255, 200, 60); } // readable on light and dark

// Draws a file's and a note's row as one cell from column 0 to the row's
// end, each column its own part of it, so that no view spans rows one by
// one; and a text column with its replaced stretches on a coloured ground,
// scrolled so that the first stretch is in sight whole.
class ChangesDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
        const QModelIndex& index) const override
    {
        if (index.data(ChangesModel::SpansRole).toBool()) {
            PaintSpanned(painter, option, index);
            return;
        }
        const QVariantList stretches = index.data(ChangesModel::StretchesRole).toList();
        if (stretches.isEmpty()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        PaintStretches(painter, option, index, stretches);
    }

private:
    void PaintSpanned(
        QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
    {
        const QModelIndex first = index.siblingAtColumn(0);
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, first);
        const auto* view = qobject_cast<const QTreeView*>(option.widget);
        if (view) {
            const int left = view->visualRect(first).left();
            const int right = view->header()->length() - view->header()->offset();
            opt.rect = QRect(left, option.rect.top(), std::max(right - left, option.rect.width()),
                option.rect.height());
            const QModelIndex current = view->currentIndex();
            const bool focus = view->hasFocus() && current.isValid() && current.row() == index.row()
                && current.parent() == index.parent();
            opt.state.setFlag(QStyle::State_HasFocus, focus);
        }
        QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
        painter->save();
        painter->setClipRect(option.rect, Qt::IntersectClip);
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
        painter->restore();
    }

    void PaintStretches(QPainter* painter, const QStyleOptionViewItem& option,
        const QModelIndex& index, const QVariantList& stretches) const
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QString text = opt.text;
        opt.text.clear();
        QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
        const QRect area = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, opt.widget)
                               .adjusted(2, 0, -2, 0);
        const QFontMetrics metrics(opt.font);
        const bool selected = opt.state & QStyle::State_Selected;
        const QColor ink = opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        const QString dots = QStringLiteral("\u2026");
        const int dotsWidth = metrics.horizontalAdvance(dots);
        const int width = area.width();
        const int whole = metrics.horizontalAdvance(text);
        // Scrolled where the first stretch would not end in sight: a quarter
        // of the cell before it, less where it is wide, and no further than
        // the text's end.
        int shift = 0;
        if (whole > width) {
            const QPoint s = stretches.front().toPoint();
            const int from = metrics.horizontalAdvance(text.left(s.x()));
            const int to = std::max(metrics.horizontalAdvance(text.left(s.y())), from + 2);
            if (to > width - dotsWidth) {
                const int lead
                    = std::max(dotsWidth, std::min(width / 4, width - dotsWidth - (to - from)));
                shift = std::max(0, std::min(from - lead, whole - width));
            }
        }
        painter->save();
        painter->setClipRect(area, Qt::IntersectClip);
        painter->setFont(opt.font);
        int x = area.left() - shift;
        const int baseline
            = area.top() + (area.height() + metrics.ascent() - metrics.descent()) / 2;
        int at = 0;
        auto draw = [&](int from, int to, bool marked) {
            if (to <= from && !marked)
                return;
            const QString part = text.mid(from, to - from);
            const int w = std::max(metrics.horizontalAdvance(part), marked && to == from ? 2 : 0);
            if (marked) {
                painter->fillRect(QRect(x, area.top() + 1, w, area.height() - 2), Amber());
                painter->setPen(Qt::black);
            } else {
                painter->setPen(ink);
            }
            painter->drawText(x, baseline, part);
            x += w;
        };
        for (const QVariant& v : stretches) {
            const QPoint s = v.toPoint();
            draw(at, s.x(), false);
            draw(s.x(), s.y(), true);
            at = s.y();
        }
        draw(at, int(text.size()), false);
        // Where the text goes on beyond the cell, an ellipsis says so.
        const QBrush ground
            = selected ? opt.palette.brush(QPalette::Highlight) : opt.palette.brush(QPalette::Base);
        auto cut = [&](int left) {
            const QRect mark(left, area.top(), dotsWidth, area.height());
            painter->fillRect(mark, ground);
            painter->setPen(ink);
            painter->drawText(mark, Qt::AlignLeft | Qt::AlignVCenter, dots);
        };
        if (shift > 0)
            cut(area.left());
        if (whole - shift > width)
            cut(area.right() + 1 - dotsWidth);
        painter->restore();
    }
};

class ChangesWindow;

// The list, with its keys: Space checks, Return opens.
class ChangesTree : public QTreeView {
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
        resize(DefaultWidth, DefaultHeight);
        summary = new QLabel(this);
        summary->setObjectName(QStringLiteral("ChangesSummary"));
        summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
        filter = new QLineEdit(this);
        filter->setObjectName(QStringLiteral("ChangesFilter"));
        filter->setPlaceholderText(
            QStringLiteral("Filter: paths or lines holding this text (Ctrl+F)"));
        filter->setClearButtonEnabled(true);
        looking = new QLabel(this);
        looking->setObjectName(QStringLiteral("ChangesLooking"));
        looking->hide();
        tree = new ChangesTree(this);
        tree->setObjectName(QStringLiteral("ChangesTree"));
        tree->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        tree->setItemDelegate(new ChangesDelegate(tree));
        tree->setUniformRowHeights(true);
        tree->setSelectionMode(QAbstractItemView::SingleSelection);
        tree->setSelectionBehavior(QAbstractItemView::SelectRows);
        tree->setExpandsOnDoubleClick(false);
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
        layout->addWidget(looking);
        layout->addWidget(tree, 1);
        layout->addLayout(buttons);
        more = new QTimer(this);
        more->setSingleShot(true);
        more->setInterval(0);
        connect(more, &QTimer::timeout, this, [this] { FilterMore(); });
        connect(copy, &QPushButton::clicked, this, [this] { Copy(); });
        connect(save, &QPushButton::clicked, this, [this] {
            TellingOutOfMemory(u"the changes were not saved", [this] {
                FinishFilter();
                SaveReport(this, model->List().PlainText());
            });
        });
        connect(close, &QPushButton::clicked, this, &QDialog::close);
        connect(filter, &QLineEdit::textChanged, this, [this](const QString& text) {
            more->stop();
            TellingOutOfMemory(u"the changes cannot be filtered so", [this, &text] {
                model->BeginFilter(FromQ(text));
                FilterShown();
            });
        });
        connect(tree, &QTreeView::expanded, this,
            [this](const QModelIndex& index) { FetchLines(index); });
        connect(tree, &QTreeView::doubleClicked, this,
            [this](const QModelIndex& index) { Open(index); });
        auto* find = new QShortcut(QKeySequence(QStringLiteral("Ctrl+F")), this);
        connect(find, &QShortcut::activated, this, [this] {
            filter->setFocus();
            filter->selectAll();
        });
    }

    void Show(const std::shared_ptr<RunRecord>& shown, const QString& title)
    {
        more->stop();
        auto* next = new ChangesModel(shown, this);
        QItemSelectionModel* selection = tree->selectionModel();
        tree->setModel(next);
        delete selection;
        delete model;
        model = next;
        Columns();
        setWindowTitle(title.isEmpty() ? ToQ(ChangesTitle(*shown)) : title);
        Text text = shown->summary;
        for (Text::size_type at = 0; (at = text.find(u"\r\n", at)) != Text::npos;)
            text.replace(at, 2, u"\n");
        summary->setText(ToQ(text));
        const QSignalBlocker quiet(filter);
        filter->clear();
        looking->hide();
        if (!isVisible())
            FitScreen();
        show();
        raise();
        activateWindow();
        tree->setFocus();
        if (model->rowCount() > 0)
            tree->setCurrentIndex(model->index(0, 0));
    }

    void Copy()
    {
        TellingOutOfMemory(u"the changes were not copied", [this] {
            FinishFilter();
            QApplication::clipboard()->setText(ToQ(model->List().PlainText()));
        });
    }

    // Space on the selected row.
    void Toggle(const QModelIndex& index) { model->Toggle(index); }

protected:
    // Closed, the filter's threads stop at once rather than when the window goes.
    void hideEvent(QHideEvent* event) override
    {
        if (!event->spontaneous()) {
            more->stop();
            if (model)
                TellingOutOfMemory(
                    u"the changes cannot be filtered so", [this] { model->StopFilter(); });
        }
        QDialog::hideEvent(event);
    }

public:
    // Return or a double-click: the file in the editor, at the line.
    void Open(const QModelIndex& index)
    {
        if (!index.isValid() || model->KindOf(index) == Kind::NoteRow)
            return;
        OpenAt(model->List().File(model->FileIndexOf(index)).path, model->LineOf(index));
    }

private:
    // Column 0 wide enough for a line's box and number, Before and After
    // sharing the rest, and growing with the window.
    void Columns()
    {
        QHeaderView* header = tree->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(0, QHeaderView::Interactive);
        header->setSectionResizeMode(1, QHeaderView::Stretch);
        header->setSectionResizeMode(2, QHeaderView::Stretch);
        const QFontMetrics metrics(tree->font());
        const int box = tree->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, tree);
        tree->setColumnWidth(0,
            tree->indentation() + box + metrics.horizontalAdvance(QStringLiteral("line 999,999"))
                + 24);
    }

    // At its size where the screen holds it, else within the screen's free
    // part, with room for the frame the main window has.
    void FitScreen()
    {
        const QWidget* main = parentWidget() ? parentWidget()->window() : nullptr;
        QScreen* on = main ? main->screen() : screen();
        if (!on)
            return;
        QSize frame(0, 0);
        if (main && main->isVisible())
            frame = main->frameGeometry().size() - main->geometry().size();
        const QSize room = on->availableGeometry().size() - frame;
        resize(QSize(DefaultWidth, DefaultHeight).boundedTo(room).expandedTo(minimumSizeHint()));
    }

    // After a filter's first piece: the first row current, and the rest
    // looked at between the window's events.
    void FilterShown()
    {
        if (!tree->currentIndex().isValid() && model->rowCount() > 0)
            tree->setCurrentIndex(model->index(0, 0));
        const ChangesList& list = model->List();
        if (list.FilterDone()) {
            looking->hide();
            return;
        }
        looking->setText(
            ToQ(u"Looking through the files' lines: " + NumberText(double(list.FilterLooked()))
                + u" of " + NumberText(double(list.FilterToLook())) + u" files"));
        looking->show();
        // While threads read, a look now and then for the rows they found:
        // each adding of rows lays the list out again.
        more->start(list.ReadingAhead() ? FoundPollMs : 0);
    }

    void FilterMore()
    {
        TellingOutOfMemory(u"the changes cannot be filtered so", [this] {
            model->FilterMore();
            FilterShown();
        });
    }

    // Copy and Save take the list as the whole filter narrows it.
    void FinishFilter()
    {
        more->stop();
        model->FinishFilter();
        FilterShown();
    }

    // A file's lines, read from the file when it is first opened; where
    // memory runs out, the row is left closed and empty, to be opened again.
    void FetchLines(const QModelIndex& index)
    {
        if (model->KindOf(index) != Kind::FileRow || model->LinesFetched(index))
            return;
        try {
            model->FetchLines(index);
        } catch (const std::bad_alloc&) {
            tree->collapse(index);
            MsgBox(u"Out of memory: the lines of "
                + model->List().File(model->FileIndexOf(index)).path + u" cannot be shown");
        }
    }

    ChangesModel* model = nullptr;
    QLabel* summary;
    QLineEdit* filter;
    QLabel* looking;
    ChangesTree* tree;
    QTimer* more;
};

ChangesTree::ChangesTree(ChangesWindow* owner)
    : QTreeView(owner)
    , owner_(owner)
{
}

void ChangesTree::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
        owner_->Toggle(currentIndex());
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && event->modifiers() == Qt::NoModifier) {
        owner_->Open(currentIndex());
        return;
    }
    if (event->matches(QKeySequence::Copy)) {
        owner_->Copy();
        return;
    }
    QTreeView::keyPressEvent(event);
}

QPointer<ChangesWindow> gOpen;

} // namespace

QString (*ChooseReportFile)(QWidget* parent) = AskForFile;

void ShowChangesWindow(QWidget* parent, const std::shared_ptr<RunRecord>& run, const QString& title)
{
    TellingOutOfMemory(u"the changes cannot be shown", [&] {
        if (!gOpen)
            gOpen = new ChangesWindow(parent);
        gOpen->Show(run, title);
    });
}
