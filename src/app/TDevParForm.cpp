/*
 * A modal dialog that edits one device record kept inside the dialog. The caller places a record
 * in record() and calls exec(), which first fills every control from it through prepareShow. OK
 * goes to accept: validateAndStore checks the entries and writes them back into the same record,
 * and the dialog closes only when every check passes. So after Accepted the caller reads the
 * edited record from record(). The connection-type buttons switch the visible tab and reload the
 * timing boxes from the settings. The defaults button loads the recommended timings instead. The
 * settings and the device table are held by reference and only read.
 */
#include "app/TDevParForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/SpinBoxes.h"
#include "core/Settings.h"
#include "core/Version.h"
#include "devices/DeviceNumber.h"
#include "devices/DeviceTable.h"

namespace {
// The baud rates in the order of the combo's items. prepareShow maps a record's BaudRate to an
// index in this table, and validateAndStore maps the selected item back to a rate.
const int kBauds[] = {9600, 19200, 28800, 38400, 57600};

// Creates a named spin box with its range and step. The parent owns it through Qt's object tree.
QSpinBox* spin(const char* name, int min, int max, int step, QWidget* parent) {
    auto* s = new QSpinBox(parent);
    s->setObjectName(QLatin1String(name));
    s->setRange(min, max);
    s->setSingleStep(step);
    return s;
}

// Sets the object name and returns the same pointer, so a widget can be created and named in one
// expression.
template <typename T>
T* named(T* w, const char* name) {
    w->setObjectName(QLatin1String(name));
    return w;
}
}  // namespace

