#include "settings/carica_default.h"

#include "files/listing.h"
#include "files/text_files.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "text/encoding.h"
#include "text/errors.h"

using namespace Modulo1;

namespace {

const Text SettingsFile = u"default.txt";

const Text KeyFind = u"Find     :";
const Text KeyRepl = u"Repl     :";
const Text KeyDrive = u"Drive    :";
const Text KeyDirectory = u"Directory:";
const Text KeyOmit = u"ExtToOmit:";
const Text KeyCodePage = u"CodePage :";
constexpr std::size_t KeyWidth = 10;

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
    settings.codePage.clear();
}

// Runs one step of the reading; a failure becomes a step of the settings.
// False if it failed.
template <typename Step> bool Guarded(DefaultSettings& settings, Step step)
{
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
    if (!line.empty() && line[0] == u'#')
        return;
    Text key = line.substr(0, KeyWidth);
    if (key == Text(KeyWidth, u' '))
        return;
    Text value = line.size() > KeyWidth ? line.substr(KeyWidth) : Text();
    if (key == KeyFind) {
        Text find = TrimBlanks(value);
        reading.findTooLong = TooLong(key, find, settings);
        strFind = reading.findTooLong ? Text() : find;
    } else if (key == KeyRepl) {
        Text repl = TrimBlanks(value);
        if (!TooLong(key, repl, settings) && !reading.findTooLong) {
            strRepl = repl;
            settings.steps.push_back({ SettingsStep::Pair, JoinedPairEntry() });
        }
        reading.findTooLong = false;
        strFind = Text();
        strRepl = Text();
    } else if (key == KeyCodePage) {
        SetCodePage(TrimBlanks(value), settings);
    } else if (key == KeyDrive) {
        settings.steps.push_back({ SettingsStep::Drive, value });
    } else if (key == KeyDirectory) {
        settings.steps.push_back({ SettingsStep::Directory, TrimBlanks(value) });
    } else if (key == KeyOmit) {
        settings.steps.push_back({ SettingsStep::Omit, TrimBlanks(value) });
    } else {
        settings.steps.push_back({ SettingsStep::WrongCode, key });
    }
}

} // namespace

DefaultSettings ReadDefaultSettings()
{
    DefaultSettings settings;
    strFind = Text();
    strRepl = Text();
    strSeparator = u" | ";

    Text found;
    if (!Guarded(settings, [&] { found = ListFirst(SettingsFile, Attr::Normal); }) || found.empty())
        return settings;
    TextHandle file = 0;
    if (!Guarded(settings, [&] { file = OpenTextRead(SettingsFile); }))
        return settings;
    // A file that cannot be read is told once; what was read before stands.
    bool readable = true;
    Reading reading;
    for (;;) {
        Text line;
        bool atEnd = false;
        readable = Guarded(settings, [&] {
            atEnd = AtEndOfText(file);
            if (!atEnd)
                ReadTextLine(file, line);
        });
        if (!readable || atEnd)
            break;
        HandleLine(line, settings, reading);
    }
    if (readable) {
        Guarded(settings, [&] { CloseText(file); });
    } else {
        try {
            CloseText(file);
        } catch (const TessError&) {
        }
    }
    return settings;
}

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
    return u"Maximum number of exstention of file not to be considered "
        + Text(u"loaded. Rest of them will not be used.") + u"\r\n" + omit
        + u" Estention will be discarted";
}

Text WrongCodeText(const Text& key) { return u"Default Loading - Wrong code " + key; }

Text TooLongText(const Text& line)
{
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
