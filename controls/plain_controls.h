// The controls' behaviour without a toolkit: what each holds, shows and
// refuses. The Qt controls are views over these; the tests, the fuzz
// targets and the benchmark use them as they are. A view overrides the
// Display hooks, which run after the state has changed and before any
// event fires.
#pragma once

#include "controls/controls.h"

#include <cstdint>
#include <map>
#include <vector>

class PlainDriveList : public DriveListBox {
public:
    // On the current directory's drive.
    PlainDriveList();
    Text Drive() const override;
    void SetDrive(const Text& drive) override;
    void Refresh() override;
    // The user picked this letter in the list.
    void Choose(char16_t letter);
    char16_t Letter() const { return letter_; }

protected:
    virtual void Display() { }

private:
    char16_t letter_;
};

// One row of the directory list: its text without indent, the directory's
// full path, and its indent level.
struct DirRow {
    Text shown;
    Text path;
    int depth;
};

class PlainDirList : public DirListBox {
public:
    // On the current directory.
    PlainDirList();
    Text Path() const override;
    void SetPath(const Text& path) override;
    void Refresh() override;
    // The path from the root down, each level one deeper, then the
    // subdirectories of the shown directory.
    const std::vector<DirRow>& Rows() const { return rows_; }
    // The row of the shown directory.
    std::size_t CurrentRow() const { return current_; }
    // The user opened a row: the list goes there, or tells why not.
    void Open(std::size_t row);

protected:
    virtual void Display() { }

private:
    // The rows of path_, its subdirectories being `subdirectories`.
    void Fill(const std::vector<Text>& subdirectories);

    Text path_;
    std::map<char16_t, Text> lastOnDrive_;
    std::vector<DirRow> rows_;
    std::size_t current_ = 0;
};

class PlainFileList : public FileListBox {
public:
    // On the current directory, every file.
    PlainFileList();
    Text Path() const override;
    void SetPath(const Text& path) override;
    void SetPattern(const Text& pattern) override;
    void Refresh() override;
    std::int16_t ListCount() const override;
    Text List(std::int16_t index) const override;
    std::int16_t ListIndex() const override;
    void SetListIndex(std::int16_t index) override;
    Text FileName() const override;
    // Every name the list shows, also past the 32,767 that it counts.
    const std::vector<Text>& Names() const { return names_; }
    // The user selected a row; -1 for none.
    void Select(std::int16_t index);

protected:
    // The names changed; the selection is none.
    virtual void Display() { }
    virtual void DisplaySelection() { }

private:
    Text path_;
    Text pattern_ = u"*.*";
    std::vector<Text> names_;
    std::int16_t selected_ = -1;
};

// A view shows each change by overriding the operation, calling it here
// first: what fails here changes nothing.
class PlainListBox : public ListBoxCtl {
public:
    void AddItem(const Text& item) override;
    void Clear() override;
    std::int16_t ListCount() const override;
    std::int16_t ListIndex() const override;
    void SetListIndex(std::int16_t index) override;
    Text List(std::int16_t index) const override;
    void SetList(std::int16_t index, const Text& item) override;
    void RemoveItem(std::int16_t index) override;
    // The user selected a row; -1 for none.
    void Select(std::int16_t index);

private:
    std::vector<Text> items_;
    std::int16_t selected_ = -1;
};

class PlainCheckBox : public CheckBoxCtl {
public:
    bool Value() const override { return on_; }
    void SetValue(bool on) override
    {
        on_ = on;
        Display();
    }

protected:
    // The user checked or cleared the box: the view shows it already.
    void Toggled(bool on) { on_ = on; }
    virtual void Display() { }

private:
    bool on_ = false;
};

class PlainTextBox : public TextBoxCtl {
public:
    Text GetText() const override;
    void SetText(const Text& text) override;
    bool Visible() const override;
    void SetVisible(bool visible) override;
    // Nothing to paint.
    void Refresh() override { }

protected:
    // The user changed the text to this: the view shows it already.
    void Typed(const Text& text);
    // The program changed the text.
    virtual void DisplayText() { }

private:
    Text text_;
    bool visible_ = true;
};
