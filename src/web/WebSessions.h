#pragma once

#include <QByteArray>
#include <QString>
#include <map>
#include <mutex>
#include <optional>

// Sessions of the web view and the slowing of failed logins. A session id and its CSRF token
// are 32 random bytes from the system's generator (libsodium), kept on the server only: logout
// and expiry end a session for good. Times are milliseconds of a clock the caller gives, so that
// tests can move it. Thread-safe.
class WebSessions {
public:
    struct Session {
        QString user;
        QByteArray csrf;
        qint64 expiresMs = 0;
    };

    explicit WebSessions(qint64 lifetimeMs) : m_lifetimeMs(lifetimeMs) {}

    // A new session for `user`; returns its id.
    QByteArray open(const QString& user, qint64 nowMs);
    std::optional<Session> find(const QByteArray& id, qint64 nowMs);
    void close(const QByteArray& id);

    // Tokens of the login form, each good for one login within ten minutes.
    QByteArray issueLoginToken(qint64 nowMs);
    bool takeLoginToken(const QByteArray& token, qint64 nowMs);

    // Failed logins per client address: after five failures one try a second, and the failures
    // are forgotten a quarter of an hour after the last one or at a successful login.
    // Milliseconds until the next try is allowed (0: now).
    qint64 loginWaitMs(const QString& address, qint64 nowMs);
    void loginFailed(const QString& address, qint64 nowMs);
    void loginSucceeded(const QString& address);

    static constexpr int kFreeFailures = 5;

private:
    struct Failures {
        int count = 0;
        qint64 lastMs = 0;
    };
    static QByteArray randomToken();
    void dropExpired(qint64 nowMs);

    const qint64 m_lifetimeMs;
    std::mutex m_mutex;
    std::map<QByteArray, Session> m_sessions;
    std::map<QByteArray, qint64> m_loginTokens;  // token -> expiry
    std::map<QString, Failures> m_failures;
};
