/*
 * Keeps sessions, single-use login tokens and per-address login failures in three maps under one
 * mutex, with times given by the caller. dropExpired prunes all three; it runs when a session or
 * login token is created, and when the failure map is full and a new address fails.
 */
#include "web/WebSessions.h"

#include <sodium.h>

namespace {
constexpr qint64 kLoginTokenMs = 10 * 60 * 1000;
constexpr qint64 kForgetFailuresMs = 15 * 60 * 1000;
constexpr qint64 kFailureSpacingMs = 1000;
// Bounds against a client that asks for tokens or fails logins from many addresses.
constexpr size_t kMaxLoginTokens = 10000;
constexpr size_t kMaxFailureAddresses = 100000;
}  // namespace

QByteArray WebSessions::randomToken() {
    // sodium_init runs once, on the first token, through the static's initialisation; 32 bytes
    // give a 43-character URL-safe string.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

void WebSessions::dropExpired(qint64 nowMs) {
    for (auto it = m_sessions.begin(); it != m_sessions.end();)
        it = it->second.expiresMs <= nowMs ? m_sessions.erase(it) : std::next(it);
    for (auto it = m_loginTokens.begin(); it != m_loginTokens.end();)
        it = it->second <= nowMs ? m_loginTokens.erase(it) : std::next(it);
    for (auto it = m_failures.begin(); it != m_failures.end();)
        it = nowMs - it->second.lastMs > kForgetFailuresMs ? m_failures.erase(it) : std::next(it);
}

QByteArray WebSessions::open(const QString& user, qint64 nowMs) {
    std::lock_guard lock(m_mutex);
    dropExpired(nowMs);
    const QByteArray id = randomToken();
    // The session id and its CSRF token are two separate random draws.
    m_sessions[id] = Session{user, randomToken(), nowMs + m_lifetimeMs};
    return id;
}

std::optional<WebSessions::Session> WebSessions::find(const QByteArray& id, qint64 nowMs) {
    std::lock_guard lock(m_mutex);
    const auto it = m_sessions.find(id);
    if (it == m_sessions.end()) return std::nullopt;
    if (it->second.expiresMs <= nowMs) {
        m_sessions.erase(it);
        return std::nullopt;
    }
    return it->second;
}

void WebSessions::close(const QByteArray& id) {
    std::lock_guard lock(m_mutex);
    m_sessions.erase(id);
}

QByteArray WebSessions::issueLoginToken(qint64 nowMs) {
    std::lock_guard lock(m_mutex);
    dropExpired(nowMs);
    // At the bound, one token is evicted by a linear scan for the earliest expiry before the new
    // one is added.
    if (m_loginTokens.size() >= kMaxLoginTokens) {
        // The one closest to its end goes first.
        auto oldest = m_loginTokens.begin();
        for (auto it = m_loginTokens.begin(); it != m_loginTokens.end(); ++it)
            if (it->second < oldest->second) oldest = it;
        m_loginTokens.erase(oldest);
    }
    const QByteArray token = randomToken();
    m_loginTokens[token] = nowMs + kLoginTokenMs;
    return token;
}

bool WebSessions::takeLoginToken(const QByteArray& token, qint64 nowMs) {
    std::lock_guard lock(m_mutex);
    const auto it = m_loginTokens.find(token);
    if (it == m_loginTokens.end()) return false;
    // The token is erased even when stale, so each one is good for a single try.
    const bool fresh = it->second > nowMs;
    m_loginTokens.erase(it);
    return fresh;
}

qint64 WebSessions::loginWaitMs(const QString& address, qint64 nowMs) {
    std::lock_guard lock(m_mutex);
    const auto it = m_failures.find(address);
    // Fewer than kFreeFailures failures never wait; from the fifth on, a try is allowed 1000 ms
    // after the last failure, so failing at 10000 and asking at 10400 gives 600.
    if (it == m_failures.end() || it->second.count < kFreeFailures) return 0;
    if (nowMs - it->second.lastMs > kForgetFailuresMs) return 0;
    const qint64 next = it->second.lastMs + kFailureSpacingMs;
    return next > nowMs ? next - nowMs : 0;
}

void WebSessions::loginFailed(const QString& address, qint64 nowMs) {
    std::lock_guard lock(m_mutex);
    // A new address arriving when the map is full first prunes stale entries.
    if (m_failures.size() >= kMaxFailureAddresses && !m_failures.count(address)) dropExpired(nowMs);
    Failures& f = m_failures[address];
    // A failure more than 15 minutes after the previous one restarts the count at one.
    if (nowMs - f.lastMs > kForgetFailuresMs) f.count = 0;
    ++f.count;
    f.lastMs = nowMs;
}

void WebSessions::loginSucceeded(const QString& address) {
    std::lock_guard lock(m_mutex);
    m_failures.erase(address);
}
