#pragma once

#include <QDialog>

class Database;
class QLabel;
class QPlainTextEdit;

// The SQL console: runs statements on the program's connection and shows the errors, and how
// many rows a query returned or the statements changed.
class TSqlTestFrm : public QDialog {
    Q_OBJECT
public:
    explicit TSqlTestFrm(Database& db, QWidget* parent = nullptr);
    void run();
    void clear();

protected:
    void showEvent(QShowEvent* event) override;

private:
    Database& m_db;
    QPlainTextEdit* m_statement;
    QPlainTextEdit* m_errors;
    QLabel* m_result;
    qint64 changedRows();
};
