/*
 * Tests the storage steps that turn a device's archive memory image into database rows, on both
 * store kinds through the BothStores fixture. putRecord writes 32-byte records into an image
 * filled with 0xFF. The tests hand that image to StoreRing or StoreArchives and compare the tables
 * with what the single-statement builders would insert. Failures are forced with a BEFORE INSERT
 * trigger written for each dialect, to show that a ring or a whole turn rolls back and logs its
 * error and statement. The last test holds the file and checks that the writes wait in the spool
 * until release.
 */
#include "../store/SpoolHelpers.h"
#include "../store/StoreFixture.h"

#include <cstring>

#include "core/OleDate.h"
#include "devices/TDevItem.h"
#include "polling/StorageSteps.h"
#include "store/Schema.h"

namespace {

// Writes one 32-byte archive record at byte offset pos. Bytes 0..3 hold the BCD hour, day, month
// and two-digit year, bytes 4..9 a six-byte value, and later bytes depend on k, so each k gives a
// distinct record. The last byte makes all 32 bytes sum to 0xFF modulo 256: if bytes 0..30 sum to
// 0x2A, r[31] is 0xD5.
void putRecord(std::vector<std::uint8_t>& image, std::uint32_t pos, int year, int month, int day,
               int hour, int k) {
    std::uint8_t* r = image.data() + pos;
    // Clears the record first, so bytes not set below are zero rather than the image's 0xFF fill.
    std::memset(r, 0, 32);
    r[0] = ToBcdByte(hour);
    r[1] = ToBcdByte(day);
    r[2] = ToBcdByte(month);
    r[3] = ToBcdByte(year % 100);
    // micro = 123456789 * (k + 1) is stored big-endian: the loop puts the lowest byte in r[9] and
    // shifts right by 8 on each step down to r[4], so only the low 48 bits land.
    std::uint64_t micro = 123456789ull * std::uint64_t(k + 1);
    for (int b = 9; b >= 4; --b, micro >>= 8) r[b] = std::uint8_t(micro);
    r[16] = 0x01;
    r[17] = 0xE2;
    r[18] = std::uint8_t(0x40 + k);
    r[24] = std::uint8_t(k * 7);
    r[28] = std::uint8_t(k);
    std::uint8_t sum = 0;
    for (int i = 0; i < 31; ++i) sum = std::uint8_t(sum + r[i]);
    r[31] = std::uint8_t(0xFF - sum);
}

class StorageStepsTest : public BothStores {
protected:
    // The image starts as all 0xFF, so slots never written by putRecord stay filler; the tests
    // expect only the written slots to be stored.
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(kArchiveImageSize, 0xFF);
    // Reads every column StoreRing writes, ordered by StatDate, as doubles, so two tables can be
    // compared row by row; a failed prepare gives an empty result.
    std::vector<std::vector<double>> rows(const QString& table) {
        auto c =
            m_db.prepare("SELECT StatDate, Vplus, Vminus, Twork, Tmin, Tmax, Ttn, EVENTS FROM `" +
                         table + "` ORDER BY StatDate");
        std::vector<std::vector<double>> out;
        while (c && c->next()) {
            out.emplace_back();
            for (int i = 0; i < 8; ++i) out.back().push_back(c->columnDouble(i));
        }
        return out;
    }
};

ULM_ON_BOTH_STORES(StorageStepsTest);

// The builders print reals with four decimals, so the float 1234.56005859375 becomes 1234.5601,
// and the stamp becomes DateValue plus TimeValue in dd.mm.yyyy and hh:mm:ss.
TEST_P(StorageStepsTest, statementTexts) {
    ArchiveRecord r;
    r.StatDate = oledate::fromParts(2024, 3, 5, 7);
    r.Vplus = 1.0;
    r.Twork = 1234.56005859375f;
    r.EVENTS = 129;
    EXPECT_EQ(
        storage::ArchiveInsertStatement("1001", "_H", r),
        QStringLiteral(
            "INSERT INTO `1001_H` (StatDate, Vplus, Vminus, Twork, Tmin, Tmax, Ttn, EVENTS) VALUES "
            "(DateValue('05.03.2024')+TimeValue('07:00:00'),1.0000,0.0000,1234.5601,0.0000,0.0000,"
            "0.0000,129);"));
    EXPECT_EQ(
        storage::CurrentValuesStatement("1001", 12.5f, 0, 100, 0, false,
                                        QDateTime(QDate(2024, 3, 5), QTime(10, 15))),
        QStringLiteral(
            "INSERT INTO `1001_T` (QueryDate, Gplus, Gminus, Vplus, Vminus, CycleStart) VALUES "
            "(DateValue('05.03.2024')+TimeValue('10:15:00'),12.5000,0.0000,100.0000,0.0000, 0);"));
    // The last argument of CurrentValuesStatement becomes the CycleStart value: 1 for true, 0 for
    // false.
    EXPECT_TRUE(storage::CurrentValuesStatement("a", 0, 0, 0, 0, true, QDateTime::currentDateTime())
                    .endsWith(", 1);"));
}

TEST_P(StorageStepsTest, ringStoresWhatTheStatementsWouldStore) {
    // Slot k*7 % 1080 scatters the 30 records over slots 0, 7, ..., 203, out of time order in the
    // ring. Record k is for day 1 + k/24 at hour k%24, so k = 25 is 2 November at 01:00.
    for (int k = 0; k < 30; ++k)
        putRecord(image, kHourlyRingFirst + 32 * (k * 7 % 1080), 2026, 11, 1 + k / 24, k % 24, k);
    exec(schema::CreateHourlyTable("A"));
    exec(schema::CreateHourlyTable("B"));
    const auto result =
        storage::StoreRing(m_db, "A", "_H", image.data(), kHourlyRingFirst, kHourlyRecords);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.inserted, 30);
    // The reference table B gets each decodable slot through ArchiveInsertStatement. Filler slots
    // give no record and are skipped, so B should match what StoreRing put into A.
    for (int k = 0; k < kHourlyRecords; ++k)
        if (const auto r = DecodeArchiveRecord(image.data(), kHourlyRingFirst + 32 * k))
            exec(storage::ArchiveInsertStatement("B", "_H", *r));
    EXPECT_EQ(rows("A_H"), rows("B_H"));
    // A second store of the same ring: every insert is a duplicate, silently skipped.
    const auto again =
        storage::StoreRing(m_db, "A", "_H", image.data(), kHourlyRingFirst, kHourlyRecords);
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.inserted, 0);
    EXPECT_EQ(again.duplicates, 30);
}

