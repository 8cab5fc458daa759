// The server store's connection as a station lives it: a server a few milliseconds away that goes
// and comes back, a server that hangs, a login the server stops taking, a server whose strings are
// not standard, and stations that log in with logins of their own.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QUuid>
#include <functional>

#include "SpoolHelpers.h"
#include "StoreFixture.h"
#include "core/OleDate.h"
#include "devices/TDevItem.h"
#include "graphs/GraphData.h"
#include "link/Tmod07.h"
#include "pg/LatencyRelay.h"
#include "polling/StorageSteps.h"
#include "reports/ReportBuilder.h"
#include "store/Schema.h"
#include "store/postgres/ServerStore.h"

namespace {

// Serves the main thread's events until `done` holds; false after `timeoutMs`.
bool serveUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

QString currentRow(const QString& device, int second) {
    return QStringLiteral(
               "INSERT INTO `%1_T` (QueryDate, Gplus, Gminus, Vplus, Vminus, CycleStart) "
               "VALUES (DateValue('01.12.2026')+TimeValue('10:00:%2'),%3,0,0,0,0)")
        .arg(device)
        .arg(second, 2, 10, QChar('0'))
        .arg(second);
}

// Runs a statement of the server's own language as the server's superuser.
void administer(const QString& dir, const QString& database, const QString& sql) {
    Database admin;
    QString error;
    ASSERT_TRUE(admin.openServer(PgTestServer::settingsFor(dir, database), QString(), &error))
        << error.toStdString();
    SqlError e;
    ASSERT_TRUE(admin.server()->executeServerText(sql, &e))
        << sql.toStdString() << ": " << e.message.toStdString();
}

QString uniqueName(const char* prefix) {
    return QLatin1String(prefix) + QUuid::createUuid().toString(QUuid::Id128).left(12);
}

// A station behind a 10 ms (each way) link whose meter is slow: nothing is stored while the
// server is away and after it is back. The station finds the server again by itself, on the
// back-off's schedule, and the row kept meanwhile reaches the server.
TEST(ServerReconnectionTest, aStationFindsItsServerAgainWithoutStoringAnything) {
    const PgTestServer::Own server(QStringLiteral("relay"));
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    QTemporaryDir link, folder;
    const LatencyRelay relay(link.path(), server.dir(), 10);
    ASSERT_TRUE(relay.ok());
    DatabaseSettings where = PgTestServer::freshDatabase(server.dir());
    where.host = link.path();
    Database db;
    QString error;
    ASSERT_TRUE(db.openServer(where, serverstore::SpoolPath(folder.path()), &error))
        << error.toStdString();
    db.server()->setRetryLimits(200, 1000);
    std::vector<std::pair<bool, QString>> events;
    db.setAvailabilityHandler([&](bool up, const QString& text) { events.push_back({up, text}); });
    RecordingLog log;
    db.collectWith(log);
    ASSERT_TRUE(db.ExecuteStatement(schema::CreateCurrentTable("S")));
    ASSERT_EQ(db.storeRow(spooltest::currentRow("S", 0)), Database::RowResult::Stored);

    ASSERT_TRUE(PgTestServer::run("pause", server.dir()));
    // The turn's row, kept in the spool.
    EXPECT_EQ(db.storeRow(spooltest::currentRow("S", 1)), Database::RowResult::Spooled);
    ASSERT_TRUE(db.isAway());
    // A few failed attempts while the server is down lengthen the wait.
    ASSERT_TRUE(serveUntil([&] { return db.server()->retryWait() >= 800; }));
    ASSERT_TRUE(PgTestServer::run("resume", server.dir()));

    ASSERT_TRUE(serveUntil([&] { return !db.isAway() && events.size() >= 2; }))
        << "the station never came back";
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[0].first);
    EXPECT_TRUE(events[1].first);
    EXPECT_EQ(events[1].second, "записано строк из очереди: 1");
    EXPECT_EQ(db.server()->retryWait(), 200);  // the next outage starts from the first wait
    auto c = db.prepare("SELECT count(*) FROM `S_T`");
    ASSERT_TRUE(c && c->next());
    EXPECT_EQ(c->columnInt(0), 2);
}

