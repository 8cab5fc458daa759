#pragma once

#include <QDialog>

class Database;
class QPlainTextEdit;

// The SQL console: runs one statement on the program's connection and shows only errors.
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
};
