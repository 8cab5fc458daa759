/*
 * End-to-end tests of RunReports and office::Queue while polling runs. The fixture puts a shell
 * script named soffice first on PATH. The script writes its arguments to a "started" file, then
 * waits until the test creates "release", and exits with the code found in "exitcode". This lets a
 * test keep a print or a template conversion open while poll cycles are counted, then end it with
 * success or failure. The test then checks the log lines and the saved .xlsx report. TearDown
 * restores PATH.
 */
#include "PollFixture.h"

#include <QDir>
#include <QFile>

#include "app/ReportCommand.h"
#include "core/OleDate.h"
#include "reports/Office.h"
#include "store/Schema.h"

// Reports printed from the window: LibreOffice runs in the background while polling goes on.
namespace {

// A stand-in for LibreOffice that notes its start and then waits until the test lets it end,
// with the exit code the test chose.
class BackgroundPrint : public PollFixture {
protected:
    void SetUp() override {
        PollFixture::SetUp();
        m_bin = m_dir.filePath("bin");
        QDir().mkpath(m_bin);
        QFile script(m_bin + "/soffice");
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // %1 is the fixture folder. All the control files live there, next to Reports and
        // Templates.
        script.write(QStringLiteral("#!/bin/sh\n"
                                    // Whole before its name appears: the test reads it then.
                                    "echo \"$@\" > '%1/started.part'\n"
                                    "mv '%1/started.part' '%1/started'\n"
                                    "while [ ! -e '%1/release' ]; do sleep 0.05; done\n"
                                    "exit $(cat '%1/exitcode' 2>/dev/null || echo 0)\n")
                         .arg(m_dir.path())
                         .toUtf8());
        script.close();
        // The script must be executable, or the PATH lookup will not run it.
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_path = qgetenv("PATH");
        // Putting the folder first means the script is found before any installed soffice.
        qputenv("PATH", QFile::encodeName(m_bin) + ':' + m_path);
    }
    void TearDown() override {
        qputenv("PATH", m_path);
        PollFixture::TearDown();
    }
    void addDailyRows(const QString& number) {
        // Five daily rows, for March 1 to 5 2026, with Vplus equal to the day number.
        m_core->database().ExecuteStatement(schema::CreateDailyTable(number));
        for (int d = 1; d <= 5; ++d)
            m_core->database().ExecuteStatement(
                QStringLiteral("INSERT INTO `%1_D` (StatDate, Vplus) VALUES (%2, %3)")
                    .arg(number)
                    .arg(oledate::fromParts(2026, 3, d))
                    .arg(d));
    }
    reports::ReportRequest printedDaily() const {
        // The date range, March 2 to 4, lies inside the stored days. The third test turns off the
        // print flag of this request.
        return reports::ReportRequest{true, oledate::fromParts(2026, 3, 2),
                                      oledate::fromParts(2026, 3, 4), true};
    }
    bool exists(const char* name) const { return QFile::exists(m_dir.filePath(name)); }
    void release(int exitCode) {
        // exitcode is written before release is created, because the script reads it as soon as it
        // sees release.
        QFile code(m_dir.filePath("exitcode"));
        ASSERT_TRUE(code.open(QIODevice::WriteOnly));
        code.write(QByteArray::number(exitCode));
        code.close();
        // Opening for writing creates the empty release file; the temporary QFile closes it when
        // it is destroyed.
        QFile(m_dir.filePath("release")).open(QIODevice::WriteOnly);
    }
    QString savedReport() const {
        const QStringList files = QDir(m_dir.filePath("Reports")).entryList({"*.xlsx"});
        // Returns a path only when exactly one .xlsx report exists; otherwise the caller's ASSERT
        // on isEmpty fails.
        return files.size() == 1 ? QDir(m_dir.filePath("Reports")).filePath(files[0]) : QString();
    }
    QString m_bin;
    QByteArray m_path;
};

TEST_F(BackgroundPrint, pollingGoesOnWhileASlowPrintRuns) {
    const int port = addTcpLine({meter(1, 24)});
    startCore("[Main]\r\nQueryTimeout=0\r\n");
    addDevice("P1", 1, 2, port);
    addDailyRows("P1");
    office::Queue office;
    ASSERT_EQ(m_poll->Start(), PollControl::StartResult::Started);
    // Waits for a first poll cycle, so polling is surely running before the report starts.
    ASSERT_TRUE(waitFor([&] { return m_cycles >= 1; }, 60000));

    bool made = false;
    RunReports(*m_core, {"P1"}, printedDaily(), office, [&] { made = true; });
    EXPECT_TRUE(made);  // saved at once; the print is left to the background
    const QString saved = savedReport();
    ASSERT_FALSE(saved.isEmpty());
    ASSERT_TRUE(waitFor([&] { return exists("started"); }, 30000));

    // The print hangs on; the poll thread's calls into the main thread are still served.
    const int before = m_cycles;
    // Two more cycles must finish while the script is still blocked.
    ASSERT_TRUE(waitFor([&] { return m_cycles >= before + 2; }, 60000));
    EXPECT_TRUE(office.busy());
    // The printed line is only logged once the print has ended.
    EXPECT_FALSE(logged(reports::PrintedLine("P1", saved)));

    release(0);
    ASSERT_TRUE(waitFor([&] { return !office.busy(); }, 30000));
    EXPECT_EQ(levelOf(reports::PrintedLine("P1", saved)), LogSuccess);
    m_poll->Stop();
}

TEST_F(BackgroundPrint, aFailedOrMissingPrinterIsLogged) {
    startCore("");
    addDevice("P2", 1, 2, 1);
    addDailyRows("P2");
    office::Queue office;
    // Released in advance, so the script exits with code 3 as soon as it starts.
    release(3);
    RunReports(*m_core, {"P2"}, printedDaily(), office);
    ASSERT_TRUE(waitFor([&] { return !office.busy(); }, 30000));
    const QString saved = savedReport();
    ASSERT_FALSE(saved.isEmpty());
    EXPECT_FALSE(logged(reports::PrintedLine("P2", saved)));
    // Exit code 3 is given in the error logged for P2.
    EXPECT_EQ(levelOf(reports::NotPrintedLine("P2", "Ошибка LibreOffice: код завершения 3")),
              LogError);

    // Once soffice cannot be found, print calls its callback before it returns, which is why done
    // is already true at 494.
    qputenv("PATH", "/nonexistent");
    bool done = false;
    office.print(saved, [&](bool ok, const QString& message) {
        done = true;
        EXPECT_FALSE(ok);
        EXPECT_EQ(message, QStringLiteral("LibreOffice не установлен: печать отчетов и "
                                          "преобразование шаблонов .xls недоступны"));
    });
    EXPECT_TRUE(done);
}

// An old .xls template is converted in the background before the report is made from it.
TEST_F(BackgroundPrint, oldTemplateIsConvertedWithoutHoldingTheWindow) {
    startCore("");
    addDevice("P3", 1, 2, 1);
    addDailyRows("P3");
    QDir().mkpath(m_dir.filePath("Templates"));
    // A .xls template with content that is not a spreadsheet.
    QFile old(m_dir.filePath("Templates/ULM1203_d.xls"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    office::Queue office;
    bool made = false;
    reports::ReportRequest unprinted = printedDaily();
    unprinted.print = false;
    RunReports(*m_core, {"P3"}, unprinted, office, [&] { made = true; });
    EXPECT_FALSE(made);  // waits for the conversion, without waiting here
    ASSERT_TRUE(waitFor([&] { return exists("started"); }, 30000));
    QFile args(m_dir.filePath("started"));
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    // The conversion is started with the --convert-to xlsx argument.
    EXPECT_TRUE(args.readAll().contains("--convert-to xlsx"));
    release(1);  // the stand-in converts nothing: the program's own template is used
    ASSERT_TRUE(waitFor([&] { return made; }, 30000));
    EXPECT_FALSE(savedReport().isEmpty());
    // After the failed conversion, Templates holds a ULM1203_d.xlsx file.
    EXPECT_TRUE(QFile::exists(m_dir.filePath("Templates/ULM1203_d.xlsx")));
}

}  // namespace
