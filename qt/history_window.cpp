/*
 * Shows the runs kept for Undo in a modeless window and lets the user undo, redo or view the
 * changes of the selected one. Refresh fills both rows_ and the list from Form1::HistoryRows, and
 * each item carries its index into rows_, which Selected turns back into a row. Undo and Redo go
 * through Act, which runs the step, by way of the caller's hook if there is one, then refreshes
 * the list and tells the caller. gOpen holds the one window, so a second call brings it forward
 * instead of building another.
 */
#include "qt/history_window.h"

#include "qt/qt_controls.h"
#include "ui/btn_history.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstdint>
#include <vector>

namespace {

constexpr int DefaultWidth = 760;
constexpr int DefaultHeight = 360;

// The column each text of a row goes in.
enum Column : int { Number, When, Folder, Files, Pairs, Undone, Columns };

class HistoryWindow : public QDialog {
public:
    HistoryWindow(QWidget* parent, HistoryHooks hooks)
        : QDialog(parent, Qt::Window)
        , hooks_(std::move(hooks))
    {
        setObjectName(QStringLiteral("History"));
        setWindowTitle(QStringLiteral("Tessaline - History"));
        setModal(false);
        // Closing destroys the window, which sets gOpen to null, so the next opening builds a new
        // one.
        setAttribute(Qt::WA_DeleteOnClose);
        resize(DefaultWidth, DefaultHeight);
        empty_ = new QLabel(QStringLiteral("No run is kept for Undo."), this);
        empty_->setObjectName(QStringLiteral("HistoryEmpty"));
        list_ = new QTreeWidget(this);
        list_->setObjectName(QStringLiteral("HistoryTree"));
        list_->setAccessibleName(QStringLiteral("Runs kept for Undo, newest first"));
        list_->setColumnCount(Columns);
        list_->setHeaderLabels({ QStringLiteral("Run"), QStringLiteral("When"),
            QStringLiteral("Folder"), QStringLiteral("Files changed"), QStringLiteral("Pairs"),
            QStringLiteral("Undone") });
        list_->setRootIsDecorated(false);
        list_->setUniformRowHeights(true);
        list_->setSelectionMode(QAbstractItemView::SingleSelection);
        list_->setSelectionBehavior(QAbstractItemView::SelectRows);
        list_->header()->setStretchLastSection(false);
        list_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
        // This has to follow the call above, which sets every section. Pairs then takes the width
        // the other columns leave.
        list_->header()->setSectionResizeMode(Pairs, QHeaderView::Stretch);
        undo_ = Button("HistoryUndo", "&Undo", "Undo the selected run");
        redo_ = Button("HistoryRedo", "&Redo", "Redo the selected run");
        changes_ = Button("HistoryChanges", "&Changes", "Changes of the selected run");
        QPushButton* close = Button("HistoryClose", "Close", "Close");
        auto* buttons = new QHBoxLayout;
        buttons->addWidget(undo_);
        buttons->addWidget(redo_);
        buttons->addWidget(changes_);
        buttons->addStretch();
        buttons->addWidget(close);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(empty_);
        layout->addWidget(list_, 1);
        layout->addLayout(buttons);

        connect(list_, &QTreeWidget::currentItemChanged, this, [this] { Enable(); });
        // Activating a row does what the Changes button does, and nothing while that button is
        // disabled.
        connect(list_, &QTreeWidget::itemActivated, this, [this] {
            if (changes_->isEnabled())
                changes_->click();
        });
        connect(undo_, &QPushButton::clicked, this,
            [this] { Act([](std::uint64_t n) { Form1::HistoryUndo_Click(n); }); });
        connect(redo_, &QPushButton::clicked, this,
            [this] { Act([](std::uint64_t n) { Form1::HistoryRedo_Click(n); }); });
        connect(changes_, &QPushButton::clicked, this, [this] {
            if (const Form1::HistoryRow* row = Selected())
                Form1::HistoryChanges_Click(row->run.number);
        });
        connect(close, &QPushButton::clicked, this, &QDialog::close);
    }

    // A window already open takes the hooks of the latest call, in place of those it was built
    // with.
    void Hooks(const HistoryHooks& hooks) { hooks_ = hooks; }

