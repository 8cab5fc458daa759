#pragma once

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTime>
#include <functional>
#include <vector>

#include "store/Database.h"
#include "store/OutageSpool.h"

namespace spooltest {

// A current-values row of device `device`, `index` seconds after 10:00 on 1 December 2026, with
// Gplus = `index` so that order and count can be read back.
inline spool::Row currentRow(const QString& device, int index) {
    const QDateTime when = QDateTime(QDate(2026, 12, 1), QTime(10, 0)).addSecs(index);
    return {device,
            QStringLiteral("_T"),
            when.toString(QStringLiteral("dd.MM.yyyy")),
            when.toString(QStringLiteral("HH:mm:ss")),
            {QString::number(index) + QStringLiteral(".0000"), QStringLiteral("0.0000"),
             QStringLiteral("0.0000"), QStringLiteral("0.0000"), QStringLiteral("0")}};
}

// Waits for `done` while the main thread serves the store's news; false on time-out.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs = 120000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    return true;
}

inline std::vector<double> column(Database& db, const QString& sql) {
    std::vector<double> values;
    auto c = db.prepare(sql);
    while (c && c->next()) values.push_back(c->columnDouble(0));
    return values;
}

inline std::vector<double> upTo(int count, int from = 0) {
    std::vector<double> v;
    for (int i = from; i < count; ++i) v.push_back(i);
    return v;
}

inline QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(bytes);
}

// The availability news of a store, in order.
struct Availability {
    explicit Availability(Database& db) {
        db.setAvailabilityHandler([this](bool up, const QString& text) {
            events.push_back({up, text});
        });
    }
    bool backAfter(std::size_t n) const { return events.size() > n && events.back().first; }
    std::vector<std::pair<bool, QString>> events;
};

}  // namespace spooltest
