// The control layer on Qt Widgets: each control is a view of one widget
// over the plain control's behaviour, and turns what the user does with the
// widget into that control's operations and events.
#pragma once

#include "controls/plain_controls.h"

#include <QString>
#include <memory>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QWidget;

QString ToQ(const Text& text);
Text FromQ(const QString& text);

class QtDriveList : public PlainDriveList {
public:
    explicit QtDriveList(QComboBox* widget);
    QComboBox* widget;

private:
    void Display() override;
};

class QtDirList : public PlainDirList {
public:
    explicit QtDirList(QListWidget* widget);
    QListWidget* widget;

private:
    void Display() override;
};

class QtFileList : public PlainFileList {
public:
    explicit QtFileList(QListWidget* widget);
    QListWidget* widget;

private:
    void Display() override;
    void DisplaySelection() override;
};

class QtListBox : public PlainListBox {
public:
    explicit QtListBox(QListWidget* widget);
    void AddItem(const Text& item) override;
    void Clear() override;
    void SetListIndex(std::int16_t index) override;
    void SetList(std::int16_t index, const Text& item) override;
    void RemoveItem(std::int16_t index) override;
    QListWidget* widget;
};

class QtCheckBox : public PlainCheckBox {
public:
    explicit QtCheckBox(QCheckBox* widget);
    QCheckBox* widget;

private:
    void Display() override;
};

// A one-line (QLineEdit) or a several-line (QPlainTextEdit) text box. The
// text is the box's at once; a read-only widget takes it when the box is
// repainted or the window next handles its events, so that a run setting a
// counter for every file does not lay the text out every time.
class QtTextBox : public PlainTextBox {
public:
    explicit QtTextBox(QLineEdit* widget);
    explicit QtTextBox(QPlainTextEdit* widget);
    void SetVisible(bool visible) override;
    void Refresh() override;
    QWidget* widget;

private:
    void DisplayText() override;
    void WidgetChanged();
    void Paint();
    QLineEdit* line_ = nullptr;
    QPlainTextEdit* plain_ = nullptr;
    bool pending_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Message boxes as real modal boxes: OK only, no icon, text selectable,
// Ctrl+C copies title and text.
void InstallQtMessageBoxes();
