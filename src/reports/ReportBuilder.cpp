/*
 * Builds a meter's daily or hourly report workbook. MakeReport loads the period's rows from the
 * device's _D or _H table (LoadReportRows, then ReadReportRows). It reads the configuration from
 * the meter when the slot has none yet (ReadReportSnapshot) and derives the header from the slot's
 * memory image. It then fills a cell block with FillCommonCells and then FillDailyCells or
 * FillHourlyCells, and writes it into a template under a new file name in the Reports folder. Row
 * 0 of the rows is the record just before the period and serves only as the base of the
 * differences; the fill functions read rows 1 to 33.
 */
#include "reports/ReportBuilder.h"

#include <QDir>
#include <QFile>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/LogSink.h"
#include "core/OleDate.h"
#include "core/Version.h"
#include "devices/TDevItem.h"
#include "devices/ValueDecoding.h"
#include "link/Tmod07.h"
#include "polling/LinkSetup.h"
#include "reports/Office.h"
#include "reports/Templates.h"
#include "store/Database.h"
#include "store/Schema.h"

namespace reports {

namespace {

// Reverses the four bytes before reading them as a float.
float deviceFloat(const std::uint8_t* bytes) {
    std::uint8_t b[4];
    CopyBytes(b, bytes, 4);
    Reverse4(b);
    float v;
    std::memcpy(&v, b, 4);
    return v;
}

// Reads minute, hour, day, month and year (from 2000) as BCD from bytes 9 to 13, as an OLE date.
// For example 0x30, 0x14, 0x05, 0x03, 0x24 gives 5 March 2024, 14:30. An invalid date gives 0, and
// an invalid time keeps only the date at midnight.
double deviceClock(const std::uint8_t* image) {
    const int minute = BcdByteValue(image[9]), hour = BcdByteValue(image[10]),
              day = BcdByteValue(image[11]), month = BcdByteValue(image[12]),
              year = 2000 + BcdByteValue(image[13]);
    if (!QDate::isValid(year, month, day)) return 0;
    if (hour > 23 || minute > 59) return oledate::fromParts(year, month, day);
    return oledate::fromParts(year, month, day, hour, minute);
}

// "DD.MM" of the day, e.g. 5 March gives "05.03".
QString dayMonth(double day) {
    const QDate d = oledate::toDateTime(day).date();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2d.%.2d", d.day(), d.month());
    return QString::fromLatin1(buf);
}

void fillValues(xlsx::Block& b, int r, const ReportRecord& s) {
    using xlsx::Number;
    b.set(QStringLiteral("C%1").arg(r), Number{s.Vplus});
    b.set(QStringLiteral("D%1").arg(r), Number{s.Vminus});
    b.set(QStringLiteral("G%1").arg(r), Number{s.dVplus});
    b.set(QStringLiteral("H%1").arg(r), Number{s.dVminus});
    b.set(QStringLiteral("AF%1").arg(r), Number{s.Twork});
    b.set(QStringLiteral("AG%1").arg(r), Number{s.Tmin});
    b.set(QStringLiteral("AH%1").arg(r), Number{s.Tmax});
    b.set(QStringLiteral("AJ%1").arg(r), Number{s.Ttn});
    b.set(QStringLiteral("AL%1").arg(r), Number{s.dTwork});
    b.set(QStringLiteral("AM%1").arg(r), Number{s.dTmin});
    b.set(QStringLiteral("AN%1").arg(r), Number{s.dTmax});
    b.set(QStringLiteral("AP%1").arg(r), Number{s.dTtn});
}

// Writes the event byte into `byteColumn` and its eight bits into the eight columns from
// `firstBit` on, lowest bit first. For example, events 5 gives 1,0,1,0,0,0,0,0.
void fillEvents(xlsx::Block& b, int r, std::uint8_t events, const char* byteColumn,
                const char* firstBit) {
    b.set(QLatin1String(byteColumn) + QString::number(r), xlsx::Integer{events});
    const int first = xlsx::Block::ColumnOf(QLatin1String(firstBit));
    for (int bit = 0; bit < 8; ++bit) b.set(r, first + bit, xlsx::Integer{(events >> bit) & 1});
}

}  // namespace

// Offsets from 512 on lie in the settings half of the image that ReadReportSnapshot fills with
// ReadSettings.
ReportHeader HeaderFromSlot(const TDevItem& slot) {
    ReportHeader h;
    const std::uint8_t* m = slot.MemImage.data();
    h.HeaderNumber = slot.DevNumber.left(8);
    h.SettingA = deviceFloat(m + 528);
    h.SettingB = deviceFloat(m + 544);
    h.SettingC = deviceFloat(m + 560);
    h.NominalDiameter = DiameterTable(m[520]).value_or(0.0f);
    h.SettingByteA = m[576];
    h.SettingByteB = m[577];
    h.HeaderVplus = slot.Vplus;
    h.HeaderVminus = slot.Vminus;
    h.DeviceClock = deviceClock(m);
    return h;
}

// Resets `*header` first, so a false return leaves a header of zeros. The meter is read only when
// the slot's configuration has not been read yet. An unused slot, or connection type 1, returns
// false without touching the link. Otherwise the image gets registers 0 to 127 and settings into
// bytes 512 to 1023, and then a refresh of the current values.
bool ReadReportSnapshot(TDevItem& slot, Tmod07& link, LogSink& log, ReportHeader* header,
                        const std::function<void()>& letEventsRun) {
    *header = ReportHeader{};
    const QString prefix = u'(' + slot.DevNumber + QStringLiteral("): ");
    // Lets the caller keep its event loop going between the slow reads.
    auto events = [&] {
        if (letEventsRun) letEventsRun();
    };
    if (!slot.ConfigRead) {
        if (!slot.InUse || slot.ConnType == 1) return false;
        log.AddLogLine(prefix + QStringLiteral("Чтение конфигурации и текущих показаний..."),
                       LogAction);
        std::array<std::uint8_t, kMemImageSize> image{};
        linksetup::Configure(link, slot);
        if (!link.Open(slot.ComPort, slot.BaudRate)) {
            log.AddLogLine(linksetup::OpenFailureText(slot, link), LogError);
            slot.Status = StatusLinkError;
            return false;
        }
        log.AddLogLine(prefix + QStringLiteral("Определение типа устройства..."), LogAction);
        if (!link.Identify(slot.NetAddr).contains(QStringLiteral("ULM-312"))) {
            log.AddLogLine(
                prefix +
                    QStringLiteral("Ошибка идентификации прибора. Дополнительная информация: ") +
                    link.ErrorText(),
                LogError);
            link.Close();
            slot.Status = StatusLinkError;
            return false;
        }
        // Any nonzero link error code is logged and marks the slot with a link error.
        auto failed = [&] {
            if (link.ErrorCode() == 0) return false;
            log.AddLogLine(
                prefix + QStringLiteral("Ошибка чтения из прибора. Дополнительная информация: ") +
                    link.ErrorText(),
                LogError);
            slot.Status = StatusLinkError;
            return true;
        };
        log.AddLogLine(prefix + QStringLiteral("Чтение конфигурации..."), LogAction);
        for (int i = 0; i < 8; ++i) {
            link.ReadRegisters(slot.NetAddr, std::uint8_t(16 * i), 16, &image[std::size_t(16 * i)]);
            if (failed()) return false;
        }
        for (int i = 0; i < 32; ++i) {
            events();
            link.ReadSettings(slot.NetAddr, std::uint16_t(16 * i), 16,
                              &image[std::size_t(512 + 16 * i)]);
            if (failed()) return false;
        }
        // ConfigRead is set as soon as the configuration is in, so a later failure of the
        // current-value reads still leaves the configuration cached.
        slot.MemImage = image;
        slot.ConfigRead = true;
        log.AddLogLine(prefix + QStringLiteral("Чтение текущих значений..."), LogAction);
        const std::function<void()> reads[] = {
            [&] { link.ReadMeasurements(slot.NetAddr, 180, 4, &image[436]); },
            [&] { link.ReadRegisters(slot.NetAddr, 8, 16, &image[8]); },
            [&] { link.ReadRegisters(slot.NetAddr, 16, 8, &image[16]); },
            [&] { link.ReadRegisters(slot.NetAddr, 22, 8, &image[22]); },
            [&] { link.ReadRegisters(slot.NetAddr, 28, 4, &image[28]); },
        };
        for (const auto& read : reads) {
            events();
            read();
            if (failed()) return false;
        }
        // Copies back only the register half, so the settings half assigned above stays as read.
        std::copy(image.begin(), image.begin() + 512, slot.MemImage.begin());
        link.Close();
    }
    *header = HeaderFromSlot(slot);
    return true;
}

// Takes at most 34 records (indexes 0 to 33; the loop stops once k reaches 33) and returns their
// count. Each record after the first gets its differences from the one before, e.g. Vplus 100 then
// 112.5 gives dVplus 12.5. Row 0 keeps zero differences.
int ReadReportRows(SqlCursor& cursor, ReportRows* rows) {
    rows->fill(ReportRecord{});
    const int date = cursor.columnIndex(QStringLiteral("StatDate")),
              vp = cursor.columnIndex(QStringLiteral("Vplus")),
              vm = cursor.columnIndex(QStringLiteral("Vminus")),
              tw = cursor.columnIndex(QStringLiteral("Twork")),
              tmin = cursor.columnIndex(QStringLiteral("Tmin")),
              tmax = cursor.columnIndex(QStringLiteral("Tmax")),
              ttn = cursor.columnIndex(QStringLiteral("Ttn")),
              ev = cursor.columnIndex(QStringLiteral("Events"));
    int k = -1;
    while (k < 33 && cursor.next()) {
        ReportRecord& s = (*rows)[std::size_t(++k)];
        s.StatDate = cursor.columnDouble(date);
        s.Vplus = cursor.columnDouble(vp);
        s.Vminus = cursor.columnDouble(vm);
        s.Twork = float(cursor.columnDouble(tw));
        s.Tmin = float(cursor.columnDouble(tmin));
        s.Tmax = float(cursor.columnDouble(tmax));
        s.Ttn = float(cursor.columnDouble(ttn));
        s.Events = std::uint8_t(cursor.columnInt(ev));
        if (k == 0) continue;
        const ReportRecord& p = (*rows)[std::size_t(k - 1)];
        s.dVplus = s.Vplus - p.Vplus;
        s.dVminus = s.Vminus - p.Vminus;
        s.dTwork = s.Twork - p.Twork;
        s.dTmin = s.Tmin - p.Tmin;
        s.dTmax = s.Tmax - p.Tmax;
        s.dTtn = s.Ttn - p.Ttn;
    }
    return k + 1;
}

// Some header cells are scaled settings. For example, SettingA 4000 with SettingByteA 3 gives G2 =
// 4000 / 2000 × 3 = 6.
void FillCommonCells(xlsx::Block& b, const ReportHeader& h, double begin, double end) {
    using namespace xlsx;
    b.set(QStringLiteral("B1"), Text{QStringLiteral("УЛМ-12.03")});
    b.set(QStringLiteral("B2"), Text{h.HeaderNumber});
    b.set(QStringLiteral("F2"), Number{h.NominalDiameter});
    b.set(QStringLiteral("G2"), Number{double(h.SettingA) / 2000 * h.SettingByteA});
    b.set(QStringLiteral("H2"), Number{double(h.SettingA) / 100 * h.SettingByteB});
    b.set(QStringLiteral("I2"), Number{h.SettingC});
    b.set(QStringLiteral("V2"), Number{double(h.SettingB) / 1000});
    b.set(QStringLiteral("A8"), Text{oledate::dateText(begin)});
    b.set(QStringLiteral("B8"), Text{oledate::dateText(end)});
    b.set(QStringLiteral("A10"), Text{kProgramTitle});
}

// Uses sheet rows 15 to 45 for up to 31 days, starting at `begin` and moving one day at a time.
// Each day within the period gets its date label and 24 hours in AR and AS. A record whose
// whole-day part equals the day fills column A, its values and its events. firstDay and lastDay
// track the matched days; they keep 66666 and 0 when nothing matched.
void FillDailyCells(xlsx::Block& b, const ReportHeader& h, const ReportRows& rows, double begin,
                    double end) {
    using namespace xlsx;
    b.set(QStringLiteral("E8"), Date{std::floor(h.DeviceClock)});
    b.set(QStringLiteral("F8"), TimeOfDay{h.DeviceClock - std::floor(h.DeviceClock)});
    b.set(QStringLiteral("E10"), Number{h.HeaderVplus});
    b.set(QStringLiteral("F10"), Number{h.HeaderVminus});
    b.set(QStringLiteral("E11"), Number{0});
    double firstDay = 66666, lastDay = 0;
    double u = begin;
    for (int j = 1; j <= 31; ++j) {
        const int r = j + 14;
        if (u <= end) {
            b.set(QStringLiteral("AR%1").arg(r), Text{dayMonth(u)});
            b.set(QStringLiteral("AS%1").arg(r), Currency{24});
        }
        for (int s = 1; s <= 33; ++s) {
            const ReportRecord& rec = rows[std::size_t(s)];
            if (std::trunc(rec.StatDate) != u) continue;
            firstDay = std::min(firstDay, u);
            lastDay = std::max(lastDay, u);
            b.set(QStringLiteral("A%1").arg(r), Text{dayMonth(u)});
            b.set(QStringLiteral("AS%1").arg(r), Currency{24});
            fillValues(b, r, rec);
            fillEvents(b, r, rec.Events, "AZ", "BA");
        }
        u += 1;
        // Stops after the last day of the period, so a shorter period leaves the remaining sheet
        // rows empty.
        if (u > end) break;
    }
    if (lastDay > end) lastDay = end;
    // The title's end names the last day the report holds, not a day that has no record yet
    // (the default interval ends today, whose record comes tomorrow).
    if (lastDay > 0) b.set(QStringLiteral("B8"), Text{oledate::dateText(lastDay)});
    b.set(QStringLiteral("C8"), Number{firstDay - 1});
    b.set(QStringLiteral("D8"), Date{lastDay});
}

QString PrintedLine(const QString& deviceNumber, const QString& workbook) {
    return u'(' + deviceNumber + QStringLiteral(") Отчет отправлен на печать: ") +
           QDir::toNativeSeparators(workbook);
}

QString NotPrintedLine(const QString& deviceNumber, const QString& message) {
    return u'(' + deviceNumber + QStringLiteral(") Отчет не напечатан: ") + message;
}

// Uses sheet rows 14 to 37 for the 24 hours of `day`, moving by 1/24 day each step. A record
// matches when its stamp is within 0.0001 day (about 8.6 s) of the hour, which allows for the
// rounding of the step. `missing` counts down from 24 for each matched record. B8 and B9 show the
// first matched hour and the hour after the last one, e.g. records for hours 0 to 22 give "00:00"
// and "23:00".
void FillHourlyCells(xlsx::Block& b, const ReportRows& rows, double day) {
    using namespace xlsx;
    double u = day;
    int missing = 24, firstHour = 25, lastHour = 0;
    for (int j = 0; j <= 23; ++j) {
        const int r = j + 14;
        b.set(QStringLiteral("B%1").arg(r), Integer{1});
        for (int s = 1; s <= 33; ++s) {
            const ReportRecord& rec = rows[std::size_t(s)];
            if (!(std::fabs(rec.StatDate - u) < 0.0001)) continue;
            --missing;
            b.set(QStringLiteral("A%1").arg(r), Integer{1});
            b.set(QStringLiteral("B%1").arg(r), Currency{1});
            fillValues(b, r, rec);
            fillEvents(b, r, rec.Events, "AQ", "AR");
            firstHour = std::min(firstHour, j);
            lastHour = std::max(lastHour, j);
        }
        u += 0.041666667;
    }
    auto hourText = [](int h) { return QStringLiteral("%1:00").arg(h, 2, 10, QChar(u'0')); };
    b.set(QStringLiteral("A11"), Integer{missing});
    b.set(QStringLiteral("B8"), Text{hourText(firstHour)});
    b.set(QStringLiteral("B9"), Text{hourText(lastHour + 1)});
}

// Replaces control characters and the characters Windows forbids in names with '_'. It puts '_' in
// front of an empty name or one starting with '.'. The name then becomes <number>_D_ or _H_ plus
// the minute stamp and ".xlsx", with -2, -3 and so on added while a file of that name exists.
QString ReportFileName(const QString& reportsFolder, const QString& deviceNumber, bool daily,
                       const QDateTime& now) {
    QString safe;
    for (QChar c : deviceNumber) {
        const char16_t u = c.unicode();
        const bool control = u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0);
        const bool bad = control || QStringLiteral("/\\:*?\"<>|").contains(c);
        safe += bad ? QChar(u'_') : c;
    }
    if (safe.isEmpty() || safe.startsWith(u'.')) safe.prepend(u'_');
    // A file name holds 255 bytes; the kind, the stamp, a "-NN" for a clash and ".xlsx" need up
    // to 29 of them. A shortened number can meet another one's: the clash suffix keeps them apart.
    constexpr qsizetype kNumberBytes = 255 - 29;
    while (QFile::encodeName(safe).size() > kNumberBytes) {
        safe.chop(1);
        // Also drops a high surrogate left alone by the chop, so no half character remains.
        if (!safe.isEmpty() && safe.back().isHighSurrogate()) safe.chop(1);
    }
    const QString base =
        QDir(reportsFolder)
            .filePath(safe + (daily ? QStringLiteral("_D_") : QStringLiteral("_H_")) +
                      now.toString(QStringLiteral("yyyy-MM-dd@HH-mm")));
    QString name = base + QStringLiteral(".xlsx");
    for (int n = 2; QFile::exists(name); ++n)
        name = base + u'-' + QString::number(n) + QStringLiteral(".xlsx");
    return name;
}

