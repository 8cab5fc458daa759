/*
 * Tests report making at several levels. ReportCellsTest feeds FillDailyCells, FillHourlyCells,
 * HeaderFromSlot and FillCommonCells made-up rows and a slot image, and reads single cells back
 * through text(). ReportFileTest checks the names ReportFileName picks. ReportEndToEnd builds a
 * database with ten daily rows and runs MakeReport into workbooks that are read back; it also runs
 * ReadReportSnapshot against the simulator and an unreachable port. The command tests start
 * ulm12db with --report arguments and check its output, exit codes and error lines, and
 * ReportInLibreOffice converts each report kind to PDF to check the text on the page.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <QCheckBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <cstring>
#include <functional>

#include "Simulator.h"
#include "core/IniFile.h"
#include "core/LogSink.h"
#include "core/OleDate.h"
#include "devices/TDevItem.h"
#include "link/Tmod07.h"
#include "reports/ReportBuilder.h"
#include "reports/TFrmDateSel.h"
#include "reports/Templates.h"
#include "reports/Xlsx.h"
#include "store/Database.h"
#include "store/Schema.h"

namespace {

using namespace reports;

// Collects log lines with their levels; has() matches a whole line exactly, so callers pass the
// full text.
class RecordingLog : public LogSink {
public:
    void AddLogLine(const QString& text, int level) override { lines.push_back({text, level}); }
    std::vector<std::pair<QString, int>> lines;
    bool has(const QString& text) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const auto& l) { return l.first == text; });
    }
};

// OLE date of day d of March 2026 at the given hour; day(5) + h / 24.0 steps through that day in
// hours.
double day(int d, int hour = 0) {
    return oledate::fromParts(2026, 3, d, hour);
}

// Rows for the stamps in order, at most 34. Vplus is 100 + index, dVplus is 1 on every row but the
// first, and Events is 0x81 (129) only on row 1, so a cell shows which record it came from; for
// example C15 = "101" is row 1.
ReportRows rowsAt(const std::vector<double>& stamps) {
    ReportRows rows{};
    for (std::size_t i = 0; i < stamps.size() && i < 34; ++i) {
        rows[i].StatDate = stamps[i];
        rows[i].Vplus = 100 + double(i);
        rows[i].dVplus = i ? 1 : 0;
        rows[i].Events = std::uint8_t(i == 1 ? 0x81 : 0);
    }
    return rows;
}

// Looks up a reference such as "AZ15": its leading letters give the column through Block::ColumnOf
// and the rest gives the row. A Number prints bare and the other kinds carry a prefix such as cur:
// or int:. A cell of none of these kinds gives an empty string, which the cases use for blank
// cells.
QString text(const xlsx::Block& b, const QString& ref) {
    qsizetype i = 0;
    while (ref[i].isLetter()) ++i;
    const xlsx::Cell& c = b.at(ref.mid(i).toInt(), xlsx::Block::ColumnOf(ref.left(i)));
    if (const auto* t = std::get_if<xlsx::Text>(&c)) return t->value;
    if (const auto* n = std::get_if<xlsx::Number>(&c)) return QString::number(n->value);
    if (const auto* d = std::get_if<xlsx::DateTime>(&c))
        return QStringLiteral("datetime:") + QString::number(d->value);
    if (const auto* d = std::get_if<xlsx::Date>(&c))
        return QStringLiteral("date:") + QString::number(d->value);
    if (const auto* t = std::get_if<xlsx::TimeOfDay>(&c))
        return QStringLiteral("time:") + QString::number(t->value);
    if (const auto* m = std::get_if<xlsx::Currency>(&c))
        return QStringLiteral("cur:") + QString::number(m->value);
    if (const auto* k = std::get_if<xlsx::Integer>(&c))
        return QStringLiteral("int:") + QString::number(k->value);
    return QString();
}

// In these cases AR and AS list each day of the interval with 24 in AS. A, C, G and the event
// columns fill only for a day that has a record, and the earliest record serves only as a base: in
// the two-row case A15 stays blank.
TEST(ReportCellsTest, dailyCases) {
    struct Case {
        const char* name;
        std::vector<double> stamps;
        double begin, end;
        std::vector<std::pair<QString, QString>> cells;
    };
    // Each case gives the record stamps, the interval's begin and end, and the expected cells; row
    // 15 is the interval's first day in every case.
    const std::vector<Case> cases = {
        {"B = E: the day row shows the later record",
         {day(4), day(5)},
         day(5),
         day(5),
         {{"AR15", "05.03"},
          {"AS15", "cur:24"},
          {"A15", "05.03"},
          {"C15", "101"},
          {"G15", "1"},
          {"AZ15", "int:129"},
          {"BA15", "int:1"},
          {"BB15", "int:0"},
          {"BH15", "int:1"},
          {"C8", QString::number(day(5) - 1)},
          {"D8", "date:" + QString::number(day(5))},
          {"AR16", ""}}},
        {"a day without a record keeps only AR and AS",
         {day(4), day(5), day(7)},
         day(5),
         day(7),
         {{"A16", ""},
          {"AR16", "06.03"},
          {"AS16", "cur:24"},
          {"C16", ""},
          {"A17", "07.03"},
          {"C17", "102"}}},
        {"only two rows: only the second can fill",
         {day(1), day(2)},
         day(1),
         day(3),
         {{"A15", ""}, {"A16", "02.03"}, {"AR17", "03.03"}, {"B8", "02.03.2026"}}},
        {"40-day interval stops at 31 rows",
         {day(1)},
         day(1),
         day(1) + 39,
         {{"AR45", "31.03"}, {"AR46", ""}, {"C8", "66665"}}},
    };
    for (const Case& c : cases) {
        xlsx::Block b;
        // The header is a default one, so only the rows and the interval drive the cells checked
        // here.
        FillDailyCells(b, ReportHeader{}, rowsAt(c.stamps), c.begin, c.end);
        for (const auto& [ref, value] : c.cells)
            EXPECT_EQ(text(b, ref), value) << c.name << " " << ref.toStdString();
    }
}

TEST(ReportCellsTest, hourlyCases) {
    std::vector<double> all = {day(4, 23)};
    // h runs to 24, so the last stamp is 00:00 of day 6, which closes the 24th hour.
    for (int h = 0; h <= 24; ++h) all.push_back(day(5) + h / 24.0);
    std::vector<double> morning = {day(4, 23)};
    for (int h = 0; h <= 10; ++h) morning.push_back(day(5) + h / 24.0);
    std::vector<double> noBase;
    for (int h = 0; h <= 5; ++h) noBase.push_back(day(5) + h / 24.0);
    struct Case {
        const char* name;
        std::vector<double> stamps;
        std::vector<std::pair<QString, QString>> cells;
    };
    // A11 reads 0, 13 and 19. With the 23:00 base, stamps 00:00..10:00 cover 11 hours, and 24 - 11
    // = 13. Without the base, six stamps cover only five hours, and 24 - 5 = 19. B9 shows where
    // the covered span ends.
    const std::vector<Case> cases = {
        {"all 24 hours",
         all,
         {{"A11", "int:0"}, {"B8", "00:00"}, {"B9", "24:00"}, {"B14", "cur:1"}, {"A37", "int:1"}}},
        {"hours 0 to 10 only",
         morning,
         {{"A11", "int:13"}, {"B8", "00:00"}, {"B9", "11:00"}, {"B25", "int:1"}, {"A25", ""}}},
        {"no record of 23:00 the day before",
         noBase,
         {{"A14", ""}, {"B14", "int:1"}, {"A15", "int:1"}, {"A11", "int:19"}}},
    };
    for (const Case& c : cases) {
        xlsx::Block b;
        // Every case reports day 5, with rows taken from the stamps in order.
        FillHourlyCells(b, rowsAt(c.stamps), day(5));
        for (const auto& [ref, value] : c.cells)
            EXPECT_EQ(text(b, ref), value) << c.name << " " << ref.toStdString();
    }
}

// HeaderFromSlot reads the slot image: the number cut to eight characters, a diameter code at byte
// 520 (3 gives 40, 8 gives 0), a BCD clock at bytes 9..13 read as minute, hour, day, month, year,
// and a big-endian float at byte 528.
TEST(ReportCellsTest, headerFromTheSlot) {
    TDevItem slot;
    slot.DevNumber = "ABCDEFGHIJKL";
    slot.MemImage[520] = 3;
    const std::uint8_t clock[5] = {0x30, 0x14, 0x05, 0x03, 0x09};
    std::memcpy(&slot.MemImage[9], clock, 5);
    const std::uint8_t two[4] = {0x40, 0x00, 0x00, 0x00};  // 2.0f big-endian
    std::memcpy(&slot.MemImage[528], two, 4);
    slot.MemImage[576] = 3;
    slot.Vplus = 12.5f;
    ReportHeader h = HeaderFromSlot(slot);
    EXPECT_EQ(h.HeaderNumber, QStringLiteral("ABCDEFGH"));
    EXPECT_EQ(h.NominalDiameter, 40.0f);
    EXPECT_DOUBLE_EQ(h.DeviceClock, oledate::fromParts(2009, 3, 5, 14, 30));
    EXPECT_EQ(h.SettingA, 2.0f);
    EXPECT_DOUBLE_EQ(h.HeaderVplus, 12.5);
    // Byte 12 is the clock's month; 0x13 reads as month 13, so the clock drops to 0.
    slot.MemImage[520] = 8;
    slot.MemImage[12] = 0x13;
    h = HeaderFromSlot(slot);
    EXPECT_EQ(h.NominalDiameter, 0.0f);
    EXPECT_EQ(h.DeviceClock, 0);
    xlsx::Block b;
    FillCommonCells(b, h, day(1), day(2));
    EXPECT_EQ(text(b, "B1"), QStringLiteral("УЛМ-12.03"));
    EXPECT_EQ(text(b, "B2"), QStringLiteral("ABCDEFGH"));
    EXPECT_EQ(text(b, "G2"), QStringLiteral("0.003"));
    EXPECT_EQ(text(b, "A8"), QStringLiteral("01.03.2026"));
    EXPECT_EQ(text(b, "A10"), QStringLiteral("Ulm12DB v0.68"));
}

TEST(ReportFileTest, namesStayInsideTheFolderAndNeverClash) {
    QTemporaryDir dir;
    const QDateTime now(QDate(2026, 12, 12), QTime(15, 40));
    struct Case {
        const char* number;
        const char* file;
    };
    for (const Case& c : {Case{"1001", "1001_D_2026-12-12@15-40.xlsx"},
                          Case{"../x", "_.._x_D_2026-12-12@15-40.xlsx"},
                          Case{"a/b\\c:d*e?f", "a_b_c_d_e_f_D_2026-12-12@15-40.xlsx"},
                          Case{"..", "_.._D_2026-12-12@15-40.xlsx"},
                          Case{"Узел №1", "Узел №1_D_2026-12-12@15-40.xlsx"}}) {
        const QString name = ReportFileName(dir.path(), QString::fromUtf8(c.number), true, now);
        EXPECT_EQ(QFileInfo(name).fileName(), QString::fromUtf8(c.file)) << c.number;
        EXPECT_EQ(QFileInfo(name).absolutePath(), QDir(dir.path()).absolutePath()) << c.number;
    }
    // An existing file of the same name makes ReportFileName add -2 before the extension.
    QFile first(dir.filePath("1001_H_2026-12-12@15-40.xlsx"));
    first.open(QIODevice::WriteOnly);
    first.close();
    EXPECT_EQ(QFileInfo(ReportFileName(dir.path(), "1001", false, now)).fileName(),
              QStringLiteral("1001_H_2026-12-12@15-40-2.xlsx"));
}

TEST(ReportFileTest, longNumbersAndControlCharactersGiveNamesTheFileSystemHolds) {
    QTemporaryDir dir;
    const QDateTime now(QDate(2026, 12, 12), QTime(15, 40));
    // DEL and tab are control characters, and each becomes '_'.
    EXPECT_EQ(
        QFileInfo(ReportFileName(dir.path(), QStringLiteral("a\x7f\tb"), true, now)).fileName(),
        QStringLiteral("a__b_D_2026-12-12@15-40.xlsx"));
    // 200 x "Ж" is 400 bytes: cut, and two numbers cut to the same text still get two files.
    const QString longNumber(200, QChar(0x0416));
    // Four numbers too long for one name: two Cyrillic ones that cut to the same text, 300 ASCII
    // letters, and 100 emoji of four UTF-8 bytes each. Each name must fit 255 encoded bytes and
    // must not split a character into U+FFFD. NewOnly fails if the file already exists, so each
    // name must also differ from the ones before.
    for (const QString& number : {longNumber, longNumber + QStringLiteral("1"),
                                  QString(300, QChar(u'x')), QString(100, QChar(0x1F600))}) {
        const QString name = ReportFileName(dir.path(), number, true, now);
        EXPECT_LE(QFile::encodeName(QFileInfo(name).fileName()).size(), 255);
        EXPECT_FALSE(QFileInfo(name).fileName().contains(QChar(0xFFFD)));
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::NewOnly)) << f.errorString().toStdString();
        f.close();
    }
    // One file per number: the names that were cut did not clash.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 4);
}

class ReportEndToEnd : public ::testing::Test {
protected:
    // Ten daily rows for device D1: day d has Vplus 100 + 2.5*d, Vminus 1, Twork 24*d and EVENTS
    // 3, so day 3 has Vplus 107.5.
    void SetUp() override {
        ASSERT_TRUE(m_db.open(m_dir.filePath("base.mdb")));
        m_db.ExecuteStatement(schema::CreateHourlyTable("D1"));
        m_db.ExecuteStatement(schema::CreateDailyTable("D1"));
        for (int d = 1; d <= 10; ++d)
            m_db.ExecuteStatement(QStringLiteral("INSERT INTO `D1_D` (StatDate, Vplus, Vminus, "
                                                 "Twork, EVENTS) VALUES (%1, %2, 1, %3, 3)")
                                      .arg(day(d))
                                      .arg(100 + d * 2.5)
                                      .arg(d * 24));
        m_slot.InUse = true;
        m_slot.DevNumber = "D1";
        m_slot.ConfigRead = true;  // header from the table: no device traffic
    }
    QTemporaryDir m_dir;
    Database m_db;
    TDevItem m_slot;
    RecordingLog m_log;
};

TEST_F(ReportEndToEnd, dailyWorkbookReadsBack) {
    Tmod07 link;
    // The first field picks a daily report and the next two give its interval, 3 to 6 March.
    const QString saved = MakeReport(m_db, m_slot, link, ReportRequest{true, day(3), day(6), false},
                                     m_dir.path(), m_log);
    ASSERT_FALSE(saved.isEmpty());
    EXPECT_TRUE(
        m_log.has(QStringLiteral("(D1) Создание отчета за период с 03.03.2026 по 06.03.2026")));
    EXPECT_TRUE(
        m_log.has(QStringLiteral("Отчет сохранен в файл ") + QDir::toNativeSeparators(saved)));
    // MakeReport leaves the daily template under Templates in the report folder.
    EXPECT_TRUE(QFile::exists(m_dir.filePath("Templates/ULM1203_d.xlsx")));
    std::map<QString, QString> cells;
    bool hidden = false;
    // ReadBlock also reads a hidden flag, which this daily workbook has set.
    ASSERT_TRUE(xlsx::ReadBlock(saved, &cells, &hidden, nullptr));
    EXPECT_TRUE(hidden);
    // C15 is day 3's Vplus, 100 + 3*2.5 = 107.5. G15's 2.5 is the step from day 2's 105, and
    // AL15's 24 matches day 3's Twork 72 minus day 2's 48.
    EXPECT_EQ(cells["A15"], QStringLiteral("03.03"));
    EXPECT_EQ(cells["C15"], QStringLiteral("107.5"));
    EXPECT_EQ(cells["G15"], QStringLiteral("2.5"));
    EXPECT_EQ(cells["AL15"], QStringLiteral("24"));
    EXPECT_EQ(cells["A18"], QStringLiteral("06.03"));
    // Day 6, the last day, sits on row 18, so the row after it stays empty.
    EXPECT_EQ(cells["AR19"], QString());
    EXPECT_EQ(cells["AS15"], QStringLiteral("24"));
    EXPECT_EQ(cells["B1"], QStringLiteral("УЛМ-12.03"));

    // Too few rows, and a device without tables.
    EXPECT_TRUE(
        MakeReport(m_db, m_slot, link, ReportRequest{false, day(20), 0, false}, m_dir.path(), m_log)
            .isEmpty());
    EXPECT_TRUE(m_log.has(QStringLiteral("(D1) Нет данных за выбранный период")));
    m_slot.DevNumber = "none";
    // Device "none" has no tables, so the query fails and a database error is logged.
    EXPECT_TRUE(MakeReport(m_db, m_slot, link, ReportRequest{true, day(3), day(6), false},
                           m_dir.path(), m_log)
                    .isEmpty());
    EXPECT_TRUE(std::any_of(m_log.lines.begin(), m_log.lines.end(), [](const auto& l) {
        return l.first.startsWith("Ошибка при обращении к БД: ");
    }));
}

TEST_F(ReportEndToEnd, eachValueCarriesTheNumberFormatOfItsKind) {
    Tmod07 link;
    const QString saved = MakeReport(m_db, m_slot, link, ReportRequest{true, day(3), day(6), false},
                                     m_dir.path(), m_log);
    ASSERT_FALSE(saved.isEmpty());
    std::map<QString, QString> formats;
    // Maps each cell to its number format code; a plain number has none, so its entry reads back
    // empty.
    ASSERT_TRUE(xlsx::ReadCellFormats(saved, &formats, nullptr));
    struct Case {
        const char* cell;
        const char* kind;
        const char* format;
    };
    for (const Case& c :
         {Case{"E8", "date of the device clock", "dd.mm.yyyy"},
          Case{"F8", "time of day of the device clock", "hh:mm:ss"},
          Case{"D8", "last day", "dd.mm.yyyy"}, Case{"AS15", "hours of a day (currency)", "0.00"},
          Case{"C15", "plain number", ""}})
        EXPECT_EQ(formats[c.cell], QString::fromLatin1(c.format)) << c.cell << ": " << c.kind;
}

TEST(TemplateFillTest, cellsOutsideTheBlockAreKept) {
    QTemporaryDir dir;
    const QString plain = dir.filePath("plain.xlsx");
    // The built-in template is written and unpacked into its parts, so that one sheet can be
    // rewritten by hand.
    ASSERT_TRUE(templates::WriteTemplate(plain, true, nullptr));
    xlsx::Parts parts;
    ASSERT_TRUE(xlsx::ReadZip(plain, &parts, nullptr));
    // A user's template: its own cells in the data sheet, inside and outside A1:CB80.
    const QString sheet2 = QStringLiteral("xl/worksheets/sheet2.xml");
    ASSERT_TRUE(parts.count(sheet2));
    QString xml = QString::fromUtf8(parts[sheet2]);
    const QString own = QStringLiteral(
        "<sheetData><row r=\"1\" spans=\"1:81\"><c r=\"A1\"><v>5</v></c>"
        "<c r=\"CC1\" t=\"inlineStr\"><is><t>right of the block</t></is></c></row>"
        "<row r=\"90\" ht=\"20\" customHeight=\"1\"><c r=\"B90\"><f>CC1</f><v>0</v></c></row>"
        "</sheetData>");
    // Matches either an empty sheetData element or the whole element with its rows;
    // DotMatchesEverythingOption lets .* span line breaks.
    static const QRegularExpression data(
        QStringLiteral("<sheetData\\s*/>|<sheetData>.*</sheetData>"),
        QRegularExpression::DotMatchesEverythingOption);
    ASSERT_TRUE(data.match(xml).hasMatch());
    xml.replace(data, own);
    parts[sheet2] = xml.toUtf8();
    const QString mine = dir.filePath("mine.xlsx");
    ASSERT_TRUE(xlsx::WriteZip(mine, parts, nullptr));

    xlsx::Block block;
    block.set("B1", xlsx::Text{"filled"});
    // CB80 is the block's last cell, so the fill must reach the block's far corner.
    block.set("CB80", xlsx::Number{8});
    const QString report = dir.filePath("report.xlsx");
    QString error;
    ASSERT_TRUE(xlsx::FillTemplate(mine, report, block, &error)) << error.toStdString();
    std::map<QString, QString> cells;
    ASSERT_TRUE(xlsx::ReadBlock(report, &cells, nullptr, nullptr));
    EXPECT_EQ(cells["CC1"], QStringLiteral("right of the block"));
    EXPECT_EQ(cells["B90"], QStringLiteral("0"));
    EXPECT_EQ(cells.count("A1"), 0u);  // inside the block: emptied
    EXPECT_EQ(cells["B1"], QStringLiteral("filled"));
    EXPECT_EQ(cells["CB80"], QStringLiteral("8"));
    xlsx::Parts out;
    ASSERT_TRUE(xlsx::ReadZip(report, &out, nullptr));
    const QString filled = QString::fromUtf8(out[sheet2]);
    // The row's height attributes and its formula come through the fill unchanged.
    EXPECT_TRUE(filled.contains(QStringLiteral("<row r=\"90\" ht=\"20\" customHeight=\"1\">")))
        << filled.toStdString();
    EXPECT_TRUE(filled.contains(QStringLiteral("<f>CC1</f>")));
    // Cells of a row stay in column order: B1 before CC1.
    EXPECT_LT(filled.indexOf(QStringLiteral("r=\"B1\"")),
              filled.indexOf(QStringLiteral("r=\"CC1\"")));
}

