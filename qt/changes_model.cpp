/*
 * Presents a run's changes to a view as a two-level tree, with files on top followed by the run's
 * failures, and line or note rows below a file. The change list holds the filter result and the
 * check marks, while the model keeps the number of file rows announced so far and a cache of
 * opened files' lines. Opening a file fills that cache, and beginning a filter empties it within a
 * model reset. The list can find files before the view hears of them, so row arithmetic goes by
 * the announced count, which moves only inside an insert or a reset.
 */
#include "qt/changes_model.h"

#include "qt/qt_controls.h"
#include "text/text.h"

#include <QPoint>
#include <algorithm>

namespace {

// An index's internal id: 0 for a top row, else 1 + the file whose line it is.
constexpr quintptr TopRow = 0;

QVariantList StretchList(const std::vector<Stretch>& stretches)
{
    QVariantList out;
    for (const Stretch& s : stretches)
        out << QPoint(int(s.from), int(s.to));
    return out;
}

// Counts rows in the order they are laid out: the note if there is one, the lines, then one
// closing row if more were left out. A note, 3 lines and more = 40 give 5 rows, not 44.
int ChildCount(const ShownFile& lines)
{
    return int(lines.lines.size()) + (lines.note.empty() ? 0 : 1) + (lines.more > 0 ? 1 : 0);
}

} // namespace

// The initialisers depend on member order: the list is built from the record in run_, as the
// parameter has been moved from by then, and fileRows_ is read from the list. Reordering the
// fields in the class would break this.
ChangesModel::ChangesModel(std::shared_ptr<RunRecord> run, QObject* parent)
    : QAbstractItemModel(parent)
    , run_(std::move(run))
    , list_(std::make_unique<ChangesList>(*run_))
    , fileRows_(list_->ShownFiles().size())
{
}

QModelIndex ChangesModel::index(int row, int column, const QModelIndex& parent) const
{
    // The bound comes from rowCount, so a file whose lines aren't fetched yields no child index.
    if (row < 0 || column < 0 || column >= 3 || row >= rowCount(parent))
        return QModelIndex();
    if (!parent.isValid())
        return createIndex(row, column, TopRow);
    // Adding 1 keeps file 0 apart from TopRow. The id holds the file's place in the run's changes,
    // not its row.
    return createIndex(row, column, quintptr(FileIndexOf(parent)) + 1);
}

QModelIndex ChangesModel::parent(const QModelIndex& child) const
{
    if (!child.isValid() || child.internalId() == TopRow)
        return QModelIndex();
    const std::size_t f = std::size_t(child.internalId() - 1);
    // A child knows only its file, so the parent's row is searched for. Column 0 is used because
    // children hang from that column alone.
    const int row = RowOfFile(f);
    return row < 0 ? QModelIndex() : createIndex(row, 0, TopRow);
}

// A binary search, so it relies on ShownFiles being in ascending order. Only the announced part is
// searched: with shown files {2, 5, 9} and fileRows_ = 2, file 5 is at row 1, while file 9 gives
// -1 until its row is added.
int ChangesModel::RowOfFile(std::size_t f) const
{
    const std::vector<std::size_t>& shown = list_->ShownFiles();
    const auto end = shown.begin() + std::ptrdiff_t(fileRows_);
    const auto it = std::lower_bound(shown.begin(), end, f);
    return it != end && *it == f ? int(it - shown.begin()) : -1;
}

int ChangesModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return int(fileRows_ + run_->failures.size());
    if (parent.column() != 0 || KindOf(parent) != FileRow)
        return 0;
    const auto it = lines_.find(FileIndexOf(parent));
    return it == lines_.end() ? 0 : ChildCount(it->second);
}

int ChangesModel::columnCount(const QModelIndex&) const { return 3; }

bool ChangesModel::hasChildren(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return rowCount(parent) > 0;
    // An unopened file claims children although rowCount is still 0. Without that the view would
    // offer nothing to expand, and the lines would never be asked for.
    if (parent.column() != 0 || KindOf(parent) != FileRow)
        return false;
    // Its lines are read when it is opened.
    return !LinesFetched(parent) || rowCount(parent) > 0;
}

// Kinds are worked out from position, so this must agree with ChildCount's layout. With a note and
// 3 lines, rows 1 to 3 are LineRow, and rows 0 and 4 are NoteRow.
ChangesModel::RowKind ChangesModel::KindOf(const QModelIndex& index) const
{
    if (index.internalId() == TopRow)
        return std::size_t(index.row()) < fileRows_ ? FileRow : NoteRow;
    const auto it = lines_.find(std::size_t(index.internalId() - 1));
    if (it == lines_.end())
        return NoteRow;
    const int first = it->second.note.empty() ? 0 : 1;
    return index.row() >= first && index.row() < first + int(it->second.lines.size()) ? LineRow
                                                                                      : NoteRow;
}

