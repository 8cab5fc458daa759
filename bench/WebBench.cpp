// The web view's server side, in the process, through WebView::handle on a SQLite store (what
// one request costs the listener's thread and a reader, without the network):
// - the meters page's data (/web/api/meters) with 512 meters of a few rows each: one refresh
//   that reads the store (the view's short cache has run out) and one served from that cache;
// - the "all" graph's data (/web/api/series at 1500 points) of one meter with ten years of
//   one-minute rows (about 5.3 million rows in one table), from its hourly summaries, beside the
//   same before the summaries were built.
// With `--make-store meters|decade FOLDER` it only writes such a base.mdb into FOLDER (the
// browser benchmarks start the real program on it) and prints the meter's number and the
// interval of its rows.
#include <sqlite3.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <cmath>
#include <memory>

#include "BenchUtil.h"
#include "core/OleDate.h"
#include "store/Database.h"
#include "store/HourSummaries.h"
#include "store/Schema.h"
#include "web/RecentLog.h"
#include "web/WebData.h"
#include "web/WebStore.h"
#include "web/WebUsers.h"
#include "web/WebView.h"

namespace {

constexpr int kMeters = 512;
constexpr int kRowsPerMeter = 4;
constexpr int kDecadeYears = 10;
const QString kDecadeMeter = QStringLiteral("10001");
const QString kUser = QStringLiteral("dispatcher");
const QString kPassword = QStringLiteral("bench password");

int meterCount() {
    return bench::quick() ? 64 : kMeters;
}
// Quick mode: two months instead of ten years.
qint64 decadeMinutes() {
    return bench::quick() ? 60LL * 24 * 60 : qint64(kDecadeYears * 365.25 * 24 * 60);
}

bool exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    const bool ok = sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK;
    if (!ok) std::fprintf(stderr, "%s: %s\n", sql, message ? message : "?");
    sqlite3_free(message);
    return ok;
}

// Rows of one meter, one a minute, the newest `endMinutesAgo` before now; one transaction and
// one prepared insert, so that millions of rows take seconds.
bool addRows(Database& db, const QString& number, qint64 count, qint64 endMinutesAgo) {
    SqlError e;
    if (!db.ExecuteStatement(schema::CreateCurrentTable(number), &e)) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message));
        return false;
    }
    sqlite3* h = db.handle();
    const QByteArray sql = "INSERT INTO \"" + number.toUtf8() +
                           "_T\" (QueryDate, Gplus, Gminus, Vplus, Vminus, Twork) "
                           "VALUES (?, ?, ?, ?, ?, ?)";
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(h, sql.constData(), -1, &insert, nullptr) != SQLITE_OK) return false;
    const double now = oledate::fromDateTime(QDateTime::currentDateTime());
    const double minute = 1.0 / 1440;
    bool ok = true;
    double volume = 1000;
    for (qint64 i = 0; i < count && ok; ++i) {
        // A daily wave of the flow with a slower seasonal one, so that buckets differ.
        const double flow = 40 + 25 * std::sin(double(i) * 2 * M_PI / 1440) +
                            10 * std::sin(double(i) * 2 * M_PI / (1440 * 365.25));
        volume += flow / 60;
        sqlite3_bind_double(insert, 1, now - double(endMinutesAgo + count - 1 - i) * minute);
        sqlite3_bind_double(insert, 2, flow);
        sqlite3_bind_double(insert, 3, i % 997 == 0 ? 1.5 : 0);
        sqlite3_bind_double(insert, 4, volume);
        sqlite3_bind_double(insert, 5, 0.25);
        sqlite3_bind_double(insert, 6, double(i) / 60);
        ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    return ok;
}

// base.mdb in `folder`: `meters` meters of a few rows each (every eighth silent for a day and a
// half), or the one meter of `decadeMinutes()` rows.
bool makeStore(const QString& folder, bool decade) {
    Database db;
    QString error;
    if (!db.open(QDir(folder).filePath(QStringLiteral("base.mdb")), &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return false;
    }
    if (!exec(db.handle(), "BEGIN")) return false;
    bool ok = true;
    if (decade)
        ok = addRows(db, kDecadeMeter, decadeMinutes(), 1);
    else
        for (int k = 1; k <= meterCount() && ok; ++k)
            ok = addRows(db, QString::number(100000 + k), kRowsPerMeter, k % 8 == 0 ? 36 * 60 : 1);
    return exec(db.handle(), ok ? "COMMIT" : "ROLLBACK") && ok;
}

// Median seconds of running `sql` to its end on a connection of its own (raw SQLite, what the
// store itself needs for the work), once per statement of `statements`.
double rawSeconds(const QString& folder, const std::vector<QByteArray>& statements, int runs) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(QDir(folder).filePath(QStringLiteral("base.mdb")).toUtf8().constData(), &db,
                    SQLITE_OPEN_READONLY, nullptr);
    const double seconds = bench::medianSeconds(runs, [&] {
        for (const QByteArray& sql : statements) {
            sqlite3_stmt* s = nullptr;
            sqlite3_prepare_v2(db, sql.constData(), -1, &s, nullptr);
            while (sqlite3_step(s) == SQLITE_ROW) {
            }
            sqlite3_finalize(s);
        }
    });
    sqlite3_close(db);
    return seconds;
}

