#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QPair>
#include <QString>

// The real Access files of tests/fixtures/access: DateTestDatabase.mdb (Jet 4, one table of
// dates, including the year 9999 and years before 1900) and nwind.mdb (Jet 3, Windows-1252,
// nine tables, one named "Umsätze").
namespace accessfixtures {

inline QString path(const char* name) {
    return QStringLiteral(ULM_FIXTURES "/access/") + QLatin1String(name);
}
inline QString jet4() {
    return path("DateTestDatabase.mdb");
}
inline QString jet3() {
    return path("nwind.mdb");
}

inline QByteArray bytesOf(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool write(const QString& file, const QByteArray& bytes) {
    QFile f(file);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Renames in place, as the names of an earlier installation: every occurrence of each `from`
// (catalog rows, table definitions) becomes `to`, of the same length in the file's code page.
inline QByteArray renamed(QByteArray bytes, const QList<QPair<QByteArray, QByteArray>>& names) {
    for (const auto& [from, to] : names) {
        Q_ASSERT(from.size() == to.size());
        bytes.replace(from, to);
    }
    return bytes;
}

// nwind.mdb (Jet 3, Windows-1252) with four device tables: "Order Details" -> 10000000001_T and
// Orders -> 1002_T (their ProductID and OrderDate columns as QueryDate), Employees -> 1000003_H
// (HireDate as StatDate), Umsätze -> 10004_T. Every row of them imports.
inline QByteArray jet3WithDeviceTables() {
    return renamed(bytesOf(jet3()), {{"Order Details", "10000000001_T"},
                                     {"ProductID", "QueryDate"},
                                     {"Orders", "1002_T"},
                                     {"OrderDate", "QueryDate"},
                                     {"Employees", "1000003_H"},
                                     {"HireDate", "StatDate"},
                                     {"Ums\xe4tze", "10004_T"}});
}

constexpr int kJet3Page = 2048;

inline quint32 le32(const QByteArray& bytes, qint64 at) {
    return quint32(quint8(bytes[at])) | quint32(quint8(bytes[at + 1])) << 8 |
           quint32(quint8(bytes[at + 2])) << 16 | quint32(quint8(bytes[at + 3])) << 24;
}

// The pages holding rows of the system catalog (MSysObjects, whose definition is page 2): data
// pages (type 1) that name page 2 as their table.
inline QList<int> catalogDataPages(const QByteArray& bytes, int pageSize) {
    QList<int> pages;
    for (int p = 0; qint64(p + 1) * pageSize <= bytes.size(); ++p)
        if (bytes[qint64(p) * pageSize] == 1 && le32(bytes, qint64(p) * pageSize + 4) == 2)
            pages << p;
    return pages;
}

// A Jet 3 file that lost the last data page of the table whose definition names `column`, with
// the table's row count lowered to match: every count agrees, and only the reading library's
// warning about the page shows the loss. Empty when there is no such table.
inline QByteArray jet3WithLostDataPage(QByteArray bytes, const QByteArray& column) {
    const int page = kJet3Page;
    const qint64 pages = bytes.size() / page;
    qint64 definition = -1;
    for (qint64 p = 0; p < pages && definition < 0; ++p)
        if (bytes[p * page] == 2 && bytes.mid(p * page, page).contains(column)) definition = p;
    qint64 lost = -1;
    for (qint64 p = 0; p < pages && definition >= 0; ++p)
        if (bytes[p * page] == 1 && le32(bytes, p * page + 4) == quint32(definition)) lost = p;
    if (lost < 0) return {};
    const quint32 rowsOnPage = quint8(bytes[lost * page + 8]) | quint8(bytes[lost * page + 9]) << 8;
    const quint32 rows = le32(bytes, definition * page + 12) - rowsOnPage;
    for (int i = 0; i < 4; ++i) bytes[definition * page + 12 + i] = char(rows >> (8 * i));
    bytes.replace(lost * page, page, QByteArray(page, '\0'));
    return bytes;
}

// The catalog page that holds the row naming `table`.
inline int catalogPageNaming(const QByteArray& bytes, int pageSize, const QByteArray& table) {
    for (int p : catalogDataPages(bytes, pageSize))
        if (bytes.mid(qint64(p) * pageSize, pageSize).contains(table)) return p;
    return -1;
}

}  // namespace accessfixtures