// A server that accepts connections and never answers: each attempt is given up after the
// connect's give-up time, not before, and the wait between attempts doubles up to its longest.
TEST(ServerReconnectionTest, aHangingServerIsGivenUpOnAndTriedAgainLessOften) {
    QTemporaryDir link;
    LatencyRelay relay(link.path(), PgTestServer::folder(), 0);
    ASSERT_TRUE(relay.ok());
    DatabaseSettings where = PgTestServer::freshDatabase();
    where.host = link.path();
    Database db;
    QString error;
    ASSERT_TRUE(db.openServer(where, QString(), &error)) << error.toStdString();
    constexpr int kGiveUp = 500, kFirst = 300, kLongest = 1200;
    db.server()->setConnectGiveUp(kGiveUp);
    db.server()->setRetryLimits(kFirst, kLongest);

    relay.setHanging(true);
    relay.dropAll();
    SqlError e;
    ASSERT_TRUE(serveUntil([&] {
        db.ExecuteStatement("DELETE * FROM `nothing`", &e);
        return db.isAway();
    }));
    ASSERT_TRUE(serveUntil([&] {
        const auto held = relay.held();
        return held.size() >= 4 && held[2].isClosed;
    }));
    const auto held = relay.held();
    using std::chrono::milliseconds;
    constexpr auto kSlack = milliseconds(100);  // the relay notices events a little late
    for (int i = 0; i < 3; ++i) {
        const auto open = held[i].closed - held[i].accepted;
        EXPECT_GE(open, milliseconds(kGiveUp) - kSlack) << "attempt " << i << " given up early";
        EXPECT_LT(open, milliseconds(9000)) << "attempt " << i << " never given up";
    }
    // Waits after the 1st, 2nd and 3rd attempt: 600, 1200, 1200 (the longest).
    const int waits[] = {2 * kFirst, kLongest, kLongest};
    for (int i = 0; i < 3; ++i)
        EXPECT_GE(held[i + 1].accepted - held[i].accepted,
                  milliseconds(kGiveUp + waits[i]) - kSlack)
            << "attempt " << i + 1;
    EXPECT_EQ(db.server()->retryWait(), kLongest);
    EXPECT_TRUE(db.isAway());
}

// The server stops taking the station's login while it is connected (say its password was
// changed): the reason is said once, naming the login, and again only when it changes.
TEST(ServerReconnectionTest, aRefusedLoginIsSaidOncePerReason) {
    const QString login = uniqueName("st_");
    const QString dir = PgTestServer::folder();
    administer(dir, "postgres", "CREATE ROLE " + login + " LOGIN");
    DatabaseSettings where = PgTestServer::freshDatabase();
    where.user = login;
    Database db;
    QString error;
    ASSERT_TRUE(db.openServer(where, QString(), &error)) << error.toStdString();
    db.server()->setRetryLimits(50, 200);
    std::vector<std::pair<QString, QString>> refusals;
    db.server()->setRefusalHandler([&](const QString& user, const QString& reason) {
        refusals.push_back({user, reason});
    });
    int outages = 0;
    db.setAvailabilityHandler([&](bool up, const QString&) { outages += up ? 0 : 1; });

    administer(dir, "postgres", "ALTER ROLE " + login + " NOLOGIN");
    administer(
        dir, "postgres",
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + login + "'");
    ASSERT_TRUE(serveUntil([&] {
        db.TableNames();
        return !refusals.empty();
    }));
    EXPECT_EQ(refusals[0].first, login);
    EXPECT_TRUE(refusals[0].second.contains("not permitted to log in"))
        << refusals[0].second.toStdString();
    // More attempts with the same reason say nothing more.
    QElapsedTimer t;
    t.start();
    serveUntil([&] { return t.elapsed() > 1500; }, 3000);
    EXPECT_EQ(refusals.size(), 1u);

    administer(dir, "postgres", "DROP ROLE " + login);
    ASSERT_TRUE(serveUntil([&] { return refusals.size() == 2; }));
    EXPECT_TRUE(refusals[1].second.contains("does not exist")) << refusals[1].second.toStdString();
    EXPECT_EQ(outages, 1);

    administer(dir, "postgres", "CREATE ROLE " + login + " LOGIN");
    ASSERT_TRUE(serveUntil([&] { return !db.isAway(); }));
    EXPECT_EQ(refusals.size(), 2u);
}