// A web view over the store of `folder` with one user, logged in; time moves only when told,
// so that the meters page's cache runs out exactly when the benchmark wants it to.
class View {
public:
    explicit View(const QString& folder) {
        const QString usersFile = QDir(folder).filePath(QStringLiteral("web-users"));
        QString error;
        WebUsers(usersFile).add(kUser, kPassword, &error);
        const QString file = QDir(folder).filePath(QStringLiteral("base.mdb"));
        auto store = std::make_shared<WebStore>([file](QString* e) {
            auto db = std::make_unique<Database>();
            return db->open(file, e) ? std::move(db) : nullptr;
        });
        WebView::Options options;
        options.usersFile = usersFile;
        options.station = QStringLiteral("Станция");
        m_clockMs = QDateTime::currentMSecsSinceEpoch();
        m_view = std::make_unique<WebView>(
            options, store, [] { return QByteArray("{\"devices\":[]}"); }, &m_log,
            [](const QString&, int) {}, [this] { return m_clockMs; });
        logIn();
    }
    // The body of a GET; empty (with a line on stderr) when it did not answer 200.
    QByteArray get(const QString& pathAndQuery) {
        const HttpResponse r = m_view->handle(request("GET", pathAndQuery));
        if (r.status != 200) {
            std::fprintf(stderr, "%s: %d %s\n", qPrintable(pathAndQuery), r.status,
                         r.body.left(300).constData());
            return {};
        }
        return r.body;
    }
    void advance(qint64 ms) { m_clockMs += ms; }
    bool loggedIn() const { return !m_cookie.isEmpty(); }

private:
    HttpRequest request(const QByteArray& method, const QString& pathAndQuery) {
        const QUrl url(QStringLiteral("http://127.0.0.1") + pathAndQuery);
        HttpRequest r;
        r.method = method;
        r.path = url.path(QUrl::FullyEncoded).toLatin1();
        r.query = url.query(QUrl::FullyEncoded).toLatin1();
        r.peer = QHostAddress::LocalHost;
        if (!m_cookie.isEmpty()) r.headers.emplace_back("cookie", m_cookie);
        return r;
    }
    void logIn() {
        const HttpResponse page = m_view->handle(request("GET", QStringLiteral("/web/login")));
        static const QRegularExpression kToken(QStringLiteral("name=\"csrf\" value=\"([^\"]+)\""));
        const QString token = kToken.match(QString::fromUtf8(page.body)).captured(1);
        HttpRequest post = request("POST", QStringLiteral("/web/login"));
        post.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
        post.body = "user=" + QUrl::toPercentEncoding(kUser) +
                    "&password=" + QUrl::toPercentEncoding(kPassword) +
                    "&csrf=" + QUrl::toPercentEncoding(token);
        QByteArray set;
        for (const auto& [name, value] : m_view->handle(post).extraHeaders)
            if (name == "Set-Cookie") set = value;
        m_cookie = set.left(set.indexOf(';'));
    }

    qint64 m_clockMs = 0;
    RecentLog m_log;
    std::unique_ptr<WebView> m_view;
    QByteArray m_cookie;
};

int benchMeters() {
    QTemporaryDir dir;
    if (!makeStore(dir.path(), false)) return 1;
    View view(dir.path());
    if (!view.loggedIn()) return 1;
    const QString tag = QStringLiteral("web.meters_%1").arg(meterCount());
    bool complete = true;
    // Every run after the cache has run out: the store is read again.
    const double fresh = bench::medianSeconds(21, [&] {
        view.advance(60 * 1000);
        const QByteArray body = view.get(QStringLiteral("/web/api/meters"));
        complete = complete && body.count("\"number\"") == meterCount();
    });
    const double cached = bench::medianSeconds(21, [&] {
        view.advance(1);
        view.get(QStringLiteral("/web/api/meters"));
    });
    std::vector<QByteArray> newest;
    for (int k = 1; k <= meterCount(); ++k)
        newest.push_back("SELECT QueryDate, Gplus, Gminus, Vplus, Vminus FROM \"" +
                         QByteArray::number(100000 + k) + "_T\" ORDER BY QueryDate DESC LIMIT 1");
    const double raw = rawSeconds(dir.path(), newest, 21);
    if (!complete) {
        std::fprintf(stderr, "the meters page's data did not list every meter\n");
        return 1;
    }
    bench::print(tag.toStdString() + ".refresh_server", fresh * 1000, "ms");
    bench::print(tag.toStdString() + ".refresh_server.reference_goal", 20, "ms");
    bench::print(tag.toStdString() + ".refresh_server_cached", cached * 1000, "ms");
    bench::print(tag.toStdString() + ".reference_raw_sqlite_newest_rows", raw * 1000, "ms");
    return 0;
}

