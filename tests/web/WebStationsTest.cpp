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
#include "e2e/ServerStation.h"
#include "pg/PgTestServer.h"
#include "service/HttpClient.h"

namespace {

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
    ServerStation a(store, simulator.tcpPort(0),
                    {{QStringLiteral("N-1"), 1, QStringLiteral("Насосная 1")},
                     {QStringLiteral("N-2"), 2, QStringLiteral("Насосная 2")}},
                    {1, QStringLiteral("Северная")});
    ServerStation b(store, simulator.tcpPort(1),
                    {{QStringLiteral("S-3"), 3, QStringLiteral("Котельная <3>")}},
                    {1, QStringLiteral("Южная")});
    ASSERT_EQ(a.addWebUser(QStringLiteral("диспетчер"), QStringLiteral("пароль 1")), 0);

    b.start(otherListens ? QStringList{"--headless", "--http", "127.0.0.1:0"}
                         : QStringList{"--headless"});
    a.start({"--headless", "--http", "127.0.0.1:0"});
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
