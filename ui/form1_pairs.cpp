#include "ui/form1.h"

#include "controls/form_controls.h"
#include "files/paths.h"
#include "settings/carica_default.h"
#include "settings/recent_folders.h"
#include "settings/settings_file.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "text/errors.h"
#include "ui/pair_list.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace Modulo1;

namespace {

// What is told of a folder typed whose host path `host` is no directory;
// empty for a directory. A name that is there says what it is instead.
Text NoFolderText(const Text& folder, const std::string& host)
{
    struct stat st { };
    if (stat(host.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return Text();
        if (S_ISREG(st.st_mode))
            return folder + u" is a file, not a folder.";
        return folder + u" is not a folder.";
    }
    // A folder on the way that refuses the user hides what lies in it.
    if (errno == EACCES)
        return FolderNotReachedText(folder);
    // A link that leads nowhere is there all the same.
    if (lstat(host.c_str(), &st) == 0)
        return folder + u" is not a folder.";
    return u"The folder " + folder + u" does not exist.";
}

// What a window has told of the recent folders' file, so that it is told
// once; Load starts anew.
bool gDamageTold = false;
bool gKeepingTold = false;

} // namespace

namespace Form1 {

// Where PairsSave writes, in UTF-8. Carica_Default sets it from the settings it read; if it is
// empty at a save, the default place is filled in and kept for later ones.
std::string strSettingsFile;

void ResetRecentFolders()
{
    gDamageTold = false;
    gKeepingTold = false;
}

std::vector<std::string> RecentFolders()
{
    const std::string file = RecentFoldersFile();
    ::RecentFolders recent = ReadRecentFolders(file);
    if (!recent.damage.empty() && !gDamageTold) {
        gDamageTold = true;
        MsgBox(u"The list of recent folders " + FromUtf8(file) + u" " + recent.damage
            + u"; it is ignored, and the folders gone to from now on replace it.");
    }
    return recent.folders;
}

void RememberFolder(const std::string& host)
{
    if (host.empty())
        return;
    const std::string file = RecentFoldersFile();
    try {
        SaveRecentFolders(file, WithRecentFolder(RecentFolders(), host));
    } catch (const TessError& e) {
        if (gKeepingTold)
            return;
        gKeepingTold = true;
        XMessage->SetText(
            u"The recent folders were not kept in " + FromUtf8(file) + u": " + e.Description);
        XMessage->SetVisible(true);
        XMessage->Refresh();
    }
}

std::string ShownFolder()
{
    try {
        return HostPathOf(Dir1->Path());
    } catch (const TessError&) {
        return std::string();
    }
}

void PairInsert()
{
    // The separator alone: both boxes open empty, so that what is typed is
    // not put behind a field of blanks.
    strEditEntry = strSeparator.value;
    Form2->ShowModal();
    // strEditEntry is read again after the modal dialog, so it carries the entry both ways; a
    // blank find field adds no line.
    if (TrimBlanks(CutPairEntry(strEditEntry, strSeparator.value).find).empty())
        return;
    try {
        ListBox1->AddItem(strEditEntry);
    } catch (const TessError& e) {
        ShowFailure(e);
        return;
    }
    ListBox1->SetListIndex(std::int16_t(ListBox1->ListCount() - 1));
}

void PairDelete()
{
    if (ListBox1->ListIndex() >= 0)
        ListBox1->RemoveItem(ListBox1->ListIndex());
}

void PairMove(int by)
{
    const int from = ListBox1->ListIndex();
    const int to = from + by;
    // Testing to alone would not do: with no line selected, an index of -1 moved by 1 gives 0,
    // which is a valid line.
    if (from < 0 || to < 0 || to >= ListBox1->ListCount())
        return;
    const Text moved = ListBox1->List(std::int16_t(from));
    ListBox1->SetList(std::int16_t(from), ListBox1->List(std::int16_t(to)));
    ListBox1->SetList(std::int16_t(to), moved);
    ListBox1->SetListIndex(std::int16_t(to));
}

void PairsSave()
{
    if (strSettingsFile.empty())
        strSettingsFile = ConfigSettingsFile();
    std::vector<SavedPair> pairs;
    for (std::int16_t i = 0; i < ListBox1->ListCount(); ++i) {
        // An entry's two fields as they stand, so that a find text holding
        // the separator reads back as the same entry.
        const Text entry = ListBox1->List(i);
        const std::size_t width = strFind.value.size();
        if (entry.size() == 2 * width + strSeparator.value.size()
            && entry.compare(width, strSeparator.value.size(), strSeparator.value) == 0)
            pairs.push_back({ TrimBlanks(entry.substr(0, width)),
                TrimBlanks(entry.substr(width + strSeparator.value.size())) });
        else
            pairs.push_back({ fncGetFind(i), fncGetReplace(i) });
    }
    std::vector<SavedOption> options;
    auto option = [&](const Text& key, CheckBoxCtl* box) {
        options.push_back({ key, box && box->Value() });
    };
    option(KeyMatchCase, ChkMatchCase);
    option(KeyWholeWord, ChkWholeWord);
    option(KeyAllInLine, ChkAllInLine);
    option(KeySkipIgnored, ChkSkipIgnored);
    option(KeyRegex, ChkRegex);
    option(KeyKeepCase, ChkKeepCase);
    // The folder as the loader reads it back: the drive, then the path on it.
    const Text folder = Dir1->Path();
    std::vector<SavedLine> lines = { { u"Drive    :", folder.substr(0, 2) },
        { u"Directory:", folder.size() > 2 ? folder.substr(2) : Text(u"\\") } };
    const Text mask = TrimBlanks(XExtention->GetText());
    const Text maskFault = MaskFault(mask);
    if (maskFault.empty())
        lines.push_back({ KeyFileMask, mask });
    const Text shown = FromUtf8(strSettingsFile);
    try {
        SaveSettingsFile(strSettingsFile, pairs, options, lines);
    } catch (const TessError& e) {
        MsgBox(u"The pairs were not saved to " + shown + u":\r\n" + e.Description);
        return;
    }
    if (!maskFault.empty())
        MsgBox(
            u"The mask " + mask + u" " + maskFault + u"; the settings file keeps the mask it had.");
    XMessage->SetText(u"Saved " + FromUtf8(std::to_string(pairs.size())) + u" pairs to " + shown);
    XMessage->SetVisible(true);
    XMessage->Refresh();
}

bool GoToFolder(const Text& typed)
{
    const Text folder = TrimBlanks(typed);
    if (folder.empty())
        return false;
    Text path;
    const bool drivePath = folder.size() >= 2 && folder[1] == u':'
        && ((folder[0] | 0x20) >= u'a' && (folder[0] | 0x20) <= u'z');
    if (drivePath) {
        if (!DriveAvailable(char16_t(folder[0] | 0x20))) {
            MsgBox(u"The folder " + folder + u" lies under no drive of the drive table.");
            return false;
        }
        std::string host;
        try {
            path = AbsolutePath(folder);
            host = HostPathOf(path);
        } catch (const TessError& e) {
            MsgBox(e.Description);
            return false;
        }
        if (const Text told = NoFolderText(folder, host); !told.empty()) {
            MsgBox(told);
            return false;
        }
    } else {
        std::string host = ToUtf8(folder);
        if (host == "~" || host.rfind("~/", 0) == 0) {
            const char* home = std::getenv("HOME");
            host = std::string(home ? home : "") + host.substr(1);
        } else if (host[0] != '/') {
            // Relative to the folder the program was started in.
            char buffer[4096];
            host = std::string(getcwd(buffer, sizeof buffer) ? buffer : ".") + "/" + host;
        }
        host = std::filesystem::path(host).lexically_normal().string();
        while (host.size() > 1 && host.back() == '/')
            host.pop_back();
        if (const Text told = NoFolderText(folder, host); !told.empty()) {
            MsgBox(told);
            return false;
        }
        if (!DrivePathOfHost(host, path)) {
            MsgBox(u"The folder " + folder + u" lies under no drive of the drive table.");
            return false;
        }
    }
    try {
        // The directory list first, so that the drive's change finds it there.
        Dir1->SetPath(path);
        Drive1->SetDrive(path.substr(0, 2));
    } catch (const TessError& e) {
        MsgBox(e.Description);
        Dir1->Refresh();
        return false;
    }
    RememberFolder(ShownFolder());
    return true;
}

} // namespace Form1
