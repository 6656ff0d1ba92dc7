#include "settings/carica_default.h"

#include "controls/controls.h"
#include "controls/form_controls.h"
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

// The loader's own state, for one load.
struct Load {
    Text strDrive;
    Text strPath;
};

// The recoveries are guarded too: one that fails is told once, and loading
// goes on with what follows the step that failed.
void Recover(const TessError& e, Load& load)
{
    try {
        switch (e.Number) {
        case ErrNo::DeviceUnavailable:
            MsgBox(u"Drive " + load.strDrive + u" not found, use 'C:' instead");
            load.strDrive = u"c:";
            Form1::Drive1->SetDrive(u"c:");
            Form1::Dir1->SetPath(load.strPath);
            Form1::Drive1->Refresh();
            break;
        case ErrNo::PathNotFound:
            MsgBox(u"Directory " + load.strPath + u" not found, use 'C:\\' instead");
            load.strPath = u"c:\\";
            Form1::Drive1->SetDrive(u"c:");
            Form1::Drive1->Refresh();
            break;
        default:
            ShowFailure(e);
            break;
        }
    } catch (const TessError& inner) {
        ShowFailure(inner);
    }
}

// Runs one step of the load; a failure goes to the recoveries. False if it failed.
template <typename Step> bool Guarded(Load& load, Step step)
{
    try {
        step();
        return true;
    } catch (const TessError& e) {
        Recover(e, load);
        return false;
    }
}

void HandleLine(const Text& line, Load& load)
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
        Guarded(load, [] { Form1::ListBox1->AddItem(JoinedPairEntry()); });
        strFind = Text();
        strRepl = Text();
    } else if (key == KeyDrive) {
        load.strDrive = TrimBlanks(value);
        Guarded(load, [&] { Form1::Drive1->SetDrive(value); });
        Guarded(load, [] { Form1::Drive1->Refresh(); });
    } else if (key == KeyDirectory) {
        load.strPath = load.strDrive + TrimBlanks(value);
        Guarded(load, [&] { Form1::Dir1->SetPath(load.strPath); });
        Guarded(load, [] { Form1::Dir1->Refresh(); });
    } else if (key == KeyOmit) {
        if (OmitCount < MaxOmit) {
            strOmit[OmitCount] = TrimBlanks(value);
            ++OmitCount;
        } else {
            MsgBox(u"Maximum number of exstention of file not to be considered "
                + Text(u"loaded. Rest of them will not be used.") + u"\r\n" + TrimBlanks(value)
                + u" Estention will be discarted");
        }
    } else {
        MsgBox(u"Default Loading - Wrong code " + key);
    }
}

} // namespace

namespace Form1 {

void Carica_Default()
{
    Load load;
    strFind = Text();
    strRepl = Text();
    strSeparator = u" | ";

    Text found;
    if (!Guarded(load, [&] { found = ListFirst(SettingsFile, Attr::Normal); }) || found.empty())
        return;
    TextHandle file = 0;
    if (!Guarded(load, [&] { file = OpenTextRead(SettingsFile); }))
        return;
    // A file that cannot be read is told once; what was read before stands.
    bool readable = true;
    for (;;) {
        Text line;
        bool atEnd = false;
        readable = Guarded(load, [&] {
            atEnd = AtEndOfText(file);
            if (!atEnd)
                ReadTextLine(file, line);
        });
        if (!readable || atEnd)
            break;
        HandleLine(line, load);
    }
    if (readable) {
        Guarded(load, [&] { CloseText(file); });
    } else {
        try {
            CloseText(file);
        } catch (const TessError&) {
        }
    }
}

} // namespace Form1
