/*
 * Modal SQL console over Database: the upper editor holds the text to run, the lower one collects
 * error messages, and the label beside the buttons shows the outcome. run treats a lone SELECT as
 * a query and counts its rows. Any other text goes to Database::ExecuteScript, and the number of
 * rows changed is the difference of total_changes() read before and after.
 */
#include "app/TSqlTestFrm.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "store/Database.h"

TSqlTestFrm::TSqlTestFrm(Database& db, QWidget* parent) : QDialog(parent), m_db(db) {
    setWindowTitle(QStringLiteral("SQL"));
    setModal(true);
    resize(589, 348);
    m_statement = new QPlainTextEdit(this);
    m_statement->setObjectName(QStringLiteral("Memo1"));
    m_errors = new QPlainTextEdit(this);
    m_errors->setObjectName(QStringLiteral("Memo2"));
    auto* clearButton = new QPushButton(QStringLiteral("Очистить"), this);
    clearButton->setObjectName(QStringLiteral("Button1"));
    auto* runButton = new QPushButton(QStringLiteral("Выполнить"), this);
    runButton->setObjectName(QStringLiteral("Button2"));
    auto* exitButton = new QPushButton(QStringLiteral("Закрыть"), this);
    exitButton->setObjectName(QStringLiteral("Button3"));
    // No button becomes the dialog's default, so pressing Enter triggers none of them.
    runButton->setAutoDefault(false);
    clearButton->setAutoDefault(false);
    exitButton->setAutoDefault(false);
    connect(clearButton, &QPushButton::clicked, this, &TSqlTestFrm::clear);
    connect(runButton, &QPushButton::clicked, this, &TSqlTestFrm::run);
    connect(exitButton, &QPushButton::clicked, this, &TSqlTestFrm::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Запрос")));
    layout->addWidget(m_statement, 2);
    layout->addWidget(new QLabel(QStringLiteral("Ошибки")));
    layout->addWidget(m_errors, 1);
    m_result = new QLabel(this);
    m_result->setObjectName(QStringLiteral("LResult"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_result, 1);
    buttons->addWidget(clearButton);
    buttons->addWidget(runButton);
    buttons->addWidget(exitButton);
    layout->addLayout(buttons);
}

void TSqlTestFrm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Focus goes to the statement editor each time the dialog is shown.
    m_statement->setFocus();
}

void TSqlTestFrm::run() {
    m_errors->clear();
    // The text is passed on with CR LF line breaks in place of bare LF.
    const QString statement = m_statement->toPlainText().split(u'\n').join(QStringLiteral("\r\n"));
    m_result->clear();
    SqlError error;
    QString single = statement.trimmed();
    // One trailing semicolon is dropped, so "SELECT * FROM t;" still counts as a single query,
    // while "SELECT 1; DELETE FROM t" still holds a semicolon and runs as a script.
    if (single.endsWith(u';')) single.chop(1);
    // A query says how many rows it returned; it changes nothing, so counting them is safe.
    if (single.startsWith(QLatin1String("SELECT"), Qt::CaseInsensitive) && !single.contains(u';')) {
        auto rows = m_db.prepare(single, &error);
        qint64 n = 0;
        while (rows && rows->next()) ++n;
        if (!rows || !rows->error().isEmpty()) {
            m_errors->appendPlainText(QStringLiteral("ERROR: ") +
                                      (rows ? rows->error() : error.message));
            return;
        }
        m_result->setText(QStringLiteral("Строк в результате: ") + QString::number(n));
        return;
    }
    const qint64 before = changedRows();
    // Every statement of the text runs, in order; one that would leave a transaction open on
    // the connection the poll thread stores through is rolled back and refused.
    if (!m_db.ExecuteScript(statement, &error)) {
        m_errors->appendPlainText(QStringLiteral("ERROR: ") + error.message);
        return;
    }
    const qint64 after = changedRows();
    // Both counts must be known. For example, 120 before and 125 after shows 5, while -1 on either
    // side shows Выполнено instead.
    if (before >= 0 && after >= 0)
        m_result->setText(QStringLiteral("Изменено строк: ") + QString::number(after - before));
    else
        m_result->setText(QStringLiteral("Выполнено"));
}

qint64 TSqlTestFrm::changedRows() {
    // The engine's count of rows changed on this connection; -1 where it keeps none.
    auto c = m_db.prepare(QStringLiteral("SELECT total_changes()"));
    return c && c->next() ? qint64(c->columnDouble(0)) : -1;
}

void TSqlTestFrm::clear() {
    m_statement->clear();
    m_errors->clear();
    m_result->clear();
}
