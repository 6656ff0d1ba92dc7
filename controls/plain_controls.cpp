/*
 * Keeps the state of the drive, directory, file, list and text controls as plain data and works
 * out what they show, with no toolkit. A change is stored before Change fires, so that a handler
 * reads the new value. No control here calls another. Setting a drive, directory or text already
 * held fires nothing, and a refused drive or directory raises before anything stored has changed.
 */
#include "controls/plain_controls.h"

#include "files/listing.h"
#include "files/path_text.h"
#include "files/paths.h"
#include "text/errors.h"

#include <algorithm>

namespace {

// The subdirectories of `path`, by name, in the listing's order; raises
// where it cannot be listed. An entry gone since its listing is no row.
std::vector<Text> SubdirectoriesOf(const Text& path)
{
    std::vector<Text> found;
    for (const Text& name : ListNames(WithSlash(path) + u"*", Attr::Directory)) {
        // Inside the loop, so that an entry that fails drops only itself, while a failure of the
        // listing goes on to the caller.
        try {
            if (AttributesOf(WithSlash(path) + name) & Attr::Directory)
                found.push_back(name);
        } catch (const TessError&) {
        }
    }
    return found;
}

} // namespace

// ---- Drive list ---------------------------------------------------------------

PlainDriveList::PlainDriveList()
    : letter_(CurrentDirectoryPath()[0])
{
}

Text PlainDriveList::Drive() const { return Text(1, letter_) + u":"; }

void PlainDriveList::SetDrive(const Text& drive)
{
    // The first letter names the drive; blanks before it are no part of it.
    Text named = TrimBlanks(drive);
    // Setting bit 0x20 makes an ASCII capital small, C (0x43) to c (0x63); an empty text gives 0
    // and is refused below.
    char16_t letter = named.empty() ? 0 : char16_t(named[0] | 0x20);
    if (!letter || !DriveAvailable(letter))
        RaiseError(ErrNo::DeviceUnavailable, u"Device unavailable: " + drive);
    if (letter == letter_)
        return;
    letter_ = letter;
    Display();
    Fire(Change);
}

void PlainDriveList::Refresh()
{
    if (!DriveAvailable(letter_))
        letter_ = DriveLetters().empty() ? u'c' : DriveLetters()[0];
    Display();
}

void PlainDriveList::Choose(char16_t letter)
{
    if (letter && letter != letter_) {
        letter_ = letter;
        Fire(Change);
    }
    Display(); // the list shows the drive that stands, also after a refusal
}

// ---- Directory list -------------------------------------------------------------

PlainDirList::PlainDirList()
    : path_(CurrentDirectoryPath())
{
    lastOnDrive_[path_[0]] = path_;
    Refresh();
}

Text PlainDirList::Path() const { return path_; }

void PlainDirList::SetPath(const Text& path)
{
    Text target;
    if (path.size() == 2 && StartsWithDrive(path)) {
        // A drive alone: the last directory shown on it, else its root.
        char16_t letter = char16_t(path[0] | 0x20);
        if (!DriveAvailable(letter))
            RaiseError(ErrNo::DeviceUnavailable, u"Device unavailable: " + path);
        auto last = lastOnDrive_.find(letter);
        target = last != lastOnDrive_.end() ? last->second : Text(1, letter) + u":\\";
        // The remembered directory may have gone since; the root is tried next, and only when that
        // fails too is the drive refused.
        if (!DirectoryExists(target))
            target = Text(1, letter) + u":\\";
        if (!DirectoryExists(target))
            RaiseError(ErrNo::DeviceUnavailable,
                u"Device unavailable: drive " + path + u" cannot be read");
    } else {
        target = AbsolutePath(path, path_);
        if (!DirectoryExists(target))
            RaiseError(ErrNo::PathNotFound, u"Path not found: " + path);
        target = ResolvedDirectoryPath(target);
    }
    // One that cannot be listed is told and not gone into, rather than shown
    // with empty lists as if it held nothing.
    std::vector<Text> subdirectories;
    // Listed before path_ is touched, so a failure leaves the path, the rows and the drive's
    // remembered directory as they were. The error keeps its number and kind and gets a new text.
    try {
        subdirectories = SubdirectoriesOf(target);
    } catch (const TessError& e) {
        RaiseError(e.Number, e.Kind, FolderNotOpenedText(target, e));
    }
    if (target == path_)
        return;
    path_ = target;
    lastOnDrive_[path_[0]] = path_;
    Fill(subdirectories);
    Fire(Change);
}

void PlainDirList::Refresh()
{
    std::vector<Text> subdirectories;
    try {
        subdirectories = SubdirectoriesOf(path_);
    } catch (const TessError&) {
        // An unreadable directory shows no subdirectories.
    }
    // Even with none, Fill still lists the root and the way down to path_, so one can go back up.
    Fill(subdirectories);
}

