/*
 * Builds the program settings dialog and moves values between its controls, the Settings structure
 * and the IniFile. The constructor lays out every control once. Each exec calls prepareShow to
 * copy the in-memory settings into the controls and fitToScreen to size the dialog. OK goes
 * through accept to store, which checks the HTTP address first and only then writes each value
 * both to Settings and to the file. A limit that is off is kept as 0 in Settings and shown as a
 * cleared check box, and the database fields are enabled only while the server store is chosen.
 */
#include "app/TSettingsFrm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include "app/ScreenFit.h"
#include "app/SpinBoxes.h"
#include "core/IniFile.h"
#include "core/Settings.h"
#include "core/Version.h"
#include "service/ListenAddress.h"

namespace {
// Gives a control its object name and hands the same pointer back, so a control can be made, named
// and kept in one expression; the names let controls be found with findChild.
template <typename T>
T* named(T* w, const char* name) {
    w->setObjectName(QLatin1String(name));
    return w;
}

// grouped turns on digit group separators; it is true here only for the pause and log-line fields.
QSpinBox* spin(const char* name, int min, int max, int step, bool grouped, QWidget* parent) {
    auto* s = named(new QSpinBox(parent), name);
    s->setRange(min, max);
    s->setSingleStep(step);
    s->setGroupSeparatorShown(grouped);
    return s;
}
}  // namespace