    // The list read anew; the run selected before stays selected, else the
    // newest.
    void Refresh()
    {
        const Form1::HistoryRow* before = Selected();
        // The number is copied before rows_ is replaced, because the pointer from Selected leads
        // into the old rows.
        const std::uint64_t was = before ? before->run.number : 0;
        rows_ = Form1::HistoryRows();
        list_->clear();
        QTreeWidgetItem* current = nullptr;
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            const Form1::HistoryRow& row = rows_[i];
            auto* item = new QTreeWidgetItem(list_);
            const Text texts[Columns]
                = { row.number, row.when, row.folder, row.files, row.pairs, row.undone };
            for (int c = 0; c < Columns; ++c)
                item->setText(c, ToQ(texts[c]));
            item->setTextAlignment(Number, Qt::AlignRight | Qt::AlignVCenter);
            item->setTextAlignment(Files, Qt::AlignRight | Qt::AlignVCenter);
            item->setData(Number, Qt::UserRole, qulonglong(i));
            // The first row is the fallback and a match replaces it: with runs 9, 8, 7 and was 8,
            // current goes from 9 to 8 and stays there. If was is 5, it stays at 9.
            if (!current || row.run.number == was)
                current = item;
        }
        if (current)
            list_->setCurrentItem(current);
        empty_->setVisible(rows_.empty());
        // With no rows no item is made current, so the buttons have to be turned off from here.
        Enable();
    }

    void Bring()
    {
        Refresh();
        show();
        raise();
        activateWindow();
        list_->setFocus();
    }

private:
    QPushButton* Button(const char* name, const char* caption, const char* said)
    {
        auto* button = new QPushButton(QString::fromLatin1(caption), this);
        button->setObjectName(QString::fromLatin1(name));
        button->setAccessibleName(QString::fromLatin1(said));
        // Push buttons in a QDialog are auto-default otherwise, and Enter could press one while
        // the list has the focus.
        button->setAutoDefault(false);
        return button;
    }

    // Null when no row is current or the index is past the end of rows_. The pointer holds only
    // until the next Refresh.
    const Form1::HistoryRow* Selected() const
    {
        const QTreeWidgetItem* item = list_->currentItem();
        if (!item)
            return nullptr;
        const std::size_t i = std::size_t(item->data(Number, Qt::UserRole).toULongLong());
        return i < rows_.size() ? &rows_[i] : nullptr;
    }

    // With no row selected all three buttons are off; otherwise Form1 decides for each from the
    // run.
    void Enable()
    {
        const Form1::HistoryRow* row = Selected();
        undo_->setEnabled(row && Form1::HistoryUndoEnabled(row->run));
        redo_->setEnabled(row && Form1::HistoryRedoEnabled(row->run));
        changes_->setEnabled(row && Form1::HistoryChangesEnabled(row->run));
    }

    // An Undo or a Redo of the selected run, as the main window's Undo runs;
    // then the list, and the main window's buttons, follow.
    void Act(void (*step)(std::uint64_t))
    {
        const Form1::HistoryRow* row = Selected();
        if (!row)
            return;
        // Taken by value, since a refresh during the step would replace rows_ and leave row
        // dangling.
        const std::uint64_t number = row->run.number;
        if (hooks_.takingOnlyStop)
            hooks_.takingOnlyStop([step, number] { step(number); });
        else
            step(number);
        // Reads the rows straight away, so the list shows the outcome only if the hook has run the
        // step before returning.
        Refresh();
        if (hooks_.changed)
            hooks_.changed();
    }

    HistoryHooks hooks_;
    std::vector<Form1::HistoryRow> rows_;
    QLabel* empty_;
    QTreeWidget* list_;
    QPushButton* undo_;
    QPushButton* redo_;
    QPushButton* changes_;
};

// Does not own the window; it becomes null by itself when the window is destroyed, by its own
// closing or with its parent.
QPointer<HistoryWindow> gOpen;

} // namespace

void ShowHistoryWindow(QWidget* parent, const HistoryHooks& hooks)
{
    if (!gOpen)
        gOpen = new HistoryWindow(parent, hooks);
    else
        gOpen->Hooks(hooks);
    gOpen->Bring();
}

// Does nothing while no history window exists, so it can be called after any change to the runs.
void RefreshHistoryWindow()
{
    if (gOpen)
        gOpen->Refresh();
}
