#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <map>

#include "Simulator.h"
#include "core/Cp1251.h"
#include "pg/PgTestServer.h"
#include "service/HttpClient.h"

namespace {

struct Meter {
    QString number;
    int address;
    QString info;
};

// A station: its own program folder whose device list holds simulator meters and whose store
// is a database on the test server, with its own station name; the headless program in it.
class Station {
public:
    Station(const DatabaseSettings& store, const QString& name, int tcpPort,
            const std::vector<Meter>& meters) {
        QByteArray list = "[Main]\r\nItems=" + QByteArray::number(int(meters.size())) + "\r\n";
        for (std::size_t k = 0; k < meters.size(); ++k)
            list +=
                "[" + QByteArray::number(int(k) + 1) +
                "]\r\nDevNumber=" + cp1251::encode(meters[k].number) +
                "\r\nDevInfo=" + cp1251::encode(meters[k].info) +
                "\r\nNetAddr=" + QByteArray::number(meters[k].address) +
                "\r\nConnType=2\r\nSockIP=127.0.0.1\r\nSockPort=" + QByteArray::number(tcpPort) +
                "\r\n";
        write("devices.lst", list);
        write("ulm12db.ini",
              "[Main]\r\nQueryTimeout=1\r\nStationName=" + cp1251::encode(name) +
                  "\r\n[Database]\r\nDriver=PostgreSQL\r\nHost=" + store.host.toUtf8() +
                  "\r\nPort=" + QByteArray::number(store.port) + "\r\nName=" + store.name.toUtf8() +
                  "\r\nUser=" + store.user.toUtf8() + "\r\n");
    }
    ~Station() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(60000)) m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    void write(const QString& name, const QByteArray& bytes) {
        QFile f(m_dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // `ulm12db --web-user add`, the password given on standard input.
    int addWebUser(const QString& user, const QString& password) {
        QProcess p;
        p.start(QStringLiteral(ULM_BINARY_DIR "/ulm12db"),
                {"--folder", m_dir.path(), "--web-user", "add", user});
        p.write(password.toUtf8() + '\n');
        p.closeWriteChannel();
        p.waitForFinished(120000);
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    void start(const QStringList& extra) {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral(ULM_BINARY_DIR "/ulm12db"),
                        QStringList{"--folder", m_dir.path(), "--headless"} + extra);
    }
    const QString& output() {
        m_output += QString::fromUtf8(m_process.readAll());
        return m_output;
    }
    bool waitFor(const std::function<bool()>& done, int timeoutMs) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > timeoutMs) return false;
            m_process.waitForReadyRead(50);
        }
        return true;
    }
    int finish() {
        m_process.waitForFinished(120000);
        output();
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    quint16 httpPort() {
        static const QRegularExpression kListening(
            QStringLiteral("HTTP: http://127\\.0\\.0\\.1:(\\d+)/"));
        return quint16(kListening.match(output()).captured(1).toUInt());
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_output;
};

using Reply = HttpReply;

// The session cookie of a login through the form, empty when refused.
QByteArray logIn(quint16 port, const QString& user, const QString& password) {
    static const QRegularExpression kToken(QStringLiteral("name=\"csrf\" value=\"([^\"]+)\""));
    const QString token =
        kToken.match(QString::fromUtf8(httpRequest(port, "GET", "/web/login").body)).captured(1);
    const Reply r = httpRequest(port, "POST", "/web/login", {},
                                "user=" + QUrl::toPercentEncoding(user) +
                                    "&password=" + QUrl::toPercentEncoding(password) +
                                    "&csrf=" + QUrl::toPercentEncoding(token));
    const QByteArray set = r.header("Set-Cookie");
    return r.status == 303 ? set.left(set.indexOf(';')) : QByteArray();
}

struct Listed {
    QString station, info, statusText;
    bool own = false;
    bool hasReading = false;
};

// The meters page's data by device number.
std::map<QString, Listed> listedMeters(const QByteArray& json) {
    std::map<QString, Listed> out;
    for (const QJsonValue& v : QJsonDocument::fromJson(json)["meters"].toArray()) {
        const QJsonObject m = v.toObject();
        out[m["number"].toString()] = {m["station"].toString(), m["info"].toString(),
                                       m["statusText"].toString(), m["own"].toBool(),
                                       m.contains("last")};
    }
    return out;
}

sim::MeterConfig simulated(std::uint8_t address) {
    sim::MeterConfig m;
    m.address = address;
    m.historyHours = 24;
    return m;
}

// Two stations poll their own meters into one server database; the web view of one of them
// lists every meter of the database, each with the name of the station that polls it, its
// location text, and a reading. `otherListens`: the other station serves HTTP as well.
void checkBothStationsListed(bool otherListens) {
    sim::Simulator simulator;
    sim::LineConfig north, south;
    north.meters = {simulated(1), simulated(2)};
    south.meters = {simulated(3)};
    std::string error;
    ASSERT_TRUE(simulator.addLine(north, &error)) << error;
    ASSERT_TRUE(simulator.addLine(south, &error)) << error;
    const DatabaseSettings store = PgTestServer::freshDatabase();
    Station a(store, QStringLiteral("Северная"), simulator.tcpPort(0),
              {{QStringLiteral("N-1"), 1, QStringLiteral("Насосная 1")},
               {QStringLiteral("N-2"), 2, QStringLiteral("Насосная 2")}});
    Station b(store, QStringLiteral("Южная"), simulator.tcpPort(1),
              {{QStringLiteral("S-3"), 3, QStringLiteral("Котельная <3>")}});
    ASSERT_EQ(a.addWebUser(QStringLiteral("диспетчер"), QStringLiteral("пароль 1")), 0);

    b.start(otherListens ? QStringList{"--http", "127.0.0.1:0"} : QStringList{});
    a.start({"--http", "127.0.0.1:0"});
    const QString polled = QStringLiteral(": Чтение данных успешно завершено");
    ASSERT_TRUE(b.waitFor([&] { return b.output().contains("(S-3)" + polled); }, 120000))
        << b.output().toStdString();
    ASSERT_TRUE(a.waitFor([&] { return a.output().contains("(N-2)" + polled); }, 120000))
        << a.output().toStdString();
    const quint16 port = a.httpPort();
    ASSERT_NE(port, 0) << a.output().toStdString();

    const QByteArray cookie = logIn(port, QStringLiteral("диспетчер"), QStringLiteral("пароль 1"));
    ASSERT_FALSE(cookie.isEmpty());
    // The stations name their meters in the store a moment after their start: the view is asked
    // until every meter has a station, or for a minute.
    Reply reply;
    std::map<QString, Listed> listed;
    QElapsedTimer asked;
    asked.start();
    do {
        QThread::msleep(200);
        reply = httpRequest(port, "GET", "/web/api/meters", cookie);
        listed = listedMeters(reply.body);
    } while (asked.elapsed() < 60000 &&
             (listed.size() < 3 || std::any_of(listed.begin(), listed.end(), [](const auto& m) {
                  return m.second.station.isEmpty() || !m.second.hasReading;
              })));
    ASSERT_EQ(reply.status, 200) << reply.body.constData();
    EXPECT_EQ(QJsonDocument::fromJson(reply.body)["station"].toString(),
              QStringLiteral("Северная"));
    ASSERT_EQ(listed.size(), 3u) << reply.body.constData();
    const struct {
        const char* number;
        const char* station;
        const char* info;
        bool own;
    } expected[] = {
        {"N-1", "Северная", "Насосная 1", true},
        {"N-2", "Северная", "Насосная 2", true},
        {"S-3", "Южная", "Котельная <3>", false},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.number);
        ASSERT_TRUE(listed.count(QString::fromUtf8(e.number))) << reply.body.constData();
        const Listed& m = listed.at(QString::fromUtf8(e.number));
        EXPECT_EQ(m.station, QString::fromUtf8(e.station));
        EXPECT_EQ(m.info, QString::fromUtf8(e.info));
        EXPECT_EQ(m.own, e.own);
        EXPECT_TRUE(m.hasReading) << reply.body.constData();
    }
    // The other station's meter is judged by its newest stored row, which is fresh.
    EXPECT_EQ(listed.at(QStringLiteral("S-3")).statusText, QStringLiteral("данные есть"));
}

}  // namespace

TEST(WebStations, oneStationsViewListsBothStationsMeters) {
    checkBothStationsListed(true);
}

// A station without an HTTP listener (a window at a desk) polls into the same database: its
// meters must still carry its name in the other station's view.
TEST(WebStations, stationWithoutListenerIsNamedToo) {
    checkBothStationsListed(false);
}