TSettingsFrm::TSettingsFrm(Settings& settings, IniFile& file, QWidget* parent)
    : QDialog(parent), m_settings(settings), m_file(file) {
    setWindowTitle(QStringLiteral("Настройки программы"));
    setModal(true);

    auto* poll = new QGroupBox(QStringLiteral(" Параметры опроса "), this);
    m_autoStart =
        named(new QCheckBox(QStringLiteral("Запускать опрос приборов при старте программы"), poll),
              "CBAutoStart");
    // Pause between poll cycles in seconds, 0 to 10000; unlike the limits below, 0 is a real value
    // here.
    m_pause = spin("UDPause", 0, 10000, 1, true, poll);
    m_logLines = named(
        new QCheckBox(QStringLiteral("Автосохранение файла протокола,\nесли его длина превышает"),
                      poll),
        "CBLogLines");
    // 0 is the cleared box; a ticked box with a number of 0 would say "on" and mean "off".
    m_maxLogLines = spin("UDLogLines", 1, 32767, 1, true, poll);
    m_maxLogLines->setValue(10000);
    m_maxLogLines->setEnabled(false);
    // The number field follows its check box: it is disabled while the box is cleared, so the
    // value it keeps stays visible but cannot be edited.
    connect(m_logLines, &QCheckBox::toggled, m_maxLogLines, &QWidget::setEnabled);
    m_sync = named(
        new QCheckBox(QStringLiteral("Синхронизировать время приборов с ПК при опросе"), poll),
        "CBSync");
    auto* pollGrid = new QGridLayout(poll);
    pollGrid->addWidget(m_autoStart, 0, 0, 1, 3);
    pollGrid->addWidget(new QLabel(QStringLiteral("Пауза между циклами опроса приборов")), 1, 0);
    pollGrid->addWidget(m_pause, 1, 1);
    pollGrid->addWidget(new QLabel(QStringLiteral("сек")), 1, 2);
    pollGrid->addWidget(m_logLines, 2, 0);
    pollGrid->addWidget(m_maxLogLines, 2, 1);
    pollGrid->addWidget(new QLabel(QStringLiteral("строк")), 2, 2);
    pollGrid->addWidget(m_sync, 3, 0, 1, 3);
    // Applies from the next start of polling, like the pause.
    m_parallelLines = spin("UDParallelLines", 1, Settings::kMaxParallelLines, 1, false, poll);
    m_parallelLines->setToolTip(QStringLiteral(
        "Линия - COM-порт (с его модемом) или Ethernet-преобразователь (адрес и порт). "
        "Приборы разных линий опрашиваются одновременно, приборы одной линии - по очереди."));
    pollGrid->addWidget(new QLabel(QStringLiteral("Опрашивать линий одновременно")), 4, 0);
    pollGrid->addWidget(m_parallelLines, 4, 1);
    ShowUnitAndRange(m_pause, QString());
    ShowUnitAndRange(m_maxLogLines, QString());
    ShowUnitAndRange(m_parallelLines, QString());
    auto* nextStart =
        new QLabel(QStringLiteral("Число линий действует со следующего запуска опроса"), poll);
    nextStart->setWordWrap(true);
    pollGrid->addWidget(nextStart, 5, 0, 1, 3);

    auto* other = new QGroupBox(QStringLiteral(" Прочее "), this);
    m_tray =
        named(new QCheckBox(QStringLiteral("Минимизировать окно программы в System Tray"), other),
              "CBTray");
    m_closeConfirm = named(new QCheckBox(QStringLiteral("Подтвержение выхода из программы"), other),
                           "CBCloseConfirm");
    m_logText = named(new QRadioButton(QStringLiteral("Текст"), other), "RBLogText");
    m_logHtml = named(new QRadioButton(QStringLiteral("HTML"), other), "RBLogHtml");
    auto* otherBox = new QVBoxLayout(other);
    otherBox->addWidget(m_tray);
    otherBox->addWidget(m_closeConfirm);
    auto* format = new QHBoxLayout;
    format->addWidget(new QLabel(QStringLiteral("Формат файла протокола ")));
    format->addWidget(m_logText);
    format->addWidget(m_logHtml);
    format->addStretch();
    otherBox->addLayout(format);
    // Left empty, the HTTP listener stays off; store refuses any other text that
    // ListenAddress::parse rejects.
    m_httpListen = named(new QLineEdit(other), "EHttpListen");
    m_httpListen->setPlaceholderText(QStringLiteral("выключено; например 127.0.0.1:9712"));
    m_httpListen->setToolTip(
        QStringLiteral("Адрес и порт для /metrics (Prometheus) и /status (JSON).\n"
                       "Действует после перезапуска программы."));
    auto* http = new QHBoxLayout;
    http->addWidget(new QLabel(QStringLiteral("Метрики по HTTP (адрес:порт)")));
    http->addWidget(m_httpListen);
    otherBox->addLayout(http);
    auto* httpNote =
        new QLabel(QStringLiteral("Адрес HTTP действует со следующего запуска программы"), other);
    httpNote->setWordWrap(true);
    otherBox->addWidget(httpNote);

    auto* delays = new QGroupBox(QStringLiteral(" Задержки по умолчанию "), this);
    auto* delayBox = new QHBoxLayout(delays);
    // The nine delay fields are made in group order, three per line type, at index g*3+k, where k
    // is 0 for the byte timeout, 1 for the packet timeout and 2 for tries. For example the modem
    // packet field is g=1, k=1, index 4, named UDModemPacket; prepareShow and store read m_timings
    // with the same indexes.
    const char* groups[3] = {" RS-232/485 ", " Модем ", " Ethernet "};
    const char* names[9] = {"UDSerialByte",  "UDSerialPacket",  "UDSerialRepeat",
                            "UDModemByte",   "UDModemPacket",   "UDModemRepeat",
                            "UDWinsockByte", "UDWinsockPacket", "UDWinsockRepeat"};
    for (int g = 0; g < 3; ++g) {
        auto* box = new QGroupBox(QString::fromUtf8(groups[g]), delays);
        auto* grid = new QGridLayout(box);
        const char* labels[3] = {"T<sub>b</sub> =", "T<sub>p</sub> =", "N   ="};
        for (int k = 0; k < 3; ++k) {
            // Timeouts run from 10 to 10000 ms in steps of 10; the try count runs from 1 to 100 in
            // steps of 1 and has no unit.
            const bool repeat = k == 2;
            QSpinBox* s = spin(names[g * 3 + k], repeat ? 1 : 10, repeat ? 100 : 10000,
                               repeat ? 1 : 10, false, box);
            m_timings[std::size_t(g * 3 + k)] = s;
            ShowUnitAndRange(s, repeat ? QString() : QStringLiteral("мс"));
            grid->addWidget(new QLabel(QString::fromUtf8(labels[k])), k, 0);
            grid->addWidget(s, k, 1);
        }
        delayBox->addWidget(box);
    }

    auto* graphs = new QGroupBox(QStringLiteral("Графики"), this);
    m_limit =
        named(new QCheckBox(QStringLiteral("Ограничить макс. число точек графика до "), graphs),
              "CBLimit");
    // Graph point limit, 10 to 10000 in steps of 10, starting at 1000 and disabled until CBLimit
    // is ticked, the same rule as the log-line limit.
    m_maxPoints = spin("UDMaxPoints", 10, 10000, 10, false, graphs);
    m_maxPoints->setValue(1000);
    m_maxPoints->setEnabled(false);
    ShowUnitAndRange(m_maxPoints, QString());
    connect(m_limit, &QCheckBox::toggled, m_maxPoints, &QWidget::setEnabled);
    auto* graphRow = new QHBoxLayout(graphs);
    graphRow->addWidget(m_limit);
    graphRow->addWidget(m_maxPoints);
    graphRow->addStretch();

    auto* buttons = new QDialogButtonBox(this);
    // Kept so that fitToScreen can add the button row's height to the content size.
    m_buttons = buttons;
    auto* ok =
        named(buttons->addButton(QStringLiteral("O&K"), QDialogButtonBox::AcceptRole), "BOK");
    named(buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole), "BCancel");
    ok->setDefault(true);
    // OK goes to the overridden accept, which closes the dialog only when store succeeds.
    connect(buttons, &QDialogButtonBox::accepted, this, &TSettingsFrm::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &TSettingsFrm::reject);

    m_body = new QWidget;
    m_body->setObjectName(QStringLiteral("SettingsBody"));
    // Two columns: polling and other settings on the left, default delays and graphs on the right,
    // with the database box across both in the bottom row.
    auto* grid = new QGridLayout(m_body);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(poll, 0, 0);
    grid->addWidget(other, 1, 0);
    grid->addWidget(delays, 0, 1);
    grid->addWidget(graphs, 1, 1);
    grid->addWidget(makeDatabaseBox(), 2, 0, 1, 2);
    // On a small or scaled screen the settings scroll; the buttons always stay in view.
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("SettingsScroll"));
    m_scroll->setWidget(m_body);
    // Resizable, so the body takes the full width of the scroll area and scrolls only where it
    // cannot fit.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_scroll, 1);
    layout->addWidget(buttons);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    // Sized here for the controls as first built; exec sizes the dialog again after filling them.
    fitToScreen();
}