// The simulator serves one meter at address 4 over TCP, and the slot points at its port on
// 127.0.0.1. Clearing ConfigRead makes ReadReportSnapshot read the device, which logs four steps.
TEST_F(ReportEndToEnd, snapshotFromTheSimulatorAndFromAnUnreachableDevice) {
    sim::Simulator simulator;
    sim::LineConfig line;
    sim::MeterConfig meter;
    meter.address = 4;
    meter.speed = 0;
    meter.historyHours = 2;
    line.meters = {meter};
    std::string error;
    ASSERT_TRUE(simulator.addLine(line, &error));
    m_slot.ConfigRead = false;
    m_slot.ConnType = 2;
    m_slot.NetAddr = 4;
    m_slot.SockIP = "127.0.0.1";
    m_slot.SockPort = std::uint16_t(simulator.tcpPort(0));
    m_slot.NByte = 100;
    m_slot.NPacket = 150;
    m_slot.NRepeat = 2;
    Tmod07 link;
    ReportHeader header;
    ASSERT_TRUE(ReadReportSnapshot(m_slot, link, m_log, &header));
    ASSERT_EQ(m_log.lines.size(), 4u);
    EXPECT_EQ(m_log.lines[0].first,
              QStringLiteral("(D1): Чтение конфигурации и текущих показаний..."));
    EXPECT_EQ(m_log.lines[1].first, QStringLiteral("(D1): Определение типа устройства..."));
    EXPECT_EQ(m_log.lines[2].first, QStringLiteral("(D1): Чтение конфигурации..."));
    EXPECT_EQ(m_log.lines[3].first, QStringLiteral("(D1): Чтение текущих значений..."));
    // A successful read marks the configuration as read.
    EXPECT_TRUE(m_slot.ConfigRead);
    EXPECT_EQ(simulator.requestsServed(), 1u + 8 + 32 + 5);
    EXPECT_EQ(header.NominalDiameter, 50.0f);  // the simulator's diameter code 4
    EXPECT_EQ(header.HeaderVplus, 0);

    // A copy of the slot whose port has no listener.
    TDevItem gone = m_slot;
    gone.ConfigRead = false;
    gone.SockPort = 1;  // nothing listens
    m_log.lines.clear();
    EXPECT_FALSE(ReadReportSnapshot(gone, link, m_log, &header));
    // The failed read sets the link-error status and leaves the header number empty.
    EXPECT_EQ(gone.Status, StatusLinkError);
    EXPECT_EQ(header.HeaderNumber, QString());
    const QString saved = MakeReport(m_db, gone, link, ReportRequest{true, day(3), day(6), false},
                                     m_dir.path(), m_log);
    EXPECT_FALSE(saved.isEmpty());  // the report is still written, with a zero header
}

