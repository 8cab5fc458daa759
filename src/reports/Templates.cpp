/*
 * Builds the report templates as xlsx packages and makes sure both exist in a folder. Each
 * workbook has a "Отчет" sheet made only of formulas that point into an empty "Данные" sheet, so
 * filling the data sheet is enough once the workbook recalculates on load. SheetWriter gathers
 * cells row by row into sheet XML, and reportSheet lays out the header, a 31-row or 24-row table
 * and the totals. WriteTemplate zips these with fixed package parts. EnsureTemplates writes a
 * missing template after first trying to convert an .xls of the same name.
 */
#include "reports/Templates.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include "reports/Office.h"
#include "reports/Xlsx.h"

namespace templates {

namespace {

// Prefix for references into the data sheet; it must name exactly the sheet declared in
// xl/workbook.xml.
const QString kData = QStringLiteral("'Данные'!");

// Text and formulas sit in XML element content, so characters such as & and the < and > of a "<>"
// comparison must be escaped for the part to parse.
QString esc(const QString& s) {
    return s.toHtmlEscaped();
}

// Cells of the row being built gather in current and move into rows when the next row begins or
// endRow runs. Rows are written in the order they are begun, so callers begin them in ascending
// number and add cells in column order, as the sheet format expects.
struct SheetWriter {
    QString rows;
    QString current;
    int row = 0;
    void beginRow(int r) {
        endRow();
        row = r;
    }
    // A row without cells is dropped rather than written empty. The caller must call this once
    // after the last row, or that row is lost.
    void endRow() {
        if (!current.isEmpty())
            rows += QStringLiteral("<row r=\"%1\">").arg(row) + current + QStringLiteral("</row>");
        current.clear();
    }
    static QString ref(const QString& col, int r) { return col + QString::number(r); }
    // An inline string keeps the text inside the cell, so the package needs no shared-strings
    // part.
    void text(const QString& col, const QString& value, int style = 0) {
        current += QStringLiteral("<c r=\"%1\" s=\"%2\" t=\"inlineStr\"><is><t>%3</t></is></c>")
                       .arg(ref(col, row))
                       .arg(style)
                       .arg(esc(value));
    }
    // The cell carries no cached value; it gets one only when the workbook recalculates, which
    // workbook.xml requests on load.
    void formula(const QString& col, const QString& f, int style = 0) {
        current += QStringLiteral("<c r=\"%1\" s=\"%2\"><f>%3</f></c>")
                       .arg(ref(col, row))
                       .arg(style)
                       .arg(esc(f));
    }
};

// Styles: 0 plain, 1 bold, 2 number 0.000, 3 date, 4 time, 5 bold with border, 6 number with
// border, 7 text with border.
const char* kStyles = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">
<numFmts count="3"><numFmt numFmtId="164" formatCode="0.000"/><numFmt numFmtId="165" formatCode="dd.mm.yyyy"/><numFmt numFmtId="166" formatCode="hh:mm"/></numFmts>
<fonts count="2"><font><sz val="10"/><name val="Arial"/><family val="2"/></font><font><b/><sz val="10"/><name val="Arial"/><family val="2"/></font></fonts>
<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>
<borders count="2"><border><left/><right/><top/><bottom/><diagonal/></border><border><left style="thin"/><right style="thin"/><top style="thin"/><bottom style="thin"/><diagonal/></border></borders>
<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>
<cellXfs count="8"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/><xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/><xf numFmtId="165" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/><xf numFmtId="166" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/><xf numFmtId="0" fontId="1" fillId="0" borderId="1" xfId="0" applyFont="1" applyBorder="1"/><xf numFmtId="164" fontId="0" fillId="0" borderId="1" xfId="0" applyNumberFormat="1" applyBorder="1"/><xf numFmtId="0" fontId="0" fillId="0" borderId="1" xfId="0" applyBorder="1"/></cellXfs>
<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>
</styleSheet>)";

// Prints A4 portrait (paperSize 9), fitted one page wide and as many pages tall as needed
// (fitToHeight 0). With both arguments empty it yields the blank data sheet.
QString worksheet(const QString& rows, const QString& cols) {
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
               "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
               "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
               "<sheetPr><pageSetUpPr fitToPage=\"1\"/></sheetPr>") +
           cols + QStringLiteral("<sheetData>") + rows +
           QStringLiteral(
               "</sheetData><pageMargins left=\"0.6\" right=\"0.4\" top=\"0.6\" bottom=\"0.6\" "
               "header=\"0.3\" "
               "footer=\"0.3\"/><pageSetup paperSize=\"9\" orientation=\"portrait\" "
               "fitToWidth=\"1\" "
               "fitToHeight=\"0\"/></worksheet>");
}

