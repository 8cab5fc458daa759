#pragma once

#include <QList>
#include <QString>
#include <QVariant>
#include <functional>

// What a column of a foreign table holds, as its values arrive in a row:
// Integer qint64, Real double, DateTime double (the OLE date number exactly as stored),
// Text QString, Boolean bool, Binary QByteArray. A missing value is a null QVariant.
enum class SourceKind { Integer, Real, DateTime, Text, Boolean, Binary };

struct SourceColumn {
    QString name;
    SourceKind kind = SourceKind::Real;
};

struct SourceTable {
    QString name;
    QList<SourceColumn> columns;
    qint64 rowCount = 0;  // as the file states it; used for progress
};

// Tables read from another database format, one table at a time, rows in the file's order.
// The import into the store reads through this, so any format can be brought in the same way.
class RowSource {
public:
    virtual ~RowSource() = default;
    // The user tables with their columns.
    virtual QList<SourceTable> tables() = 0;
    // Calls `onRow` for every row of `table`, values in the order of its columns; stops early
    // (and returns true) when `onRow` returns false. Returns false with `error` when the table
    // cannot be read whole.
    virtual bool readRows(const QString& table,
                          const std::function<bool(const QVariantList& row)>& onRow,
                          QString* error) = 0;
};