// On an empty ini the dialog starts daily with a 31-day span. A begin date in the future fails
// validate. Choosing hourly disables the end date and makes validate pass. The print box is still
// saved after the dialog is rejected.
TEST(DateSelTest, checkAndSettings) {
    QTemporaryDir dir;
    IniFile ini(dir.filePath("ulm12db.ini"));
    TFrmDateSel dialog(ini);
    EXPECT_TRUE(dialog.daily());
    EXPECT_DOUBLE_EQ(dialog.end() - dialog.begin(), 31);
    dialog.findChild<QDateEdit*>("DPBeg")->setDate(QDate::currentDate().addDays(1));
    EXPECT_EQ(dialog.validate(), QStringLiteral("Недопустимый интервал дат"));
    dialog.findChild<QRadioButton*>("RBH")->setChecked(true);
    EXPECT_FALSE(dialog.findChild<QDateEdit*>("DPEnd")->isEnabled());
    EXPECT_EQ(dialog.validate(), QString());
    dialog.findChild<QCheckBox*>("CBPrint")->click();
    dialog.reject();
    EXPECT_TRUE(IniFile(dir.filePath("ulm12db.ini")).readBool("Reports", "Print", false));
}

// Expects exit code 0 with the report path on standard output, 1 for an unknown device and 2 for a
// date not in dd.mm.yyyy form.
TEST(ReportCommandTest, exitCodes) {
    QTemporaryDir dir;
    {
        Database db;
        ASSERT_TRUE(db.open(dir.filePath("base.mdb")));
        db.ExecuteStatement(schema::CreateDailyTable("C1"));
        for (int d = 1; d <= 5; ++d)
            db.ExecuteStatement(
                QStringLiteral("INSERT INTO `C1_D` (StatDate, Vplus) VALUES (%1, %2)")
                    .arg(day(d))
                    .arg(d));
    }
    QFile list(dir.filePath("devices.lst"));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    // Device list in ini form: [Main] gives the count, and section [1] gives device C1.
    list.write("[Main]\r\nItems=1\r\n[1]\r\nDevNumber=C1\r\nConnType=1\r\n");
    list.close();
    const QString program = QStringLiteral(ULM_BINARY_DIR "/ulm12db");
    QProcess p;
    p.start(program, {"--report", "daily", "--device", "C1", "--from", "02.03.2026", "--to",
                      "04.03.2026", "--folder", dir.path()});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    const QString out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    // The printed path lies under a Reports folder and names an .xlsx file.
    EXPECT_TRUE(out.contains("Reports") && out.endsWith(".xlsx")) << out.toStdString();
    EXPECT_TRUE(QFile::exists(out));
    p.start(program, {"--report", "daily", "--device", "nobody", "--from", "02.03.2026", "--folder",
                      dir.path()});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 1);
    p.start(program, {"--report", "daily", "--device", "C1", "--from", "2026-03-02", "--folder",
                      dir.path()});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 2);
    // --all-devices: every device of the list (here the one), as the daily report timer runs it.
    p.start(program, {"--report", "daily", "--all-devices", "--from", "02.03.2026", "--folder",
                      dir.path()});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    const QString all = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    EXPECT_TRUE(all.contains("C1_D_") && all.endsWith(".xlsx")) << all.toStdString();
}