TEST_P(StorageStepsTest, anyOtherFailureRollsTheRingBack) {
    for (int k = 0; k < 10; ++k) putRecord(image, kHourlyRingFirst + 32 * k, 2026, 11, 2, k, k);
    exec(schema::CreateHourlyTable("C"));
    // The refusing trigger is written for each dialect: a plpgsql function and trigger on the
    // server, and a trigger using RAISE(ABORT) otherwise. Both fail any insert whose EVENTS is 6
    // with the message 'disk says no'.
    if (onServer()) {
        exec(
            "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF NEW.EVENTS "
            "= 6 THEN RAISE EXCEPTION 'disk says no'; END IF; RETURN NEW; END$$");
        exec("CREATE TRIGGER refuse BEFORE INSERT ON `C_H` FOR EACH ROW EXECUTE FUNCTION refuse()");
    } else {
        exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON `C_H` WHEN NEW.EVENTS = 6 BEGIN SELECT "
            "RAISE(ABORT, 'disk says no'); END");
    }
    const auto result =
        storage::StoreRing(m_db, "C", "_H", image.data(), kHourlyRingFirst, kHourlyRecords);
    // The result carries the store's message and the failing statement. The table stays empty,
    // because rows inserted before the refused one are rolled back with it.
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, QStringLiteral("disk says no"));
    EXPECT_TRUE(result.statement.startsWith("INSERT INTO `C_H`"));
    EXPECT_TRUE(rows("C_H").empty());
    // Table nothing_H was never created, so the ring fails on its first insert.
    const auto missing =
        storage::StoreRing(m_db, "nothing", "_H", image.data(), kHourlyRingFirst, kHourlyRecords);
    EXPECT_FALSE(missing.ok);
}