// Returns the number of rows read, or -1 with `*error` when preparing or reading fails. A daily
// query starts one day before `begin`, and an hourly one starts an hour (0.04167 day) before it
// and runs one day. Either way it brings in the base record that becomes row 0.
int LoadReportRows(Database& db, const QString& n, const ReportRequest& q, ReportRows* rows,
                   QString* error) {
    SqlError e;
    auto cursor = db.prepare(
        QStringLiteral("SELECT * FROM ") +
            schema::TableName(n, q.daily ? QStringLiteral("_D") : QStringLiteral("_H")) +
            QStringLiteral(" WHERE StatDate BETWEEN :FromDate AND :ToDate ORDER BY StatDate ASC"),
        &e);
    if (!cursor) {
        *error = e.message;
        return -1;
    }
    cursor->bindDouble(":FromDate", q.daily ? q.begin - 1 : q.begin - 0.04167);
    cursor->bindDouble(":ToDate", q.daily ? q.end : q.begin + 1);
    const int count = ReadReportRows(*cursor, rows);
    if (!cursor->error().isEmpty()) {
        *error = cursor->error();
        return -1;
    }
    return count;
}

bool SaveReportWorkbook(const ReportRows& rows, const ReportHeader& header, const ReportRequest& q,
                        const QString& templatesFolder, const QString& output, QString* failure) {
    // The daily and hourly fills run after the common cells and set B8 again, for the period they
    // actually hold.
    xlsx::Block block;
    FillCommonCells(block, header, q.begin, q.end);
    if (q.daily)
        FillDailyCells(block, header, rows, q.begin, q.end);
    else
        FillHourlyCells(block, rows, q.begin);
    const QString templatePath =
        QDir(templatesFolder).filePath(q.daily ? templates::DailyName() : templates::HourlyName());
    return xlsx::FillTemplate(templatePath, output, block, failure);
}

