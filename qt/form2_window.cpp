#include "qt/form2_window.h"

#include "controls/form_controls.h"
#include "qt/form1_window.h"
#include "qt/qt_controls.h"
#include "state/modulo1.h"
#include "ui/form2.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>

Form2Window::Form2Window(QWidget* owner)
    : owner_(owner)
{
}

void Form2Window::ShowModal()
{
    QDialog dialog(owner_,
        Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
            | Qt::MSWindowsFixedSizeDialogHint);
    dialog.setWindowTitle(QStringLiteral("Search & Replace field"));
    dialog.setWindowIcon(AppIcon());
    dialog.setFixedSize(504, 84);
    dialog.setGeometry(102, 188, 504, 84);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(9.75);
    dialog.setFont(font);

    auto* Label1 = new QLabel(QStringLiteral("Search"), &dialog);
    Label1->setGeometry(24, 8, 57, 25);
    auto* search = new QLineEdit(&dialog);
    search->setObjectName(QStringLiteral("TxtSearch"));
    search->setGeometry(96, 8, 385, 25);
    // A field holds FieldWidth characters: more is refused as it is typed,
    // rather than cut later unseen.
    search->setMaxLength(int(Modulo1::FieldWidth));
    auto* Label2 = new QLabel(QStringLiteral("Replace"), &dialog);
    Label2->setGeometry(24, 40, 57, 25);
    auto* replace = new QLineEdit(&dialog);
    replace->setObjectName(QStringLiteral("TxtReplace"));
    replace->setGeometry(96, 40, 385, 25);
    replace->setMaxLength(int(Modulo1::FieldWidth));
    QWidget::setTabOrder(search, replace);
    // Enter closes it as its close box does, keeping what the boxes hold.
    for (QLineEdit* box : { search, replace })
        QObject::connect(box, &QLineEdit::returnPressed, &dialog, [&dialog] { dialog.close(); });

    QtTextBox TxtSearch(search);
    QtTextBox TxtReplace(replace);
    Form2::TxtSearch = &TxtSearch;
    Form2::TxtReplace = &TxtReplace;
    Form2::Form_Load();
    search->setFocus();
    dialog.exec();
    // Every close keeps what the boxes hold: there is no cancel.
    Form2::Form_Unload();
    Form2::TxtSearch = nullptr;
    Form2::TxtReplace = nullptr;
}