QString reportSheet(bool daily) {
    SheetWriter w;
    w.beginRow(1);
    // Bold title: for daily, the text "Суточный отчет расходомера " joined with Данные!B1 by the &
    // operator.
    w.formula(QStringLiteral("A"),
              QStringLiteral("\"") +
                  (daily ? QStringLiteral("Суточный") : QStringLiteral("Часовой")) +
                  QStringLiteral(" отчет расходомера \"&") + kData + QStringLiteral("B1"),
              1);
    w.beginRow(2);
    w.text(QStringLiteral("A"), QStringLiteral("Прибор №"));
    w.formula(QStringLiteral("B"), QStringLiteral("\"\"&") + kData + QStringLiteral("B2"),
              1);  // empty, not 0, when unread
    w.text(QStringLiteral("D"), QStringLiteral("Ду, мм"));
    w.formula(QStringLiteral("E"), kData + QStringLiteral("F2"));
    w.beginRow(3);
    w.text(QStringLiteral("A"), QStringLiteral("Уставки"));
    // The four setpoints come from G2, H2, I2 and V2 of the data sheet and show three decimals
    // (style 2).
    w.formula(QStringLiteral("B"), kData + QStringLiteral("G2"), 2);
    w.formula(QStringLiteral("C"), kData + QStringLiteral("H2"), 2);
    w.formula(QStringLiteral("D"), kData + QStringLiteral("I2"), 2);
    w.formula(QStringLiteral("E"), kData + QStringLiteral("V2"), 2);
    w.beginRow(4);
    w.text(QStringLiteral("A"),
           daily ? QStringLiteral("Часы прибора") : QStringLiteral("Отчет за"));
    if (daily) {
        // A clock that was not read is 0: shown as nothing rather than as 30.12.1899.
        w.formula(QStringLiteral("B"),
                  QStringLiteral("IF(") + kData + QStringLiteral("E8=0,\"\",") + kData +
                      QStringLiteral("E8)"),
                  3);
        // The time is blanked by the same E8 test as the date, so date and time disappear
        // together.
        w.formula(QStringLiteral("C"),
                  QStringLiteral("IF(") + kData + QStringLiteral("E8=0,\"\",") + kData +
                      QStringLiteral("F8)"),
                  4);
    } else {
        w.formula(QStringLiteral("B"), kData + QStringLiteral("A8"));
    }
    w.beginRow(5);
    if (daily) {
        w.text(QStringLiteral("A"), QStringLiteral("Интеграторы: V+, м3"));
        w.formula(QStringLiteral("B"), kData + QStringLiteral("E10"), 2);
        w.text(QStringLiteral("C"), QStringLiteral("V-, м3"));
        w.formula(QStringLiteral("D"), kData + QStringLiteral("F10"), 2);
    } else {
        w.text(QStringLiteral("A"), QStringLiteral("Записи с"));
        w.formula(QStringLiteral("B"), kData + QStringLiteral("B8"));
        w.text(QStringLiteral("C"), QStringLiteral("по"));
        w.formula(QStringLiteral("D"), kData + QStringLiteral("B9"));
    }
    w.beginRow(6);
    if (!daily) {
        // Captions stand in column A, the one wide enough for them: a caption in a narrow
        // column is cut by the figure in the cell to its right.
        w.text(QStringLiteral("A"), QStringLiteral("Часов без записи"));
        w.formula(QStringLiteral("B"), kData + QStringLiteral("A11"));
    } else {
        w.text(QStringLiteral("A"), QStringLiteral("Период с"));
        w.formula(QStringLiteral("B"), kData + QStringLiteral("A8"));
        w.text(QStringLiteral("C"), QStringLiteral("по"));
        w.formula(QStringLiteral("D"), kData + QStringLiteral("B8"));
    }
    w.beginRow(8);
    const QStringList heads = {daily ? QStringLiteral("Дата") : QStringLiteral("Час"),
                               QStringLiteral("V+, м3"),
                               QStringLiteral("V-, м3"),
                               QStringLiteral("dV+, м3"),
                               QStringLiteral("dV-, м3"),
                               QStringLiteral("Тнар, ч"),
                               QStringLiteral("dТнар, ч"),
                               QStringLiteral("События")};
    const QString cols = QStringLiteral("ABCDEFGH");
    for (int i = 0; i < heads.size(); ++i) w.text(cols.mid(i, 1), heads[i], 5);
    // Table row r = 9 + i reads data row firstData + i. For daily, i = 0 gives report row 9 from
    // data row 15, and i = 30 gives row 39 from row 45. For hourly, i = 23 gives row 32 from data
    // row 37.
    const int count = daily ? 31 : 24;
    const int firstData = daily ? 15 : 14;
    // Data-sheet columns feeding table columns B to H in the order of the headings. Only the
    // events column differs between the kinds: AZ for daily and AQ for hourly.
    const char* sources[] = {"C", "D", "G", "H", "AF", "AL", daily ? "AZ" : "AQ"};
    for (int i = 0; i < count; ++i) {
        const int r = 9 + i, d = firstData + i;
        const QString dr = QString::number(d);
        // A table row shows values only when its data row is marked present: for daily, column A
        // is not empty; for hourly, it equals 1. Otherwise each cell is the empty string.
        const QString present = daily ? kData + QStringLiteral("A") + dr + QStringLiteral("<>\"\"")
                                      : kData + QStringLiteral("A") + dr + QStringLiteral("=1");
        w.beginRow(r);
        // Daily dates come from column AR and are blank when AR is. The hourly label is built from
        // i, so i = 7 gives TEXT(7,"00")&":00", shown as 07:00.
        if (daily)
            w.formula(QStringLiteral("A"),
                      QStringLiteral("IF(") + kData + QStringLiteral("AR") + dr +
                          QStringLiteral("=\"\",\"\",") + kData + QStringLiteral("AR") + dr + u')',
                      7);
        else
            w.formula(QStringLiteral("A"), QStringLiteral("TEXT(%1,\"00\")&\":00\"").arg(i), 7);
        // The events column (s = 6) uses bordered text style 7; the figures use bordered number
        // style 6.
        for (int s = 0; s < 7; ++s)
            w.formula(cols.mid(s + 1, 1),
                      QStringLiteral("IF(") + present + u',' + kData + QLatin1String(sources[s]) +
                          dr + QStringLiteral(",\"\")"),
                      s == 6 ? 7 : 6);
    }
    // Totals follow the table: row 40 for daily, e.g. D40 = SUM(D9:D39), and row 33 for hourly.
    // Only dV+, dV- and dТнар are summed; the "" of absent rows is text, which SUM over a range
    // skips.
    const int total = 9 + count;
    w.beginRow(total);
    w.text(QStringLiteral("A"), QStringLiteral("Итого"), 5);
    for (const char* c : {"D", "E", "G"})
        w.formula(QLatin1String(c),
                  QStringLiteral("SUM(%1%2:%1%3)").arg(QLatin1String(c)).arg(9).arg(total - 1), 6);
    w.beginRow(total + 2);
    w.formula(QStringLiteral("A"), kData + QStringLiteral("A10"));
    // Flushes the last row, which no later beginRow would write.
    w.endRow();
    return worksheet(
        w.rows, QStringLiteral("<cols><col min=\"1\" max=\"1\" width=\"24\" customWidth=\"1\"/>"
                               "<col min=\"2\" max=\"8\" width=\"14\" customWidth=\"1\"/></cols>"));
}

}  // namespace

