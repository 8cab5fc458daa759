/*
 * Modal dialog for choosing hourly or daily statistics, a date interval, and whether to print the
 * reports and show the files. The two check boxes are restored from the "Reports" section of the
 * ini file and written back on each user click. The kind and the dates live only in the widgets
 * and are read through the getters, the dates as day values from oledate::fromDate. O&K closes the
 * dialog only when validate returns no error.
 */
#include "reports/TFrmDateSel.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "core/IniFile.h"
#include "core/OleDate.h"

TFrmDateSel::TFrmDateSel(IniFile& file, QWidget* parent) : QDialog(parent), m_file(file) {
    setWindowTitle(QStringLiteral("Выбор интервала"));
    setModal(true);
    auto* kind = new QGroupBox(QStringLiteral(" Тип статистики "), this);
    m_hourly = new QRadioButton(QStringLiteral("Часовая"), kind);
    m_hourly->setObjectName(QStringLiteral("RBH"));
    m_daily = new QRadioButton(QStringLiteral("Суточная"), kind);
    m_daily->setObjectName(QStringLiteral("RBD"));
    auto* kindBox = new QVBoxLayout(kind);
    kindBox->addWidget(m_hourly);
    kindBox->addWidget(m_daily);
    auto* interval = new QGroupBox(QStringLiteral(" Интервал "), this);
    // The interval opens as the 31 days before today, up to today.
    m_begin = new QDateEdit(QDate::currentDate().addDays(-31), interval);
    m_begin->setObjectName(QStringLiteral("DPBeg"));
    m_end = new QDateEdit(QDate::currentDate(), interval);
    m_end->setObjectName(QStringLiteral("DPEnd"));
    for (QDateEdit* d : {m_begin, m_end}) {
        d->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
        d->setCalendarPopup(true);
    }
    auto* dates = new QGridLayout(interval);
    dates->addWidget(new QLabel(QStringLiteral("с")), 0, 0);
    dates->addWidget(m_begin, 0, 1);
    dates->addWidget(new QLabel(QStringLiteral("по")), 1, 0);
    dates->addWidget(m_end, 1, 1);
    auto* extra = new QGroupBox(QStringLiteral(" Дополнительно "), this);
    m_print = new QCheckBox(QStringLiteral("Вывести отчеты на принтер *"), extra);
    m_print->setObjectName(QStringLiteral("CBPrint"));
    m_explore = new QCheckBox(QStringLiteral("Показать файлы в \"Проводнике\" *"), extra);
    m_explore->setObjectName(QStringLiteral("CBExplore"));
    auto* extraBox = new QVBoxLayout(extra);
    extraBox->addWidget(m_print);
    extraBox->addWidget(m_explore);
    // Missing keys read as false, so both boxes start unchecked with a fresh ini file.
    m_print->setChecked(m_file.readBool(QStringLiteral("Reports"), QStringLiteral("Print"), false));
    m_explore->setChecked(
        m_file.readBool(QStringLiteral("Reports"), QStringLiteral("Explore"), false));
    // clicked is emitted only by user action, not by the setChecked calls above, so restoring the
    // saved states writes nothing back.
    connect(m_print, &QCheckBox::clicked, this, [this](bool on) {
        m_file.writeBool(QStringLiteral("Reports"), QStringLiteral("Print"), on);
    });
    connect(m_explore, &QCheckBox::clicked, this, [this](bool on) {
        m_file.writeBool(QStringLiteral("Reports"), QStringLiteral("Explore"), on);
    });
    // The end date is used only for daily reports, so it is disabled while hourly is chosen. Both
    // buttons share the handler because toggled fires on the button turning off as well as the one
    // turning on.
    auto toggled = [this] { m_end->setEnabled(m_daily->isChecked()); };
    connect(m_hourly, &QRadioButton::toggled, this, toggled);
    connect(m_daily, &QRadioButton::toggled, this, toggled);
    // Checked after the connections, so the handler runs and the end field matches the selection
    // from the start.
    m_daily->setChecked(true);

    auto* note =
        new QLabel(QStringLiteral("* Будет использован системный принтер по умолчанию"), this);
    note->setAlignment(Qt::AlignCenter);
    auto* buttons = new QDialogButtonBox(this);
    auto* ok = buttons->addButton(QStringLiteral("O&K"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("BOK"));
    ok->setDefault(true);
    buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole)
        ->setObjectName(QStringLiteral("BCancel"));
    connect(buttons, &QDialogButtonBox::accepted, this, &TFrmDateSel::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &TFrmDateSel::reject);
    auto* grid = new QGridLayout(this);
    grid->addWidget(kind, 0, 0);
    grid->addWidget(interval, 0, 1);
    grid->addWidget(extra, 1, 0, 1, 2);
    grid->addWidget(note, 2, 0, 1, 2);
    grid->addWidget(buttons, 3, 0, 1, 2);
    // A fixed dialog frame with only the close box: the client area of its design at 96 dpi,
    // grown only where this system's fonts need more room, so that no caption is cut.
    setFixedSize(QSize(408, 201).expandedTo(minimumSizeHint()));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
}

bool TFrmDateSel::daily() const {
    return m_daily->isChecked();
}
// The widget holds only a date, so the value is that day at midnight, as ReportRequest::begin
// expects.
double TFrmDateSel::begin() const {
    return oledate::fromDate(m_begin->date());
}
double TFrmDateSel::end() const {
    return oledate::fromDate(m_end->date());
}
bool TFrmDateSel::print() const {
    return m_print->isChecked();
}
bool TFrmDateSel::explore() const {
    return m_explore->isChecked();
}

// Only a daily interval can be rejected, because an hourly report ignores the end date. Equal
// dates pass as a one-day interval.
QString TFrmDateSel::validate() const {
    if (daily() && begin() > end()) return QStringLiteral("Недопустимый интервал дат");
    return QString();
}

// Returning without QDialog::accept keeps the dialog open after the error box, so exec reports
// acceptance only for a valid choice.
void TFrmDateSel::accept() {
    const QString error = validate();
    if (!error.isEmpty()) {
        QMessageBox::critical(this, QStringLiteral("Ошибка"), error);
        return;
    }
    QDialog::accept();
}
