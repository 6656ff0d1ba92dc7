#include "settings/carica_default.h"

#include "files/listing.h"
#include "files/text_files.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "text/errors.h"

using namespace Modulo1;

namespace {

const Text SettingsFile = u"default.txt";

const Text KeyFind = u"Find     :";
const Text KeyRepl = u"Repl     :";
const Text KeyDrive = u"Drive    :";
const Text KeyDirectory = u"Directory:";
const Text KeyOmit = u"ExtToOmit:";
constexpr std::size_t KeyWidth = 10;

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

void HandleLine(const Text& line, DefaultSettings& settings)
{
    if (!line.empty() && line[0] == u'#')
        return;
    Text key = line.substr(0, KeyWidth);
    if (key == Text(KeyWidth, u' '))
        return;
    Text value = line.size() > KeyWidth ? line.substr(KeyWidth) : Text();
    if (key == KeyFind) {
        strFind = TrimBlanks(value);
    } else if (key == KeyRepl) {
        strRepl = TrimBlanks(value);
        settings.steps.push_back({ SettingsStep::Pair, JoinedPairEntry() });
        strFind = Text();
        strRepl = Text();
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
        HandleLine(line, settings);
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
