/*
 * Loads the settings into the main window, one step at a time. Carica_Default reads them into a
 * list of steps, and Apply carries out each in the order given. Load remembers the drive and
 * directory between steps, because a directory is built on the drive set before it. Control calls
 * run through Guarded, which sends a TessError to Recover, so one bad setting doesn't stop the
 * rest.
 */
#include "ui/form1.h"

#include "controls/controls.h"
#include "settings/carica_default.h"
#include "state/modulo1.h"
#include "text/errors.h"

using namespace Modulo1;

namespace {

// The drive and the directory that the settings have set so far.
struct Load {
    // Empty until a Drive step sets it; a Directory step before that gets no drive in front.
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
            MsgBox(DriveNotFoundText(load.strDrive));
            // Later Directory steps build on this, so with "z:" unavailable a following "\site"
            // becomes "c:\site".
            load.strDrive = u"c:";
            Form1::Drive1->SetDrive(u"c:");
            Form1::Dir1->SetPath(load.strPath);
            Form1::Drive1->Refresh();
            break;
        case ErrNo::PathNotFound:
            MsgBox(DirectoryNotFoundText(load.strPath));
            load.strPath = u"c:\\";
            Form1::Drive1->SetDrive(u"c:");
            Form1::Drive1->Refresh();
            break;
        default:
            ShowFailure(e);
            break;
        }
    } catch (const TessError& inner) {
        // A failed recovery skips what was left of its case; it is told and not recovered again.
        ShowFailure(inner);
    }
}

// Applies one step to the window; a failure goes to the recoveries.
template <typename Step> void Guarded(Load& load, Step step)
{
    try {
        step();
    } catch (const TessError& e) {
        Recover(e, load);
    }
}

void Apply(const SettingsStep& s, Load& load)
{
    switch (s.kind) {
    case SettingsStep::Pair:
        Guarded(load, [&] { Form1::ListBox1->AddItem(s.value); });
        break;
    case SettingsStep::Drive:
        load.strDrive = TrimBlanks(s.value);
        Guarded(load, [&] { Form1::Drive1->SetDrive(s.value); });
        // Guarded apart from SetDrive, so the list is refreshed even when setting the drive
        // failed.
        Guarded(load, [] { Form1::Drive1->Refresh(); });
        break;
    case SettingsStep::Directory:
        // Drive "d:" and value "\site" give "d:\site".
        load.strPath = load.strDrive + s.value;
        Guarded(load, [&] { Form1::Dir1->SetPath(load.strPath); });
        Guarded(load, [] { Form1::Dir1->Refresh(); });
        break;
    case SettingsStep::Omit:
        // OmitCount is also the next free index, so it is checked before the write; a fragment
        // beyond MaxOmit is told and dropped.
        if (OmitCount < MaxOmit) {
            strOmit[OmitCount] = s.value;
            ++OmitCount;
        } else {
            MsgBox(OmitsFullText(s.value));
        }
        break;
    case SettingsStep::Exclude:
        // Shares the limit MaxOmit with the omit fragments but has its own count.
        if (ExcludeCount < MaxOmit)
            strExcludeDir[ExcludeCount++] = s.value;
        else
            MsgBox(u"More than " + NumberText(MaxOmit) + u" ExcludeDir: patterns; " + s.value
                + u" is not used");
        break;
    case SettingsStep::WrongCode:
        MsgBox(WrongCodeText(s.value));
        break;
    case SettingsStep::Told:
        MsgBox(s.value);
        break;
    case SettingsStep::Failed:
        // A failure met while reading travels as a step, so it is told in its turn and gets the
        // same recoveries as a failing control.
        Recover(TessError(s.number, s.error, s.value), load);
        break;
    case SettingsStep::Option: {
        // An option not named in this chain falls through to ChkAllInLine, so a new option needs
        // its own branch. A null box is skipped below.
        CheckBoxCtl* box = s.option == SettingsStep::MatchCase ? Form1::ChkMatchCase
            : s.option == SettingsStep::WholeWord              ? Form1::ChkWholeWord
            : s.option == SettingsStep::SkipIgnored            ? Form1::ChkSkipIgnored
            : s.option == SettingsStep::Regex                  ? Form1::ChkRegex
            : s.option == SettingsStep::KeepCase               ? Form1::ChkKeepCase
                                                               : Form1::ChkAllInLine;
        if (box)
            box->SetValue(s.on);
        break;
    }
    case SettingsStep::WrongValue:
        MsgBox(s.value);
        break;
    case SettingsStep::Mask:
        Form1::XExtention->SetText(s.value);
        break;
    }
}

} // namespace

namespace Form1 {

void Carica_Default()
{
    Load load;
    ResetRecentFolders();
    DefaultSettings settings = ReadDefaultSettings();
    // PairsSave writes to this path and picks another only when it is empty.
    strSettingsFile = settings.file;
    strCodePage = settings.codePage;
    // The runs the history keeps, from the next Go on.
    ApplyUndoBudget(settings);
    for (const SettingsStep& step : settings.steps)
        Apply(step, load);
}

} // namespace Form1
