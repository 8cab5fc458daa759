/*
 * Answers every HTTP request under /web: it decides access, serves the bundled pages, and turns
 * store reads into JSON, CSV and workbook downloads. handle is the single entry point, registered
 * by serveOn; it percent-decodes the path, lets static files and the login page through, asks
 * accessOf for the caller's session, then dispatches on the exact path. Access depends on the
 * users file, reread whenever its modification time changes, and on the session store; with no
 * users only loopback peers get in. Each database read runs as a job on WebStore's reader threads
 * and fills locals of the calling method.
 */
#include "web/WebView.h"

#include "service/HttpEndpoint.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>
#include <cmath>
#include <limits>
#include <map>

#include "core/LogSink.h"
#include "core/OleDate.h"
#include "reports/ReportBuilder.h"
#include "reports/Templates.h"
#include "store/Database.h"
#include "store/Schema.h"
#include "store/Stations.h"
#include "web/RecentLog.h"
#include "web/WebStore.h"

namespace {

const QByteArray kHtml = QByteArrayLiteral("text/html; charset=utf-8");
const QByteArray kJson = QByteArrayLiteral("application/json; charset=utf-8");
const QByteArray kText = QByteArrayLiteral("text/plain; charset=utf-8");
// The session id travels in this cookie; login sets it and logout clears it, both with Path=/web.
const QByteArray kSessionCookie = QByteArrayLiteral("ulm_session");

// Wall-clock seconds of 01.01.1900 and 01.01.2200: the intervals a request may ask for.
constexpr qint64 kEarliestSeconds = -2208988800LL;
constexpr qint64 kLatestSeconds = 7258118400LL;
// Rows per archive page; page n starts at row n × 100.
constexpr int kArchivePageRows = 100;
// A CSV body may grow to 200 MiB; a chunk that would pass that ends the export with status 413.
constexpr qint64 kCsvMaxBytes = 200LL * 1024 * 1024;
// A meter list younger than 1.5 s is served again without touching the store.
constexpr qint64 kMetersFreshMs = 1500;
// A meter not polled here whose newest stored row is older than an hour counts as silent.
constexpr double kSilentSeconds = 3600;

HttpResponse respond(int status, const QByteArray& type, QByteArray body) {
    HttpResponse r;
    r.status = status;
    r.contentType = type;
    r.body = std::move(body);
    return r;
}

HttpResponse json(const QJsonObject& object, int status = 200) {
    return respond(status, kJson, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

HttpResponse jsonError(int status, const QString& message) {
    return json(QJsonObject{{QStringLiteral("error"), message}}, status);
}

// Status 303 makes the browser follow with GET, so reloading after a form post does not send the
// form again.
HttpResponse redirect(const QByteArray& to) {
    HttpResponse r = respond(303, kText, QByteArray());
    r.extraHeaders.emplace_back("Location", to);
    return r;
}

// QUrlQuery does not read '+' as a space the way HTML forms encode it; a literal plus arrives as
// %2B and survives, so "a+b%2B" decodes to "a b+".
QUrlQuery formOf(const QByteArray& body) {
    QByteArray text = body;
    text.replace('+', ' ');
    return QUrlQuery(QString::fromUtf8(text));
}

QString param(const QUrlQuery& query, const char* name) {
    return query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
}

// A missing parameter gives empty text, which fails the number parse, so a caller that does not
// check for emptiness first makes the parameter required. At most 40 characters of a bad value are
// quoted back; page=-3 against 0 to 10000000 fails and names that range.
bool intParam(const QUrlQuery& query, const char* name, qint64 low, qint64 high, qint64* value,
              QString* error) {
    const QString text = param(query, name);
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    if (!ok || v < low || v > high) {
        *error = QStringLiteral("Неверное значение параметра %1: \"%2\" (допустимо от %3 до %4)")
                     .arg(QLatin1String(name), text.left(40))
                     .arg(low)
                     .arg(high);
        return false;
    }
    *value = v;
    return true;
}

// Both ends are required and from must be strictly before to, so from equal to to is rejected.
bool intervalOf(const QUrlQuery& query, qint64* from, qint64* to, QString* error) {
    if (!intParam(query, "from", kEarliestSeconds, kLatestSeconds, from, error) ||
        !intParam(query, "to", kEarliestSeconds, kLatestSeconds, to, error))
        return false;
    if (*from >= *to) {
        *error = QStringLiteral("Неверный интервал: начало должно быть раньше конца");
        return false;
    }
    return true;
}

// Matching is case-sensitive; on an unknown kind *archive is left untouched.
bool archiveOf(const QString& kind, webdata::Archive* archive) {
    static const std::map<QString, webdata::Archive> kinds = {
        {QStringLiteral("current"), webdata::Archive::Current},
        {QStringLiteral("hourly"), webdata::Archive::Hourly},
        {QStringLiteral("daily"), webdata::Archive::Daily}};
    const auto it = kinds.find(kind);
    if (it == kinds.end()) return false;
    *archive = it->second;
    return true;
}

// JSON has no NaN or infinity, so such values go out as null.
QJsonArray numbers(const std::vector<double>& values) {
    QJsonArray out;
    for (double v : values) out.append(std::isfinite(v) ? QJsonValue(v) : QJsonValue());
    return out;
}

// Only ASCII letters, digits and '-' survive, so the result fits inside the quoted
// Content-Disposition filename and its Latin-1 conversion; "№5 a" becomes "_5_a". Names are cut to
// 64 characters.
QString fileSafe(const QString& text) {
    QString out;
    for (QChar c : text)
        out += (c.unicode() < 128 && (c.isLetterOrNumber() || c == u'-')) ? c : u'_';
    return out.left(64);
}

}  // namespace

// sessionHours is turned into milliseconds for the session store; 8 hours gives 28 800 000.
WebView::WebView(Options options, std::shared_ptr<WebStore> store, LiveState live,
                 const RecentLog* recentLog, LogLine log, Clock clock)
    : m_options(std::move(options)),
      m_store(std::move(store)),
      m_live(std::move(live)),
      m_recentLog(recentLog),
      m_log(std::move(log)),
      m_clock(std::move(clock)),
      m_users(m_options.usersFile),
      m_sessions(m_options.sessionHours * 3600 * 1000) {
    // The pages are a resource of this static library: the linker keeps them only when asked.
    Q_INIT_RESOURCE(web);
    // Users are read here, so startLines, which is called before any request, already knows
    // whether there are any.
    reloadUsersIfChanged();
}

WebView::~WebView() = default;

qint64 WebView::now() const {
    // m_clock, when set, replaces the wall clock for every time check: sessions, login tokens,
    // throttling and the meter cache.
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

// The users file is read again when it changed, so that `--web-user add` takes effect at once.
void WebView::reloadUsersIfChanged() {
    const QFileInfo info(m_options.usersFile);
    // A missing file gets a null stamp, so a file that stays missing is not reread, while deleting
    // the file triggers one reread that leaves no users.
    const QDateTime stamp = info.exists() ? info.lastModified() : QDateTime();
    if (m_usersLoaded && stamp == m_usersStamp) return;
    m_usersStamp = stamp;
    m_usersLoaded = true;
    QString error;
    // load clears the users on failure, so an unreadable or malformed file puts the view into the
    // no-users, loopback-only mode until the file changes again.
    if (!m_users.load(&error) && m_log)
        m_log(QStringLiteral("Веб-просмотр: файл пользователей не прочитан: ") + error, LogError);
}

// Lines for the start log with their levels: a note when there are no users, and a warning when
// users would log in over plain HTTP from other computers.
std::vector<std::pair<QString, int>> WebView::startLines(bool loopbackOnly) const {
    std::vector<std::pair<QString, int>> lines;
    if (m_users.isEmpty()) {
        lines.emplace_back(
            QStringLiteral("Веб-просмотр: пользователей нет, страницы открыты только с этого "
                           "компьютера (127.0.0.1). Добавить пользователя: ulm12db --web-user add "
                           "ИМЯ"),
            LogPlain);
    } else if (!m_options.secure && !loopbackOnly) {
        lines.emplace_back(
            QStringLiteral("Веб-просмотр: пароли передаются без шифрования (нет TLS: [Web] "
                           "Certificate и PrivateKey)"),
            LogError);
    }
    return lines;
}

// Without users there is no session at all and only a loopback peer is allowed. With users, access
// needs a cookie naming a session that m_sessions still finds at the current time.
WebView::Access WebView::accessOf(const Request& request) {
    reloadUsersIfChanged();
    Access access;
    if (m_users.isEmpty()) {
        access.allowed = request.http.peer.isLoopback();
        return access;
    }
    access.sessionId = request.http.cookie(kSessionCookie);
    if (!access.sessionId.isEmpty()) access.session = m_sessions.find(access.sessionId, now());
    access.allowed = access.session.has_value();
    return access;
}

// Each handler holds a shared pointer, so the view lives as long as the endpoint keeps its routes.
// The root only redirects to /web/.
void WebView::serveOn(HttpEndpoint& endpoint, const std::shared_ptr<WebView>& web) {
    auto handler = [web](const HttpRequest& request) { return web->handle(request); };
    endpoint.addRoute("/web", {"GET", "POST"}, handler);
    endpoint.addRoute("/web/", {"GET", "POST"}, handler);
    endpoint.addRoute("/", {"GET"}, [](const HttpRequest&) {
        HttpResponse moved = HttpResponse::text(303, "/web/\n");
        moved.extraHeaders.emplace_back("Location", "/web/");
        return moved;
    });
}

HttpResponse WebView::handle(const HttpRequest& http) {
    // The path is percent-decoded before matching, so encoded and plain spellings reach the same
    // route; the query text is still percent-encoded, so Latin-1 is enough to read it.
    const Request request{http, QUrl::fromPercentEncoding(http.path),
                          QUrlQuery(QString::fromLatin1(http.query))};
    const QString& path = request.path;
    // HEAD is answered like GET.
    const bool get = http.method == "GET" || http.method == "HEAD";
    const bool post = http.method == "POST";
    if (!get && !post) return respond(405, kText, "Метод не поддерживается\n");

    // Static files are served before any access check, to callers with or without a session.
    if (path.startsWith(QLatin1String("/web/static/")) && get)
        return staticFile(path.mid(int(strlen("/web/static/"))));
    if (path == QLatin1String("/web/login")) {
        // With no users a loopback caller has nothing to log in to and goes to the start page.
        if (m_users.isEmpty() && accessOf(request).allowed) return redirect("/web/");
        return post ? login(request) : loginPage(request, 200, QString());
    }

    const Access access = accessOf(request);
    // API and download paths get a 401 JSON error instead of a redirect, so scripts fetching them
    // see the failure rather than the login page's HTML.
    const bool data = path.startsWith(QLatin1String("/web/api/")) ||
                      path.startsWith(QLatin1String("/web/download/"));
    if (!access.allowed) {
        if (m_users.isEmpty())
            return respond(403, kText,
                           "Веб-просмотр открыт только с этого компьютера: нет пользователей "
                           "(ulm12db --web-user add ИМЯ)\n");
        if (data) return jsonError(401, QStringLiteral("Нужен вход"));
        return redirect("/web/login");
    }

    if (path == QLatin1String("/web/logout") && post) return logout(request, access);
    // Past this point every route is read-only: any POST other than logout, or login above, gets
    // 405.
    if (!get) return respond(405, kText, "Метод не поддерживается\n");
    if (path == QLatin1String("/web") || path == QLatin1String("/web/"))
        return staticFile(QStringLiteral("meters.html"));
    if (path == QLatin1String("/web/meter")) return staticFile(QStringLiteral("meter.html"));
    if (path == QLatin1String("/web/log")) return staticFile(QStringLiteral("log.html"));
    if (path == QLatin1String("/web/api/session")) return sessionInfo(access);
    if (path == QLatin1String("/web/api/meters")) return meters();
    if (path == QLatin1String("/web/api/meter")) return meterInfo(request);
    if (path == QLatin1String("/web/api/series")) return series(request);
    if (path == QLatin1String("/web/api/archive")) return archive(request);
    if (path == QLatin1String("/web/api/log")) return logLines(request);
    if (path == QLatin1String("/web/download/csv")) return csv(request);
    if (path == QLatin1String("/web/download/report")) return report(request);
    return respond(404, kText, "Страница не найдена\n");
}

HttpResponse WebView::staticFile(const QString& name) const {
    // Only names listed here are served, each with its content type; any other name, such as one
    // containing "../", gets 404 before the resource system is touched.
    static const std::map<QString, QByteArray> types = {
        {QStringLiteral("meters.html"), kHtml},
        {QStringLiteral("meter.html"), kHtml},
        {QStringLiteral("log.html"), kHtml},
        {QStringLiteral("style.css"), "text/css; charset=utf-8"},
        {QStringLiteral("common.js"), "text/javascript; charset=utf-8"},
        {QStringLiteral("meters.js"), "text/javascript; charset=utf-8"},
        {QStringLiteral("meter.js"), "text/javascript; charset=utf-8"},
        {QStringLiteral("log.js"), "text/javascript; charset=utf-8"},
        {QStringLiteral("uPlot.iife.min.js"), "text/javascript; charset=utf-8"},
        {QStringLiteral("uPlot.min.css"), "text/css; charset=utf-8"},
        {QStringLiteral("uPlot.LICENSE"), kText},
    };
    const auto it = types.find(name);
    if (it == types.end()) return respond(404, kText, "Файл не найден\n");
    QFile file(QStringLiteral(":/web/") + name);
    if (!file.open(QIODevice::ReadOnly)) return respond(404, kText, "Файл не найден\n");
    HttpResponse r = respond(200, it->second, file.readAll());
    // Pages are never cached, so a change of session shows at once; scripts and styles may be kept
    // for an hour.
    r.extraHeaders.emplace_back("Cache-Control", name.endsWith(QLatin1String(".html"))
                                                     ? QByteArrayLiteral("no-store")
                                                     : QByteArrayLiteral("max-age=3600"));
    return r;
}

// Each rendering issues a fresh login token for the form's {{token}}; every placeholder is filled
// with HTML-escaped text.
HttpResponse WebView::loginPage(const Request& request, int status, const QString& message) {
    Q_UNUSED(request);
    QFile file(QStringLiteral(":/web/login.html"));
    file.open(QIODevice::ReadOnly);
    QString page = QString::fromUtf8(file.readAll());
    page.replace(QStringLiteral("{{token}}"),
                 QString::fromLatin1(m_sessions.issueLoginToken(now())).toHtmlEscaped());
    page.replace(QStringLiteral("{{message}}"), message.toHtmlEscaped());
    page.replace(QStringLiteral("{{station}}"), m_options.station.toHtmlEscaped());
    HttpResponse r = respond(status, kHtml, page.toUtf8());
    r.extraHeaders.emplace_back("Cache-Control", "no-store");
    return r;
}

// The order matters: the form token is checked first, then the per-address wait after failures,
// and only then the password, so a throttled address costs no hashing work.
HttpResponse WebView::login(const Request& request) {
    const QUrlQuery form = formOf(request.http.body);
    const QString address = request.http.peer.toString();
    if (!m_sessions.takeLoginToken(param(form, "csrf").toLatin1(), now()))
        return loginPage(request, 403, QStringLiteral("Форма входа устарела, попробуйте ещё раз"));
    if (m_sessions.loginWaitMs(address, now()) > 0)
        return loginPage(request, 429,
                         QStringLiteral("Слишком много неудачных попыток, подождите секунду"));
    const QString user = param(form, "user");
    // With no users every attempt fails without calling verify.
    if (m_users.isEmpty() || !m_users.verify(user, param(form, "password"))) {
        m_sessions.loginFailed(address, now());
        if (m_log)
            m_log(QStringLiteral("Веб-просмотр: неудачный вход с адреса %1").arg(address),
                  LogError);
        return loginPage(request, 401, QStringLiteral("Неверное имя пользователя или пароль"));
    }
    m_sessions.loginSucceeded(address);
    const QByteArray id = m_sessions.open(user, now());
    HttpResponse r = redirect("/web/");
    // The cookie's Max-Age equals the session length in seconds; Secure is added when TLS is
    // configured or this request came over it.
    QByteArray cookie = kSessionCookie + '=' + id +
                        "; Path=/web; HttpOnly; SameSite=Strict; Max-Age=" +
                        QByteArray::number(m_options.sessionHours * 3600);
    if (m_options.secure || request.http.secure) cookie += "; Secure";
    r.extraHeaders.emplace_back("Set-Cookie", cookie);
    if (m_log)
        m_log(QStringLiteral("Веб-просмотр: вход пользователя %1 с адреса %2").arg(user, address),
              LogPlain);
    return r;
}

HttpResponse WebView::logout(const Request& request, const Access& access) {
    if (!access.session) return redirect("/web/");  // no users: nothing to end
    // The form's csrf must equal this session's token, which sessionInfo hands to the pages.
    if (param(formOf(request.http.body), "csrf").toLatin1() != access.session->csrf)
        return respond(403, kText, "Неверный токен формы\n");
    m_sessions.close(access.sessionId);
    HttpResponse r = redirect("/web/login");
    // Max-Age=0 makes the browser drop the cookie; its path and flags match those set at login.
    r.extraHeaders.emplace_back(
        "Set-Cookie", kSessionCookie + "=; Path=/web; HttpOnly; SameSite=Strict; Max-Age=0" +
                          ((m_options.secure || request.http.secure) ? "; Secure" : ""));
    return r;
}

// In no-users mode there is no session: user and csrf are empty and login is false.
HttpResponse WebView::sessionInfo(const Access& access) const {
    QJsonObject o;
    o[QStringLiteral("station")] = m_options.station;
    o[QStringLiteral("user")] = access.session ? access.session->user : QString();
    o[QStringLiteral("csrf")] =
        access.session ? QString::fromLatin1(access.session->csrf) : QString();
    o[QStringLiteral("login")] = access.session.has_value();
    return json(o);
}

HttpResponse WebView::meters() {
    // The lock is held across the store read, so requests that arrive together wait for one read
    // and then find the fresh list while it is under 1.5 s old.
    std::lock_guard lock(m_metersMutex);
    const qint64 t = now();
    // A negative m_metersAtMs counts as no list yet.
    if (m_metersAtMs >= 0 && t - m_metersAtMs < kMetersFreshMs && !m_metersJson.isEmpty())
        return respond(200, kJson, m_metersJson);

    std::vector<webdata::StoredMeter> stored;
    std::map<QString, stations::StationDevice> owners;
    QString error, stationError;
    const bool ok = m_store->run(
        [&stored, &owners, &error, &stationError](Database& db) {
            // The stations table is read only when reading the meters succeeded.
            if (webdata::ReadMeters(db, &stored, &error))
                owners = stations::Read(db, &stationError);
        },
        &error);
    if (!ok || !error.isEmpty()) return jsonError(503, QStringLiteral("БД недоступна: ") + error);

    // This station's meters as polling sees them now.
    std::map<QString, QJsonObject> live;
    // Without a live source, or with text that is not JSON, the status is an empty object: no
    // meter counts as polled here and polling is null.
    const QJsonObject status = QJsonDocument::fromJson(m_live ? m_live() : QByteArray()).object();
    int order = 0;
    for (const QJsonValue& v : status.value(QStringLiteral("devices")).toArray()) {
        QJsonObject d = v.toObject();
        // order is the meter's position in the poll engine's list, passed on so the page can keep
        // that order.
        d[QStringLiteral("order")] = order++;
        live[d.value(QStringLiteral("number")).toString()] = d;
    }
    // The current time in the same seconds scale as lastSeconds, by way of an OLE date.
    const double nowSeconds =
        webdata::secondsFromOle(oledate::fromDateTime(QDateTime::fromMSecsSinceEpoch(t)));
    QJsonArray list;
    auto add = [&](const QString& number, const webdata::StoredMeter* row) {
        QJsonObject m;
        m[QStringLiteral("number")] = number;
        const auto owner = owners.find(number);
        const auto own = live.find(number);
        // Polled here means this station; otherwise the station recorded in the stations table, or
        // empty.
        m[QStringLiteral("station")] = own != live.end()       ? m_options.station
                                       : owner != owners.end() ? owner->second.station
                                                               : QString();
        if (owner != owners.end()) {
            m[QStringLiteral("name")] = owner->second.name;
            m[QStringLiteral("info")] = owner->second.info;
        }
        if (row && row->hasRow) {
            m[QStringLiteral("last")] = row->lastSeconds;
            m[QStringLiteral("gplus")] = row->gplus;
            m[QStringLiteral("gminus")] = row->gminus;
            m[QStringLiteral("vplus")] = row->vplus;
            m[QStringLiteral("vminus")] = row->vminus;
        }
        if (own != live.end()) {
            m[QStringLiteral("own")] = true;
            m[QStringLiteral("order")] = own->second.value(QStringLiteral("order"));
            // A name from the stations table wins over the live one.
            if (owner == owners.end())
                m[QStringLiteral("name")] = own->second.value(QStringLiteral("name"));
            m[QStringLiteral("status")] = own->second.value(QStringLiteral("status"));
            m[QStringLiteral("statusText")] = own->second.value(QStringLiteral("statusText"));
        } else {
            m[QStringLiteral("own")] = false;
            // No stored row gives age -1 and the text "нет данных". A last row 9000 s old is over
            // 3600, so status 2 and "нет данных за 2 ч".
            const double age = row && row->hasRow ? nowSeconds - row->lastSeconds : -1;
            const bool silent = age < 0 || age > kSilentSeconds;
            // The window's colours: normal green for fresh data, the error colour for silence.
            m[QStringLiteral("status")] = silent ? 2 : 1;
            m[QStringLiteral("statusText")] =
                age < 0  ? QStringLiteral("нет данных")
                : silent ? QStringLiteral("нет данных за %1 ч").arg(qint64(age / 3600))
                         : QStringLiteral("данные есть");
        }
        list.append(m);
    };
    std::map<QString, const webdata::StoredMeter*> byNumber;
    // The pointers into stored stay valid because stored is not changed after this.
    for (const webdata::StoredMeter& s : stored) byNumber[s.number] = &s;
    // Meters polled here come first, ordered by number because live is keyed by number; then
    // stored meters not polled here, in the order ReadMeters returned them.
    for (const auto& [number, d] : live) {
        const auto it = byNumber.find(number);
        add(number, it == byNumber.end() ? nullptr : it->second);
    }
    for (const webdata::StoredMeter& s : stored)
        if (!live.count(s.number)) add(s.number, &s);
    QJsonObject doc;
    doc[QStringLiteral("station")] = m_options.station;
    doc[QStringLiteral("polling")] = status.value(QStringLiteral("polling"));
    doc[QStringLiteral("meters")] = list;
    // The cache keeps the time of this build, not of the request that reuses it.
    m_metersJson = QJsonDocument(doc).toJson(QJsonDocument::Compact);
    m_metersAtMs = t;
    return respond(200, kJson, m_metersJson);
}

bool WebView::knownDevice(const QString& device, QString* error) {
    // The device must name an existing table "<device>_T", compared case-sensitively, so the
    // methods that follow only build table names of meters that exist.
    if (device.isEmpty() || device.size() > 255) {
        *error = QStringLiteral("Не указан прибор");
        return false;
    }
    bool found = false;
    QString storeError;
    const bool ok = m_store->run(
        [&](Database& db) {
            SqlError e;
            found = db.TableNames(&e).contains(device + QStringLiteral("_T"), Qt::CaseSensitive);
            storeError = e.message;
        },
        &storeError);
    // Store errors start with "БД", which callers use to answer 503 instead of 404.
    if (!ok || !storeError.isEmpty()) {
        *error = QStringLiteral("БД недоступна: ") + storeError;
        return false;
    }
    if (!found) *error = QStringLiteral("Нет такого прибора");
    return found;
}

HttpResponse WebView::meterInfo(const Request& request) {
    const QString device = param(request.query, "device");
    QString error;
    if (!knownDevice(device, &error))
        return jsonError(error.startsWith(QLatin1String("БД")) ? 503 : 404, error);
    double first = 0, last = 0;
    bool any = false;
    std::map<QString, stations::StationDevice> owners;
    // The job's result is not checked: on failure any stays false and owners stays empty, so the
    // answer holds only the number.
    m_store->run(
        [&](Database& db) {
            any = webdata::ReadSpan(db, device, &first, &last, &error);
            owners = stations::Read(db, nullptr);
        },
        &error);
    QJsonObject o;
    o[QStringLiteral("number")] = device;
    const auto owner = owners.find(device);
    if (owner != owners.end()) {
        o[QStringLiteral("station")] = owner->second.station;
        o[QStringLiteral("name")] = owner->second.name;
        o[QStringLiteral("info")] = owner->second.info;
    }
    if (any) {
        o[QStringLiteral("first")] = first;
        o[QStringLiteral("last")] = last;
    }
    return json(o);
}

HttpResponse WebView::series(const Request& request) {
    const QString device = param(request.query, "device");
    // points defaults to 1000 and, when given, must lie between 10 and 4000.
    qint64 from = 0, to = 0, points = 1000;
    QString error;
    if (!intervalOf(request.query, &from, &to, &error) ||
        (!param(request.query, "points").isEmpty() &&
         !intParam(request.query, "points", 10, 4000, &points, &error)))
        return jsonError(400, error);
    if (!knownDevice(device, &error))
        return jsonError(error.startsWith(QLatin1String("БД")) ? 503 : 404, error);
    webdata::Series s;
    bool read = false;
    const bool ok = m_store->run(
        [&](Database& db) {
            read =
                webdata::ReadSeries(db, device, double(from), double(to), int(points), &s, &error);
        },
        &error);
    if (!ok || !read) return jsonError(503, QStringLiteral("Ошибка БД: ") + error);
    QJsonObject o;
    // Raw rows, hourly summaries, or buckets of bucketSeconds each; min and max are sent only for
    // aggregated data.
    o[QStringLiteral("kind")] = !s.aggregated     ? QStringLiteral("raw")
                                : s.fromSummaries ? QStringLiteral("hourly")
                                                  : QStringLiteral("buckets");
    o[QStringLiteral("bucketSeconds")] = s.bucketSeconds;
    o[QStringLiteral("rows")] = double(s.rows);
    o[QStringLiteral("t")] = numbers(s.t);
    QJsonObject values;
    for (int k = 0; k < webdata::kValues; ++k) {
        QJsonObject v;
        v[QStringLiteral("value")] = numbers(s.value[k]);
        if (s.aggregated) {
            v[QStringLiteral("min")] = numbers(s.min[k]);
            v[QStringLiteral("max")] = numbers(s.max[k]);
        }
        values[QLatin1String(webdata::kValueNames[k])] = v;
    }
    o[QStringLiteral("values")] = values;
    return json(o);
}

HttpResponse WebView::archive(const Request& request) {
    const QString device = param(request.query, "device");
    webdata::Archive kind;
    // page has no default: it must be given, from 0 to 10000000, which means an offset of up to
    // 10^9 rows.
    qint64 from = 0, to = 0, page = 0;
    QString error;
    if (!archiveOf(param(request.query, "kind"), &kind))
        return jsonError(400, QStringLiteral("Неверный вид архива (current, hourly, daily)"));
    if (!intervalOf(request.query, &from, &to, &error) ||
        !intParam(request.query, "page", 0, 10000000, &page, &error))
        return jsonError(400, error);
    if (!knownDevice(device, &error))
        return jsonError(error.startsWith(QLatin1String("БД")) ? 503 : 404, error);
    webdata::ArchivePage rows;
    bool read = false;
    const bool ok = m_store->run(
        [&](Database& db) {
            SqlError e;
            const bool present =
                db.TableNames(&e).contains(device + webdata::TableSuffix(kind), Qt::CaseSensitive);
            // A meter without this archive's table gets an empty page rather than an error.
            read = !present || webdata::ReadArchivePage(db, device, kind, double(from), double(to),
                                                        page * kArchivePageRows, kArchivePageRows,
                                                        &rows, &error);
        },
        &error);
    if (!ok || !read) return jsonError(503, QStringLiteral("Ошибка БД: ") + error);
    QJsonObject o;
    o[QStringLiteral("columns")] = QJsonArray::fromStringList(rows.columns);
    o[QStringLiteral("total")] = double(rows.total);
    o[QStringLiteral("page")] = double(page);
    o[QStringLiteral("pageRows")] = kArchivePageRows;
    QJsonArray list;
    for (const auto& row : rows.rows) list.append(numbers(row));
    o[QStringLiteral("rows")] = list;
    return json(o);
}

HttpResponse WebView::logLines(const Request& request) {
    qint64 after = 0;
    QString error;
    // after is optional and defaults to 0; the page passes the newest serial it has seen and gets
    // at most 1000 newer lines.
    if (!param(request.query, "after").isEmpty() &&
        !intParam(request.query, "after", 0, std::numeric_limits<qint64>::max(), &after, &error))
        return jsonError(400, error);
    QJsonArray list;
    if (m_recentLog)
        for (const RecentLog::Line& line : m_recentLog->after(after, 1000))
            list.append(QJsonObject{{QStringLiteral("serial"), double(line.serial)},
                                    {QStringLiteral("number"), line.number},
                                    {QStringLiteral("level"), line.level},
                                    {QStringLiteral("time"), line.dateTime},
                                    {QStringLiteral("text"), line.text}});
    return json(QJsonObject{{QStringLiteral("station"), m_options.station},
                            {QStringLiteral("lines"), list}});
}

HttpResponse WebView::csv(const Request& request) {
    const QString device = param(request.query, "device");
    webdata::Archive kind;
    qint64 from = 0, to = 0;
    QString error;
    if (!archiveOf(param(request.query, "kind"), &kind))
        return jsonError(400, QStringLiteral("Неверный вид архива (current, hourly, daily)"));
    if (!intervalOf(request.query, &from, &to, &error)) return jsonError(400, error);
    if (!knownDevice(device, &error))
        return jsonError(error.startsWith(QLatin1String("БД")) ? 503 : 404, error);
    QByteArray body;
    bool tooLong = false, written = false;
    const bool ok = m_store->run(
        [&](Database& db) {
            written = webdata::WriteCsv(
                db, device, kind, double(from), double(to),
                [&](const QByteArray& chunk) {
                    // Returning false stops WriteCsv; a body at 199 MiB refuses a 2 MiB chunk and
                    // the export ends.
                    if (body.size() + chunk.size() > kCsvMaxBytes) {
                        tooLong = true;
                        return false;
                    }
                    body += chunk;
                    return true;
                },
                &error);
        },
        &error);
    // Checked before ok and written, since stopping the writer also makes it report failure.
    if (tooLong)
        return jsonError(413, QStringLiteral("Слишком длинный интервал для CSV: выберите короче"));
    if (!ok || !written) return jsonError(503, QStringLiteral("Ошибка БД: ") + error);
    HttpResponse r = respond(200, "text/csv; charset=utf-8", body);
    // kind has already matched one of the three names, so only the device part needs fileSafe.
    r.extraHeaders.emplace_back(
        "Content-Disposition",
        "attachment; filename=\"" +
            (fileSafe(device) + u'_' + param(request.query, "kind") + QStringLiteral(".csv"))
                .toLatin1() +
            '"');
    return r;
}

// The daily (or hourly) report of a meter as the window makes it, from the stored rows. The
// header's values are the meter's newest stored current values up to the report's end: the web
// view reads no meter.
HttpResponse WebView::report(const Request& request) {
    const QString device = param(request.query, "device");
    const QString kind = param(request.query, "kind");
    qint64 from = 0, to = 0;
    QString error;
    if (kind != QLatin1String("daily") && kind != QLatin1String("hourly"))
        return jsonError(400, QStringLiteral("Неверный вид отчёта (daily, hourly)"));
    if (!intervalOf(request.query, &from, &to, &error)) return jsonError(400, error);
    if (!knownDevice(device, &error))
        return jsonError(error.startsWith(QLatin1String("БД")) ? 503 : 404, error);
    reports::ReportRequest q;
    q.daily = kind == QLatin1String("daily");
    q.begin = std::floor(webdata::oleFromSeconds(double(from)));
    q.end = std::floor(webdata::oleFromSeconds(double(to)));
    q.convertOldTemplates = false;
    // begin and end are whole OLE days and both count: 1 March to 1 April differs by 31 and passes
    // as 32 days, while 1 March to 2 April differs by 32 and is refused.
    if (q.daily && q.end - q.begin > 31)
        return jsonError(400, QStringLiteral("Суточный отчёт охватывает не более 32 дней"));
    reports::ReportRows rows;
    reports::ReportHeader header;
    header.HeaderNumber = device;
    int count = 0;
    const bool ok = m_store->run(
        [&](Database& db) {
            SqlError e;
            const QString table = device + (q.daily ? QStringLiteral("_D") : QStringLiteral("_H"));
            // A missing _D or _H table leaves count 0, answered below as no data; a failing table
            // list gives -1.
            if (db.TableNames(&e).contains(table, Qt::CaseSensitive))
                count = reports::LoadReportRows(db, device, q, &rows, &error);
            else if (!e.message.isEmpty()) {
                count = -1;
                error = e.message;
            }
            auto newest =
                db.prepare(QStringLiteral("SELECT TOP 1 QueryDate, Vplus, Vminus FROM ") +
                           schema::TableName(device, QStringLiteral("_T")) +
                           QStringLiteral(" WHERE QueryDate <= :ToDate ORDER BY QueryDate DESC"));
            // end + 1 is the start of the day after the last report day, so the header takes the
            // newest current row up to the end of that day.
            if (newest && newest->bindDouble(":ToDate", q.end + 1) && newest->next()) {
                header.DeviceClock = newest->columnDouble(0);
                header.HeaderVplus = newest->columnDouble(1);
                header.HeaderVminus = newest->columnDouble(2);
            }
        },
        &error);
    if (!ok || count < 0) return jsonError(503, QStringLiteral("Ошибка БД: ") + error);
    // One row or none is answered as no data.
    if (count < 2) return jsonError(404, QStringLiteral("Нет данных за выбранный период"));
    // Runs before SaveReportWorkbook, which takes its templates from the same folder.
    templates::EnsureTemplates(m_options.templatesFolder, false);
    // The scratch folder and the workbook are deleted when this method returns; file is declared
    // after it and so closes first, and its contents are already copied into the response.
    QTemporaryDir scratch;
    const QString output = scratch.filePath(QStringLiteral("report.xlsx"));
    if (!scratch.isValid() ||
        !reports::SaveReportWorkbook(rows, header, q, m_options.templatesFolder, output, &error))
        return jsonError(500, QStringLiteral("Не удалось создать отчёт: ") + error);
    QFile file(output);
    if (!file.open(QIODevice::ReadOnly))
        return jsonError(500, QStringLiteral("Не удалось создать отчёт: ") + file.errorString());
    HttpResponse r = respond(
        200, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", file.readAll());
    r.extraHeaders.emplace_back(
        "Content-Disposition",
        "attachment; filename=\"" +
            (fileSafe(device) + (q.daily ? QStringLiteral("_D_") : QStringLiteral("_H_")) +
             oledate::dateText(q.begin) + QStringLiteral(".xlsx"))
                .toLatin1() +
            '"');
    return r;
}
