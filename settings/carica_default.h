// The settings file, default.txt in the current directory or, where there is
// none, in $XDG_CONFIG_HOME/tessaline, read into what it sets; the main
// window applies it (Carica_Default, ui/form1_settings.cpp).
#pragma once

#include "text/errors.h"
#include "text/text.h"

#include <cstdint>
#include <string>
#include <vector>

// One setting, or one failure to read the file, where the file has it: the
// window applies them in this order, so that what it tells comes in the
// file's order too.
struct SettingsStep {
    enum Kind : std::uint8_t {
        Pair, // an entry for the pair list
        Drive, // the drive, as written after the key
        Directory, // a directory on the drive set before, blanks trimmed
        Omit, // a name fragment, blanks trimmed
        WrongCode, // a key that names no setting
        Failed, // listing, opening, reading or closing the file failed
        // The matching options and their values.
        Option, // `option` is set to `on`
        WrongValue, // an option whose value is neither 1 nor 0: the text to tell
        Told, // a line left out, told as `value` says
        Mask, // the file mask, blanks trimmed
        Exclude, // a pattern of files and folders left out, blanks trimmed
    };
    Kind kind;
    Text value; // for Failed, the failure's description
    std::int32_t number = 0; // for Failed, the failure's number
    ErrorKind error = ErrorKind::Other; // for Failed, the failure's kind
    // The matching options.
    enum Choice : std::uint8_t { MatchCase, WholeWord, AllInLine, SkipIgnored, Regex, KeepCase };
    Choice option = MatchCase; // for Option
    bool on = false; // for Option
};

struct DefaultSettings {
    std::vector<SettingsStep> steps;
    // The host path of the settings file in use: the one read, or where
    // there was none the one a save creates.
    std::string file;
    // The `CodePage :` in force at the end, an iconv name of an 8-bit code
    // page; "" for none (files that declare none are then windows-1252).
    std::string codePage;
    // The undo store's budget, `UndoKeepMB:` and `UndoKeepRuns:`, the last
    // of each that is good; 0 where the file gives none (the default).
    std::uint64_t undoKeepMB = 0;
    std::uint64_t undoKeepRuns = 0;
};

// Gives the undo store the budget the settings read name (SetUndoBudget);
// the defaults where they name none. For the window's Load and the command
// line alike.
void ApplyUndoBudget(const DefaultSettings& settings);

// Nothing when there is no such file; what was read before a failure stands.
DefaultSettings ReadDefaultSettings();
// The settings file at the absolute host path `host`, by the same rules.
DefaultSettings ReadSettingsFile(const std::string& host);

// The settings file's name, and its place beside the start folder's.
extern const Text SettingsFileName;
// $XDG_CONFIG_HOME/tessaline/default.txt, $HOME/.config/... when it is unset
// or not absolute.
std::string ConfigSettingsFile();

// What applying the settings tells.
Text DriveNotFoundText(const Text& drive);
Text DirectoryNotFoundText(const Text& path);
Text OmitsFullText(const Text& omit);
Text WrongCodeText(const Text& key);
// The key and the trimmed value of an option that takes 1 or 0 only.
Text WrongValueText(const Text& key, const Text& value);

// The options' keys, ten characters as every key.
extern const Text KeyMatchCase;
extern const Text KeyWholeWord;
extern const Text KeyAllInLine;
// Two keys longer than the others: read and saved whole.
extern const Text KeySkipIgnored;
extern const Text KeyExcludeDir;
// Two shorter: read and saved as they are.
extern const Text KeyRegex;
extern const Text KeyKeepCase;
// The undo store's budget, longer too: read whole. Each a whole number of
// megabytes, or of runs, within the limits below.
extern const Text KeyUndoKeepMB;
extern const Text KeyUndoKeepRuns;
constexpr std::uint64_t UndoKeepMBMost = 1048576;
constexpr std::uint64_t UndoKeepRunsMost = 1000;
// The file mask's key; a mask holds at most MaskWidth characters.
extern const Text KeyFileMask;
constexpr std::size_t MaskWidth = 255;
// What is wrong with a mask as a settings line or a save would keep it:
// empty when nothing is. Too long, empty, or holding a control character or
// a path separator (which no file name can match).
Text MaskFault(const Text& mask);
// What the reading tells of a line it leaves out.
Text TooLongText(const Text& line);
Text CodePageUnknownText(const Text& name);
Text CodePageNotEightBitText(const Text& name);