// These names also fix the .xls names that oldTemplateOf derives for conversion.
QString DailyName() {
    return QStringLiteral("ULM1203_d.xlsx");
}
QString HourlyName() {
    return QStringLiteral("ULM1203_h.xlsx");
}

// Builds the package as a map from part path to bytes and returns xlsx::WriteZip's result and
// error text. The content types and the relationships must list the same two sheets and the styles
// part that are added below.
bool WriteTemplate(const QString& path, bool daily, QString* error) {
    xlsx::Parts parts;
    parts[QStringLiteral("[Content_Types].xml")] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
        "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/"
        ">"
        "<Override PartName=\"/xl/worksheets/sheet2.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/"
        ">"
        "<Override PartName=\"/xl/styles.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
        "</Types>";
    parts[QStringLiteral("_rels/.rels")] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "officeDocument\" Target=\"xl/workbook.xml\"/>"
        "</Relationships>";
    parts[QStringLiteral("xl/_rels/workbook.xml.rels")] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
        "Target=\"worksheets/sheet1.xml\"/>"
        "<Relationship Id=\"rId2\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
        "Target=\"worksheets/sheet2.xml\"/>"
        "<Relationship Id=\"rId3\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
        "Target=\"styles.xml\"/>"
        "</Relationships>";
    // The sheet name "Данные" must match kData, or every report formula points at a missing sheet.
    // fullCalcOnLoad computes the formulas when the file opens, since none carries a value.
    parts[QStringLiteral("xl/workbook.xml")] =
        QStringLiteral(
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
            "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
            "<sheets><sheet name=\"Отчет\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Данные\" "
            "sheetId=\"2\" r:id=\"rId2\"/></sheets>"
            "<calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/></workbook>")
            .toUtf8();
    parts[QStringLiteral("xl/styles.xml")] = kStyles;
    parts[QStringLiteral("xl/worksheets/sheet1.xml")] = reportSheet(daily).toUtf8();
    parts[QStringLiteral("xl/worksheets/sheet2.xml")] = worksheet(QString(), QString()).toUtf8();
    return xlsx::WriteZip(path, parts, error);
}

