#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <set>

#include <QComboBox>
#include "../store/SummaryCheck.h"
#include "ServerStation.h"
#include "Simulator.h"
#include "core/Cp1251.h"
#include "core/IniFile.h"
#include "core/LogSink.h"
#include "core/OleDate.h"
#include "core/Settings.h"
#include "devices/DeviceTable.h"
#include "devices/ValueDecoding.h"
#include "graphs/TGraphFrm.h"
#include "pg/LatencyRelay.h"
#include "pg/PgTestServer.h"
#include "service/HttpClient.h"
#include "store/Database.h"
#include "store/Schema.h"

namespace {

using Station = ServerStation;

// The store's kind and state as /status tells them.
std::pair<QString, bool> storeState(quint16 port) {
    const QJsonDocument doc = QJsonDocument::fromJson(httpGet(port, "/status").body);
    return {doc["store"]["kind"].toString(), doc["store"]["up"].toBool()};
}

sim::MeterConfig meter(std::uint8_t address, int historyHours, double speed = 0) {
    sim::MeterConfig m;
    m.address = address;
    m.historyHours = historyHours;
    m.speed = speed;
    return m;
}

std::set<double> soundStamps(const std::vector<std::uint8_t>& archive) {
    std::set<double> out;
    for (int k = 0; k < kHourlyRecords; ++k)
        if (const auto r =
                DecodeArchiveRecord(archive.data(), kHourlyRingFirst + 32u * std::uint32_t(k)))
            out.insert(r->StatDate);
    return out;
}

std::vector<double> column(Database& db, const QString& sql) {
    std::vector<double> out;
    auto c = db.prepare(sql);
    while (c && c->next()) out.push_back(c->columnDouble(0));
    return out;
}

double scalar(Database& db, const QString& sql) {
    const auto v = column(db, sql);
    return v.empty() ? -1 : v.front();
}

TEST(ServerEndToEnd, headlessProgramPollsIntoTheServer) {
    sim::Simulator simulator;
    sim::LineConfig line;
    line.meters = {meter(1, 72), meter(2, 72)};
    std::string error;
    ASSERT_TRUE(simulator.addLine(line, &error));
    const DatabaseSettings store = PgTestServer::freshDatabase();
    Station station(store, simulator.tcpPort(0), {"S1", "Узел 'два'"}, {1, 2});
    station.start({"--headless", "--cycles", "1"});
    ASSERT_EQ(station.finish(), 0) << station.errorOutput().toStdString();
    EXPECT_TRUE(station.output().contains("(Узел 'два'): Чтение данных успешно завершено"));
    EXPECT_FALSE(station.output().contains("Ошибка")) << station.output().toStdString();

    Database db;
    ASSERT_TRUE(db.openServer(store, QString()));
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM `S1_H`"), 72);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM `Узел 'два'_H`"), 72);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM `S1_T`"), 1);
    // What people and tools see on the server: dates as dates, numbers as numbers.
    auto types = db.prepare(
        "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'S1_H' "
        "ORDER BY ordinal_position");
    QStringList seen;
    while (types && types->next()) seen << types->columnText(0) + ' ' + types->columnText(1);
    EXPECT_EQ(seen, QStringList({"statdate timestamp without time zone", "vplus double precision",
                                 "vminus double precision", "twork double precision",
                                 "tmin double precision", "tmax double precision",
                                 "ttn double precision", "events smallint"}));
    const auto stored = column(db, "SELECT StatDate FROM `S1_H` ORDER BY StatDate");
    const auto expected = soundStamps(simulator.meter(1)->archive());
    EXPECT_EQ(std::set<double>(stored.begin(), stored.end()), expected);
}

TEST(ServerEndToEnd, unreachableServerEndsTheStartWithOneLine) {
    QTemporaryDir nowhere;
    DatabaseSettings store = PgTestServer::settingsFor(nowhere.path(), "ulm12db");
    Station station(store, 1, {"1"}, {1});
    station.start({"--headless", "--cycles", "1"});
    EXPECT_EQ(station.finish(), 1);
    const QStringList lines = station.errorOutput().trimmed().split('\n');
    ASSERT_EQ(lines.size(), 1) << station.errorOutput().toStdString();
    EXPECT_TRUE(lines[0].startsWith("Невозможно подключиться к серверу базы данных " +
                                    nowhere.path() + ":5432/ulm12db: "))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains("No such file or directory")) << lines[0].toStdString();
    EXPECT_FALSE(QFile::exists(station.folder() + "/base.mdb"));
}