// The controls are built once and keep their values between shows; prepareShow therefore resets
// every field, including for a new device.
TDevParForm::TDevParForm(const Settings& settings, const DeviceTable& devices, QWidget* parent)
    : QDialog(parent), m_settings(settings), m_devices(devices) {
    setWindowTitle(QStringLiteral("Параметры прибора"));
    setModal(true);

    auto* info = new QGroupBox(QStringLiteral(" Информация "), this);
    m_devType = named(new QComboBox(info), "CBDevType");
    m_devType->addItem(QStringLiteral("УЛМ-12.03С"));
    m_number = named(new QLineEdit(info), "EDevNum");
    m_number->setToolTip(QStringLiteral("Номер (идентификатор) прибора. Должен быть уникальным"));
    // The spin box keeps the network address in 0..127, which fits the uint8_t it is stored as.
    m_netAddr = spin("UDNetAddr", 0, 127, 1, info);
    m_info = named(new QLineEdit(info), "EInfo");
    m_info->setToolTip(QStringLiteral("Необязательная дополнительная информация о приборе"));
    auto* infoForm = new QFormLayout(info);
    infoForm->addRow(QStringLiteral("Тип прибора"), m_devType);
    infoForm->addRow(QStringLiteral("Номер прибора"), m_number);
    infoForm->addRow(QStringLiteral("Адрес в сети"), m_netAddr);
    infoForm->addRow(QStringLiteral("Дополнительная информация"), m_info);

    auto* type = new QGroupBox(QStringLiteral(" Тип соединения "), this);
    m_serial = named(new QRadioButton(QStringLiteral("RS-232/485"), type), "RBSerial");
    m_modem = named(new QRadioButton(QStringLiteral("     Модем"), type), "RBModem");
    m_winsock = named(new QRadioButton(QStringLiteral("Ethernet (TCP/IP)"), type), "RBWinsock");
    auto* typeBox = new QVBoxLayout(type);
    // All three buttons share one handler, which reads the checked state rather than the sender.
    for (QRadioButton* r : {m_serial, m_modem, m_winsock}) {
        typeBox->addWidget(r);
        connect(r, &QRadioButton::clicked, this, &TDevParForm::connectionTypeClicked);
    }

    // Tab 0 holds the serial and modem fields, tab 1 TCP/IP and tab 2 the delays.
    // connectionTypeClicked, prepareShow and validateAndStore switch tabs by these indexes.
    m_pages = named(new QTabWidget(this), "PageControl");
    auto* serialPage = new QWidget;
    m_port = named(new QComboBox(serialPage), "CBPort");
    // Item i-1 reads COMi, so the combo index plus one is the port number: index 0 is COM1 and
    // index 254 is COM255.
    for (int i = 1; i <= 255; ++i) m_port->addItem(QStringLiteral("COM%1").arg(i));
    m_baud = named(new QComboBox(serialPage), "CBBaud");
    for (int b : kBauds) m_baud->addItem(QString::number(b));
    auto* modemGroup = new QGroupBox(QStringLiteral(" Модем "), serialPage);
    m_phone = named(new QLineEdit(modemGroup), "EPhone");
    m_phone->setToolTip(QStringLiteral("Номер телефона"));
    m_init = named(new QLineEdit(modemGroup), "EInit");
    m_tone = named(new QRadioButton(QStringLiteral("Тональный набор"), modemGroup), "RBTone");
    m_pulse = named(new QRadioButton(QStringLiteral("Импульсный набор"), modemGroup), "RBPulse");
    auto* modemForm = new QFormLayout(modemGroup);
    modemForm->addRow(QStringLiteral("Номер телефона"), m_phone);
    modemForm->addRow(QStringLiteral("Строка инициализации (необязательная)"), m_init);
    auto* dialRow = new QHBoxLayout;
    dialRow->addWidget(m_tone);
    dialRow->addWidget(m_pulse);
    modemForm->addRow(dialRow);
    auto* serialLayout = new QVBoxLayout(serialPage);
    auto* portRow = new QHBoxLayout;
    portRow->addWidget(new QLabel(QStringLiteral("Последовательный порт")));
    portRow->addWidget(m_port);
    portRow->addWidget(new QLabel(QStringLiteral(", скорость ")));
    portRow->addWidget(m_baud);
    portRow->addWidget(new QLabel(QStringLiteral("бит/с")));
    serialLayout->addLayout(portRow);
    serialLayout->addWidget(modemGroup);
    m_pages->addTab(serialPage, QStringLiteral("RS-232/485, модем"));

    auto* tcpPage = new QWidget;
    m_ip = named(new QLineEdit(tcpPage), "EIP");
    // Every port TCP allows: converters listen above the old control's 32700 too.
    m_tcpPort = spin("UDPort", 1, 65535, 1, tcpPage);
    ShowUnitAndRange(m_tcpPort, QString());
    auto* tcpForm = new QFormLayout(tcpPage);
    tcpForm->addRow(QStringLiteral("IP адрес"), m_ip);
    tcpForm->addRow(QStringLiteral("TCP порт"), m_tcpPort);
    m_pages->addTab(tcpPage, QStringLiteral("TCP/IP"));

    auto* delayPage = new QWidget;
    auto* delays = new QGroupBox(QStringLiteral(" Задержки "), delayPage);
    // The byte and packet timeouts take 10..10000 ms in steps of 10, and the tries take 1..100.
    // setValue clamps any loaded value into these ranges.
    m_byte = spin("UDSerialByte", 10, 10000, 10, delays);
    m_packet = spin("UDSerialPacket", 10, 10000, 10, delays);
    m_repeat = spin("UDSerialRepeat", 1, 100, 1, delays);
    ShowUnitAndRange(m_byte, QStringLiteral("мс"));
    ShowUnitAndRange(m_packet, QStringLiteral("мс"));
    ShowUnitAndRange(m_repeat, QString());
    ShowUnitAndRange(m_netAddr, QString());
    auto* delayForm = new QFormLayout(delays);
    delayForm->addRow(QStringLiteral("T<sub>b</sub> ="), m_byte);
    delayForm->addRow(QStringLiteral("T<sub>p</sub> ="), m_packet);
    delayForm->addRow(QStringLiteral("N   ="), m_repeat);
    auto* defaults =
        named(new QPushButton(QStringLiteral("Стандартные значения"), delayPage), "BDefaults");
    connect(defaults, &QPushButton::clicked, this, &TDevParForm::defaultsClicked);
    auto* note = new QGroupBox(QStringLiteral(" Информация "), delayPage);
    auto* memo = new QPlainTextEdit(note);
    memo->setReadOnly(true);
    memo->setPlainText(QStringLiteral(
        "На этой странице можно задать пользовательские значения \nтайм-аутов для выбранного "
        "прибора.\n"
        "Все значения задержек вводятся в миллисекундах.\n\nTb - максимально возможный временной "
        "интервал между \n"
        "двумя байтами в пакете данных;\nTp - максимально возможный временной интервал между \n"
        "посылкой запроса на теплосчетчик и получением первого \nбайта ответного пакета данных;\n"
        "N - число повторных попыток связи с прибором, при \nпревышении которого выдается "
        "сообщение об ошибке.\n\n"
        "\"Заводские\" значения параметров для выбранного типа \nсоединения можно вернуть нажатием "
        "кнопки \"Стандартные \n"
        "значения\"."));
    (new QVBoxLayout(note))->addWidget(memo);
    auto* delayLayout = new QHBoxLayout(delayPage);
    auto* delayLeft = new QVBoxLayout;
    delayLeft->addWidget(delays);
    delayLeft->addWidget(defaults);
    delayLeft->addStretch();
    delayLayout->addLayout(delayLeft);
    delayLayout->addWidget(note, 1);
    m_pages->addTab(delayPage, QStringLiteral("Задержки"));

    m_skipStat = named(new QCheckBox(QStringLiteral("НЕ читать статистику из этого прибора"), this),
                       "CBSkipStat");
    m_skipStat->setToolTip(QStringLiteral(
        "Необходимо \"отметить\" для приборов УЛМ-12.03С исполнения \"без архива\""));
    auto* buttons = new QDialogButtonBox(this);
    auto* ok =
        named(buttons->addButton(QStringLiteral("O&K"), QDialogButtonBox::AcceptRole), "BOK");
    named(buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole), "BCancel");
    ok->setDefault(true);
    // OK goes through the overridden accept, so a failed check keeps the dialog open.
    connect(buttons, &QDialogButtonBox::accepted, this, &TDevParForm::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &TDevParForm::reject);

    auto* top = new QHBoxLayout;
    top->addWidget(info, 1);
    top->addWidget(type);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_pages);
    layout->addWidget(m_skipStat);
    layout->addWidget(buttons);
}

