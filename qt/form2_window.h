// The pair editor on Qt Widgets, created anew at every opening.
#pragma once

#include "controls/controls.h"

class QWidget;

class Form2Window : public ModalForm {
public:
    explicit Form2Window(QWidget* owner);
    void ShowModal() override;

private:
    QWidget* owner_;
};