// Two stations with their own device lists poll into one server at the same time; one meter is
// on both lists. Creating its tables twice at once is harmless and its rows are not doubled.
TEST(ServerEndToEnd, twoStationsShareOneServer) {
    sim::Simulator simulator;
    sim::LineConfig line;
    line.meters = {meter(1, 200), meter(2, 200), meter(3, 200)};
    std::string error;
    ASSERT_TRUE(simulator.addLine(line, &error));
    simulator.meter(1)->freeze();
    simulator.meter(2)->freeze();
    simulator.meter(3)->freeze();
    const DatabaseSettings store = PgTestServer::freshDatabase();
    Station a(store, simulator.tcpPort(0), {"A1", "Shared"}, {1, 2});
    Station b(store, simulator.tcpPort(0), {"Shared", "B3"}, {2, 3});
    a.start({"--headless", "--cycles", "2"});
    b.start({"--headless", "--cycles", "2"});
    ASSERT_EQ(a.finish(), 0) << a.errorOutput().toStdString();
    ASSERT_EQ(b.finish(), 0) << b.errorOutput().toStdString();
    for (Station* s : {&a, &b}) {
        EXPECT_FALSE(s->output().contains("Ошибка БД")) << s->output().toStdString();
        EXPECT_EQ(s->count("Запись статистики в БД успешно завершена"), 4)
            << s->output().toStdString();
    }
    Database db;
    ASSERT_TRUE(db.openServer(store, QString()));
    for (const char* n : {"A1", "Shared", "B3"}) {
        EXPECT_EQ(scalar(db, QStringLiteral("SELECT count(*) FROM `%1_H`").arg(n)), 200) << n;
        EXPECT_EQ(scalar(db, QStringLiteral("SELECT count(DISTINCT StatDate) FROM `%1_H`").arg(n)),
                  200)
            << n;
    }
    // The meters' tables, and the shared tables of archive walks that broke off, of summary
    // builds and of which station polls which meter.
    EXPECT_EQ(db.TableNames(), QStringList({"A1_H", "A1_S", "A1_T", "ArchiveWalks", "B3_H", "B3_S",
                                            "B3_T", "HourSummaryBuilds", "Shared_H", "Shared_S",
                                            "Shared_T", "StationDevices"}));
    // Each row counts once in its hour, also the shared meter's that both stations stored.
    for (const char* n : {"A1", "B3", "Shared"}) ExpectSummariesMatchRawRows(db, n);
}