// Maps the buttons to the record's ConnType: 0 for serial, 1 for modem and 2 for TCP/IP. With no
// button checked the result is 0.
int TDevParForm::checkedType() const {
    return m_winsock->isChecked() ? 2 : m_modem->isChecked() ? 1 : 0;
}

void TDevParForm::loadTimings(int byteMs, int packetMs, int tries) {
    m_byte->setValue(byteMs);
    m_packet->setValue(packetMs);
    m_repeat->setValue(tries);
}

// Shows the TCP/IP tab for TCP/IP and the serial tab otherwise. It then replaces the three timings
// with the settings' values for the new type, so each click overwrites whatever was typed on the
// delays tab.
void TDevParForm::connectionTypeClicked() {
    m_pages->setCurrentIndex(m_winsock->isChecked() ? 1 : 0);
    const TimingDefaults t = m_settings.timingFor(checkedType());
    loadTimings(t.byteTimeout, t.packetTimeout, t.tries);
}

// Changes nothing unless the operator answers yes. It then loads the recommended set for the
// checked type, here read from the recommended fields rather than from timingFor, and leaves every
// other field as it is.
void TDevParForm::defaultsClicked() {
    if (QMessageBox::question(this, kProgramTitle,
                              QStringLiteral("Сбросить значения на стандартные?"),
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    const int type = checkedType();
    const TimingDefaults t = type == 1   ? m_settings.recommendedModem
                             : type == 2 ? m_settings.recommendedEthernet
                                         : m_settings.recommendedSerial;
    loadTimings(t.byteTimeout, t.packetTimeout, t.tries);
}

void TDevParForm::prepareShow() {
    // The number the device had when the dialog was shown; validateAndStore compares against it so
    // an edited device may keep its own number. A new device gets an empty shown number.
    m_shownNumber = m_record.InUse ? m_record.DevNumber : QString();
    const TDevItem& r = m_record;
    if (r.InUse) {
        (r.Tone ? m_tone : m_pulse)->setChecked(true);
        m_number->setText(r.DevNumber);
        m_info->setText(r.DevInfo);
        m_netAddr->setValue(r.NetAddr);
        m_init->setText(r.InitStr);
        m_phone->setText(r.PhoneNo);
        m_ip->setText(r.SockIP);
        m_tcpPort->setValue(r.SockPort);
        // ComPort 1 selects index 0 (COM1). ComPort 0 gives index -1, an empty combo, which
        // validateAndStore rejects for the serial and modem types.
        m_port->setCurrentIndex(int(r.ComPort) - 1);
        const auto* b = std::find(std::begin(kBauds), std::end(kBauds), r.BaudRate);
        // A rate missing from kBauds, such as 14400, leaves no baud selected.
        m_baud->setCurrentIndex(b == std::end(kBauds) ? -1 : int(b - std::begin(kBauds)));
        loadTimings(r.NByte, r.NPacket, r.NRepeat);
        m_skipStat->setChecked(r.SkipStat);
        (r.ConnType == 1 ? m_modem : r.ConnType == 2 ? m_winsock : m_serial)->setChecked(true);
        m_pages->setCurrentIndex(r.ConnType == 2 ? 1 : 0);
    } else {
        // A new device gets empty texts, the serial type, COM1 at the first baud, tone dialling,
        // TCP port 10001, the recommended serial timings and statistics reading on.
        for (QLineEdit* e : {m_number, m_info, m_phone, m_init, m_ip}) e->clear();
        m_netAddr->setValue(0);
        m_serial->setChecked(true);
        m_port->setCurrentIndex(0);
        m_baud->setCurrentIndex(0);
        m_tone->setChecked(true);
        m_tcpPort->setValue(10001);
        const TimingDefaults t = m_settings.recommendedSerial;
        loadTimings(t.byteTimeout, t.packetTimeout, t.tries);
        m_skipStat->setChecked(false);
        m_pages->setCurrentIndex(0);
    }
}

QString TDevParForm::validateAndStore() {
    // Switches to the tab holding the bad field when page is 0 or more, moves the focus to it and
    // returns the message, so each check is a single return.
    auto fail = [this](const QString& message, QWidget* focus, int page) {
        if (page >= 0) m_pages->setCurrentIndex(page);
        focus->setFocus();
        return message;
    };
    const QString number = m_number->text();
    if (number.isEmpty()) return fail(QStringLiteral("Не задан номер прибора"), m_number, -1);
    // Editing keeps its own number; every other number must name tables of its own, also when
    // a device is edited (two devices never share tables).
    const bool ownNumber = m_record.InUse && number == m_shownNumber;
    if (!ownNumber) {
        // Any non-empty text from DialogProblem is shown to the operator as it stands.
        const QString problem = devicenumber::DialogProblem(number);
        if (!problem.isEmpty()) return fail(problem, m_number, -1);
        // When editing, the first in-use slot holding the shown number is the device itself and is
        // skipped once; for a new device nothing is skipped. For example, if device "12" is
        // renamed "12A", the slot holding "12" is skipped and any other slot whose number
        // LookAlike matches "12A" fails the check.
        bool skippedOwnSlot = !m_record.InUse;
        for (int i = 0; i < DeviceTable::size(); ++i) {
            if (!m_devices[i].InUse) continue;
            if (!skippedOwnSlot && m_devices[i].DevNumber == m_shownNumber) {
                skippedOwnSlot = true;
                continue;
            }
            if (devicenumber::LookAlike(m_devices[i].DevNumber, number))
                return fail(QStringLiteral("Прибор с таким номером уже есть в списке"), m_number,
                            -1);
        }
    }
    const int type = checkedType();
    // Port and baud are checked for the serial and modem types, and the phone number only for the
    // modem type.
    if (type != 2) {
        if (m_port->currentIndex() < 0)
            return fail(QStringLiteral("Не задан номер последовательного порта"), m_port, 0);
        if (m_baud->currentIndex() < 0)
            return fail(QStringLiteral("Не задана скорость передачи по последовательному порту"),
                        m_baud, 0);
        if (type == 1 && m_phone->text().isEmpty())
            return fail(QStringLiteral("Не задан номер телефона"), m_phone, 0);
    }
    // Every field is stored whatever the type, so the record keeps the entries of the other
    // connection types too.
    TDevItem& r = m_record;
    r.DevName = m_devType->currentText();
    r.DevNumber = number;
    r.DevInfo = m_info->text();
    r.ConnType = std::uint8_t(type);
    r.Tone = m_tone->isChecked();
    r.InitStr = m_init->text();
    r.PhoneNo = m_phone->text();
    r.SockIP = m_ip->text();
    r.SockPort = std::uint16_t(m_tcpPort->value());
    // Index plus one gives the port number, with COM1 stored as 1. Under TCP/IP with no port
    // selected, index -1 stores 0.
    r.ComPort = std::uint8_t(m_port->currentIndex() + 1);
    // With no baud selected, which passes the checks only under TCP/IP, the text is empty, toInt
    // gives 0 and 9600 is stored.
    const int baud = m_baud->currentText().toInt();
    r.BaudRate = baud == 0 ? 9600 : baud;
    r.NetAddr = std::uint8_t(m_netAddr->value());
    r.SkipStat = m_skipStat->isChecked();
    r.NByte = m_byte->value();
    r.NPacket = m_packet->value();
    r.NRepeat = m_repeat->value();
    return QString();
}

// Every showing refills the controls from the record, so the caller must set record() before exec.
int TDevParForm::exec() {
    prepareShow();
    return QDialog::exec();
}

// On a failed check the message is shown and the dialog stays open. Only a passing check closes it
// as Accepted, with the record already updated.
void TDevParForm::accept() {
    const QString message = validateAndStore();
    if (!message.isEmpty()) {
        QMessageBox::critical(this, QStringLiteral("Ошибка"), message);
        return;
    }
    QDialog::accept();
}