void PlainDirList::Fill(const std::vector<Text>& subdirectories)
{
    rows_.clear();
    Text root = path_.substr(0, 3);
    int depth = 0;
    rows_.push_back({ root, root, depth++ });
    Text sofar = root;
    std::size_t start = 3;
    while (start < path_.size()) {
        std::size_t end = path_.find(u'\\', start);
        if (end == Text::npos)
            end = path_.size();
        Text name = path_.substr(start, end - start);
        sofar = WithSlash(sofar) + name;
        rows_.push_back({ name, sofar, depth++ });
        start = end + 1;
    }
    current_ = rows_.size() - 1;
    for (const Text& name : subdirectories)
        rows_.push_back({ name, WithSlash(path_) + name, depth });
    Display();
}

void PlainDirList::Open(std::size_t row)
{
    if (row >= rows_.size())
        return;
    // A copy, since SetPath reaches Fill, which clears the rows it came from.
    Text target = rows_[row].path;
    try {
        SetPath(target);
    } catch (const TessError& e) {
        MsgBox(e.Description);
        Refresh();
    }
}

// ---- File list --------------------------------------------------------------------

PlainFileList::PlainFileList()
    : path_(CurrentDirectoryPath())
{
}

Text PlainFileList::Path() const { return path_; }

void PlainFileList::SetPath(const Text& path)
{
    // The path is not tested here; one that cannot be listed ends as an empty list.
    path_ = path;
    Refresh();
}

void PlainFileList::SetPattern(const Text& pattern)
{
    pattern_ = pattern;
    Refresh();
}

void PlainFileList::Refresh()
{
    names_.clear();
    // An old index would name another file in the new list.
    selected_ = -1;
    try {
        names_ = ListFiles(path_, pattern_);
    } catch (const TessError&) {
        // A directory that cannot be listed shows no files.
    }
    Display();
}

std::int16_t PlainFileList::ListCount() const
{
    // Capped at what 16 bits can hold: 40,000 names would otherwise come out as -25,536.
    return std::int16_t(std::min<std::size_t>(names_.size(), 32767));
}

Text PlainFileList::List(std::int16_t index) const
{
    return index >= 0 && std::size_t(index) < names_.size() ? names_[std::size_t(index)] : Text();
}

std::int16_t PlainFileList::ListIndex() const { return selected_; }

void PlainFileList::SetListIndex(std::int16_t index)
{
    selected_ = index >= 0 && std::size_t(index) < names_.size() ? index : std::int16_t(-1);
    DisplaySelection();
}

Text PlainFileList::FileName() const { return selected_ < 0 ? Text() : List(selected_); }

void PlainFileList::Select(std::int16_t index)
{
    // Stored as in SetListIndex, but with no DisplaySelection.
    selected_ = index >= 0 && std::size_t(index) < names_.size() ? index : std::int16_t(-1);
}

// ---- List box -----------------------------------------------------------------------

void PlainListBox::AddItem(const Text& item)
{
    // This limit also keeps the casts to 16 bits in ListCount and RemoveItem in range.
    if (items_.size() >= 32767)
        RaiseError(7, u"Out of memory: the list holds 32767 entries already");
    items_.push_back(item);
}

void PlainListBox::Clear()
{
    items_.clear();
    selected_ = -1;
}

std::int16_t PlainListBox::ListCount() const { return std::int16_t(items_.size()); }

std::int16_t PlainListBox::ListIndex() const { return selected_; }

void PlainListBox::SetListIndex(std::int16_t index) { Select(index); }

Text PlainListBox::List(std::int16_t index) const
{
    return index >= 0 && std::size_t(index) < items_.size() ? items_[std::size_t(index)] : Text();
}

void PlainListBox::SetList(std::int16_t index, const Text& item)
{
    if (index >= 0 && std::size_t(index) < items_.size())
        items_[std::size_t(index)] = item;
}

void PlainListBox::RemoveItem(std::int16_t index)
{
    if (index < 0 || std::size_t(index) >= items_.size())
        return;
    items_.erase(items_.begin() + index);
    // Of three items, taking out index 1 selects 1, the former third; taking out index 2 selects
    // 1, the new last. Taking out the only item gives 0 - 1, which the cast turns into -1, none.
    Select(std::size_t(index) < items_.size() ? index : std::int16_t(items_.size() - 1));
}

void PlainListBox::Select(std::int16_t index)
{
    selected_ = index >= 0 && std::size_t(index) < items_.size() ? index : std::int16_t(-1);
}

// ---- Text box ---------------------------------------------------------------------------

Text PlainTextBox::GetText() const { return text_; }

void PlainTextBox::SetText(const Text& text)
{
    // Without this, a handler of Change that sets the same text again would call itself without
    // end.
    if (text == text_)
        return;
    text_ = text;
    DisplayText();
    Fire(Change);
}

void PlainTextBox::Typed(const Text& text)
{
    if (text == text_)
        return;
    // Stored with no DisplayText, which is all that parts this from SetText.
    text_ = text;
    Fire(Change);
}

bool PlainTextBox::Visible() const { return visible_; }

void PlainTextBox::SetVisible(bool visible) { visible_ = visible; }
