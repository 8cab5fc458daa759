// Helper for the crash test: stores archive turns of 100 hourly records each, one transaction per
// turn, and prints the number of every turn after it was committed. With --hold-write-lock PATH
// SECONDS it is another program holding the file's write lock (a backup tool, sqlite3 by hand):
// it prints "locked" once it holds it.
#include <sqlite3.h>
#include <QCoreApplication>
#include <QThread>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/OleDate.h"
#include "devices/ValueDecoding.h"
#include "polling/StorageSteps.h"
#include "store/Database.h"
#include "store/Schema.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], "--hold-write-lock") == 0) {
        sqlite3* db = nullptr;
        if (sqlite3_open(argv[2], &db) != SQLITE_OK ||
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            return 1;
        std::printf("locked\n");
        std::fflush(stdout);
        QThread::msleep(std::strtoul(argv[3], nullptr, 10) * 1000);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return 0;
    }
    if (argc < 2) return 2;
    Database db;
    if (!db.open(QString::fromLocal8Bit(argv[1]))) return 1;
    db.ExecuteStatement(schema::CreateHourlyTable("K"));
    std::vector<std::uint8_t> image(kArchiveImageSize);
    const double base = oledate::fromParts(2020, 1, 1);
    for (int turn = 1;; ++turn) {
        std::fill(image.begin(), image.end(), 0xFF);
        for (int k = 0; k < 100; ++k) {
            const QDateTime t = oledate::toDateTime(base + (turn * 100 + k) / 24.0);
            std::uint8_t* r = image.data() + kHourlyRingFirst + 32 * k;
            std::memset(r, 0, 32);
            r[0] = ToBcdByte(t.time().hour());
            r[1] = ToBcdByte(t.date().day());
            r[2] = ToBcdByte(t.date().month());
            r[3] = ToBcdByte(t.date().year() % 100);
            std::uint64_t micro = std::uint64_t(turn) * 1000000u;  // V+ = turn number, in m3
            for (int b = 9; b >= 4; --b, micro >>= 8) r[b] = std::uint8_t(micro);
            std::uint8_t sum = 0;
            for (int i = 0; i < 31; ++i) sum = std::uint8_t(sum + r[i]);
            r[31] = std::uint8_t(0xFF - sum);
        }
        const auto result = storage::StoreRing(db, "K", "_H", image.data(), kHourlyRingFirst, 100);
        if (!result.ok) {
            std::fprintf(stderr, "store failed: %s\n", qPrintable(result.error));
            return 1;
        }
        std::printf("%d\n", turn);
        std::fflush(stdout);
    }
}