// ulm12db --report when the report cannot be made or printed: the log line on standard error
// and exit code 1.
struct CommandFailure {
    const char* name;
    // Spoils the temporary folder before the program runs.
    std::function<void(QTemporaryDir&)> prepare;
    QStringList extraArgs;
    bool withStandInOffice;  // else LibreOffice is not on the PATH at all
    int exitCode;
    // Text the program must write to standard error.
    const char* logLine;
};

class ReportCommandFailure : public ::testing::TestWithParam<CommandFailure> {};

TEST_P(ReportCommandFailure, logsAndGivesTheExitCode) {
    const CommandFailure& c = GetParam();
    QTemporaryDir dir;
    {
        Database db;
        ASSERT_TRUE(db.open(dir.filePath("base.mdb")));
        db.ExecuteStatement(schema::CreateDailyTable("C1"));
        for (int d = 1; d <= 5; ++d)
            db.ExecuteStatement(
                QStringLiteral("INSERT INTO `C1_D` (StatDate, Vplus) VALUES (%1, %2)")
                    .arg(day(d))
                    .arg(d));
    }
    QFile list(dir.filePath("devices.lst"));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write("[Main]\r\nItems=1\r\n[1]\r\nDevNumber=C1\r\nConnType=1\r\n");
    list.close();
    // Runs after the database and the device list exist, so it can overwrite files next to them.
    c.prepare(dir);
    // A PATH of /nonexistent leaves no soffice to find.
    QString path = QStringLiteral("/nonexistent");
    if (c.withStandInOffice) {
        // Prints by failing with code 4, as a printer that is not there would.
        QDir().mkpath(dir.filePath("bin"));
        QFile script(dir.filePath("bin/soffice"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\necho 'no printer' >&2\nexit 4\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        path = dir.filePath("bin") + ":/usr/bin:/bin";
    }
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PATH", path);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(ULM_BINARY_DIR "/ulm12db"),
            QStringList{"--report", "daily", "--device", "C1", "--from", "02.03.2026", "--to",
                        "04.03.2026", "--folder", dir.path()} +
                c.extraArgs);
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), c.exitCode) << err.toStdString();
    EXPECT_TRUE(err.contains(QString::fromUtf8(c.logLine))) << err.toStdString();
}