// The server stops in the middle of a run and comes back: polling goes on, the current values
// of the cycles in between wait in the spool and reach the server once, the archive walk after
// the outage resumes from what the server holds. One line says the store went away, one that
// it is back.
TEST(ServerEndToEnd, outageInTheMiddleOfARunLosesNothing) {
    const PgTestServer::Own server(QStringLiteral("outage"));
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    const QString& dir = server.dir();

    sim::Simulator simulator;
    sim::LineConfig line;
    line.meters = {meter(1, 48, 1800)};  // a new hourly record every two seconds
    std::string simError;
    ASSERT_TRUE(simulator.addLine(line, &simError));
    const DatabaseSettings store = PgTestServer::freshDatabase(dir);
    Station station(store, simulator.tcpPort(0), {"O1"}, {1}, 1);
    const QString done = "(O1): Чтение данных успешно завершено";
    station.start({"--headless", "--http", "127.0.0.1:0"});
    ASSERT_TRUE(station.waitFor([&] { return station.count(done) >= 3; }, 60000))
        << station.output().toStdString();
    const quint16 port = station.httpPort();
    ASSERT_NE(port, 0) << station.output().toStdString();
    const QByteArray hourly =
        "ulm12db_archive_records_stored_total{archive=\"hourly\",device=\"O1\"}";
    // The storage steps count what they committed to the server.
    EXPECT_GE(sample(station.scrapeUntil(
                         port, [&](const QByteArray& t) { return sample(t, hourly) >= 40; }),
                     hourly),
              40);
    EXPECT_EQ(storeState(port), std::make_pair(QStringLiteral("postgresql"), true));
    ASSERT_TRUE(PgTestServer::run("pause", dir));
    ASSERT_TRUE(station.waitFor(
        [&] { return station.output().contains("недоступен") && station.count(done) >= 7; }, 60000))
        << station.output().toStdString();
    // The metrics and the status say the store is away while it is (told on the main thread
    // right after the log line, so a scrape may come just before it).
    EXPECT_EQ(
        sample(station.scrapeUntil(
                   port, [](const QByteArray& t) { return sample(t, "ulm12db_store_up") == 0; }),
               "ulm12db_store_up"),
        0);
    EXPECT_EQ(storeState(port), std::make_pair(QStringLiteral("postgresql"), false));
    ASSERT_TRUE(PgTestServer::run("resume", dir));
    ASSERT_TRUE(station.waitFor([&] { return station.output().contains("восстановлена"); }, 90000))
        << station.output().toStdString();
    EXPECT_EQ(
        sample(station.scrapeUntil(
                   port, [](const QByteArray& t) { return sample(t, "ulm12db_store_up") == 1; }),
               "ulm12db_store_up"),
        1);
    const int turnsWhenBack = station.count(done);
    ASSERT_TRUE(station.waitFor([&] { return station.count(done) >= turnsWhenBack + 2; }, 60000));
    station.terminate();  // SIGTERM: the program ends its run cleanly
    ASSERT_EQ(station.finish(), 0) << station.errorOutput().toStdString();
    simulator.meter(1)->freeze();

    const QString& out = station.output();
    EXPECT_EQ(station.count("Сервер базы данных " + store.serverText() + " недоступен"), 1)
        << out.toStdString();
    EXPECT_EQ(
        station.count("Связь с сервером базы данных " + store.serverText() + " восстановлена"), 1)
        << out.toStdString();
    EXPECT_EQ(station.count("Ошибка"), 0) << out.toStdString();
    EXPECT_FALSE(QFile::exists(station.folder() + "/store-spool.txt"));

    Database db;
    ASSERT_TRUE(db.openServer(store, QString()));
    const int turns = station.count(done);
    EXPECT_GE(turns, 9);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM `O1_T`"), turns);
    EXPECT_EQ(scalar(db, "SELECT count(DISTINCT QueryDate) FROM `O1_T`"), turns);
    // Every hour the meter still holds is on the server, once (the last turn read them all).
    const auto stored = column(db, "SELECT StatDate FROM `O1_H` ORDER BY StatDate");
    const std::set<double> unique(stored.begin(), stored.end());
    EXPECT_EQ(unique.size(), stored.size());
    for (double t : soundStamps(simulator.meter(1)->archive()))
        EXPECT_TRUE(unique.count(t)) << oledate::dateTimeText(t).toStdString();
    // The rows the spool replayed summarised their hours like the others.
    EXPECT_EQ(summaries::StateOf(db, "O1"), summaries::State::Complete);
    ExpectSummariesMatchRawRows(db, "O1");
}

