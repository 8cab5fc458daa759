#pragma once

#include <QDialog>

#include "devices/TDevItem.h"

class DeviceTable;
struct Settings;
class QComboBox;
class QLineEdit;
class QSpinBox;
class QRadioButton;
class QCheckBox;
class QTabWidget;

// The device parameters dialog "Параметры прибора": edits a whole device record of its own (the
// working record). Created once; keeps its controls between uses.
class TDevParForm : public QDialog {
    Q_OBJECT
public:
    TDevParForm(const Settings& settings, const DeviceTable& devices, QWidget* parent = nullptr);

    TDevItem& record() { return m_record; }
    // Fills the controls from the working record: a new device when its InUse is false.
    void prepareShow();
    // Checks the entries and stores them into the working record. Returns the message of the
    // first failed check (and moves the focus there), or an empty text.
    QString validateAndStore();
    int exec() override;

public slots:
    void accept() override;

private:
    int checkedType() const;
    void connectionTypeClicked();
    void loadTimings(int byteMs, int packetMs, int tries);
    void defaultsClicked();

    const Settings& m_settings;
    const DeviceTable& m_devices;
    TDevItem m_record;
    QString m_shownNumber;  // the edited device's number when the dialog was shown

    QComboBox* m_devType;
    QLineEdit* m_number;
    QSpinBox* m_netAddr;
    QLineEdit* m_info;
    QRadioButton *m_serial, *m_modem, *m_winsock;
    QTabWidget* m_pages;
    QComboBox* m_port;
    QComboBox* m_baud;
    QLineEdit* m_phone;
    QLineEdit* m_init;
    QRadioButton *m_tone, *m_pulse;
    QLineEdit* m_ip;
    QSpinBox* m_tcpPort;
    QSpinBox *m_byte, *m_packet, *m_repeat;
    QCheckBox* m_skipStat;
};