// Writes content to path after creating its parent folders; a failed ASSERT returns from this
// helper only, and the calling test goes on.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ReportCommandFailure,
    ::testing::Values(CommandFailure{"templateCannotBeFilled",
                                     [](QTemporaryDir& d) {
                                         // Not a zip, so filling the template fails with "cannot
                                         // open".
                                         writeFile(d.filePath("Templates/ULM1203_d.xlsx"),
                                                   "not a workbook");
                                     },
                                     {},
                                     false,
                                     1,
                                     "(C1) Не удалось создать отчет: cannot open "},
                      CommandFailure{
                          "reportCannotBeSaved",
                          [](QTemporaryDir& d) { writeFile(d.filePath("Reports"), "a file"); },
                          {},
                          false,
                          1,
                          "(C1) Не удалось создать отчет: "},
                      CommandFailure{"printWithoutLibreOffice",
                                     [](QTemporaryDir&) {},
                                     {"--print"},
                                     false,
                                     1,
                                     "(C1) Отчет не напечатан: LibreOffice не установлен"},
                      CommandFailure{"printerFails",
                                     [](QTemporaryDir&) {},
                                     {"--print"},
                                     true,
                                     1,
                                     "(C1) Отчет не напечатан: Ошибка LibreOffice: no printer"}),
    [](const ::testing::TestParamInfo<CommandFailure>& info) {
        // Each case's name becomes its test-name suffix.
        return std::string(info.param.name);
    });

