#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrlQuery>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "service/HttpMessage.h"
#include "web/WebData.h"
#include "web/WebSessions.h"
#include "web/WebUsers.h"

class HttpEndpoint;
class RecentLog;
class WebStore;

// The read-only web view for dispatchers: the pages under /web/, their JSON data and downloads,
// the login and the sessions. Knows no HTTP server: the listener hands it requests and sends its
// answers. Runs on the listener's thread; the store is read through WebStore's own connections,
// the live state of this station's meters comes from the service's status document.
class WebView {
public:
    struct Options {
        QString usersFile;
        QString templatesFolder;  // the report templates of the program folder
        QString station;          // this station's name
        qint64 sessionHours = 12;
        bool secure = false;  // the listener speaks TLS: cookies are Secure
    };
    // The service's status document (JSON: "devices" with number, status, statusText).
    using LiveState = std::function<QByteArray()>;
    // A line for the station's event log (level 1 or 2); called on the web view's thread.
    using LogLine = std::function<void(const QString& text, int level)>;
    using Clock = std::function<qint64()>;  // milliseconds

    WebView(Options options, std::shared_ptr<WebStore> store, LiveState live,
            const RecentLog* recentLog, LogLine log, Clock clock = {});
    ~WebView();

    HttpResponse handle(const HttpRequest& request);
    // Serves `web` on `endpoint` under /web/ (and "/" leads there); before the endpoint starts.
    static void serveOn(HttpEndpoint& endpoint, const std::shared_ptr<WebView>& web);

    // What the start-up log says of the view: how to add a user when there is none, a warning
    // when users log in over plain HTTP on a non-loopback address. Empty pairs are skipped.
    std::vector<std::pair<QString, int>> startLines(bool loopbackOnly) const;

private:
    // A request with its path and query decoded once.
    struct Request {
        const HttpRequest& http;
        QString path;
        QUrlQuery query;
    };
    struct Access {
        bool allowed = false;
        std::optional<WebSessions::Session> session;
        QByteArray sessionId;
    };
    Access accessOf(const Request& request);
    void reloadUsersIfChanged();
    qint64 now() const;

    HttpResponse loginPage(const Request& request, int status, const QString& message);
    HttpResponse login(const Request& request);
    HttpResponse logout(const Request& request, const Access& access);
    HttpResponse staticFile(const QString& name) const;
    HttpResponse sessionInfo(const Access& access) const;
    HttpResponse meters();
    HttpResponse meterInfo(const Request& request);
    HttpResponse series(const Request& request);
    HttpResponse archive(const Request& request);
    HttpResponse logLines(const Request& request);
    HttpResponse csv(const Request& request);
    HttpResponse report(const Request& request);

    bool knownDevice(const QString& device, QString* error);

    Options m_options;
    std::shared_ptr<WebStore> m_store;
    LiveState m_live;
    const RecentLog* m_recentLog;
    LogLine m_log;
    Clock m_clock;
    WebUsers m_users;
    QDateTime m_usersStamp;
    bool m_usersLoaded = false;
    WebSessions m_sessions;

    // The meters page's data, shared by clients that ask within a second or two.
    std::mutex m_metersMutex;
    QByteArray m_metersJson;
    qint64 m_metersAtMs = -1;
};