// A station 20 ms (round trip) from its server whose only meter stops answering while the
// server is away: no turn stores anything afterwards, and the station still finds the server
// again by itself and writes the row it kept.
TEST(ServerEndToEnd, aStationWithASilentMeterFindsItsServerAgain) {
    const PgTestServer::Own server(QStringLiteral("silent"));
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    QTemporaryDir link;
    const LatencyRelay relay(link.path(), server.dir(), 10);
    ASSERT_TRUE(relay.ok());
    sim::Simulator simulator;
    sim::LineConfig line;
    line.meters = {meter(1, 24)};
    std::string simError;
    ASSERT_TRUE(simulator.addLine(line, &simError));
    DatabaseSettings store = PgTestServer::freshDatabase(server.dir());
    store.host = link.path();
    Station station(store, simulator.tcpPort(0), {"Q1"}, {1}, 1);
    const QString done = "(Q1): Чтение данных успешно завершено";
    station.start({"--headless"});
    ASSERT_TRUE(station.waitFor([&] { return station.count(done) >= 2; }, 60000))
        << station.output().toStdString();
    ASSERT_TRUE(PgTestServer::run("pause", server.dir()));
    ASSERT_TRUE(station.waitFor([&] { return station.output().contains("недоступен"); }, 60000))
        << station.output().toStdString();
    simulator.faults().setProbability(sim::Fault::NoReply, 1.0);
    const int turns = station.count(done);
    ASSERT_TRUE(PgTestServer::run("resume", server.dir()));
    ASSERT_TRUE(station.waitFor([&] { return station.output().contains("восстановлена"); }, 90000))
        << station.output().toStdString();
    EXPECT_LE(station.count(done), turns + 1);  // at most a turn that was under way
    station.terminate();
    ASSERT_EQ(station.finish(), 0) << station.errorOutput().toStdString();
    EXPECT_FALSE(QFile::exists(station.folder() + "/store-spool.txt"));
    store.host = server.dir();
    Database db;
    ASSERT_TRUE(db.openServer(store, QString()));
    // Every finished turn's row, once; a turn the silence broke off may have stored its current
    // values before its archive read failed.
    const double rows = scalar(db, "SELECT count(*) FROM `Q1_T`");
    EXPECT_GE(rows, station.count(done));
    EXPECT_LE(rows, station.count(done) + 1);
    EXPECT_EQ(scalar(db, "SELECT count(DISTINCT QueryDate) FROM `Q1_T`"), rows);
}

// The server stops taking a station's login while it polls (say its password was changed): the
// log says so on a line of its own naming the login, once, beside the one outage line.
TEST(ServerEndToEnd, aRefusedLoginIsALineOfItsOwn) {
    sim::Simulator simulator;
    sim::LineConfig line;
    line.meters = {meter(1, 24)};
    std::string simError;
    ASSERT_TRUE(simulator.addLine(line, &simError));
    DatabaseSettings store = PgTestServer::freshDatabase();
    const QString login = "refused_" + QString::number(QCoreApplication::applicationPid());
    Database admin;
    ASSERT_TRUE(admin.openServer(store, QString()));
    SqlError e;
    ASSERT_TRUE(admin.server()->executeServerText(
        "CREATE ROLE " + login + " LOGIN; GRANT CREATE ON SCHEMA public TO " + login, &e))
        << e.message.toStdString();
    store.user = login;
    Station station(store, simulator.tcpPort(0), {"R1"}, {1}, 1);
    const QString done = "(R1): Чтение данных успешно завершено";
    station.start({"--headless"});
    ASSERT_TRUE(station.waitFor([&] { return station.count(done) >= 1; }, 60000))
        << station.output().toStdString();
    const QString shutOut = "ALTER ROLE " + login +
                            " NOLOGIN; SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                            "WHERE usename = '" +
                            login + "'";
    ASSERT_TRUE(admin.server()->executeServerText(shutOut, &e)) << e.message.toStdString();
    const QString refused = "не принимает вход пользователя " + login;
    ASSERT_TRUE(station.waitFor([&] { return station.count(refused) >= 1; }, 60000))
        << station.output().toStdString();
    const int turns = station.count(done);
    ASSERT_TRUE(station.waitFor([&] { return station.count(done) >= turns + 3; }, 60000));
    station.terminate();
    ASSERT_EQ(station.finish(), 0) << station.errorOutput().toStdString();
    EXPECT_EQ(station.count(refused), 1) << station.output().toStdString();
    EXPECT_EQ(station.count("Сервер базы данных " + store.serverText() + " недоступен"), 1);
    EXPECT_TRUE(station.output().contains("not permitted to log in"));
    ASSERT_TRUE(admin.server()->executeServerText("DROP OWNED BY " + login, &e));
    ASSERT_TRUE(admin.server()->executeServerText("DROP ROLE " + login, &e));
}

