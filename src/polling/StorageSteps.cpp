#include "polling/StorageSteps.h"

#include "core/NumberText.h"
#include "core/OleDate.h"
#include "store/Database.h"

#include <memory>
#include "store/Schema.h"

namespace storage {

namespace {
QString dateTimeExpression(const QDateTime& dt) {
    return QStringLiteral("DateValue('") + oledate::dateText(dt) + QStringLiteral("')+TimeValue('") +
           oledate::timeText(dt) + QStringLiteral("')");
}
}  // namespace

QString CurrentValuesStatement(const QString& n, float gplus, float gminus, float vplus, float vminus, bool cycleStart,
                               const QDateTime& now) {
    return QStringLiteral("INSERT INTO ") + schema::TableName(n, QStringLiteral("_T")) +
           QStringLiteral(" (QueryDate, Gplus, Gminus, Vplus, Vminus, CycleStart) VALUES (") + dateTimeExpression(now) +
           u',' + numtext::fixed4(gplus) + u',' + numtext::fixed4(gminus) + u',' + numtext::fixed4(vplus) + u',' +
           numtext::fixed4(vminus) + (cycleStart ? QStringLiteral(", 1") : QStringLiteral(", 0")) +
           QStringLiteral(");");
}

QString ArchiveInsertStatement(const QString& n, const QString& suffix, const ArchiveRecord& r) {
    return QStringLiteral("INSERT INTO ") + schema::TableName(n, suffix) +
           QStringLiteral(" (StatDate, Vplus, Vminus, Twork, Tmin, Tmax, Ttn, EVENTS) VALUES (") +
           dateTimeExpression(oledate::toDateTime(r.StatDate)) + u',' + numtext::fixed4(r.Vplus) + u',' +
           numtext::fixed4(r.Vminus) + u',' + numtext::fixed4(r.Twork) + u',' + numtext::fixed4(r.Tmin) + u',' +
           numtext::fixed4(r.Tmax) + u',' + numtext::fixed4(r.Ttn) + u',' + QString::number(r.EVENTS) +
           QStringLiteral(");");
}

namespace {
// The value a "%.4f" text in the statement stands for.
double asWritten(double v) { return numtext::roundedFixed4(v); }
}  // namespace

RingResult StoreRing(Database& db, const QString& n, const QString& suffix, const std::uint8_t* image,
                     std::uint32_t first, int records) {
    RingResult result;
    std::unique_ptr<SqlCursor> insert;
    bool began = false;
    for (int k = 0; k < records; ++k) {
        const auto record = DecodeArchiveRecord(image, first + 32u * std::uint32_t(k));
        if (!record) continue;
        if (!insert) {
            // Each record is its own insert: the statement above, its values bound rather than
            // parsed from text each time. The values are those the text would carry.
            SqlError error;
            insert = db.prepare(QStringLiteral("INSERT INTO ") + schema::TableName(n, suffix) +
                                    QStringLiteral(" (StatDate, Vplus, Vminus, Twork, Tmin, Tmax, Ttn, EVENTS) VALUES "
                                                   "(:StatDate, :Vplus, :Vminus, :Twork, :Tmin, :Tmax, :Ttn, :EVENTS);"),
                                &error);
            if (!insert) {
                result.ok = false;
                result.error = error.message;
                result.statement = ArchiveInsertStatement(n, suffix, *record);
                return result;
            }
            began = db.begin();
        }
        // The stamp is a whole hour: days + hour/24 is exactly DateValue(date)+TimeValue(time).
        insert->bindDouble(":StatDate", record->StatDate);
        insert->bindDouble(":Vplus", asWritten(record->Vplus));
        insert->bindDouble(":Vminus", asWritten(record->Vminus));
        insert->bindDouble(":Twork", asWritten(record->Twork));
        insert->bindDouble(":Tmin", asWritten(record->Tmin));
        insert->bindDouble(":Tmax", asWritten(record->Tmax));
        insert->bindDouble(":Ttn", asWritten(record->Ttn));
        insert->bindInt(":EVENTS", record->EVENTS);
        SqlError error;
        if (insert->run(&error)) {
            ++result.inserted;
        } else if (error.duplicateKey) {
            ++result.duplicates;
        } else {
            result.ok = false;
            result.error = error.message;
            result.statement = ArchiveInsertStatement(n, suffix, *record);
            result.inserted = 0;
            insert.reset();
            if (began) db.rollback();
            return result;
        }
    }
    insert.reset();
    if (began && !db.commit()) {
        result.ok = false;
        result.error = QStringLiteral("commit failed");
        result.inserted = 0;
        db.rollback();
    }
    return result;
}

}  // namespace storage
