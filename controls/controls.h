// The window controls that the windows' events and procedures drive,
// without the toolkit: the windows build them on Qt Widgets, and the events
// see only these. The logic below sees none of them.
#pragma once

#include "text/text.h"

#include <cstdint>
#include <functional>

using Event = std::function<void()>;

// Runs an event's handler, if the window has wired one.
inline void Fire(const Event& event)
{
    if (event)
        event();
}

struct DriveListBox {
    virtual ~DriveListBox() = default;
    // "c:": the letter and a colon.
    virtual Text Drive() const = 0;
    // A text naming a drive by its first letter ("c:", "C:\x"); fails with 68
    // for a drive the table lacks. Change fires when the drive changes.
    virtual void SetDrive(const Text& drive) = 0;
    virtual void Refresh() = 0;
    Event Change;
};

struct DirListBox {
    virtual ~DirListBox() = default;
    // Full path of the shown directory: "c:\" for a root, "c:\site" otherwise.
    virtual Text Path() const = 0;
    // A drive text (goes to that drive's directory) or a path; fails with 68
    // for a missing drive and 76 for a path that is no directory. Change
    // fires when the path changes.
    virtual void SetPath(const Text& path) = 0;
    virtual void Refresh() = 0;
    Event Change;
};

struct FileListBox {
    virtual ~FileListBox() = default;
    virtual Text Path() const = 0;
    virtual void SetPath(const Text& path) = 0;
    virtual void SetPattern(const Text& pattern) = 0;
    virtual void Refresh() = 0;
    virtual std::int16_t ListCount() const = 0;
    virtual Text List(std::int16_t index) const = 0;
    // -1 when no file is selected.
    virtual std::int16_t ListIndex() const = 0;
    virtual void SetListIndex(std::int16_t index) = 0;
    // The selected name without directory; empty when none is selected.
    virtual Text FileName() const = 0;
};

struct ListBoxCtl {
    virtual ~ListBoxCtl() = default;
    // Fails (7, out of memory) when the list already holds 32,767 items.
    virtual void AddItem(const Text& item) = 0;
    virtual void Clear() = 0;
    virtual std::int16_t ListCount() const = 0;
    virtual std::int16_t ListIndex() const = 0;
    virtual void SetListIndex(std::int16_t index) = 0;
    // The empty text at or past the end.
    virtual Text List(std::int16_t index) const = 0;
    virtual void SetList(std::int16_t index, const Text& item) = 0;
    // Takes the item out; the selection goes to the item now there, else to
    // the last one, else none. Nothing happens past the end.
    virtual void RemoveItem(std::int16_t index) = 0;
    Event DblClick;
};

struct TextBoxCtl {
    virtual ~TextBoxCtl() = default;
    virtual Text GetText() const = 0;
    // Change fires on every change of the text.
    virtual void SetText(const Text& text) = 0;
    virtual bool Visible() const = 0;
    virtual void SetVisible(bool visible) = 0;
    // Repaints at once, so that output shows during a run.
    virtual void Refresh() = 0;
    Event Change;
};

struct CheckBoxCtl {
    virtual ~CheckBoxCtl() = default;
    virtual bool Value() const = 0;
    virtual void SetValue(bool on) = 0;
};

struct ModalForm {
    virtual ~ModalForm() = default;
    // Creates the form anew, runs its Load, waits until it is closed, runs
    // its Unload.
    virtual void ShowModal() = 0;
};

// ---- Message boxes ------------------------------------------------------------

// Untitled boxes bear the application's name.
extern const Text AppTitle;

// Shows a modal OK-only box without icon. The sink decides how: the window
// layer installs a real box, tests record the texts.
void MsgBox(const Text& prompt, const Text& title = Text());
struct TessError;
// A failure told in a box of its own: its description and its number.
void ShowFailure(const TessError& e);
using MessageSink = std::function<void(const Text& prompt, const Text& title)>;
void SetMessageSink(MessageSink sink);

// Ends the program at once; the window layer installs what ending means.
void EndProgram();
void SetEndProgram(std::function<void()> end);