// The server readied for stations with logins of their own by the program itself.
TEST(ServerEndToEnd, prepareServerMakesTheLoginsMembersOfTheGroup) {
    const DatabaseSettings store = PgTestServer::freshDatabase();
    const QString login = "st_" + QString::number(QCoreApplication::applicationPid());
    Database admin;
    ASSERT_TRUE(admin.openServer(store, QString()));
    SqlError e;
    ASSERT_TRUE(admin.server()->executeServerText("CREATE ROLE " + login + " LOGIN", &e))
        << e.message.toStdString();
    Station station(store, 1, {"P1"}, {1});
    station.start({"--prepare-server", login});
    ASSERT_EQ(station.finish(), 0) << station.errorOutput().toStdString();
    EXPECT_TRUE(station.output().contains("подготовлен")) << station.output().toStdString();
    const QString members =
        "SELECT count(*) FROM pg_auth_members m JOIN pg_roles g ON g.oid = m.roleid JOIN pg_roles "
        "u ON u.oid = m.member WHERE g.rolname = 'ulm12db_stations' AND u.rolname = '" +
        login + "'";
    EXPECT_EQ(scalar(admin, members), 1);
    Station unknown(store, 1, {"P1"}, {1});
    unknown.start({"--prepare-server", "nobody_at_all"});
    EXPECT_EQ(unknown.finish(), 1);
    EXPECT_TRUE(unknown.errorOutput().contains("nobody_at_all"))
        << unknown.errorOutput().toStdString();
    ASSERT_TRUE(admin.server()->executeServerText("DROP OWNED BY " + login, &e));
    ASSERT_TRUE(admin.server()->executeServerText("DROP ROLE " + login, &e));
}

// A station looks at a meter of another station: the graphs window offers its number and the
// report command makes its report from the server (without a device snapshot).
TEST(ServerEndToEnd, meterOfAnotherStationInGraphsAndReports) {
    sim::Simulator simulator;
    sim::LineConfig line;
    line.meters = {meter(1, 72)};
    std::string error;
    ASSERT_TRUE(simulator.addLine(line, &error));
    const DatabaseSettings store = PgTestServer::freshDatabase();
    Station polling(store, simulator.tcpPort(0), {"Far 1"}, {1});
    polling.start({"--headless", "--cycles", "1"});
    ASSERT_EQ(polling.finish(), 0) << polling.errorOutput().toStdString();

    Station viewer(store, simulator.tcpPort(0), {"Near"}, {7});
    const QString yesterday = QDate::currentDate().addDays(-1).toString("dd.MM.yyyy");
    viewer.start({"--report", "hourly", "--device", "Far 1", "--from", yesterday});
    EXPECT_EQ(viewer.finish(), 0) << viewer.errorOutput().toStdString();
    EXPECT_TRUE(viewer.output().trimmed().endsWith(".xlsx")) << viewer.output().toStdString();
    EXPECT_FALSE(viewer.errorOutput().contains("не найден")) << viewer.errorOutput().toStdString();

    Station unknown(store, simulator.tcpPort(0), {"Near"}, {7});
    unknown.start({"--report", "hourly", "--device", "Nowhere", "--from", yesterday});
    EXPECT_EQ(unknown.finish(), 1);
    EXPECT_TRUE(unknown.errorOutput().contains("Прибор Nowhere не найден в списке приборов"));

    Database db;
    ASSERT_TRUE(db.openServer(store, QString()));
    DeviceTable devices;
    TDevItem near;
    near.InUse = true;
    near.DevNumber = "Near";
    devices.FillSlot(devices.FindFreeSlot(), near);
    Settings settings;
    IniFile file;
    struct : LogSink {
        void AddLogLine(const QString&, int) override {}
    } log;
    TGraphFrm graphs(db, devices, settings, file, log);
    graphs.showFor(QString(), QRect(0, 0, 800, 600));
    auto* box = graphs.findChild<QComboBox*>("CBDevNum");
    ASSERT_TRUE(box);
    QStringList offered;
    for (int i = 0; i < box->count(); ++i) offered << box->itemText(i);
    EXPECT_EQ(offered, QStringList({"Far 1", "Near"}));
}