int benchDecadeSeries() {
    QTemporaryDir dir;
    QElapsedTimer made;
    made.start();
    if (!makeStore(dir.path(), true)) return 1;
    const double makeSeconds = made.elapsed() / 1000.0;
    View view(dir.path());
    if (!view.loggedIn()) return 1;
    // The interval the page's "all" asks for: from the first row to the last.
    const QJsonObject meter =
        QJsonDocument::fromJson(view.get(QStringLiteral("/web/api/meter?device=") + kDecadeMeter))
            .object();
    const qint64 from = qint64(meter.value(QStringLiteral("first")).toDouble()) - 60;
    const qint64 to = qint64(meter.value(QStringLiteral("last")).toDouble()) + 60;
    const QString url = QStringLiteral("/web/api/series?device=%1&from=%2&to=%3&points=1500")
                            .arg(kDecadeMeter)
                            .arg(from)
                            .arg(to);
    // A run the view refuses (its statement time limit ran out) counts with the time it took;
    // how many were refused is a figure of its own.
    int refused = 0;
    bool wrongRows = false;
    bool exactRows = true;  // raw buckets count every row; the summaries' count may stop early
    auto measure = [&] {
        return bench::medianSeconds(5, [&] {
            const QByteArray body = view.get(url);
            if (body.isEmpty()) {
                ++refused;
                return;
            }
            const qint64 rows = qint64(
                QJsonDocument::fromJson(body).object().value(QStringLiteral("rows")).toDouble(-1));
            if (exactRows && rows != decadeMinutes()) {
                std::fprintf(stderr, "the series counted %lld rows of %lld\n", rows,
                             decadeMinutes());
                wrongRows = true;
            }
        });
    };
    // A store that has no hourly summaries yet (an old file before --build-summaries): the view
    // makes its buckets from every row.
    const double withoutSummaries = measure();
    const int refusedWithout = refused;
    refused = 0;
    // Then as the program keeps a meter: with its summaries, built here as --build-summaries does.
    double buildSeconds = 0;
    {
        Database db;
        QString error;
        if (!db.open(QDir(dir.path()).filePath(QStringLiteral("base.mdb")), &error)) return 1;
        QElapsedTimer built;
        built.start();
        SqlError e;
        if (!summaries::Prepare(db, kDecadeMeter, &e) || !summaries::Build(db, kDecadeMeter).ok) {
            std::fprintf(stderr, "summaries: %s\n", qPrintable(e.message));
            return 1;
        }
        buildSeconds = built.elapsed() / 1000.0;
    }
    exactRows = false;
    const double series = measure();
    const int runs = bench::quick() ? 1 : 5;
    // The same buckets made by the store in one statement: what the whole scan costs there.
    const double bucketDays = std::ceil(double(to - from) / 1500) / 86400;
    const QByteArray grouped =
        "SELECT CAST((QueryDate - " +
        QByteArray::number(webdata::oleFromSeconds(double(from)), 'g', 17) + ") / " +
        QByteArray::number(bucketDays, 'g', 17) +
        " AS INTEGER) AS b, min(Gplus), max(Gplus), avg(Gplus), min(Gminus), max(Gminus), "
        "avg(Gminus), min(Vplus), max(Vplus), avg(Vplus), min(Vminus), max(Vminus), avg(Vminus) "
        "FROM \"" +
        kDecadeMeter.toUtf8() + "_T\" GROUP BY b";
    const double raw = rawSeconds(dir.path(), {grouped}, 3);
    if (wrongRows) return 1;
    const QString tag = QStringLiteral("web.series_%1_rows.all_1500_points").arg(decadeMinutes());
    bench::print(tag.toStdString(), series * 1000, "ms");
    bench::print(tag.toStdString() + ".reference_goal_graph_on_screen", 1000, "ms");
    bench::print(tag.toStdString() + ".reference_raw_sqlite_group_by", raw * 1000, "ms");
    bench::print(tag.toStdString() + ".refused_runs", 100.0 * refused / runs, "%");
    bench::print(tag.toStdString() + ".reference_without_summaries", withoutSummaries * 1000, "ms");
    bench::print(tag.toStdString() + ".reference_without_summaries.refused_runs",
                 100.0 * refusedWithout / runs, "%");
    bench::print(
        QStringLiteral("web.series_%1_rows.summaries_built").arg(decadeMinutes()).toStdString(),
        buildSeconds, "s");
    bench::print(
        QStringLiteral("web.series_%1_rows.store_written").arg(decadeMinutes()).toStdString(),
        makeSeconds, "s");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args[1] == QLatin1String("--make-store")) {
        const bool decade = args[2] == QLatin1String("decade");
        if (!decade && args[2] != QLatin1String("meters")) return 2;
        if (!makeStore(args[3], decade)) return 1;
        // As the program keeps a meter: its hourly summaries beside its rows.
        if (decade) {
            Database db;
            QString error;
            SqlError e;
            if (!db.open(QDir(args[3]).filePath(QStringLiteral("base.mdb")), &error) ||
                !summaries::Prepare(db, kDecadeMeter, &e) || !summaries::Build(db, kDecadeMeter).ok)
                return 1;
        }
        std::printf("%s %d %lld\n", qPrintable(kDecadeMeter), meterCount(), decadeMinutes());
        return 0;
    }
    const int meters = benchMeters();
    const int series = benchDecadeSeries();
    return meters || series;
}