// A top row must be a file row here: failure rows lie past the announced files and stand for no
// entry in ShownFiles. Callers check the kind first.
std::size_t ChangesModel::FileIndexOf(const QModelIndex& index) const
{
    if (index.internalId() != TopRow)
        return std::size_t(index.internalId() - 1);
    return list_->ShownFiles()[std::size_t(index.row())];
}

std::int64_t ChangesModel::LineOf(const QModelIndex& index) const
{
    if (!index.isValid() || KindOf(index) != LineRow)
        return 0;
    // The lookup with at() cannot miss, since KindOf answers LineRow only for a file already in
    // lines_.
    const ShownFile& lines = lines_.at(FileIndexOf(index));
    return lines.lines[std::size_t(index.row() - (lines.note.empty() ? 0 : 1))].number;
}

bool ChangesModel::LinesFetched(const QModelIndex& file) const
{
    return lines_.count(FileIndexOf(file)) > 0;
}

QVariant ChangesModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return QVariant();
    const RowKind kind = KindOf(index);
    if (role == KindRole)
        return int(kind);
    if (role == SpansRole)
        return kind != LineRow;
    if (index.internalId() == TopRow) {
        if (kind == FileRow)
            return FileData(FileIndexOf(index), index.column(), role);
        if (index.column() != 0 || role != Qt::DisplayRole)
            return QVariant();
        // Failures follow the file rows, so with fileRows_ = 5 row 6 is failure 1.
        const RunFailure& failure = run_->failures[std::size_t(index.row()) - fileRows_];
        return ToQ(u"Left unchanged: " + (failure.path.empty() ? Text() : failure.path + u" - ")
            + failure.why);
    }
    return ChildData(FileIndexOf(index), index.row(), index.column(), role);
}

QVariant ChangesModel::FileData(std::size_t f, int column, int role) const
{
    if (column != 0)
        return QVariant();
    const FileChange& file = list_->File(f);
    switch (role) {
    case Qt::DisplayRole: {
        Text label = file.path;
        if (!file.encoding.empty())
            label += u" (" + file.encoding + u")";
        label += u" - " + NumberText(double(file.linesChanged))
            + (file.linesChanged == 1 ? u" line" : u" lines");
        return ToQ(label);
    }
    case Qt::ToolTipRole:
        return ToQ(file.path);
    case Qt::CheckStateRole:
        // A Go's list is only read: no box.
        if (!list_->Checkable())
            return QVariant();
        // FileChecked is asked first, so the partial state shows only for a file the list also
        // counts as checked.
        return !list_->FileChecked(f) ? Qt::Unchecked
            : list_->FilePartly(f)    ? Qt::PartiallyChecked
                                      : Qt::Checked;
    default:
        return QVariant();
    }
}

QVariant ChangesModel::ChildData(std::size_t f, int row, int column, int role) const
{
    const auto it = lines_.find(f);
    if (it == lines_.end())
        return QVariant();
    const ShownFile& lines = it->second;
    const int first = lines.note.empty() ? 0 : 1;
    // Rows outside the lines are the note before them or the count of lines left out after them;
    // both have text in column 0 only.
    if (row < first || row >= first + int(lines.lines.size())) {
        if (column != 0 || role != Qt::DisplayRole)
            return QVariant();
        return row < first ? ToQ(u"(" + lines.note + u")") : ToQ(MoreLinesText(lines.more));
    }
    const ShownChange& line = lines.lines[std::size_t(row - first)];
    if (column == 0) {
        if (role == Qt::DisplayRole)
            return ToQ(u"line " + NumberText(double(line.number)));
        // A file beyond the lines kept is checked whole: its lines have no box.
        if (role == Qt::CheckStateRole && list_->LinesCheckable(f))
            return list_->LineChecked(f, line.number) ? Qt::Checked : Qt::Unchecked;
        return QVariant();
    }
    if (!line.haveText)
        return QVariant();
    const ShownLine& part = column == 1 ? line.before : line.after;
    switch (role) {
    case Qt::DisplayRole:
        return ToQ(part.text);
    case Qt::ToolTipRole:
        return ToQ(column == 1 ? line.marked.before : line.marked.after);
    case StretchesRole:
        return StretchList(part.stretches);
    default:
        return QVariant();
    }
}

Qt::ItemFlags ChangesModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    const RowKind kind = KindOf(index);
    // Only a file row can have children, and this flag tells the view so without asking further.
    if (kind != FileRow || index.internalId() != TopRow)
        flags |= Qt::ItemNeverHasChildren;
    if (index.column() == 0
        && ((kind == FileRow && list_->Checkable())
            || (kind == LineRow && list_->LinesCheckable(FileIndexOf(index)))))
        flags |= Qt::ItemIsUserCheckable;
    return flags;
}