void TSettingsFrm::fitToScreen() {
    // A fixed dialog frame with only the close box: the client area of its design at 96 dpi,
    // grown where this system's fonts need more room so that no caption is cut, and never past
    // the screen (then the settings scroll).
    const QMargins m = layout()->contentsMargins();
    // The width adds only the side margins; the height adds the top and bottom margins, one layout
    // spacing between the scroll area and the buttons, and the button row. The larger of this and
    // 720 by 306 in each direction goes to screenfit::Fit, whose result becomes the fixed size.
    const QSize content = m_body->minimumSizeHint() +
                          QSize(m.left() + m.right(), m.top() + m.bottom() + layout()->spacing() +
                                                          m_buttons->sizeHint().height());
    setFixedSize(screenfit::Fit(this, QSize(720, 306).expandedTo(content)));
}

QGroupBox* TSettingsFrm::makeDatabaseBox() {
    auto* box = new QGroupBox(QStringLiteral(" База данных "), this);
    m_driver = named(new QComboBox(box), "CBDriver");
    // The item data, not the visible text, is what store writes to db.driver.
    m_driver->addItem(QStringLiteral("SQLite (файл base.mdb)"), QStringLiteral("SQLite"));
    m_driver->addItem(QStringLiteral("PostgreSQL (сервер)"), QStringLiteral("PostgreSQL"));
    m_host = named(new QLineEdit(box), "EHost");
    m_host->setPlaceholderText(QStringLiteral("имя, адрес или папка сокета"));
    m_port = spin("UDPort", 1, 65535, 1, false, box);
    m_name = named(new QLineEdit(box), "EName");
    m_user = named(new QLineEdit(box), "EUser");
    m_password = named(new QLineEdit(box), "EPassword");
    m_password->setEchoMode(QLineEdit::Password);
    auto* form = new QFormLayout(box);
    form->addRow(QStringLiteral("Хранилище"), m_driver);
    form->addRow(QStringLiteral("Сервер"), m_host);
    form->addRow(QStringLiteral("Порт"), m_port);
    form->addRow(QStringLiteral("База данных"), m_name);
    form->addRow(QStringLiteral("Пользователь"), m_user);
    form->addRow(QStringLiteral("Пароль"), m_password);
    form->addRow(
        new QLabel(QStringLiteral("Изменения вступают в силу при следующем запуске "
                                  "программы")));
    // Host, port, name, user and password apply only to the server store, so they are disabled
    // while SQLite is chosen; prepareShow emits this signal by hand so that the update runs even
    // when the index does not change.
    connect(m_driver, &QComboBox::currentIndexChanged, this, [this] {
        const bool server = m_driver->currentData().toString() == QLatin1String("PostgreSQL");
        for (QWidget* w : {static_cast<QWidget*>(m_host), static_cast<QWidget*>(m_port),
                           static_cast<QWidget*>(m_name), static_cast<QWidget*>(m_user),
                           static_cast<QWidget*>(m_password)})
            w->setEnabled(server);
    });
    return box;
}

