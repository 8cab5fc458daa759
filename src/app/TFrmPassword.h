#pragma once

#include <QDialog>

class QLineEdit;

// "Введите пароль": the lock of the new metering cycle. Every showing starts with an empty entry.
class TFrmPassword : public QDialog {
    Q_OBJECT
public:
    explicit TFrmPassword(QWidget* parent = nullptr);
    QString password() const;
    int exec() override;

private:
    QLineEdit* m_edit;
};
