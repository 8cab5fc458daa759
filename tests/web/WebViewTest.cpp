/*
 * Checks the web view end to end over a real HTTP endpoint, plus the user file, the user command
 * of the program, the store's reopening of a replaced file and TLS. The `WebViewTest` fixture
 * builds a program folder with a store file of two meters and hourly records of one, then `start`
 * wraps it in a `WebStore` whose factory opens the file, builds a `WebView` with options and
 * callbacks, and registers it on an `HttpEndpoint` on a free loopback port. Most tests first log
 * in through the form: GET the login page for its csrf token, then POST user, password and token,
 * and send the returned cookie with later requests. Other tests call `WebView::handle` directly,
 * with a fake clock or a remote peer address.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>
#include <cmath>
#include <memory>

#include "core/OleDate.h"
#include "reports/Xlsx.h"
#include "service/HttpClient.h"
#include "service/HttpEndpoint.h"
#include "service/ServiceMetrics.h"
#include "service/TlsFiles.h"
#include "store/Database.h"
#include "store/HourSummaries.h"
#include "store/Schema.h"
#include "web/RecentLog.h"
#include "web/WebData.h"
#include "web/WebStore.h"
#include "web/WebUsers.h"
#include "web/WebView.h"

namespace {

using Reply = HttpReply;

// Keeps only the `name=value` part of the Set-Cookie header, before the first ';'. With no ';'
// `indexOf` gives -1 and `left(-1)` keeps the whole header. An absent header gives an empty
// cookie.
QByteArray sessionCookie(const Reply& r) {
    const QByteArray set = r.header("Set-Cookie");
    return set.left(set.indexOf(';'));
}

// Fetches a fresh login page and pulls the value of its hidden csrf field. With no match,
// `captured(1)` is empty, so the login that follows is refused for a missing token.
QByteArray loginToken(quint16 port) {
    const Reply page = httpRequest(port, "GET", "/web/login");
    static const QRegularExpression kToken(QStringLiteral("name=\"csrf\" value=\"([^\"]+)\""));
    return kToken.match(QString::fromUtf8(page.body)).captured(1).toLatin1();
}

// Builds a urlencoded form body with '&' between fields. Names go in as they are and values are
// percent-encoded as UTF-8, so `{"user","a b"},{"csrf","x"}` gives `user=a%20b&csrf=x`.
QByteArray form(std::initializer_list<std::pair<const char*, QString>> fields) {
    QByteArray out;
    for (const auto& [name, value] : fields) {
        if (!out.isEmpty()) out += '&';
        out += QByteArray(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return out;
}

// A program folder with one meter of 30 one-minute rows and a web view over it, served by the
// real HTTP endpoint on a free loopback port.
class WebViewTest : public ::testing::Test {
protected:
    // One minute-row per step from `kFirst`, so the rows span `kFirst` to `kFirst + 29*60`
    // seconds.
    static constexpr int kRows = 30;
    // 01.12.2026 10:00 as wall-clock seconds.
    const double kFirst = webdata::secondsFromOle(oledate::fromParts(2026, 12, 1, 10, 0));

    // Every test gets the same file: meter 1001 and a meter whose number is an HTML snippet, each
    // with `kRows` minute rows, and 36 hourly rows of 1001.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_file = m_dir.filePath(QStringLiteral("base.mdb"));
        Database db;
        QString error;
        ASSERT_TRUE(db.open(m_file, &error)) << error.toStdString();
        addMeter(db, QStringLiteral("1001"));
        addMeter(db, QStringLiteral("<img src=x onerror=alert(1)>"));
        // A day and a half of hourly records of 1001 from 01.12.2026 00:00.
        SqlError e;
        // StatDate takes the `:FromDate` value and Vplus the `:ToDate` value.
        auto hourly =
            db.prepare(QStringLiteral("INSERT INTO `1001_H` (StatDate, Vplus, Vminus) "
                                      "VALUES (:FromDate, :ToDate, 0)"));
        // 36 hours run from 01.12.2026 00:00 into 12:00 of the next day, so the daily report
        // window 00:00 to 24:00 holds 24 of them.
        for (int h = 0; h < 36; ++h) {
            // `h / 24.0` is a fraction of a day in an OLE date, so h = 1 is 01:00 with Vplus 1000
            // + 10 = 1010, the value the report test looks for in the workbook.
            hourly->bindDouble(":FromDate", oledate::fromParts(2026, 12, 1) + h / 24.0);
            hourly->bindDouble(":ToDate", 1000 + 10 * h);
            ASSERT_TRUE(hourly->run(&e)) << e.message.toStdString();
        }
    }
    // Creates a meter's current and hourly tables and fills the current table through
    // `schema::TableName`, so odd numbers such as the HTML snippet still make a valid table name.
    void addMeter(Database& db, const QString& n) {
        SqlError e;
        ASSERT_TRUE(db.ExecuteStatement(schema::CreateCurrentTable(n), &e))
            << e.message.toStdString();
        ASSERT_TRUE(db.ExecuteStatement(schema::CreateHourlyTable(n), &e));
        // Gplus cycles through 0..6 (`i % 7`), while Gminus, Vplus and Vminus stay 0, 100 and 1.
        // The CSV test expects the first row as `0;0;100;1`.
        auto insert =
            db.prepare(QStringLiteral("INSERT INTO ") + schema::TableName(n, QStringLiteral("_T")) +
                       QStringLiteral(" (QueryDate, Gplus, Gminus, Vplus, Vminus) VALUES "
                                      "(:FromDate, :ToDate, 0, 100, 1)"));
        for (int i = 0; i < kRows; ++i) {
            insert->bindDouble(":FromDate", webdata::oleFromSeconds(kFirst + 60 * i));
            insert->bindDouble(":ToDate", i % 7);
            ASSERT_TRUE(insert->run(&e)) << e.message.toStdString();
        }
    }

    // `withUser` writes a user into the users file before the view is built. Without it the view
    // runs with no users, which the local-only test relies on. Passing `tls` turns on
    // `options.secure` and TLS on the endpoint.
    void start(bool withUser, std::optional<QSslConfiguration> tls = std::nullopt) {
        if (withUser) {
            WebUsers users(usersFile());
            QString error;
            ASSERT_TRUE(
                users.add(QStringLiteral("dispatcher"), QStringLiteral("верный пароль"), &error))
                << error.toStdString();
        }
        const QString file = m_file;
        // The factory captures the path by value and opens the file on each call, returning null
        // with `error` set when opening fails. The unopenable-store test depends on that.
        auto store = std::make_shared<WebStore>([file](QString* error) {
            auto db = std::make_unique<Database>();
            return db->open(file, error) ? std::move(db) : nullptr;
        });
        WebView::Options options;
        options.usersFile = usersFile();
        options.station = QStringLiteral("Станция 1");
        options.templatesFolder = m_dir.filePath(QStringLiteral("Templates"));
        options.secure = tls.has_value();
        // The status callback and the log sink read and write fixture members. They stay valid
        // because `m_web` is declared after `m_metrics`, `m_log` and `m_lines`, so it is destroyed
        // before them.
        m_web = std::make_shared<WebView>(
            options, store, [this] { return m_metrics.statusJson(); }, &m_log,
            [this](const QString& text, int level) {
                m_lines.push_back({text, level});
            });
        m_endpoint = std::make_unique<HttpEndpoint>(m_metrics);
        WebView::serveOn(*m_endpoint, m_web);
        // TLS is set before `start`, so the listener never serves a connection in clear text.
        if (tls) m_endpoint->setTls(*tls);
        ListenAddress where;
        QString error;
        // Port 0 lets the system pick a free port. `port()` reads back the one actually bound.
        ASSERT_TRUE(ListenAddress::parse(QStringLiteral("127.0.0.1:0"), &where, &error));
        ASSERT_TRUE(m_endpoint->start(where, &error)) << error.toStdString();
    }
    QString usersFile() const { return m_dir.filePath(QStringLiteral("web-users")); }
    quint16 port() const { return m_endpoint->port(); }

    // A login through the form with the fixture's user. The status is only EXPECTed, so a refused
    // login returns an empty cookie, which callers ASSERT against.
    QByteArray logIn() {
        const Reply r = httpRequest(port(), "POST", "/web/login", {},
                                    form({{"user", QStringLiteral("dispatcher")},
                                          {"password", QStringLiteral("верный пароль")},
                                          {"csrf", QString::fromLatin1(loginToken(port()))}}));
        EXPECT_EQ(r.status, 303);
        return sessionCookie(r);
    }

    // Members are destroyed in reverse order: the endpoint, declared last, stops first, and the
    // temporary folder with the store file goes last.
    QTemporaryDir m_dir;
    QString m_file;
    ServiceMetrics m_metrics;
    RecentLog m_log;
    std::vector<std::pair<QString, int>> m_lines;
    std::shared_ptr<WebView> m_web;
    std::unique_ptr<HttpEndpoint> m_endpoint;
};

// Cuts both bounds to whole seconds, so `kFirst - 1` and `kFirst + 1800` go out as plain integers.
QByteArray interval(double from, double to) {
    return "&from=" + QByteArray::number(qint64(from)) + "&to=" + QByteArray::number(qint64(to));
}

// Every data URL here needs a session and answers 401 without one.
const QByteArray kDataUrls[] = {
    "/web/api/meters",
    "/web/api/meter?device=1001",
    "/web/api/series?device=1001&from=0&to=2000000000",
    "/web/api/archive?device=1001&kind=hourly&from=0&to=2000000000&page=0",
    "/web/api/log",
    "/web/api/session",
    "/web/download/csv?device=1001&kind=current&from=0&to=2000000000",
};
// HTML pages answer a missing session with a redirect to the login page instead of 401.
const QByteArray kPages[] = {"/web/", "/web", "/web/meter?device=1001", "/web/log"};

TEST_F(WebViewTest, nothingAnswersWithoutASessionAndEverythingWithOne) {
    start(true);
    for (const QByteArray& url : kDataUrls) {
        const Reply r = httpRequest(port(), "GET", url);
        EXPECT_EQ(r.status, 401) << url.constData();
        // The session endpoint is left out of the leak check. Every other refusal must not carry
        // the meter number.
        EXPECT_FALSE(r.body.contains("1001") && url != "/web/api/session") << url.constData();
    }
    for (const QByteArray& url : kPages) {
        const Reply r = httpRequest(port(), "GET", url);
        EXPECT_EQ(r.status, 303) << url.constData();
        EXPECT_EQ(r.header("Location"), "/web/login") << url.constData();
    }
    const QByteArray cookie = logIn();
    ASSERT_FALSE(cookie.isEmpty());
    for (const QByteArray& url : kDataUrls)
        EXPECT_EQ(httpRequest(port(), "GET", url, cookie).status, 200) << url.constData();
    for (const QByteArray& url : kPages)
        EXPECT_EQ(httpRequest(port(), "GET", url, cookie).status, 200) << url.constData();
    // A forged or stale cookie is no session.
    EXPECT_EQ(httpRequest(port(), "GET", "/web/api/meters", "ulm_session=forged").status, 401);
}

TEST_F(WebViewTest, sessionCookieIsHttpOnlyStrictAndEndsAtLogout) {
    start(true);
    const Reply login = httpRequest(port(), "POST", "/web/login", {},
                                    form({{"user", QStringLiteral("dispatcher")},
                                          {"password", QStringLiteral("верный пароль")},
                                          {"csrf", QString::fromLatin1(loginToken(port()))}}));
    const QByteArray set = login.header("Set-Cookie");
    EXPECT_TRUE(set.contains("HttpOnly")) << set.constData();
    EXPECT_TRUE(set.contains("SameSite=Strict")) << set.constData();
    // The fixture serves plain HTTP here, so a Secure cookie would never be sent back by a
    // browser.
    EXPECT_FALSE(set.contains("Secure")) << "plain HTTP cannot carry a Secure cookie back";
    const QByteArray cookie = sessionCookie(login);
    ASSERT_GE(cookie.size(), 40);  // 32 random bytes

    // Logout needs the session's own form token.
    EXPECT_EQ(httpRequest(port(), "POST", "/web/logout", cookie, "csrf=wrong").status, 403);
    EXPECT_EQ(httpRequest(port(), "GET", "/web/api/meters", cookie).status, 200);
    // The session endpoint reports the csrf token bound to this session, which the logout form
    // must send.
    const QString csrf =
        httpRequest(port(), "GET", "/web/api/session", cookie).json()["csrf"].toString();
    ASSERT_FALSE(csrf.isEmpty());
    const Reply out = httpRequest(port(), "POST", "/web/logout", cookie, form({{"csrf", csrf}}));
    EXPECT_EQ(out.status, 303);
    // After logout the same cookie value no longer opens data or pages.
    EXPECT_EQ(httpRequest(port(), "GET", "/web/api/meters", cookie).status, 401);
    EXPECT_EQ(httpRequest(port(), "GET", "/web/", cookie).header("Location"), "/web/login");
}

TEST_F(WebViewTest, failedLoginsSayNothingOfWhichPartWasWrongAndAreLogged) {
    start(true);
    const Reply wrongPassword =
        httpRequest(port(), "POST", "/web/login", {},
                    form({{"user", QStringLiteral("dispatcher")},
                          {"password", QStringLiteral("x")},
                          {"csrf", QString::fromLatin1(loginToken(port()))}}));
    const Reply unknownUser =
        httpRequest(port(), "POST", "/web/login", {},
                    form({{"user", QStringLiteral("nobody")},
                          {"password", QStringLiteral("верный пароль")},
                          {"csrf", QString::fromLatin1(loginToken(port()))}}));
    // A wrong password and an unknown user get the same status and the same message, so a reply
    // tells no one which part was wrong.
    EXPECT_EQ(wrongPassword.status, 401);
    EXPECT_EQ(unknownUser.status, 401);
    EXPECT_TRUE(wrongPassword.header("Set-Cookie").isEmpty());
    const QString message = QStringLiteral("Неверное имя пользователя или пароль");
    EXPECT_TRUE(QString::fromUtf8(wrongPassword.body).contains(message));
    EXPECT_TRUE(QString::fromUtf8(unknownUser.body).contains(message));
    ASSERT_GE(m_lines.size(), 2u);
    // The first line the sink received comes from the wrong-password attempt, at level 2, and
    // names the peer address.
    EXPECT_EQ(m_lines[0].second, 2);
    EXPECT_TRUE(m_lines[0].first.contains(QStringLiteral("127.0.0.1")));
    // Without the form's token there is no login, even with the right password.
    EXPECT_EQ(httpRequest(port(), "POST", "/web/login", {},
                          form({{"user", QStringLiteral("dispatcher")},
                                {"password", QStringLiteral("верный пароль")}}))
                  .status,
              403);
}

// Builds the view directly with no store, no status and no log, and a clock lambda that returns
// `now` in milliseconds. A step of 1000 is one second.
TEST(WebViewThrottle, afterFiveFailuresOneTryASecond) {
    QTemporaryDir dir;
    WebUsers users(dir.filePath(QStringLiteral("web-users")));
    QString error;
    ASSERT_TRUE(users.add(QStringLiteral("u"), QStringLiteral("p"), &error));
    qint64 now = 1000000;
    WebView::Options options;
    options.usersFile = dir.filePath(QStringLiteral("web-users"));
    // The clock is the only callback given, so the throttle runs on `now` and not on wall time.
    WebView view(options, nullptr, {}, nullptr, {}, [&now] { return now; });
    // Each attempt takes a fresh token from a login page, then posts from one fixed peer address,
    // so all failures count against that peer.
    auto attempt = [&](const QString& password) {
        HttpRequest token;
        token.method = "GET";
        token.path = "/web/login";
        const QByteArray page = view.handle(token).body;
        static const QRegularExpression kToken(QStringLiteral("name=\"csrf\" value=\"([^\"]+)\""));
        HttpRequest r;
        r.method = "POST";
        r.path = "/web/login";
        r.peer = QHostAddress(QStringLiteral("192.0.2.7"));
        r.body = form({{"user", QStringLiteral("u")},
                       {"password", password},
                       {"csrf", kToken.match(QString::fromUtf8(page)).captured(1)}});
        return view.handle(r).status;
    };
    // The first `kFreeFailures` wrong passwords are plain refusals with 401, not throttled.
    for (int i = 0; i < WebSessions::kFreeFailures; ++i)
        EXPECT_EQ(attempt(QStringLiteral("no")), 401);
    // Right after them, even the correct password gets 429 at the same instant.
    EXPECT_EQ(attempt(QStringLiteral("p")), 429) << "even the right password waits its turn";
    now += 1000;
    EXPECT_EQ(attempt(QStringLiteral("p")), 303);
    // After the successful login, a wrong password is a plain 401 again and not 429.
    EXPECT_EQ(attempt(QStringLiteral("no")), 401) << "a good login forgets the failures";
}

TEST_F(WebViewTest, everyAnswerCarriesTheSecurityHeaders) {
    start(true);
    // The headers are checked on the login page, data refused for lacking a session, a static
    // file, metrics, status and an unknown path. None of these requests carries a cookie.
    for (const QByteArray& url : {QByteArray("/web/login"), QByteArray("/web/api/meters"),
                                  QByteArray("/web/static/meters.js"), QByteArray("/metrics"),
                                  QByteArray("/status"), QByteArray("/web/nothing")}) {
        const Reply r = httpRequest(port(), "GET", url);
        const QByteArray csp = r.header("Content-Security-Policy");
        EXPECT_TRUE(csp.contains("script-src 'self'")) << url.constData();
        EXPECT_TRUE(csp.contains("frame-ancestors 'none'")) << url.constData();
        EXPECT_FALSE(csp.contains("unsafe-inline")) << url.constData();
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << url.constData();
    }
}

TEST_F(WebViewTest, requestsOutOfRangeAreRefusedWithAReason) {
    start(true);
    const QByteArray cookie = logIn();
    struct Case {
        const char* url;
        int status;
    };
    // 400 cases: an empty interval (from == to), a reversed or non-numeric bound, an end past the
    // allowed range, too few or too many points, a negative page, an unknown archive kind, and a
    // negative log position. 404 cases: an unknown device, an empty device, and a number made of
    // SQL text.
    const Case cases[] = {
        {"/web/api/series?device=1001&from=100&to=100", 400},
        {"/web/api/series?device=1001&from=200&to=100", 400},
        {"/web/api/series?device=1001&from=abc&to=100", 400},
        {"/web/api/series?device=1001&from=0&to=99999999999", 400},
        {"/web/api/series?device=1001&from=0&to=100&points=5", 400},
        {"/web/api/series?device=1001&from=0&to=100&points=100000", 400},
        {"/web/api/archive?device=1001&kind=hourly&from=0&to=100&page=-1", 400},
        {"/web/api/archive?device=1001&kind=weekly&from=0&to=100&page=0", 400},
        {"/web/api/series?device=9999&from=0&to=100", 404},
        {"/web/api/series?device=%27%3B%20DROP%20TABLE%20%601001_T%60%3B%20--&from=0&to=100", 404},
        {"/web/api/meter?device=", 404},
        {"/web/api/log?after=-5", 400},
    };
    for (const Case& c : cases) {
        const Reply r = httpRequest(port(), "GET", c.url, cookie);
        EXPECT_EQ(r.status, c.status) << c.url;
        // Every refusal carries a non-empty `error` text in its JSON body.
        EXPECT_FALSE(r.json()["error"].toString().isEmpty()) << c.url;
    }
    // The hostile number did nothing to the store.
    EXPECT_EQ(httpRequest(port(), "GET", "/web/api/meter?device=1001", cookie).status, 200);
}

TEST_F(WebViewTest, hostileNumbersTravelAsDataPercentEncoded) {
    start(true);
    const QByteArray cookie = logIn();
    const QJsonArray meters =
        httpRequest(port(), "GET", "/web/api/meters", cookie).json()["meters"].toArray();
    QStringList numbers;
    for (const QJsonValue& m : meters) numbers << m.toObject()["number"].toString();
    // The meter whose number is an HTML snippet is listed with its number unchanged, as a JSON
    // string.
    EXPECT_TRUE(numbers.contains(QStringLiteral("<img src=x onerror=alert(1)>")));
    // The number goes into the query percent-encoded and comes back decoded in the meter's JSON.
    const QByteArray url = "/web/api/meter?device=" +
                           QUrl::toPercentEncoding(QStringLiteral("<img src=x onerror=alert(1)>"));
    EXPECT_EQ(httpRequest(port(), "GET", url, cookie).json()["number"].toString(),
              QStringLiteral("<img src=x onerror=alert(1)>"));
}

TEST_F(WebViewTest, seriesSendsRowsUntilTwoPerPointThenMinimumAndMaximumPerBucket) {
    start(true);
    const QByteArray cookie = logIn();
    // The range runs from one second before the first row to one minute past the last, so all 30
    // rows fall inside it.
    const QByteArray range = interval(kFirst - 1, kFirst + 60 * kRows);
    // 30 rows at 15 points: two per point, still the rows themselves.
    QJsonObject raw =
        httpRequest(port(), "GET", "/web/api/series?device=1001&points=15" + range, cookie).json();
    EXPECT_EQ(raw["kind"].toString(), QStringLiteral("raw"));
    EXPECT_EQ(raw["t"].toArray().size(), kRows);
    // At 10 points: buckets whose minimum and maximum hold every row's value.
    QJsonObject buckets =
        httpRequest(port(), "GET", "/web/api/series?device=1001&points=10" + range, cookie).json();
    ASSERT_EQ(buckets["kind"].toString(), QStringLiteral("buckets"));
    const QJsonArray t = buckets["t"].toArray();
    EXPECT_LE(t.size(), 10);
    const QJsonObject g = buckets["values"].toObject()["Gplus"].toObject();
    const QJsonArray mins = g["min"].toArray(), maxs = g["max"].toArray();
    const double bucket = buckets["bucketSeconds"].toDouble();
    for (int i = 0; i < kRows; ++i) {
        const double at = kFirst + 60 * i, value = i % 7;
        bool inside = false;
        // A row belongs to bucket b when `t[b] <= at < t[b] + bucket`. Its value, 0 to 6, must
        // then lie within that bucket's min and max.
        for (int b = 0; b < t.size(); ++b)
            if (at >= t[b].toDouble() && at < t[b].toDouble() + bucket)
                inside = mins[b].toDouble() <= value && value <= maxs[b].toDouble();
        EXPECT_TRUE(inside) << "row " << i;
    }
    // `rows` still counts every source row, not the number of buckets.
    EXPECT_EQ(buckets["rows"].toInt(), kRows);
}

// Meter 2002 is made before `start`, with its summaries prepared by `summaries::Prepare`, so the
// view finds them when it reads the store.
TEST_F(WebViewTest, longIntervalsComeFromTheHourlySummaries) {
    // Three days of one-minute rows of a second meter, its summaries kept by the store.
    {
        Database db;
        QString error;
        ASSERT_TRUE(db.open(m_file, &error));
        SqlError e;
        const QString n = QStringLiteral("2002");
        ASSERT_TRUE(db.ExecuteStatement(schema::CreateCurrentTable(n), &e));
        ASSERT_TRUE(summaries::Prepare(db, n, &e)) << e.message.toStdString();
        // The 4320 inserts (3 × 1440 minutes) run in one transaction. `(i * 37) % 101` spreads the
        // values over 0 to 100.
        ASSERT_TRUE(db.begin());
        auto insert =
            db.prepare(QStringLiteral("INSERT INTO `2002_T` (QueryDate, Gplus, Gminus, "
                                      "Vplus, Vminus) VALUES (:FromDate, :ToDate, 0, "
                                      "1, 0)"));
        for (int i = 0; i < 3 * 1440; ++i) {
            insert->bindDouble(":FromDate", webdata::oleFromSeconds(kFirst + 60 * i));
            insert->bindDouble(":ToDate", (i * 37) % 101);
            ASSERT_TRUE(insert->run(&e)) << e.message.toStdString();
        }
        ASSERT_TRUE(db.commit());
    }
    start(true);
    const QByteArray cookie = logIn();
    const QJsonObject s =
        httpRequest(port(), "GET",
                    "/web/api/series?device=2002&points=50" + interval(kFirst, kFirst + 3 * 86400),
                    cookie)
            .json();
    ASSERT_EQ(s["kind"].toString(), QStringLiteral("hourly"))
        << QJsonDocument(s).toJson().constData();
    // Buckets from the summaries are whole hours.
    const double bucket = s["bucketSeconds"].toDouble();
    EXPECT_EQ(std::fmod(bucket, 3600.0), 0.0);
    const QJsonArray t = s["t"].toArray();
    // Three days are 72 hours, so even one-hour buckets give at most 72 points, within the bound
    // of 100 asked for at 50 points.
    EXPECT_LE(t.size(), 2 * 50) << "one hour a point up to two hours a point, then whole hours";
    const QJsonObject g = s["values"].toObject()["Gplus"].toObject();
    // Each of the 4320 minute rows must lie within the min and max of its hourly bucket. Otherwise
    // the summaries lost a value.
    for (int i = 0; i < 3 * 1440; ++i) {
        const double at = kFirst + 60 * i, value = (i * 37) % 101;
        bool inside = false;
        for (int b = 0; b < t.size(); ++b)
            if (at >= t[b].toDouble() && at < t[b].toDouble() + bucket)
                inside = g["min"].toArray()[b].toDouble() <= value &&
                         value <= g["max"].toArray()[b].toDouble();
        ASSERT_TRUE(inside) << "row " << i;
    }
}

TEST_F(WebViewTest, archivePagesAndCsvCoverTheInterval) {
    start(true);
    const QByteArray cookie = logIn();
    // From `kFirst` to `kFirst + 540` with both ends included covers rows 0 to 9.
    const QByteArray range = interval(kFirst, kFirst + 60 * 9);  // ten rows, ends included
    const QJsonObject page =
        httpRequest(port(), "GET", "/web/api/archive?device=1001&kind=current&page=0" + range,
                    cookie)
            .json();
    // `total` counts the rows of the whole interval. Page 0 holds all 10 here.
    EXPECT_EQ(page["total"].toInt(), 10);
    EXPECT_EQ(page["rows"].toArray().size(), 10);
    EXPECT_EQ(page["rows"].toArray()[0].toArray()[0].toDouble(), kFirst + 60 * 9) << "newest first";
    const Reply csv =
        httpRequest(port(), "GET", "/web/download/csv?device=1001&kind=current" + range, cookie);
    EXPECT_EQ(csv.status, 200);
    EXPECT_TRUE(csv.header("Content-Disposition").contains("attachment"));
    // The CSV has a header line plus 10 rows. Unlike the archive page it starts with the oldest
    // row: 10:00:00 with Gplus `0 % 7 = 0`, then 0, 100 and 1.
    const QList<QByteArray> lines = csv.body.trimmed().split('\n');
    EXPECT_EQ(lines.size(), 11);
    EXPECT_TRUE(lines[1].startsWith("01.12.2026 10:00:00;0;0;100;1")) << lines[1].constData();
}

TEST_F(WebViewTest, reportsDownloadAsWorkbooksOfTheWindowsReportCode) {
    start(true);
    const QByteArray cookie = logIn();
    // The window is the calendar day 01.12.2026 from 00:00, as wall-clock seconds.
    const double day = webdata::secondsFromOle(oledate::fromParts(2026, 12, 1));
    const Reply hourly = httpRequest(
        port(), "GET", "/web/download/report?device=1001&kind=hourly" + interval(day, day + 86400),
        cookie);
    ASSERT_EQ(hourly.status, 200) << hourly.body.constData();
    EXPECT_TRUE(hourly.header("Content-Type").contains("spreadsheetml"));
    // The file name joins the meter number, the hourly suffix and the day.
    EXPECT_TRUE(hourly.header("Content-Disposition").contains("1001_H_01.12.2026.xlsx"));
    // The workbook is saved into the temporary folder so that `xlsx::ReadBlock` can read its cells
    // back.
    const QString saved = m_dir.filePath(QStringLiteral("downloaded.xlsx"));
    QFile out(saved);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(hourly.body);
    out.close();
    std::map<QString, QString> cells;
    bool hidden = false;
    QString error;
    ASSERT_TRUE(xlsx::ReadBlock(saved, &cells, &hidden, &error)) << error.toStdString();
    bool hasVolume = false;
    // Looks for the 01:00 record's Vplus, 1010, in any cell.
    for (const auto& [ref, value] : cells) hasVolume = hasVolume || value == QStringLiteral("1010");
    EXPECT_TRUE(hasVolume) << "the 01:00 record's V+ is in the workbook";
    // No daily archive: said, not an empty workbook.
    const Reply daily = httpRequest(
        port(), "GET", "/web/download/report?device=1001&kind=daily" + interval(day, day + 86400),
        cookie);
    // The fixture has no daily records, so the report is refused with 404 and a reason instead of
    // an empty workbook.
    EXPECT_EQ(daily.status, 404);
    EXPECT_EQ(daily.json()["error"].toString(), QStringLiteral("Нет данных за выбранный период"));
    // Only the report's own folder of templates was written, nothing in Reports.
    EXPECT_FALSE(QDir(m_dir.filePath(QStringLiteral("Reports"))).exists());
}

// Runs with an empty users file, which leaves only the loopback address served, without a login.
TEST_F(WebViewTest, withoutUsersOnlyThisComputerIsServed) {
    start(false);
    EXPECT_EQ(httpRequest(port(), "GET", "/web/api/meters").status, 200);
    // With no users, the login page itself redirects.
    EXPECT_EQ(httpRequest(port(), "GET", "/web/login").status, 303);
    HttpRequest remote;
    remote.method = "GET";
    remote.path = "/web/api/meters";
    // A documentation-range address stands for another computer. It is sent through `handle`,
    // since the endpoint only listens on loopback.
    remote.peer = QHostAddress(QStringLiteral("192.0.2.10"));
    EXPECT_EQ(m_web->handle(remote).status, 403);
    // `startLines(true)` gives one start line telling how to add a web user with `--web-user add`.
    const auto lines = m_web->startLines(true);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].first.contains(QStringLiteral("--web-user add")));
}

TEST_F(WebViewTest, storeThatCannotBeOpenedIsSaidAndTheListenerGoesOn) {
    // A folder with the file's name makes every open fail, while the listener still starts.
    QFile::remove(m_file);
    QDir().mkdir(m_file);  // a folder where the file should be
    start(false);
    const Reply r = httpRequest(port(), "GET", "/web/api/meters");
    // The data request gets 503 and an error text starting with the store-unavailable message, and
    // `/metrics` still answers.
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(r.json()["error"].toString().startsWith(QStringLiteral("БД недоступна")));
    EXPECT_EQ(httpRequest(port(), "GET", "/metrics").status, 200);
}

// A restore or a compaction puts a new base.mdb in the place of the old one: the readers read
// the new file from the next request on, not the old one they had open.
TEST(WebStoreFile, readersFollowANewFileInTheDatabasesPlace) {
    // Builds a file of one row, lets the store read it, then puts a three-row file in its place by
    // rename. The next `run` must see 3.
    QTemporaryDir dir;
    const QString base = dir.filePath(QStringLiteral("base.mdb"));
    // Each file gets a Marks table holding `rows` numbered rows.
    auto makeFile = [](const QString& path, int rows) {
        Database db;
        ASSERT_TRUE(db.open(path));
        ASSERT_TRUE(db.ExecuteStatement(QStringLiteral("CREATE TABLE Marks (K LONG)")));
        for (int k = 0; k < rows; ++k)
            ASSERT_TRUE(
                db.ExecuteStatement(QStringLiteral("INSERT INTO Marks (K) VALUES (%1)").arg(k)));
    };
    makeFile(base, 1);
    // The factory opens `base` by path each time it is called, so a reopen reads whatever file now
    // has that name.
    WebStore store(
        [base](QString* error) {
            auto db = std::make_unique<Database>();
            return db->open(base, error) ? std::move(db) : nullptr;
        },
        1);
    // Counts Marks through the store. `rows` stays -1 when the query gives no row, so a failed
    // read cannot look like a count.
    auto count = [&] {
        qint64 rows = -1;
        QString error;
        EXPECT_TRUE(store.run(
            [&](Database& db) {
                auto c = db.prepare(QStringLiteral("SELECT count(*) FROM Marks"));
                if (c && c->next()) rows = c->columnInt(0);
            },
            &error))
            << error.toStdString();
        return rows;
    };
    EXPECT_EQ(count(), 1);
    const QString staged = dir.filePath(QStringLiteral("staged.mdb"));
    makeFile(staged, 3);
    {
        Database checkpoint;  // the staged file whole in itself, as a restore leaves it
        ASSERT_TRUE(checkpoint.open(staged));
        ASSERT_TRUE(checkpoint.ExecuteStatement(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")));
    }
    // The rename puts the new file under the old name while the store may still hold the old one
    // open.
    ASSERT_TRUE(std::rename(QFile::encodeName(staged).constData(),
                            QFile::encodeName(base).constData()) == 0);
    EXPECT_EQ(count(), 3);
}

TEST(WebUsersFile, hashesOnlyOwnerReadableAndDamageIsSaid) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("web-users"));
    WebUsers users(path);
    QString error;
    ASSERT_TRUE(users.add(QStringLiteral("anna"), QStringLiteral("s3cret"), &error));
    // `0x0077` masks the group and other permission flags of `QFile::Permissions`. None may be set
    // on the hash file.
    EXPECT_EQ(QFile::permissions(path) & 0x0077, 0) << "nobody but the owner reads the hashes";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // Each line is the name, a ':', then an argon2id hash, and the password text itself never
    // appears.
    EXPECT_TRUE(text.startsWith("anna:$argon2id$")) << text.constData();
    EXPECT_FALSE(text.contains("s3cret"));
    WebUsers again(path);
    ASSERT_TRUE(again.load(&error));
    EXPECT_TRUE(again.verify(QStringLiteral("anna"), QStringLiteral("s3cret")));
    EXPECT_FALSE(again.verify(QStringLiteral("anna"), QStringLiteral("S3cret")));
    EXPECT_FALSE(again.verify(QStringLiteral("bob"), QStringLiteral("s3cret")));
    // A name holding ':' is refused, as ':' ends the name in a line, and removing an unknown user
    // fails.
    EXPECT_FALSE(again.add(QStringLiteral("a:b"), QStringLiteral("x"), &error));
    EXPECT_FALSE(again.remove(QStringLiteral("bob"), &error));
    ASSERT_TRUE(again.remove(QStringLiteral("anna"), &error));
    EXPECT_TRUE(again.isEmpty());

    QFile damaged(path);
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write("anna:plaintext\n");
    damaged.close();
    WebUsers third(path);
    EXPECT_FALSE(third.load(&error));
    EXPECT_TRUE(error.contains(QStringLiteral("строка 1")));
}

// Runs the built program on a temporary folder. `run` writes `input` to its standard input, closes
// it, waits up to a minute, and returns the exit code with both output streams.
TEST(WebUserCommand, addListRemoveThroughTheProgram) {
    QTemporaryDir dir;
    const QString program = QStringLiteral(ULM_BINARY_DIR "/ulm12db");
    auto run = [&](const QStringList& args, const QByteArray& input = {}) {
        QProcess p;
        p.start(program, QStringList{QStringLiteral("--folder"), dir.path()} + args);
        p.write(input);
        p.closeWriteChannel();
        p.waitForFinished(60000);
        return std::pair{p.exitCode(), p.readAllStandardOutput() + p.readAllStandardError()};
    };
    // `add` reads the password from standard input. A line ending in a newline gives the password
    // without the newline, as the `verify` below shows.
    EXPECT_EQ(run({QStringLiteral("--web-user"), QStringLiteral("add"), QStringLiteral("ivan")},
                  "пароль\n")
                  .first,
              0);
    const auto list = run({QStringLiteral("--web-user"), QStringLiteral("list")});
    EXPECT_EQ(list.first, 0);
    EXPECT_EQ(list.second.trimmed(), "ivan");
    WebUsers users(dir.filePath(QStringLiteral("web-users")));
    QString error;
    ASSERT_TRUE(users.load(&error));
    EXPECT_TRUE(users.verify(QStringLiteral("ivan"), QStringLiteral("пароль")));
    // Exit codes seen here: 0 on success, 1 for an empty password or an unknown user to remove, 2
    // for an unknown subcommand.
    EXPECT_EQ(run({QStringLiteral("--web-user"), QStringLiteral("add"), QStringLiteral("ivan")}, "")
                  .first,
              1)
        << "an empty password is refused";
    EXPECT_EQ(
        run({QStringLiteral("--web-user"), QStringLiteral("remove"), QStringLiteral("petr")}).first,
        1);
    EXPECT_EQ(
        run({QStringLiteral("--web-user"), QStringLiteral("remove"), QStringLiteral("ivan")}).first,
        0);
    EXPECT_EQ(run({QStringLiteral("--web-user"), QStringLiteral("list")}).second.trimmed(), "");
    EXPECT_EQ(
        run({QStringLiteral("--web-user"), QStringLiteral("drop"), QStringLiteral("x")}).first, 2);
}

// TLS with a certificate made for the test.
class WebTlsTest : public WebViewTest {
protected:
    bool makeKeyPair(const QString& name) {
        QProcess p;
        p.start(QStringLiteral("openssl"),
                {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                 QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                 QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                 QStringLiteral("-keyout"), m_dir.filePath(name + QStringLiteral(".key")),
                 QStringLiteral("-out"), m_dir.filePath(name + QStringLiteral(".pem"))});
        return p.waitForFinished(60000) && p.exitCode() == 0;
    }
};

TEST_F(WebTlsTest, httpsServesPlainHttpGetsNothingAndAWrongKeyIsRefused) {
    // Without a TLS backend in Qt the test is skipped rather than failed.
    if (!QSslSocket::supportsSsl()) GTEST_SKIP() << "Qt has no TLS backend here";
    ASSERT_TRUE(makeKeyPair(QStringLiteral("a")));
    ASSERT_TRUE(makeKeyPair(QStringLiteral("b")));
    QSslConfiguration tls;
    QString error;
    // Two key pairs let the certificate of `a` meet the key of `b`, and loading refuses the
    // mismatch with a reason.
    EXPECT_FALSE(tlsfiles::Load(m_dir.filePath(QStringLiteral("a.pem")),
                                m_dir.filePath(QStringLiteral("b.key")), &tls, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("не подходит"))) << error.toStdString();
    // A missing certificate file is refused with its file name in the error.
    EXPECT_FALSE(tlsfiles::Load(m_dir.filePath(QStringLiteral("missing.pem")),
                                m_dir.filePath(QStringLiteral("a.key")), &tls, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("missing.pem")));
    ASSERT_TRUE(tlsfiles::Load(m_dir.filePath(QStringLiteral("a.pem")),
                               m_dir.filePath(QStringLiteral("a.key")), &tls, &error))
        << error.toStdString();
    start(true, tls);

    QSslSocket secure;
    // The certificate is self-signed, so the client skips verifying the peer.
    secure.setPeerVerifyMode(QSslSocket::VerifyNone);
    secure.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port());
    ASSERT_TRUE(secure.waitForEncrypted(15000)) << secure.errorString().toStdString();
    const QByteArray token = [&] {
        const Reply page = httpRequest(secure, "GET", "/web/login");
        EXPECT_EQ(page.status, 200);
        static const QRegularExpression kToken(QStringLiteral("name=\"csrf\" value=\"([^\"]+)\""));
        return kToken.match(QString::fromUtf8(page.body)).captured(1).toLatin1();
    }();
    // The login goes over a second encrypted connection, using the token read on the first.
    QSslSocket second;
    second.setPeerVerifyMode(QSslSocket::VerifyNone);
    second.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port());
    ASSERT_TRUE(second.waitForEncrypted(15000));
    const Reply login = httpRequest(second, "POST", "/web/login", {},
                                    form({{"user", QStringLiteral("dispatcher")},
                                          {"password", QStringLiteral("верный пароль")},
                                          {"csrf", QString::fromLatin1(token)}}));
    EXPECT_EQ(login.status, 303);
    // Over TLS the session cookie carries the Secure attribute.
    EXPECT_TRUE(login.header("Set-Cookie").contains("Secure"));

    // Plain HTTP to the TLS port: no answer in clear text, and the connection ends.
    QTcpSocket plain;
    plain.connectToHost(QStringLiteral("127.0.0.1"), port());
    ASSERT_TRUE(plain.waitForConnected(10000));
    plain.write("GET /web/login HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray got;
    // Reads until the server closes the connection or sends nothing for 5 seconds, collecting
    // whatever it sent in between.
    while (plain.state() == QAbstractSocket::ConnectedState && plain.waitForReadyRead(5000))
        got += plain.readAll();
    // Neither a success status line nor the login form may come back in clear text.
    EXPECT_FALSE(got.contains("HTTP/1.1 200"));
    EXPECT_FALSE(got.contains("<form"));
}

}  // namespace