void TSettingsFrm::prepareShow() {
    // Copies taken in the order serial, modem, ethernet, which matches the group order of
    // m_timings.
    const TimingDefaults t[3] = {m_settings.serial, m_settings.modem, m_settings.ethernet};
    for (int g = 0; g < 3; ++g) {
        m_timings[std::size_t(g * 3)]->setValue(t[g].byteTimeout);
        m_timings[std::size_t(g * 3 + 1)]->setValue(t[g].packetTimeout);
        m_timings[std::size_t(g * 3 + 2)]->setValue(t[g].tries);
    }
    m_autoStart->setChecked(m_settings.autoStart);
    m_sync->setChecked(m_settings.syncTime);
    m_tray->setChecked(m_settings.minimizeToTray);
    m_pause->setValue(m_settings.queryTimeout);
    m_parallelLines->setValue(m_settings.parallelLines);
    // The boxes say whether the limit is on: 0 in the settings is "off", shown as a cleared box
    // beside the number the field held last.
    m_logLines->setChecked(m_settings.maxLogLines != 0);
    if (m_settings.maxLogLines != 0) m_maxLogLines->setValue(m_settings.maxLogLines);
    m_limit->setChecked(m_settings.points != 0);
    if (m_settings.points != 0) m_maxPoints->setValue(m_settings.points);
    (m_settings.logAsHtml ? m_logHtml : m_logText)->setChecked(true);
    m_closeConfirm->setChecked(m_settings.confirmExit);
    m_httpListen->setText(m_settings.httpListen);
    const DatabaseSettings& db = m_settings.database;
    // Index 1 is the PostgreSQL item and index 0 is SQLite.
    m_driver->setCurrentIndex(db.isServer() ? 1 : 0);
    // setCurrentIndex emits nothing when the index is already the one asked for, as on a first
    // opening with SQLite at index 0; emitting here brings the enabled state of the server fields
    // in line in either case.
    emit m_driver->currentIndexChanged(m_driver->currentIndex());
    m_host->setText(db.host);
    m_port->setValue(db.port);
    m_name->setText(db.name);
    m_user->setText(db.user);
    m_password->setText(db.password);
}