// The hourly and daily records of a turn, and where its walk has to go on, are stored together or
// not at all.
TEST_P(StorageStepsTest, aTurnsArchivesAreOneTransaction) {
    for (int k = 0; k < 10; ++k) putRecord(image, kHourlyRingFirst + 32 * k, 2026, 11, 2, k, k);
    for (int k = 0; k < 5; ++k) putRecord(image, kDailyRingFirst + 32 * k, 2026, 10, 1 + k, 0, k);
    exec(schema::CreateHourlyTable("E"));
    exec(schema::CreateDailyTable("E"));
    if (onServer()) {
        exec(
            "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF NEW.EVENTS "
            "= 3 THEN RAISE EXCEPTION 'disk says no'; END IF; RETURN NEW; END$$");
        exec("CREATE TRIGGER refuse BEFORE INSERT ON `E_D` FOR EACH ROW EXECUTE FUNCTION refuse()");
    } else {
        exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON `E_D` WHEN NEW.EVENTS = 3 BEGIN SELECT "
            "RAISE(ABORT, 'disk says no'); END");
    }
    // Hourly gap handed to StoreArchives to be saved together with the rows; its values only have
    // to round-trip through LoadWalkGaps.
    storage::WalkGaps gaps;
    gaps.hourly = {true, 0x4020, 0x26110100, 0x26110203};
    RecordingLog log;
    // Both counts start at -1, so the check below shows that the call overwrites them even when it
    // fails.
    storage::StoredRecords stored{-1, -1};
    EXPECT_FALSE(storage::StoreArchives(m_db, "E", image.data(), true, log, &gaps, &stored));
    // A rolled-back step stored nothing, though its hourly ring had gone in before the failure.
    EXPECT_EQ(stored.hourly, 0);
    EXPECT_EQ(stored.daily, 0);
    EXPECT_TRUE(rows("E_H").empty());
    EXPECT_TRUE(rows("E_D").empty());
    // The gap is not saved when the step fails, so loading gives the empty default.
    EXPECT_EQ(storage::LoadWalkGaps(m_db, "E"), storage::WalkGaps{});
    ASSERT_GE(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[1], std::make_pair(QStringLiteral("Ошибка: disk says no"), int(LogError)));
    EXPECT_TRUE(log.lines[2].first.startsWith("Запрос: INSERT INTO `E_D`"));

    // On the server DROP TRIGGER names the table; the other dialect takes the trigger name alone.
    exec(onServer() ? "DROP TRIGGER refuse ON `E_D`" : "DROP TRIGGER refuse");
    log.lines.clear();
    EXPECT_TRUE(storage::StoreArchives(m_db, "E", image.data(), true, log, &gaps, &stored));
    EXPECT_EQ(rows("E_H").size(), 10u);
    EXPECT_EQ(rows("E_D").size(), 5u);
    EXPECT_EQ(stored.hourly, 10);
    EXPECT_EQ(stored.daily, 5);
    EXPECT_EQ(storage::LoadWalkGaps(m_db, "E"), gaps);
    // Gaps are kept per device, so another device loads the empty default.
    EXPECT_EQ(storage::LoadWalkGaps(m_db, "other"), storage::WalkGaps{});
    EXPECT_EQ(log.lines.back().first, QStringLiteral("Запись статистики в БД успешно завершена"));
    // A completed walk removes its gap.
    const storage::WalkGaps none;
    EXPECT_TRUE(storage::StoreArchives(m_db, "E", image.data(), true, log, &none, &stored));
    // Records already stored are skipped and not counted again.
    EXPECT_EQ(stored.hourly, 0);
    EXPECT_EQ(stored.daily, 0);
    EXPECT_EQ(storage::LoadWalkGaps(m_db, "E"), storage::WalkGaps{});
}

// While a maintenance command holds the file (a compaction or restore is about to replace it),
// the storage steps write nothing into it, say no error, and lose nothing: the records and the
// current values wait in the spool and reach the file once the hold ends.
class HeldFile : public StoreFixture {};

TEST_F(HeldFile, theStorageStepsWriteNothingIntoItAndLoseNothing) {
    std::vector<std::uint8_t> image(kArchiveImageSize, 0xFF);
    for (int k = 0; k < 10; ++k) putRecord(image, kHourlyRingFirst + 32 * k, 2026, 11, 2, k, k);
    exec(schema::CreateHourlyTable("E"));
    exec(schema::CreateCurrentTable("E"));
    // Writes refused during the hold are queued in this spool file; the short retry interval lets
    // the queue drain soon after release.
    m_db.setSpool(m_dir.filePath("spool.txt"));
    m_db.setRetryInterval(50);
    // Records m_db's availability events; the test expects none, so a hold never counts as the
    // store going away.
    spooltest::Availability news(m_db);
    RecordingLog log;
    TDevItem slot;
    slot.DevNumber = "E";
    slot.Gplus = 1.5f;

    m_db.hold();
    storage::WalkGaps gaps;
    gaps.hourly = {true, 0x4020, 0x26110100, 0x26110203};
    // StoreArchives returns false during the hold, yet the loop at the end checks that nothing was
    // logged at error level.
    EXPECT_FALSE(storage::StoreArchives(m_db, "E", image.data(), false, log, &gaps));
    storage::StoreCurrentValues(m_db, slot, log, QDateTime(QDate(2026, 11, 2), QTime(12, 0)),
                                false);
    // Any other writer of the connection is refused as a fault of the store.
    SqlError refused;
    EXPECT_FALSE(m_db.ExecuteStatement("DELETE FROM `E_H`", &refused));
    EXPECT_TRUE(refused.storeFault());
    EXPECT_FALSE(m_db.ExecuteStatement("CREATE TABLE `late` (x DOUBLE)", &refused));
    EXPECT_EQ(scalar("SELECT count(*) FROM `E_H`"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM `E_T`"), 0);
    // The hold is not an outage: the connection is not marked away.
    EXPECT_FALSE(m_db.isAway());

    m_db.release();
    // Polls until the spool has nothing pending, that is, until the queued records and current
    // values have been replayed into the file.
    ASSERT_TRUE(spooltest::waitFor([&] { return !m_db.spool()->pending(); }));
    EXPECT_EQ(scalar("SELECT count(*) FROM `E_H`"), 10);
    EXPECT_EQ(scalar("SELECT Gplus FROM `E_T`"), 1.5);
    EXPECT_TRUE(news.events.empty());
    for (const auto& [text, level] : log.lines) EXPECT_NE(level, LogError) << text.toStdString();
    // After release, a plain writer succeeds again.
    EXPECT_TRUE(m_db.ExecuteStatement("CREATE TABLE `late` (x DOUBLE)"));
}

}  // namespace
