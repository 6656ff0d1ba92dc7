/*
 * Turns a settings file into an ordered list of steps, where messages and failures stand among the
 * values at the place they arose. ReadSettingsFile is given its file, while ReadDefaultSettings
 * looks in the start folder and then in the user's configuration folder. Both reset the shared
 * pair texts and the separator before reading, and test the find patterns after the last line.
 * Between a Find line and its Repl line the find text waits in strFind, so whatever strFind and
 * strRepl held before is lost. The code page and the undo limits go straight into the settings,
 * not into steps.
 */
#include "settings/carica_default.h"

#include "settings/settings_file.h"

#include "files/listing.h"
#include "files/text_files.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "text/encoding.h"
#include "text/errors.h"
#include "text/pattern.h"
#include "undo/run_history.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using namespace Modulo1;

namespace {

// Keys are compared whole, blanks and colon included, so these are padded to KeyWidth: "Find",
// five blanks and the colon make ten characters.
const Text KeyFind = u"Find     :";
const Text KeyRepl = u"Repl     :";
const Text KeyDrive = u"Drive    :";
const Text KeyDirectory = u"Directory:";
const Text KeyOmit = u"ExtToOmit:";
const Text KeyCodePage = u"CodePage :";
constexpr std::size_t KeyWidth = 10;

// The matching options: 1 or 0, anything else told.
bool HandleOption(const Text& key, const Text& value, DefaultSettings& settings)
{
    // Has no value yet, which is sound because an unknown key returns before it is used.
    SettingsStep::Choice option;
    if (key == KeyMatchCase)
        option = SettingsStep::MatchCase;
    else if (key == KeyWholeWord)
        option = SettingsStep::WholeWord;
    else if (key == KeyAllInLine)
        option = SettingsStep::AllInLine;
    else if (key == KeySkipIgnored)
        option = SettingsStep::SkipIgnored;
    else if (key == KeyRegex)
        option = SettingsStep::Regex;
    else if (key == KeyKeepCase)
        option = SettingsStep::KeepCase;
    else
        return false;
    const Text trimmed = TrimBlanks(value);
    if (trimmed == u"1" || trimmed == u"0") {
        SettingsStep step { SettingsStep::Option, trimmed };
        step.option = option;
        step.on = trimmed == u"1";
        settings.steps.push_back(step);
    } else {
        settings.steps.push_back({ SettingsStep::WrongValue, WrongValueText(key, trimmed) });
    }
    // True for a wrong value too: the key itself is known, and false would make HandleLine add a
    // wrong code step as well.
    return true;
}

// What one reading carries from line to line.
struct Reading {
    // The find text before the next Repl line was too long: that pair is
    // left out.
    bool findTooLong = false;
};

// A find or replace text is never cut: cut, it would find or put in a part
// of what was asked.
bool TooLong(const Text& key, const Text& text, DefaultSettings& settings)
{
    // A text of exactly FieldWidth characters still passes.
    if (text.size() <= FieldWidth)
        return false;
    settings.steps.push_back({ SettingsStep::Told, TooLongText(key + text) });
    return true;
}

void SetCodePage(const Text& name, DefaultSettings& settings)
{
    const std::string page = ToUtf8(name);
    switch (CheckCodePage(page)) {
    case CodePageFit::Usable:
        settings.codePage = page;
        return;
    case CodePageFit::Unknown:
        settings.steps.push_back({ SettingsStep::Told, CodePageUnknownText(name) });
        break;
    case CodePageFit::NotEightBit:
        settings.steps.push_back({ SettingsStep::Told, CodePageNotEightBitText(name) });
        break;
    }
    // Reached for the two refused kinds. It also drops a page that an earlier CodePage line had
    // set, so the last such line decides.
    settings.codePage.clear();
}

// Runs one step of the reading; a failure becomes a step of the settings.
// False if it failed.
template <typename Step> bool Guarded(DefaultSettings& settings, Step step)
{
    // Catches TessError and nothing else; any other exception leaves the reading. What the step
    // had done before it failed is kept.
    try {
        step();
        return true;
    } catch (const TessError& e) {
        settings.steps.push_back({ SettingsStep::Failed, e.Description, e.Number, e.Kind });
        return false;
    }
}

void HandleLine(const Text& line, DefaultSettings& settings, Reading& reading)
{
    // The mark counts in the first column alone; a # after a blank is read as part of a key.
    if (!line.empty() && line[0] == u'#')
        return;
    // Most keys fill ten characters, but those listed here have other lengths and are recognised
    // by their own prefix. "Regex:1" is cut after six into "Regex:" and "1"; cut at ten, the value
    // would become part of the key and match nothing.
    std::size_t width = KeyWidth;
    for (const Text& longer :
        { KeySkipIgnored, KeyExcludeDir, KeyRegex, KeyKeepCase, KeyUndoKeepMB, KeyUndoKeepRuns })
        if (line.compare(0, longer.size(), longer) == 0)
            width = longer.size();
    Text key = line.substr(0, width);
    // Ten blanks in the key's place skip the line, whatever follows them.
    if (key == Text(KeyWidth, u' '))
        return;
    Text value = line.size() > width ? line.substr(width) : Text();
    if (key == KeyFind) {
        Text find = TrimBlanks(value);
        reading.findTooLong = TooLong(key, find, settings);
        // The text waits here for the next Repl line. Of two Find lines in a row the second
        // counts, for the flag as well: a fitting text after one too long makes the pair good
        // again.
        strFind = reading.findTooLong ? Text() : find;
    } else if (key == KeyRepl) {
        Text repl = TrimBlanks(value);
        // TooLong is asked first because it also adds the message: when both texts of a pair are
        // too long, both are told.
        if (!TooLong(key, repl, settings) && !reading.findTooLong) {
            strRepl = repl;
            // JoinedPairEntry is given no arguments, so strFind and strRepl must be set before
            // this call.
            settings.steps.push_back({ SettingsStep::Pair, JoinedPairEntry() });
        }
        // The pair is over, taken or not. Left standing, the flag or the find text would carry
        // over to a Repl line that has no Find line of its own.
        reading.findTooLong = false;
        strFind = Text();
        strRepl = Text();
    } else if (key == KeyCodePage) {
        SetCodePage(TrimBlanks(value), settings);
    } else if (key == KeyDrive) {
        // Passed on as written, blanks included; the values of the other keys are trimmed.
        settings.steps.push_back({ SettingsStep::Drive, value });
    } else if (key == KeyDirectory) {
        settings.steps.push_back({ SettingsStep::Directory, TrimBlanks(value) });
    } else if (key == KeyFileMask) {
        const Text mask = TrimBlanks(value);
        // A refused mask adds a message and no Mask step, so a good mask from an earlier line
        // still stands among the steps.
        if (const Text fault = MaskFault(mask); !fault.empty())
            settings.steps.push_back({ SettingsStep::Told,
                u"Default Loading - " + key + mask + u" " + fault + u"; the mask stays *.htm" });
        else
            settings.steps.push_back({ SettingsStep::Mask, mask });
    } else if (key == KeyExcludeDir) {
        const Text glob = TrimBlanks(value);
        if (glob.empty())
            settings.steps.push_back({ SettingsStep::Told,
                u"Default Loading - " + key + u" names no pattern; left out" });
        else
            settings.steps.push_back({ SettingsStep::Exclude, glob });
    } else if (key == KeyUndoKeepMB || key == KeyUndoKeepRuns) {
        const bool runs = key == KeyUndoKeepRuns;
        const Text number = TrimBlanks(value);
        const std::uint64_t most = runs ? UndoKeepRunsMost : UndoKeepMBMost;
        std::uint64_t n = 0;
        // Seven digits at most keep n below ten million, so the sum below cannot overflow however
        // long the text is.
        bool whole = !number.empty() && number.size() <= 7;
        // Adds up the digits while it checks them: "250" gives 2, 25, 250. At the first character
        // that is no digit, whole turns false and n stays as it is; "12a" stops at 12 and is
        // refused.
        for (char16_t c : number)
            whole = whole && c >= u'0' && c <= u'9' && ((n = n * 10 + (c - u'0')), true);
        if (!whole || n == 0 || n > most)
            settings.steps.push_back({ SettingsStep::Told,
                u"Default Loading - " + key + number + u" is not a whole number from 1 to "
                    + NumberText(double(most)) + u"; the default stays" });
        else
            (runs ? settings.undoKeepRuns : settings.undoKeepMB) = n;
    } else if (key == KeyOmit) {
        settings.steps.push_back({ SettingsStep::Omit, TrimBlanks(value) });
    } else if (!HandleOption(key, value, settings)) {
        // HandleOption comes last in the chain, so a key it does not know either is known nowhere.
        settings.steps.push_back({ SettingsStep::WrongCode, key });
    }
}

// The settings' lines read from the file at `path` into `settings`, and
// with Regex: set at their end, each pair whose find text does not compile
// told in its place and left out.
void ReadSettingsLines(const Text& path, DefaultSettings& settings);

void LeaveOutBadPatterns(DefaultSettings& settings)
{
    // The last valid Regex line decides for all pairs, also those above it, which is why this runs
    // after the whole file is read. A wrong value is a step of another kind and changes nothing
    // here.
    bool regex = false;
    for (const SettingsStep& step : settings.steps)
        if (step.kind == SettingsStep::Option && step.option == SettingsStep::Regex)
            regex = step.on;
    if (!regex)
        return;
    for (SettingsStep& step : settings.steps) {
        if (step.kind != SettingsStep::Pair)
            continue;
        // Takes the entry apart with the separator it was joined with, so strSeparator must not
        // change between the reading and this point.
        const Text find = TrimBlanks(CutPairEntry(step.value, strSeparator.value).find);
        Text error;
        if (find.empty() || Pattern::Compile(find, false, error))
            continue;
        // The message takes the pair's own place in the list, so the steps around it keep their
        // order and the loop stays valid.
        step = { SettingsStep::Told,
            u"Default Loading - " + KeyFind + find + u": " + error + u"; the pair is left out" };
    }
}

} // namespace

