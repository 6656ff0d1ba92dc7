// The settings loader on arbitrary "default.txt" bytes, through the plain
// controls, against a model of the loader: the pairs (each 73 characters),
// the omit fragments (never more than 50) and the messages follow from the
// lines as a naive splitter cuts them. Only the outcome of
// "Drive    :" and "Directory:" lines depends on the tree: there any of the
// drive, directory and failure messages that such a line can give may come.
#include "controls/form_controls.h"
#include "files/paths.h"
#include "settings/carica_default.h"
#include "state/modulo1.h"
#include "tests/fuzz/fuzz_support.h"
#include "text/encoding.h"
#include "ui/form1.h"
#include "ui/plain_form1.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <tuple>

using namespace Modulo1;

namespace {

std::vector<Text> gMessages;

// A failure told as its description, " error number " and the number.
bool IsFailureMessage(const Text& m)
{
    const Text marker = u" error number ";
    std::size_t at = m.rfind(marker);
    if (at == Text::npos || at == 0)
        return false;
    std::size_t digits = at + marker.size();
    if (digits < m.size() && m[digits] == u'-')
        ++digits;
    if (digits == m.size())
        return false;
    for (std::size_t i = digits; i < m.size(); ++i)
        if (m[i] < u'0' || m[i] > u'9')
            return false;
    return true;
}

// A directory line can meet a missing drive only through a path that names one.
bool OnMissingDrive(const Text& path)
{
    return path.size() >= 2 && path[1] == u':'
        && ((path[0] >= u'a' && path[0] <= u'z') || (path[0] >= u'A' && path[0] <= u'Z'))
        && !DriveAvailable(path[0]);
}

Text DriveMessage(const Text& drive) { return u"Drive " + drive + u" not found, use 'C:' instead"; }
Text DirectoryMessage(const Text& path)
{
    return u"Directory " + path + u" not found, use 'C:\\' instead";
}

// Control characters escaped, so that a message with a NUL shows whole.
std::string Shown(const std::vector<Text>& messages)
{
    std::string s;
    for (const Text& m : messages) {
        std::string shown;
        for (char c : ToUtf8(m)) {
            if (static_cast<unsigned char>(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
                shown += escape;
            } else {
                shown += c;
            }
        }
        s += "  [" + shown + "]\n";
    }
    return s;
}

// What one line of the file makes the loader say.
struct Said {
    enum Kind { Fixed, Drive, Directory } kind;
    Text text; // the message, or the line's trimmed value
};

// Whether the messages can be read as the lines' in order. A drive or
// directory line runs two steps (set, then refresh); a step says nothing, or
// one failure, or a recovery that may itself fail. A recovery names the
// drive or path in force, and a drive recovery puts drive c: in force, so
// every reading is tried: a greedy one can take the next line's messages.
struct Reading {
    explicit Reading(const std::vector<Said>& lines)
        : said(lines)
    {
    }

    const std::vector<Said>& said;
    std::size_t furthest = 0;
    std::set<std::tuple<std::size_t, std::size_t, Text>> tried;

    bool Fits(std::size_t line, std::size_t next, const Text& drive)
    {
        furthest = std::max(furthest, next);
        if (line == said.size())
            return next == gMessages.size();
        if (!tried.insert({ line, next, drive }).second)
            return false;
        const Said& s = said[line];
        if (s.kind == Said::Fixed)
            return next < gMessages.size() && Same(gMessages[next], s.text)
                && Fits(line + 1, next + 1, drive);
        const bool isDrive = s.kind == Said::Drive;
        const Text inForce = isDrive ? s.text : drive;
        const Text path = drive + s.text;
        return Steps(line, 2, next, inForce, path, isDrive || OnMissingDrive(path), isDrive);
    }

    bool Steps(std::size_t line, int left, std::size_t next, const Text& drive, const Text& path,
        bool driveCanFail, bool isDrive)
    {
        if (left == 0)
            return Fits(line + 1, next, drive);
        if (Steps(line, left - 1, next, drive, path, driveCanFail, isDrive))
            return true;
        if (next == gMessages.size())
            return false;
        const Text& m = gMessages[next];
        if (IsFailureMessage(m)
            && Steps(line, left - 1, next + 1, drive, path, driveCanFail, isDrive))
            return true;
        Text driveAfter = drive;
        Text pathAfter = path;
        if (driveCanFail && Same(m, DriveMessage(drive)))
            driveAfter = u"c:";
        else if (!isDrive && Same(m, DirectoryMessage(path)))
            pathAfter = u"c:\\";
        else
            return false;
        // The recovery, then perhaps its own failure.
        if (Steps(line, left - 1, next + 1, driveAfter, pathAfter, driveCanFail, isDrive))
            return true;
        return next + 1 < gMessages.size() && IsFailureMessage(gMessages[next + 1])
            && Steps(line, left - 1, next + 2, driveAfter, pathAfter, driveCanFail, isDrive);
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const FuzzTree& tree = MakeFuzzTree();
    // Places that "Drive    :" and "Directory:" lines can name.
    for (const char* dir : { "/home/work", "/home/site/sub", "/d/work" })
        std::filesystem::create_directories(tree.root + dir);
    SetDriveRoot(u'd', tree.root + "/d");
    SetMessageSink([](const Text& text, const Text&) { gMessages.push_back(text); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const FuzzTree& tree = MakeFuzzTree();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string detail = "input: " + Hex(bytes);
    WriteHostFile(tree.home + "/default.txt", bytes);

    // Fresh controls and shared state for every input, in the home, where
    // the loader looks for its file.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(tree.home);
    ResetSharedState();
    gMessages.clear();
    std::unique_ptr<PlainForm1> form = CreatePlainForm1();
    Form1::Carica_Default();
    std::filesystem::current_path(before);
    detail += "\nmessages:\n" + Shown(gMessages);

    // The model, line by line. Lines other than drive and directory lines give
    // fixed messages; those two give what the tree makes of them, read below.
    std::vector<Text> pairs;
    std::vector<Text> omit;
    std::vector<Said> said;
    Text find;
    bool findTooLong = false;
    // A find or replace text over 35 characters leaves its pair out, told.
    auto tooLong = [&](const Text& key, const Text& text) {
        if (text.size() <= 35)
            return false;
        said.push_back({ Said::Fixed,
            u"Default Loading - " + key + text
                + u" is longer than 35 characters; the pair is left out" });
        return true;
    };
    for (const std::string& raw : NaiveLines(bytes)) {
        const Text line = NaiveDecode(raw);
        if (!line.empty() && line[0] == u'#')
            continue;
        const Text key = line.substr(0, 10);
        if (key == Text(10, u' '))
            continue;
        const Text value = line.size() > 10 ? line.substr(10) : Text();
        if (key == u"Find     :") {
            find = NaiveTrim(value);
            findTooLong = tooLong(key, find);
            if (findTooLong)
                find.clear();
        } else if (key == u"Repl     :") {
            const Text repl = NaiveTrim(value);
            if (!tooLong(key, repl) && !findTooLong)
                pairs.push_back(NaiveField(find) + u" | " + NaiveField(repl));
            find.clear();
            findTooLong = false;
        } else if (key == u"CodePage :") {
            const Text name = NaiveTrim(value);
            const CodePageFit fit = CheckCodePage(ToUtf8(name));
            if (fit == CodePageFit::Unknown)
                said.push_back({ Said::Fixed,
                    u"Code page " + name + u" not known, use 'windows-1252' instead" });
            else if (fit == CodePageFit::NotEightBit)
                said.push_back({ Said::Fixed,
                    u"Code page " + name
                        + u" is not an 8-bit code page, use 'windows-1252' instead" });
        } else if (key == u"MatchCase:" || key == u"WholeWord:" || key == u"AllInLine:") {
            const Text option = NaiveTrim(value);
            if (option != u"1" && option != u"0")
                said.push_back({ Said::Fixed,
                    u"Default Loading - Wrong value " + key + option + u" (1 or 0)" });
        } else if (key == u"Drive    :") {
            said.push_back({ Said::Drive, NaiveTrim(value) });
        } else if (key == u"Directory:") {
            said.push_back({ Said::Directory, NaiveTrim(value) });
        } else if (key == u"ExtToOmit:") {
            if (omit.size() < 50)
                omit.push_back(NaiveTrim(value));
            else
                said.push_back({ Said::Fixed,
                    u"Maximum number of exstention of file not to be considered loaded. Rest "
                    u"of them will not be used.\r\n"
                        + NaiveTrim(value) + u" Estention will be discarted" });
        } else {
            said.push_back({ Said::Fixed, u"Default Loading - Wrong code " + key });
        }
    }
    Reading reading { said };
    CHECK_PROPERTY(reading.Fits(0, 0, Text()),
        detail + "no reading of the messages fits the lines; the longest fit ends before message "
            + std::to_string(reading.furthest));

    CHECK_PROPERTY(OmitCount >= 0 && OmitCount <= 50, detail);
    CHECK_PROPERTY(std::size_t(OmitCount) == omit.size(), detail);
    for (std::size_t i = 0; i < omit.size(); ++i)
        CHECK_PROPERTY(Same(strOmit[i], omit[i]), detail + "omit " + std::to_string(i));
    CHECK_PROPERTY(std::size_t(Form1::ListBox1->ListCount()) == pairs.size(), detail);
    for (std::int16_t i = 0; i < Form1::ListBox1->ListCount(); ++i) {
        const Text item = Form1::ListBox1->List(i);
        CHECK_PROPERTY(item.size() == 73, detail + "pair " + std::to_string(i));
        CHECK_PROPERTY(Same(item, pairs[std::size_t(i)]),
            detail + "pair " + std::to_string(i) + ": " + ToUtf8(item));
    }
    CHECK_PROPERTY(Same(strSeparator.value, u" | "), detail);
    // The controls stand somewhere that exists, the file list with the directory.
    CHECK_PROPERTY(DriveAvailable(Form1::Drive1->Drive()[0]), detail);
    CHECK_PROPERTY(DirectoryExists(Form1::Dir1->Path()), detail + ToUtf8(Form1::Dir1->Path()));
    CHECK_PROPERTY(Same(Form1::File1->Path(), Form1::Dir1->Path()),
        detail + ToUtf8(Form1::File1->Path()) + " / " + ToUtf8(Form1::Dir1->Path()));
    return 0;
}
