// The host observer with several lines polled at once: each line's turn is followed on its own.
#include <gtest/gtest.h>

#include "devices/DeviceTable.h"
#include "service/HostObserver.h"
#include "service/ServiceMetrics.h"

namespace {

// Devices on three lines: two converters (one written two ways) and a serial port.
class ObserverLines : public ::testing::Test {
protected:
    void SetUp() override {
        add(0, "A1", 2, "10.0.0.1", 4001);
        add(1, "B1", 2, "10.0.0.2", 4001);
        add(2, "A2", 2, "10.000.0.1", 4001);  // the first converter, written another way
        add(3, "S1", 0, "", 0, 3);
    }
    void add(int slot, const char* number, std::uint8_t connType, const char* ip, int port,
             std::uint8_t comPort = 1) {
        TDevItem d;
        d.InUse = true;
        d.Checked = true;
        d.DevNumber = QString::fromUtf8(number);
        d.ConnType = connType;
        d.SockIP = QString::fromUtf8(ip);
        d.SockPort = std::uint16_t(port);
        d.ComPort = comPort;
        m_devices.FillSlot(slot, d);
    }
    void show(int slot, int status) {
        m_devices[slot].Status = status;
        m_observer.rowRefreshed(slot);
    }
    QByteArray text() const { return QByteArray::fromStdString(m_metrics.metricsText()); }
    bool counted(const char* device, const char* result, int n) const {
        return text().contains("ulm12db_device_turns_total{device=\"" + QByteArray(device) +
                               "\",result=\"" + QByteArray(result) + "\"} " +
                               QByteArray::number(n) + "\n");
    }

    DeviceTable m_devices;
    ServiceMetrics m_metrics;
    qint64 m_nowMs = 1'800'000'000'000;
    HostObserver m_observer{m_devices, m_metrics, [this] { return m_nowMs; }};
};

TEST_F(ObserverLines, turnsOfOtherLinesNeitherEndNorSpoilARunningTurn) {
    // Three lines at once, their steps interleaved as the workers make them.
    show(0, StatusPolling);
    show(1, StatusPolling);
    m_nowMs += 1000;
    show(3, StatusPolling);
    show(0, StatusNormal);  // A1's values are in
    m_nowMs += 1000;
    show(1, StatusNormal);
    show(2, StatusPolling);  // A1's line goes on with A2: A1's turn ends, ok
    show(3, StatusLinkError);
    m_nowMs += 1000;
    show(2, StatusNormal);
    show(1, StatusNormal);  // B1's turn ends with its archives
    m_observer.cycleCompleted();

    EXPECT_TRUE(counted("A1", "ok", 1)) << text().constData();
    EXPECT_TRUE(counted("A2", "ok", 1)) << text().constData();
    EXPECT_TRUE(counted("B1", "ok", 1)) << text().constData();
    EXPECT_TRUE(counted("S1", "error", 1)) << text().constData();
    EXPECT_FALSE(text().contains("device=\"A1\",result=\"error\"} 1")) << text().constData();
    EXPECT_FALSE(text().contains("device=\"B1\",result=\"error\"} 1")) << text().constData();
    // Each device's last poll is when its own values came in.
    EXPECT_TRUE(
        text().contains("ulm12db_device_last_poll_timestamp_seconds{device=\"A1\"} 1800000001\n"))
        << text().constData();
    EXPECT_TRUE(
        text().contains("ulm12db_device_last_poll_timestamp_seconds{device=\"B1\"} 1800000003\n"))
        << text().constData();
    EXPECT_TRUE(
        text().contains("ulm12db_device_last_poll_timestamp_seconds{device=\"A2\"} 1800000003\n"))
        << text().constData();
    EXPECT_TRUE(text().contains("ulm12db_cycle_duration_seconds 3\n")) << text().constData();
}

TEST_F(ObserverLines, pollingEndedClosesEveryRunningTurn) {
    show(0, StatusPolling);
    show(1, StatusPolling);
    show(0, StatusNormal);
    m_observer.pollingEnded();
    EXPECT_TRUE(counted("A1", "ok", 1)) << text().constData();
    EXPECT_TRUE(counted("B1", "error", 1)) << text().constData();  // stopped mid-turn
}

}  // namespace
