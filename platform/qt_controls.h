// The control layer on Qt Widgets: each control wraps one widget and gives
// the logic the operations and events it relies on.
#pragma once

#include "platform/controls.h"

#include <QString>
#include <map>
#include <memory>

class QComboBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QWidget;

QString ToQ(const Text& text);
Text FromQ(const QString& text);

class QtDriveList : public DriveListBox {
public:
    explicit QtDriveList(QComboBox* widget);
    Text Drive() const override;
    void SetDrive(const Text& drive) override;
    void Refresh() override;
    QComboBox* widget;

private:
    void Fill();
    char16_t letter_ = u'c';
};

class QtDirList : public DirListBox {
public:
    explicit QtDirList(QListWidget* widget);
    Text Path() const override;
    void SetPath(const Text& path) override;
    void Refresh() override;
    QListWidget* widget;

private:
    Text path_;
    std::map<char16_t, Text> lastOnDrive_;
};

class QtFileList : public FileListBox {
public:
    explicit QtFileList(QListWidget* widget);
    Text Path() const override;
    void SetPath(const Text& path) override;
    void SetPattern(const Text& pattern) override;
    void Refresh() override;
    std::int16_t ListCount() const override;
    Text List(std::int16_t index) const override;
    std::int16_t ListIndex() const override;
    void SetListIndex(std::int16_t index) override;
    Text FileName() const override;
    QListWidget* widget;

private:
    Text path_;
    Text pattern_ = u"*.*";
};

class QtListBox : public ListBoxCtl {
public:
    explicit QtListBox(QListWidget* widget);
    void AddItem(const Text& item) override;
    void Clear() override;
    std::int16_t ListCount() const override;
    std::int16_t ListIndex() const override;
    void SetListIndex(std::int16_t index) override;
    Text List(std::int16_t index) const override;
    void SetList(std::int16_t index, const Text& item) override;
    QListWidget* widget;
};

// A one-line (QLineEdit) or a several-line (QPlainTextEdit) text box. The
// text is the box's at once; a read-only widget takes it when the box is
// repainted or the window next handles its events, so that a run setting a
// counter for every file does not lay the text out every time.
class QtTextBox : public TextBoxCtl {
public:
    explicit QtTextBox(QLineEdit* widget);
    explicit QtTextBox(QPlainTextEdit* widget);
    Text GetText() const override;
    void SetText(const Text& text) override;
    bool Visible() const override;
    void SetVisible(bool visible) override;
    void Refresh() override;
    QWidget* widget;

private:
    void Typed();
    void Show();
    QLineEdit* line_ = nullptr;
    QPlainTextEdit* plain_ = nullptr;
    Text text_;
    bool pending_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Message boxes as real modal boxes: OK only, no icon, text selectable,
// Ctrl+C copies title and text.
void InstallQtMessageBoxes();
