#pragma once

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QTimer;

// "О программе": name and version, the maker, the terms of use, where the manual is, and a hidden
// picture that hops across the dialog after six clicks on the icon. Created once; the click count
// and a run of the picture survive closing the dialog.
class TAboutForm : public QDialog {
    Q_OBJECT
public:
    explicit TAboutForm(QWidget* parent = nullptr);

    void iconClicked();
    void tick();
    unsigned clickCount() const { return m_clickCount; }
    QLabel* picture() const { return m_picture; }
    bool running() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLabel* m_icon;
    QPlainTextEdit* m_terms;
    QLabel* m_picture;
    QTimer* m_timer;
    unsigned m_clickCount = 0;
};