QVariant ChangesModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case 0:
        return QStringLiteral("File or line");
    case 1:
        return QStringLiteral("Before");
    case 2:
        return QStringLiteral("After");
    default:
        return QVariant();
    }
}

bool ChangesModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    // Going through flags keeps one rule for what can be checked: column 0 of a file or line row,
    // where the list allows it.
    if (role != Qt::CheckStateRole || !(flags(index) & Qt::ItemIsUserCheckable))
        return false;
    // A box clicked: the list follows the box.
    const bool on = value.toInt() != Qt::Unchecked;
    const std::size_t f = FileIndexOf(index);
    // A partly checked file counts as not checked, so setting its box to Checked does toggle it,
    // while setting it to Unchecked changes nothing. Toggling only on a difference keeps a
    // repeated value from flipping the box back.
    const bool was = KindOf(index) == FileRow ? list_->FileChecked(f) && !list_->FilePartly(f)
                                              : list_->LineChecked(f, LineOf(index));
    if (on != was)
        Toggle(index);
    return true;
}

void ChangesModel::Toggle(const QModelIndex& index)
{
    if (!index.isValid() || !list_->Checkable())
        return;
    // Any cell of the row may be current, but boxes and children belong to column 0.
    const QModelIndex row = index.siblingAtColumn(0);
    const std::size_t f = FileIndexOf(row);
    const RowKind kind = KindOf(row);
    if (kind == FileRow)
        list_->ToggleFile(f);
    else if (kind == LineRow)
        list_->ToggleLine(f, LineOf(row));
    else
        return;
    // A line's change is announced from its file, since the file's box depends on its lines.
    ChecksChanged(kind == FileRow ? row : row.parent());
}

void ChangesModel::ChecksChanged(const QModelIndex& file)
{
    const QVector<int> roles { Qt::CheckStateRole };
    // File and lines are announced separately because one dataChanged range must lie under a
    // single parent. An unopened file has no rows, so the second signal is skipped.
    emit dataChanged(file, file, roles);
    if (const int n = rowCount(file); n > 0)
        emit dataChanged(index(0, 0, file), index(n - 1, 0, file), roles);
}

void ChangesModel::FetchLines(const QModelIndex& file)
{
    if (!file.isValid() || KindOf(file) != FileRow || file.internalId() != TopRow
        || LinesFetched(file))
        return;
    const QModelIndex row = file.siblingAtColumn(0);
    const std::size_t f = FileIndexOf(row);
    // Read before the insert is announced: the row count is needed first, and a throw here leaves
    // no insert pending.
    ShownFile lines = list_->LinesShown(f);
    const int n = ChildCount(lines);
    if (n == 0) {
        // An empty result is stored too, so the file counts as fetched and hasChildren turns
        // false. No insert is announced, as its last row would be -1.
        lines_.emplace(f, std::move(lines));
        return;
    }
    beginInsertRows(row, 0, n - 1);
    try {
        lines_.emplace(f, std::move(lines));
    } catch (...) {
        endInsertRows();
        throw;
    }
    endInsertRows();
}

void ChangesModel::BeginFilter(const Text& text)
{
    beginResetModel();
    try {
        // The cached lines go with the old rows; kept, they would pass for fetched under the new
        // filter.
        lines_.clear();
        list_->BeginFilter(text);
    } catch (...) {
        // The count must match the list before the reset ends, because views ask for rows again at
        // that point. This holds on failure as well, and the reset must be closed either way.
        fileRows_ = list_->ShownFiles().size();
        endResetModel();
        throw;
    }
    fileRows_ = list_->ShownFiles().size();
    endResetModel();
    // A piece here, so that a short list is done at once; the rest of a
    // long one is read on threads, its rows added as FilterMore finds them.
    if (FilterMore())
        list_->ReadAhead(ChangesList::ReadersWorthStarting());
}

bool ChangesModel::FilterMore()
{
    bool more = false;
    try {
        more = list_->FilterMore();
    } catch (...) {
        // Files found before the throw still get their rows, so the view keeps up with the list.
        AddFileRows();
        throw;
    }
    AddFileRows();
    return more;
}

void ChangesModel::FinishFilter()
{
    try {
        list_->FinishFilter();
    } catch (...) {
        AddFileRows();
        throw;
    }
    AddFileRows();
}

void ChangesModel::StopFilter() { list_->StopReading(); }

void ChangesModel::AddFileRows()
{
    const std::size_t shown = list_->ShownFiles().size();
    if (shown <= fileRows_)
        return;
    // New rows go in between the files and the failures. With fileRows_ = 5 and 8 files shown,
    // rows 5 to 7 are inserted and the first failure moves from row 5 to 8. The count changes only
    // after the announcement, as Qt requires; the early return also keeps shown - 1 from wrapping
    // at 0.
    beginInsertRows(QModelIndex(), int(fileRows_), int(shown - 1));
    fileRows_ = shown;
    endInsertRows();
}