// Another program than ours opens every report kind: LibreOffice turns the report into a PDF
// page, whose text shows that every caption and figure fits its cell.
class ReportInLibreOffice : public ReportEndToEnd, public ::testing::WithParamInterface<bool> {
protected:
    // Adds 26 hourly rows for day 5, from 23:00 of day 4 (h = -1) to 00:00 of day 6 (h = 24).
    // Stamps are printed with 17 significant digits so they keep their exact value in the SQL
    // text. Vplus 1234567.25 + h gives wide figures such as 1234567.250 at h = 0 and 1234590.250
    // at h = 23.
    void SetUp() override {
        ReportEndToEnd::SetUp();
        for (int h = -1; h <= 24; ++h)
            m_db.ExecuteStatement(QStringLiteral("INSERT INTO `D1_H` (StatDate, Vplus, Vminus, "
                                                 "Twork, EVENTS) VALUES (%1, %2, 0.5, %3, 0)")
                                      .arg(day(5) + h / 24.0, 0, 'g', 17)
                                      .arg(1234567.25 + h, 0, 'f', 2)
                                      .arg(h + 1));
    }
    // Runs a program to its end; its standard output.
    static QByteArray run(const QString& program, const QStringList& args) {
        QProcess p;
        p.start(program, args);
        EXPECT_TRUE(p.waitForFinished(180000)) << program.toStdString();
        EXPECT_EQ(p.exitCode(), 0)
            << program.toStdString() << " " << p.readAllStandardError().constData();
        return p.readAllStandardOutput();
    }
};