// The drive path of the settings file at `host` into `path`; where no drive
// of the table holds it, told as the failure of the reading.
static bool OnADrive(const std::string& host, Text& path, DefaultSettings& settings)
{
    if (DrivePathOfHost(host, path))
        return true;
    settings.steps.push_back({ SettingsStep::Failed,
        u"Path/File access error: " + FromUtf8(host)
            + u" lies under no drive of the drive table and is not read",
        ErrNo::PathFileAccess, ErrorKind::AccessRefused });
    return false;
}

DefaultSettings ReadSettingsFile(const std::string& host)
{
    DefaultSettings settings;
    // A find text left from earlier use would otherwise join the first Repl line of a file that
    // has no Find line before it.
    strFind = Text();
    strRepl = Text();
    strSeparator = u" | ";
    // Set before the drive check, so that the settings name the file even when it cannot be read.
    settings.file = host;
    Text path;
    if (!OnADrive(host, path, settings))
        return settings;
    ReadSettingsLines(path, settings);
    LeaveOutBadPatterns(settings);
    return settings;
}

DefaultSettings ReadDefaultSettings()
{
    DefaultSettings settings;
    strFind = Text();
    strRepl = Text();
    strSeparator = u" | ";

    Text found;
    // A failed search ends the reading with that failure as a step; the user's own file is then
    // not tried.
    if (!Guarded(settings, [&] { found = ListFirst(SettingsFileName, Attr::Normal); }))
        return settings;
    Text path = SettingsFileName;
    if (!found.empty()) {
        char buffer[4096];
        // The reading uses the bare name; the full path is made for settings.file alone, starting
        // with "." if the folder cannot be told.
        settings.file = std::string(getcwd(buffer, sizeof buffer) ? buffer : ".") + "/"
            + ToUtf8(SettingsFileName);
    } else {
        // None in the start folder: the user's own, if it is a plain file.
        settings.file = ConfigSettingsFile();
        struct stat st { };
        // lstat does not follow links, so a symbolic link here counts as no file. Either way the
        // settings come back without steps, with the place looked at in settings.file.
        if (lstat(settings.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return settings;
        if (!OnADrive(settings.file, path, settings))
            return settings;
    }
    ReadSettingsLines(path, settings);
    LeaveOutBadPatterns(settings);
    return settings;
}

namespace {

void ReadSettingsLines(const Text& path, DefaultSettings& settings)
{
    TextFiles files;
    TextHandle file = nullptr;
    if (!Guarded(settings, [&] { file = OpenTextRead(files, path); }))
        return;
    // A file that cannot be read is told once; what was read before stands.
    bool readable = true;
    Reading reading;
    for (bool first = true;; first = false) {
        Text line;
        LineEnd end = LineEnd::None;
        bool atEnd = false;
        // The test for the end and the read share one guard, so a failure in either ends the loop
        // and is told once.
        readable = Guarded(settings, [&] {
            atEnd = AtEndOfText(file);
            if (!atEnd)
                ReadTextLine(file, line, end);
        });
        if (!readable || atEnd)
            break;
        // A byte order mark, as an editor may put there, is no part of the
        // first key (a save keeps it where it was); alone, it is an empty file.
        if (first && !line.empty() && line[0] == u'\uFEFF') {
            line.erase(0, 1);
            if (line.empty() && end == LineEnd::None)
                break;
        }
        HandleLine(line, settings, reading);
    }
    if (readable) {
        // Closing can fail too: after a good reading that is told, and the steps already gathered
        // stay.
        Guarded(settings, [&] { CloseText(file); });
    } else {
        // The read failure is a step already, so a second one from closing is dropped.
        try {
            CloseText(file);
        } catch (const TessError&) {
        }
    }
}

} // namespace

Text DriveNotFoundText(const Text& drive)
{
    return u"Drive " + drive + u" not found, use 'C:' instead";
}

Text DirectoryNotFoundText(const Text& path)
{
    return u"Directory " + path + u" not found, use 'C:\\' instead";
}

Text OmitsFullText(const Text& omit)
{
    // The one message here that spans two lines, parted by CR LF.
    return u"Maximum number of exstention of file not to be considered "
        + Text(u"loaded. Rest of them will not be used.") + u"\r\n" + omit
        + u" Estention will be discarted";
}

Text WrongCodeText(const Text& key) { return u"Default Loading - Wrong code " + key; }

// ---- The user's own settings file and the matching options -----------------

const Text SettingsFileName = u"default.txt";
const Text KeyMatchCase = u"MatchCase:";
const Text KeyWholeWord = u"WholeWord:";
const Text KeyAllInLine = u"AllInLine:";
// These keys, unlike the three above, are not ten characters long: 12, 11, 6, 9, 11 and 13. A key
// of another length than KeyWidth must also stand in HandleLine's list, or it is cut in the wrong
// place.
const Text KeySkipIgnored = u"SkipIgnored:";
const Text KeyExcludeDir = u"ExcludeDir:";
const Text KeyRegex = u"Regex:";
const Text KeyKeepCase = u"KeepCase:";
const Text KeyUndoKeepMB = u"UndoKeepMB:";
const Text KeyUndoKeepRuns = u"UndoKeepRuns:";

void ApplyUndoBudget(const DefaultSettings& settings)
{
    // The reading only stores the two limits; they are handed on when this is called.
    SetUndoBudget(settings.undoKeepMB, settings.undoKeepRuns);
}
const Text KeyFileMask = u"FileMask :";

Text MaskFault(const Text& mask)
{
    // Each fault is the second half of a sentence, which HandleLine begins with the key and the
    // mask: "FileMask :a/b holds a path separator, which no file name matches". An empty text
    // means the mask is good.
    if (mask.size() > MaskWidth)
        return u"is longer than " + FromUtf8(std::to_string(MaskWidth)) + u" characters";
    if (mask.empty())
        return u"is empty, not a file mask";
    for (char16_t c : mask)
        if (c < 0x20 || c == 0x7F)
            return u"holds a control character, not a file mask";
    if (mask.find_first_of(u"\\/") != Text::npos)
        return u"holds a path separator, which no file name matches";
    return Text();
}

Text WrongValueText(const Text& key, const Text& value)
{
    return u"Default Loading - Wrong value " + key + value + u" (1 or 0)";
}

std::string ConfigSettingsFile()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // Only an absolute path is taken; an unset, empty or relative one falls back to .config under
    // HOME. With HOME as /home/u the result is /home/u/.config/tessaline/default.txt.
    if (config && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        // Without HOME the path starts at the root, as /.config. Nothing here checks that the file
        // exists; ReadDefaultSettings does that.
        base = std::string(home ? home : "") + "/.config";
    }
    return base + "/tessaline/" + ToUtf8(SettingsFileName);
}

Text TooLongText(const Text& line)
{
    // The 35 is written out, while TooLong compares with FieldWidth: the two have to agree.
    return u"Default Loading - " + line + u" is longer than 35 characters; the pair is left out";
}

Text CodePageUnknownText(const Text& name)
{
    return u"Code page " + name + u" not known, use 'windows-1252' instead";
}

Text CodePageNotEightBitText(const Text& name)
{
    return u"Code page " + name + u" is not an 8-bit code page, use 'windows-1252' instead";
}
