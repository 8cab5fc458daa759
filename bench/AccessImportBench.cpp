// Import throughput: the Jet 3 fixture's "Order Details" table read through libmdb many times
// over, each pass turned into hourly archive rows of a device table and imported into SQLite,
// beside a raw SQLite insert of the same rows (prepared statement, one transaction per table).
#include <sqlite3.h>
#include <QCoreApplication>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <vector>

#include "BenchUtil.h"
#include "import/AccessImport.h"
#include "import/AccessReader.h"
#include "store/Database.h"
#include "store/Schema.h"

namespace {

// These two counts fix the total row count used by every rate: a pass's rows × 20 passes × 5
// tables.
constexpr int kTables = 5;
constexpr int kPassesPerTable = 20;
const QString kFixture = QStringLiteral(ULM_ACCESS_FIXTURES "/nwind.mdb");
const QString kSourceTable = QStringLiteral("Order Details");

// Device tables 1_H .. 5_H, each made of kPassesPerTable reads of the fixture table; a row's
// time stamp counts hours from 1 January 2000, so no key repeats.
class RepeatedFixture : public RowSource {
public:
    // Looks the fixture table up by its exact name; if none matches, m_rowsPerPass stays 0, so
    // every rowCount and the benchmark's row total come out 0.
    explicit RepeatedFixture(AccessReader& reader) : m_reader(reader) {
        for (const SourceTable& t : reader.tables())
            if (t.name == kSourceTable) m_rowsPerPass = t.rowCount;
    }
    // Every call builds five tables, "1_H" to "5_H", with the same eight Real columns in the order
    // readRows fills them; each rowCount is a pass's rows times the pass count.
    QList<SourceTable> tables() override {
        QList<SourceTable> list;
        for (int i = 1; i <= kTables; ++i) {
            SourceTable t;
            t.name = QStringLiteral("%1_H").arg(i);
            for (const char* c :
                 {"StatDate", "Vplus", "Vminus", "Twork", "Tmin", "Tmax", "Ttn", "EVENTS"})
                t.columns << SourceColumn{QString::fromLatin1(c), SourceKind::Real};
            t.rowCount = m_rowsPerPass * kPassesPerTable;
            list << t;
        }
        return list;
    }
    // The table name is ignored and n restarts at 0 on each call, so every device table gets the
    // same rows with the same time stamps. Within one table, n runs on across passes, so the
    // stamps stay distinct.
    bool readRows(const QString&, const std::function<bool(const QVariantList&)>& onRow,
                  QString* error) override {
        // One list is refilled for every row, so onRow sees the same object each time; main keeps
        // the values by copying them out as doubles.
        QVariantList out(8);
        qint64 n = 0;
        for (int pass = 0; pass < kPassesPerTable; ++pass) {
            bool go = true;
            // OrderID, ProductID, UnitPrice, Quantity, Discount
            if (!m_reader.readRows(
                    kSourceTable,
                    [&](const QVariantList& row) {
                        // StatDate is the base day plus n/24 days, one hour per row; for example,
                        // n = 48 gives 36528.0, two days after the base.
                        out[0] = 36526.0 + double(n) / 24.0;
                        // Going by the column list above, UnitPrice becomes Vplus, Quantity
                        // becomes Vminus, Discount becomes Twork, OrderID becomes Tmin and
                        // ProductID becomes Tmax.
                        out[1] = row[2];
                        out[2] = row[3];
                        out[3] = row[4];
                        out[4] = row[0];
                        out[5] = row[1];
                        out[6] = 0.0;
                        // EVENTS cycles through 0..255 with the row counter.
                        out[7] = qint64(n % 256);
                        ++n;
                        // go carries the consumer's stop request out of the lambda, so the pass
                        // loop can end early.
                        go = onRow(out);
                        return go;
                    },
                    error))
                return false;
            // A stop requested by the consumer is not an error: the remaining passes are skipped
            // and the result is still true.
            if (!go) return true;
        }
        return true;
    }
    qint64 rowsPerPass() const { return m_rowsPerPass; }

private:
    AccessReader& m_reader;
    qint64 m_rowsPerPass = 0;
};

// Times a single run of body in wall seconds on the steady clock, whatever the quick mode.
double seconds(const std::function<void()>& body) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    AccessReader reader;
    QString error;
    if (!reader.open(kFixture, 1252, &error)) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(error));
        return 1;
    }
    RepeatedFixture source(reader);
    const qint64 rows = source.rowsPerPass() * kPassesPerTable * kTables;

    // The same rows, kept in memory for the raw insert.
    std::vector<std::vector<std::array<double, 8>>> kept(kTables);
    // The timed read also fills kept, indexed by position in tables(); those are "1_H".."5_H" in
    // order, so kept[t] pairs with table t + 1 in the raw insert.
    const double readTime = seconds([&] {
        int t = 0;
        for (const SourceTable& table : source.tables()) {
            source.readRows(
                table.name,
                [&](const QVariantList& row) {
                    std::array<double, 8> values{};
                    for (int c = 0; c < 8; ++c) values[c] = row[c].toDouble();
                    kept[t].push_back(values);
                    return true;
                },
                &error);
            ++t;
        }
    });
    bench::print("access.read_rows_per_s", double(rows) / readTime, "rows/s");

    // Both databases live in this temporary directory, which is removed when dir leaves scope at
    // the end of main.
    QTemporaryDir dir;
    Database db;
    db.open(dir.filePath("base.mdb"));
    accessimport::ImportResult result;
    // The import pulls its rows through source and therefore through libmdb again, so this time
    // includes the reading that the raw insert below does not.
    const double importTime =
        seconds([&] { result = accessimport::ImportDeviceTables(source, db); });
    // An incomplete import prints its report lines and exits with 1, before any raw timing.
    if (!result.complete()) {
        for (const QString& line : accessimport::ReportLines(result))
            std::fprintf(stderr, "%s\n", qUtf8Printable(line));
        return 1;
    }
    bench::print("access.import_rows_per_s", double(rows) / importTime, "rows/s");

    Database raw;
    raw.open(dir.filePath("raw.mdb"));
    sqlite3* h = raw.handle();
    const double rawTime = seconds([&] {
        for (int t = 0; t < kTables; ++t) {
            // Tables are named by number, t + 1, to match the "%1_H" names of the source.
            raw.ExecuteStatement(schema::CreateHourlyTable(QString::number(t + 1)));
            sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
            sqlite3_stmt* st = nullptr;
            const QByteArray sql = QStringLiteral(
                                       "INSERT INTO `%1_H` (StatDate, Vplus, Vminus, "
                                       "Twork, Tmin, Tmax, Ttn, EVENTS) VALUES "
                                       "(?,?,?,?,?,?,?,?)")
                                       .arg(t + 1)
                                       .toUtf8();
            // A length of -1 makes SQLite read the SQL up to its terminating NUL.
            sqlite3_prepare_v2(h, sql.constData(), -1, &st, nullptr);
            for (const auto& values : kept[t]) {
                // SQLite numbers its parameters from 1, hence c + 1.
                for (int c = 0; c < 8; ++c) sqlite3_bind_double(st, c + 1, values[c]);
                sqlite3_step(st);
                // The reset lets the same prepared statement run for the next row, and all eight
                // values are bound again each time.
                sqlite3_reset(st);
            }
            sqlite3_finalize(st);
            sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
        }
    });
    bench::print("access.raw_sqlite_insert_rows_per_s", double(rows) / rawTime, "rows/s");
    bench::print("access.import_rows", double(rows), "rows");
    return 0;
}