TEST_P(ReportInLibreOffice, everyCaptionAndFigureFitsOnThePage) {
    const bool daily = GetParam();
    const QString soffice = QStandardPaths::findExecutable("soffice");
    ASSERT_FALSE(soffice.isEmpty()) << "LibreOffice is part of the test setup (scripts/setup)";
    Tmod07 link;
    const QString saved =
        MakeReport(m_db, m_slot, link, ReportRequest{daily, daily ? day(3) : day(5), day(6), false},
                   m_dir.path(), m_log);
    ASSERT_FALSE(saved.isEmpty());
    // A profile of its own, so that a LibreOffice already running elsewhere does not take over.
    const QString profile = QUrl::fromLocalFile(m_dir.filePath("profile")).toString();
    run(soffice, {"-env:UserInstallation=" + profile, "--headless", "--norestore", "--convert-to",
                  "pdf", "--outdir", m_dir.path(), saved});
    const QString pdf = m_dir.filePath(QFileInfo(saved).completeBaseName() + ".pdf");
    ASSERT_TRUE(QFile::exists(pdf)) << pdf.toStdString();
    // pdftotext -layout writes the page text, keeping its layout, to standard output.
    const QString text = QString::fromUtf8(run("pdftotext", {"-layout", pdf, "-"}));
    const QStringList expected = daily ? QStringList{"Суточный отчет расходомера УЛМ-12.03",
                                                     "Интеграторы: V+, м3",
                                                     "V-, м3",
                                                     "Период с",
                                                     "03.03.2026",
                                                     "06.03.2026",
                                                     "03.03",
                                                     "107.500",
                                                     "2.500",
                                                     "dТнар, ч",
                                                     "События",
                                                     "Итого",
                                                     "Ulm12DB v0.68"}
                                       : QStringList{"Часовой отчет расходомера УЛМ-12.03",
                                                     "Часов без записи",
                                                     "Отчет за",
                                                     "05.03.2026",
                                                     "00:00",
                                                     "23:00",
                                                     "1234567.250",
                                                     "1234590.250",
                                                     "Итого",
                                                     "Ulm12DB v0.68"};
    for (const QString& e : expected)
        EXPECT_TRUE(text.contains(e)) << e.toStdString() << " not on the page:\n"
                                      << text.toStdString();
    EXPECT_FALSE(text.contains("###")) << text.toStdString();  // a figure too wide for its cell
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReportInLibreOffice, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& kind) {
                             // Names the two instances by report kind.
                             return std::string(kind.param ? "daily" : "hourly");
                         });

}  // namespace