// A database whose strings are not standard (backslashes escape): device numbers that would end
// a literal early stay texts.
TEST(ServerSessionTest, hostileDeviceNumbersStayTextsWithoutStandardStrings) {
    const DatabaseSettings where = PgTestServer::freshDatabase();
    administer(where.host, "postgres",
               "ALTER DATABASE " + where.name + " SET standard_conforming_strings = off");
    Database db;
    ASSERT_TRUE(db.openServer(where, QString()));
    storage::WalkGaps open;
    open.hourly = {true, 10, 100, 200};
    open.daily = {true, 20, 300, 400};
    SqlError e;
    for (const char* n : {"A", "B"}) ASSERT_TRUE(storage::SaveWalkGaps(db, n, open, &e)) << n;
    const QStringList hostile = {"\\' OR 1=1 --", "x\\", "\\'); DELETE FROM ArchiveWalks; --"};
    for (const QString& n : hostile) {
        EXPECT_TRUE(storage::SaveWalkGaps(db, n, open, &e))
            << n.toStdString() << e.message.toStdString();
        EXPECT_EQ(storage::LoadWalkGaps(db, n), open) << n.toStdString();
        storage::WalkGaps closed;
        EXPECT_TRUE(storage::SaveWalkGaps(db, n, closed, &e))
            << n.toStdString();  // deletes its own rows
    }
    for (const char* n : {"A", "B"}) EXPECT_EQ(storage::LoadWalkGaps(db, n), open) << n;
    auto c = db.prepare("SELECT count(*) FROM `ArchiveWalks`");
    ASSERT_TRUE(c && c->next());
    EXPECT_EQ(c->columnInt(0), 4);
}

// Two stations with logins of their own on a server readied for them: each writes into the
// other's tables and into tables made before, and a login outside the group that may not read
// the tables is told so by the report and the graph, never "no data".
TEST(ServerSessionTest, stationsWithLoginsOfTheirOwnShareTheTables) {
    const PgTestServer::Own server(QStringLiteral("logins"));
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    const QString& dir = server.dir();
    administer(dir, "postgres", "CREATE ROLE st1 LOGIN");
    administer(dir, "postgres", "CREATE ROLE st2 LOGIN");
    administer(dir, "postgres", "CREATE ROLE outsider LOGIN");
    const DatabaseSettings admin = PgTestServer::freshDatabase(dir);
    {
        Database before;
        ASSERT_TRUE(before.openServer(admin, QString()));
        ASSERT_TRUE(before.ExecuteStatement(schema::CreateHourlyTable("old")));
        QString error;
        ASSERT_TRUE(serverstore::PrepareServer(before, {"st1", "st2"}, &error))
            << error.toStdString();
        // Twice is harmless.
        ASSERT_TRUE(serverstore::PrepareServer(before, {"st1", "st2"}, &error))
            << error.toStdString();
    }
    auto station = [&](const char* login) {
        auto db = std::make_unique<Database>();
        DatabaseSettings s = admin;
        s.user = login;
        QString error;
        EXPECT_TRUE(db->openServer(s, QString(), &error)) << error.toStdString();
        return db;
    };
    auto one = station("st1"), two = station("st2");
    EXPECT_EQ(one->server()->sessionRole(), "ulm12db_stations");
    SqlError e;
    auto run = [&](Database& db, const QString& sql) {
        EXPECT_TRUE(db.ExecuteStatement(sql, &e))
            << sql.toStdString() << ": " << e.message.toStdString();
    };
    run(*one, schema::CreateCurrentTable("1"));
    run(*one, currentRow("1", 1));
    run(*two, currentRow("1", 2));
    run(*two, schema::CreateCurrentTable("2"));
    run(*one, currentRow("2", 1));
    run(*two, "INSERT INTO `old_H` (StatDate, Vplus) VALUES (DateValue('01.12.2026'), 1)");
    run(*one, "DELETE * FROM `2_T`");
    run(*two, "DROP TABLE `1_T`");  // a device removed at one station is removed for all

    // A login outside the group may not read: the readers say so.
    auto outsider = station("outsider");
    RecordingLog log;
    TDevItem slot;
    slot.InUse = true;
    slot.DevNumber = "old";
    slot.ConfigRead = true;
    Tmod07 link;
    QTemporaryDir folder;
    const double day = oledate::fromParts(2026, 12, 1);
    EXPECT_TRUE(reports::MakeReport(*outsider, slot, link,
                                    reports::ReportRequest{false, day, 0, false}, folder.path(),
                                    log)
                    .isEmpty());
    bool said = false;
    for (const auto& [text, level] : log.lines) {
        EXPECT_FALSE(text.contains("Нет данных за выбранный период")) << text.toStdString();
        said = said || (level == LogError && text.contains("permission denied"));
    }
    EXPECT_TRUE(said);
    const graphs::LoadResult graph =
        graphs::LoadGraph(*outsider, "old", graphs::KindHourly, 100, day - 1, day + 1);
    EXPECT_EQ(graph.outcome, graphs::LoadResult::Outcome::DatabaseError);
    EXPECT_TRUE(graph.status.contains("permission denied")) << graph.status.toStdString();
}

}  // namespace