// Returns the saved workbook's path, or an empty string after logging why no report was made.
QString MakeReport(Database& db, TDevItem& slot, Tmod07& link, const ReportRequest& q,
                   const QString& programFolder, LogSink& log,
                   const std::function<void()>& letEventsRun) {
    const QString n = slot.DevNumber;
    const QString bText = oledate::dateText(q.begin);
    if (q.daily)
        log.AddLogLine(u'(' + n + QStringLiteral(") Создание отчета за период с ") + bText +
                           QStringLiteral(" по ") + oledate::dateText(q.end),
                       LogAction);
    else
        log.AddLogLine(u'(' + n + QStringLiteral(") Создание отчета за ") + bText, LogPlain);
    ReportRows rows;
    QString failure;
    const int count = LoadReportRows(db, n, q, &rows, &failure);
    if (count < 0) {
        log.AddLogLine(QStringLiteral("Ошибка при обращении к БД: ") + failure, LogError);
        return QString();
    }
    // At least two rows are needed: the base record and one record of the period.
    if (count < 2) {
        log.AddLogLine(u'(' + n + QStringLiteral(") Нет данных за выбранный период"), LogError);
        return QString();
    }
    ReportHeader header;
    // The result is not checked: when the meter cannot be read, the header stays zero and the
    // report is still made.
    ReadReportSnapshot(slot, link, log, &header, letEventsRun);

    const QString templatesFolder = QDir(programFolder).filePath(QStringLiteral("Templates"));
    // The lines returned when preparing the templates are logged as errors.
    for (const QString& line : templates::EnsureTemplates(templatesFolder, q.convertOldTemplates))
        log.AddLogLine(line, LogError);
    const QString reportsFolder = QDir(programFolder).filePath(QStringLiteral("Reports"));
    QDir().mkpath(reportsFolder);
    const QString output = ReportFileName(reportsFolder, n, q.daily, QDateTime::currentDateTime());
    if (!SaveReportWorkbook(rows, header, q, templatesFolder, output, &failure)) {
        // A report that could not be made is said so, not passed over in silence.
        log.AddLogLine(u'(' + n + QStringLiteral(") Не удалось создать отчет: ") + failure,
                       LogError);
        return QString();
    }
    log.AddLogLine(QStringLiteral("Отчет сохранен в файл ") + QDir::toNativeSeparators(output),
                   LogSuccess);
    return output;
}

}  // namespace reports