namespace {
QString oldTemplateOf(const QString& folder, const QString& name) {
    return QDir(folder).filePath(
        QString(name).replace(QStringLiteral(".xlsx"), QStringLiteral(".xls")));
}
}  // namespace

// Lists, daily first, each old .xls whose .xlsx is still missing, so conversion can run ahead of
// EnsureTemplates. An existing .xlsx makes its .xls ignored.
QStringList OldTemplatesToConvert(const QString& folder) {
    QStringList old;
    for (const QString& name : {DailyName(), HourlyName()})
        if (!QFile::exists(QDir(folder).filePath(name)) &&
            QFile::exists(oldTemplateOf(folder, name)))
            old << oldTemplateOf(folder, name);
    return old;
}

// Returns one message per failure, and is empty when both templates already exist or were made. An
// existing .xlsx is never touched.
QStringList EnsureTemplates(const QString& folder, bool convertOld) {
    QStringList lines;
    QDir().mkpath(folder);
    for (bool daily : {true, false}) {
        const QString name = daily ? DailyName() : HourlyName();
        const QString path = QDir(folder).filePath(name);
        if (QFile::exists(path)) continue;
        const QString old = oldTemplateOf(folder, name);
        // A successful conversion ends this kind. A failed one records its message and falls
        // through to writing a fresh template, so a bad .xls still leaves a usable template.
        if (convertOld && QFile::exists(old)) {
            QString message;
            if (office::ConvertToXlsx(old, folder, &message)) continue;
            lines << message;
        }
        QString error;
        if (!WriteTemplate(path, daily, &error))
            lines << QStringLiteral("Не удалось создать шаблон ") + path + u' ' + error;
    }
    return lines;
}

}  // namespace templates
