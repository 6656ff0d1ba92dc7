// The changes list as an item model over the run's record: a row per file
// shown, made only when the view asks for it; a file's rows of lines read
// when it is opened; the filter narrowing the rows in the model, a piece at
// a time, rows added as their files are found.
#pragma once

#include "batch/run_record.h"
#include "review/changes_list.h"

#include <QAbstractItemModel>
#include <cstdint>
#include <memory>
#include <unordered_map>

class ChangesModel : public QAbstractItemModel {
public:
    // What a row is, and what it stands for.
    enum Role {
        KindRole = Qt::UserRole, // RowKind
        StretchesRole, // of a text column: the stretches replaced, as QPoint(from, to)
        SpansRole, // true where column 0 is the row's only cell
    };
    enum RowKind { FileRow, LineRow, NoteRow };

    explicit ChangesModel(std::shared_ptr<RunRecord> run, QObject* parent = nullptr);

    const ChangesList& List() const { return *list_; }

    QModelIndex index(
        int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    RowKind KindOf(const QModelIndex& index) const;
    // The file of a file row or of one of its lines, in the run's changes.
    std::size_t FileIndexOf(const QModelIndex& index) const;
    // A line row's number; 0 for other rows.
    std::int64_t LineOf(const QModelIndex& index) const;

    // Reads the lines of a file row, once, and adds their rows; where
    // memory runs out, the row stays without them (std::bad_alloc).
    void FetchLines(const QModelIndex& file);
    bool LinesFetched(const QModelIndex& file) const;
    // Space: a file row toggles all its lines, a line row itself.
    void Toggle(const QModelIndex& index);

    // Begins the filter (ChangesList::BeginFilter) and looks at its first
    // files, the rest read on threads (ChangesList::ReadAhead); FilterMore
    // adds the rows of those found since, true while some are left.
    void BeginFilter(const Text& text);
    bool FilterMore();
    // Looks at every file left, waiting for the threads.
    void FinishFilter();
    // Stops the threads; FilterMore reads the rest a piece at a time.
    void StopFilter();

private:
    // The files shown as rows: the list's shown files, as far as rows were
    // added for them.
    std::size_t FileRows() const { return fileRows_; }
    // The row of file `f` among the file rows.
    int RowOfFile(std::size_t f) const;
    QVariant FileData(std::size_t f, int column, int role) const;
    QVariant ChildData(std::size_t f, int row, int column, int role) const;
    void ChecksChanged(const QModelIndex& file);
    // Adds rows for the files the list shows that have none yet.
    void AddFileRows();

    std::shared_ptr<RunRecord> run_;
    std::unique_ptr<ChangesList> list_;
    std::size_t fileRows_ = 0;
    // The lines of the files opened, by their place in the run's changes.
    std::unordered_map<std::size_t, ShownFile> lines_;
};