bool TSettingsFrm::store() {
    // Trimmed first, so a field holding only spaces counts as empty and leaves the listener off.
    const QString httpListen = m_httpListen->text().trimmed();
    ListenAddress where;
    QString error;
    // Checked before anything is written, so a refused address leaves both Settings and the file
    // untouched and returns focus to the field.
    if (!httpListen.isEmpty() && !ListenAddress::parse(httpListen, &where, &error)) {
        QMessageBox::critical(this, kProgramTitle, error);
        m_httpListen->setFocus();
        return false;
    }
    // Each line type goes to its own section, under the keys ByteConst, PacketConst and
    // PacketRetry.
    TimingDefaults* t[3] = {&m_settings.serial, &m_settings.modem, &m_settings.ethernet};
    const char* sections[3] = {"Serial", "Modem", "Ethernet"};
    for (int g = 0; g < 3; ++g) {
        t[g]->byteTimeout = m_timings[std::size_t(g * 3)]->value();
        t[g]->packetTimeout = m_timings[std::size_t(g * 3 + 1)]->value();
        t[g]->tries = m_timings[std::size_t(g * 3 + 2)]->value();
        const QString s = QLatin1String(sections[g]);
        m_file.writeInteger(s, QStringLiteral("ByteConst"), t[g]->byteTimeout);
        m_file.writeInteger(s, QStringLiteral("PacketConst"), t[g]->packetTimeout);
        m_file.writeInteger(s, QStringLiteral("PacketRetry"), t[g]->tries);
    }
    const QString main = QStringLiteral("Main");
    m_settings.autoStart = m_autoStart->isChecked();
    m_file.writeBool(main, QStringLiteral("AutoStart"), m_settings.autoStart);
    m_settings.syncTime = m_sync->isChecked();
    m_file.writeBool(main, QStringLiteral("SyncTime"), m_settings.syncTime);
    m_settings.queryTimeout = m_pause->value();
    m_file.writeInteger(main, QStringLiteral("QueryTimeOut"), m_settings.queryTimeout);
    // Written once set, so that a settings file that never had the key stays as it was.
    if (m_parallelLines->value() != m_settings.parallelLines ||
        m_file.hasKey(main, QStringLiteral("ParallelLines"))) {
        m_settings.parallelLines = m_parallelLines->value();
        m_file.writeInteger(main, QStringLiteral("ParallelLines"), m_settings.parallelLines);
    }
    // A cleared box stores 0 whatever the field holds. With 5000 in the field and the box cleared,
    // MaxLogLines becomes 0, and the next opening shows the box cleared beside 5000.
    m_settings.maxLogLines = m_logLines->isChecked() ? m_maxLogLines->value() : 0;
    m_file.writeInteger(main, QStringLiteral("MaxLogLines"), m_settings.maxLogLines);
    m_settings.logAsHtml = m_logHtml->isChecked();
    m_file.writeBool(main, QStringLiteral("LogAsHtml"), m_settings.logAsHtml);
    m_settings.minimizeToTray = m_tray->isChecked();
    m_file.writeBool(main, QStringLiteral("MinimizeToTray"), m_settings.minimizeToTray);
    m_settings.confirmExit = m_closeConfirm->isChecked();
    m_file.writeBool(main, QStringLiteral("ConfirmExit"), m_settings.confirmExit);
    // The graph limit follows the same rule and is written to the Graph section as Points.
    m_settings.points = m_limit->isChecked() ? m_maxPoints->value() : 0;
    m_file.writeInteger(QStringLiteral("Graph"), QStringLiteral("Points"), m_settings.points);
    // Written only when changed, so that settings files without the key stay as they were.
    if (httpListen != m_settings.httpListen)
        m_file.writeString(main, QStringLiteral("HttpListen"), httpListen);
    // Settings always takes the trimmed text, even when the file is not written.
    m_settings.httpListen = httpListen;
    DatabaseSettings& db = m_settings.database;
    // This copy, taken before the fields are read, lets the save condition below tell whether
    // anything changed.
    const DatabaseSettings before = db;
    db.driver = m_driver->currentData().toString();
    db.host = m_host->text().trimmed();
    db.port = m_port->value();
    // An empty or blank name falls back to ulm12db. Host and name are trimmed, while user and
    // password are taken as typed.
    db.name =
        m_name->text().trimmed().isEmpty() ? QStringLiteral("ulm12db") : m_name->text().trimmed();
    db.user = m_user->text();
    db.password = m_password->text();
    // A file that never named a store keeps not naming one until the store is changed here.
    if (!(db == before) || m_file.hasSection(QStringLiteral("Database"))) db.save(m_file);
    return true;
}

// Each opening refills the controls from Settings, replacing anything left in them after a Cancel,
// and then resizes the dialog for the filled contents.
int TSettingsFrm::exec() {
    prepareShow();
    fitToScreen();
    return QDialog::exec();
}

void TSettingsFrm::accept() {
    // When store refuses a value, the dialog stays open.
    if (store()) QDialog::accept();
}