// An installation moves to the server: every table of base.mdb arrives, dates as dates; a
// second run finds every row there and writes none.
TEST(ServerEndToEnd, copyStoreToServerMovesAnInstallation) {
    const DatabaseSettings store = PgTestServer::freshDatabase();
    Station station(store, 1, {"M1"}, {1});
    {
        Database file;
        ASSERT_TRUE(file.open(station.folder() + "/base.mdb"));
        for (const char* n : {"M1", "it's `odd`"}) {
            ASSERT_TRUE(file.ExecuteStatement(schema::CreateCurrentTable(n)));
            ASSERT_TRUE(file.ExecuteStatement(schema::CreateHourlyTable(n)));
            file.begin();
            for (int h = 0; h < 500; ++h)
                ASSERT_TRUE(file.ExecuteStatement(
                    QStringLiteral("INSERT INTO %1 (StatDate, Vplus, EVENTS) VALUES (%2, %3, %4)")
                        .arg(schema::TableName(n, "_H"))
                        .arg(oledate::fromParts(2026, 1, 1) + h / 24.0, 0, 'g', 17)
                        .arg(h * 0.25)
                        .arg(h % 256)));
            file.commit();
        }
        ASSERT_TRUE(
            file.ExecuteStatement("INSERT INTO `M1_T` (QueryDate, Gplus) VALUES "
                                  "(DateValue('01.12.2026')+TimeValue('10:11:12'), 3.5)"));
        ASSERT_TRUE(file.ExecuteStatement("CREATE TABLE `notes` (id LONG PRIMARY KEY, text TEXT)"));
        ASSERT_TRUE(file.ExecuteStatement("INSERT INTO `notes` VALUES (1, 'Узел на ул. Ленина')"));
    }
    station.start({"--copy-store-to-server"});
    ASSERT_EQ(station.finish(), 0)
        << station.errorOutput().toStdString() << station.output().toStdString();
    EXPECT_TRUE(
        station.output().contains("M1_H: строк в файле 500, записано 500, уже были на сервере 0"))
        << station.output().toStdString();
    EXPECT_TRUE(station.output().contains(
        "Итого: строк в файле 1002, записано 1002, уже были на сервере 0"))
        << station.output().toStdString();

    Database db;
    ASSERT_TRUE(db.openServer(store, QString()));
    // The server builds the summaries of the rows it was given.
    EXPECT_EQ(db.TableNames(),
              QStringList({"HourSummaryBuilds", "M1_H", "M1_S", "M1_T", "it's `odd`_H",
                           "it's `odd`_S", "it's `odd`_T", "notes"}));
    EXPECT_TRUE(station.output().contains("M1_S: часовые сводки построены, строк 1, часов 1"))
        << station.output().toStdString();
    ExpectSummariesMatchRawRows(db, "M1");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM `it's ``odd``_H`"), 500);
    EXPECT_EQ(scalar(db, "SELECT MAX(StatDate) FROM `M1_H`"), oledate::fromParts(2026, 1, 21, 19));
    EXPECT_EQ(scalar(db, "SELECT SUM(EVENTS) FROM `M1_H`"), 500 * 499 / 2 - 256 * 244);
    EXPECT_EQ(scalar(db, "SELECT QueryDate FROM `M1_T`"),
              oledate::fromParts(2026, 12, 1, 10, 11, 12));
    auto note = db.prepare("SELECT text FROM `notes`");
    ASSERT_TRUE(note && note->next());
    EXPECT_EQ(note->columnText(0), "Узел на ул. Ленина");

    Station again(store, 1, {"M1"}, {1});
    QFile::copy(station.folder() + "/base.mdb", again.folder() + "/base.mdb");
    again.start({"--copy-store-to-server"});
    ASSERT_EQ(again.finish(), 0) << again.errorOutput().toStdString();
    EXPECT_TRUE(
        again.output().contains("Итого: строк в файле 1002, записано 0, уже были на сервере 1002"))
        << again.output().toStdString();
}

}  // namespace
