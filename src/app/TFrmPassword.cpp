/*
 * A small modal dialog that asks for a password with every character masked. After exec the caller
 * reads the typed text from password(). Each exec clears the entry and moves the focus to it, so
 * an earlier entry never shows again.
 */
#include "app/TFrmPassword.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/Icons.h"

TFrmPassword::TFrmPassword(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Введите пароль"));
    setModal(true);
    auto* image = new QLabel(this);
    image->setObjectName(QStringLiteral("Image1"));
    // The toolbar image is scaled to 32 by 32 pixels for the label.
    image->setPixmap(icons::toolbar(25).scaled(32, 32));
    m_edit = new QLineEdit(this);
    m_edit->setObjectName(QStringLiteral("Edit1"));
    m_edit->setEchoMode(QLineEdit::Password);
    m_edit->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));  // "*" per character
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(QStringLiteral("O&K"), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* row = new QHBoxLayout;
    row->addWidget(image);
    row->addWidget(m_edit, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(buttons);
}

QString TFrmPassword::password() const {
    return m_edit->text();
}

int TFrmPassword::exec() {
    m_edit->clear();
    m_edit->setFocus();
    return QDialog::exec();
}
