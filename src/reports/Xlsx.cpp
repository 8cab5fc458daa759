/*
 * Reads and writes .xlsx workbooks as maps from zip part names to bytes, and fills a template's
 * second worksheet with an 80 by 80 block of typed values. FillTemplate drives the path: ReadZip
 * loads every part, sheetPart finds the second sheet through workbook.xml and its relationships,
 * addStyles appends number formats and cell styles to styles.xml, sheetDataXml merges the block
 * with the template's own rows, and WriteZip saves the result through a temporary file. The XML
 * edits are regular-expression replacements on the part text, not a parsed tree. ReadBlock and
 * ReadCellFormats read a saved workbook's second sheet back as values and as format codes.
 */
#include "reports/Xlsx.h"

#include <zip.h>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QXmlStreamReader>

#include "core/NumberText.h"

namespace xlsx {

namespace {

// Bijective base 26 with no zero digit. For 80: r = 79 % 26 = 1 gives "B", column becomes 79 / 26
// = 3, then r = 2 gives "C", so the result is "CB". Zero or a negative column gives an empty
// string.
QString columnLetters(int column) {
    QString s;
    while (column > 0) {
        const int r = (column - 1) % 26;
        s.prepend(QChar(u'A' + r));
        column = (column - 1) / 26;
    }
    return s;
}

// toHtmlEscaped turns &, <, > and " into entities, which is what text inside an inline string
// element needs.
QString xmlEscaped(const QString& text) {
    QString out = text.toHtmlEscaped();
    return out;
}

// %.17g prints enough significant digits for the double to read back unchanged. NaN and infinity
// are written as 0 so the <v> element always holds a number.
QString numberText(double v) {
    if (!std::isfinite(v)) return QStringLiteral("0");
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return QString::fromLatin1(buf);
}

// The number formats of the block's value kinds, added to the template's own styles.
struct BlockStyles {
    // Indexes into styles.xml's cellXfs list, filled by addStyles; they stay 0, the default style,
    // until it succeeds.
    int dateTime = 0, date = 0, time = 0, currency = 0;
};
const char* const kDateTimeFormat = "dd.mm.yyyy hh:mm:ss";
const char* const kDateFormat = "dd.mm.yyyy";
const char* const kTimeFormat = "hh:mm:ss";
constexpr int kCurrencyFormatId =
    2;  // built-in "0.00": the templates' formulas expect two decimals

// Adds three custom number formats (after the template's own, ids from 164 up) and one cell
// style per value kind to styles.xml.
bool addStyles(QByteArray& styles, BlockStyles* out) {
    QString s = QString::fromUtf8(styles);
    static const QRegularExpression fmtId(QStringLiteral("<numFmt\\b[^>]*numFmtId=\"(\\d+)\""));
    // Custom format ids start at 164, and the new ones go one past the highest id already
    // declared. With the template's 164 and 165, the ids become 166, 167 and 168.
    int nextId = 164;
    for (auto it = fmtId.globalMatch(s); it.hasNext();)
        nextId = std::max(nextId, it.next().captured(1).toInt() + 1);
    const int ids[3] = {nextId, nextId + 1, nextId + 2};
    QString formats;
    const char* const codes[3] = {kDateTimeFormat, kDateFormat, kTimeFormat};
    for (int i = 0; i < 3; ++i)
        formats += QStringLiteral("<numFmt numFmtId=\"%1\" formatCode=\"%2\"/>")
                       .arg(ids[i])
                       .arg(QString::fromLatin1(codes[i]));
    static const QRegularExpression numFmts(QStringLiteral("<numFmts\\b[^>]*>(.*?)</numFmts>"),
                                            QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression emptyNumFmts(QStringLiteral("<numFmts\\b[^>]*/>"));
    static const QRegularExpression sheetOpen(QStringLiteral("<styleSheet\\b[^>]*>"));
    const auto m = numFmts.match(s);
    // An existing numFmts element gets the three formats appended, and its count attribute is
    // rewritten from the number of <numFmt entries it now holds.
    if (m.hasMatch()) {
        QString inner = m.captured(1) + formats;
        const int count = int(inner.count(QStringLiteral("<numFmt ")));
        s.replace(m.capturedStart(0), m.capturedLength(0),
                  QStringLiteral("<numFmts count=\"%1\">").arg(count) + inner +
                      QStringLiteral("</numFmts>"));
    } else {
        const QString element =
            QStringLiteral("<numFmts count=\"3\">") + formats + QStringLiteral("</numFmts>");
        // With no numFmts, or an empty self-closed one, a fresh element with count 3 takes its
        // place.
        const auto e = emptyNumFmts.match(s);
        const auto o = sheetOpen.match(s);
        if (e.hasMatch())
            s.replace(e.capturedStart(0), e.capturedLength(0), element);
        else if (o.hasMatch())
            s.insert(o.capturedEnd(0), element);  // numFmts is the first child of styleSheet
        else
            return false;
    }
    // The pattern only accepts a cellXfs tag whose sole attribute is count; any other layout makes
    // the whole call fail.
    static const QRegularExpression open(QStringLiteral("<cellXfs\\s+count=\"(\\d+)\"\\s*>"));
    const auto c = open.match(s);
    const qsizetype close = s.indexOf(QStringLiteral("</cellXfs>"));
    if (!c.hasMatch() || close < 0) return false;
    // New xf entries are appended, so their indexes continue from the old count. With count 12,
    // the styles are dateTime 12, date 13, time 14 and currency 15, and count becomes 16.
    const int count = c.captured(1).toInt();
    QString added;
    for (int id : {ids[0], ids[1], ids[2], kCurrencyFormatId})
        added += QStringLiteral(
                     "<xf numFmtId=\"%1\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
                     "applyNumberFormat=\"1\"/>")
                     .arg(id);
    // The insert at </cellXfs> lies after the count digits, so their captured offsets stay valid
    // for the replace below. Doing the replace first could shift close when the count gains a
    // digit.
    s.insert(close, added);
    s.replace(c.capturedStart(1), c.capturedLength(1), QString::number(count + 4));
    *out = BlockStyles{count, count + 1, count + 2, count + 3};
    styles = s.toUtf8();
    return true;
}

// The cells of one block row, in column order.
QString blockRowCells(const Block& block, int r, const BlockStyles& styles) {
    QString row;
    for (int c = 1; c <= Block::kSize; ++c) {
        const Cell& cell = block.at(r, c);
        // Empty block cells produce no <c>, so whatever the template held at that address
        // disappears.
        if (std::holds_alternative<std::monostate>(cell)) continue;
        const QString ref = columnLetters(c) + QString::number(r);
        auto styled = [&](int style, double value) {
            return QStringLiteral("<c r=\"%1\" s=\"%2\"><v>%3</v></c>")
                .arg(ref)
                .arg(style)
                .arg(numberText(value));
        };
        if (const auto* t = std::get_if<Text>(&cell)) {
            // Inline strings keep the text in the cell itself, so sharedStrings.xml needs no edit.
            // xml:space="preserve" keeps leading and trailing spaces.
            row += QStringLiteral(
                       "<c r=\"%1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">%2</t></is></c>")
                       .arg(ref, xmlEscaped(t->value));
        } else if (const auto* n = std::get_if<Number>(&cell)) {
            // Plain numbers and integers carry no s attribute, so they take the default cell
            // style.
            row += QStringLiteral("<c r=\"%1\"><v>%2</v></c>").arg(ref, numberText(n->value));
        } else if (const auto* d = std::get_if<DateTime>(&cell)) {
            row += styled(styles.dateTime, d->value);
        } else if (const auto* day = std::get_if<Date>(&cell)) {
            row += styled(styles.date, day->value);
        } else if (const auto* time = std::get_if<TimeOfDay>(&cell)) {
            row += styled(styles.time, time->value);
        } else if (const auto* m = std::get_if<Currency>(&cell)) {
            row += styled(styles.currency, m->value);
        } else if (const auto* i = std::get_if<Integer>(&cell)) {
            row += QStringLiteral("<c r=\"%1\"><v>%2</v></c>").arg(ref).arg(i->value);
        }
    }
    return row;
}

// Row and column of a cell reference such as "AB12" (0, 0 when it is not one).
std::pair<int, int> cellPosition(const QString& ref) {
    // For "AB12" the letters "AB" give column 28 and the rest gives row 12. A reference without
    // digits or letters yields 0 in that position.
    qsizetype i = 0;
    while (i < ref.size() && ref[i].isLetter()) ++i;
    return {ref.mid(i).toInt(), Block::ColumnOf(ref.left(i).toUpper())};
}

// One row of the template's sheetData: its attributes and its cells with their columns.
struct TemplateRow {
    QString attributes;
    std::vector<std::pair<int, QString>> cells;
};

// The rows of the template's sheetData by number, cells without an "r" placed after the
// previous one, as the file format says.
std::map<int, TemplateRow> templateRows(const QString& sheetData) {
    // A row is either self-closed or matched lazily up to its first </row>. Captured group 2 is
    // empty for self-closed rows.
    static const QRegularExpression rowRe(QStringLiteral("<row\\b([^>]*?)(?:/>|>(.*?)</row>)"),
                                          QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression cellRe(QStringLiteral("<c\\b([^>]*?)(?:/>|>.*?</c>)"),
                                           QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression rAttr(QStringLiteral("\\br=\"([^\"]*)\""));
    static const QRegularExpression spans(QStringLiteral("\\s+spans=\"[^\"]*\""));
    std::map<int, TemplateRow> rows;
    int rowNumber = 0;
    for (auto it = rowRe.globalMatch(sheetData); it.hasNext();) {
        const auto m = it.next();
        QString attributes = m.captured(1);
        const auto r = rAttr.match(attributes);
        // A row without r takes the previous row's number plus one.
        rowNumber = r.hasMatch() ? r.captured(1).toInt() : rowNumber + 1;
        attributes.remove(rAttr);
        attributes.remove(spans);  // a hint only, and no longer true once cells are added
        // A repeated row number reuses the same entry: its attributes are overwritten and its
        // cells are appended.
        TemplateRow& row = rows[rowNumber];
        row.attributes = attributes.trimmed();
        int column = 0;
        for (auto c = cellRe.globalMatch(m.captured(2)); c.hasNext();) {
            const auto cell = c.next();
            const auto ref = rAttr.match(cell.captured(1));
            // The column counter restarts for each row. A cell without r follows the previous
            // cell's column.
            column = ref.hasMatch() ? cellPosition(ref.captured(1)).second : column + 1;
            row.cells.emplace_back(column, cell.captured(0));
        }
    }
    return rows;
}

// The new sheetData: the block's cells over A1:CB80, the template's own cells elsewhere.
QString sheetDataXml(const QString& templateSheetData, const Block& block,
                     const BlockStyles& styles) {
    std::map<int, TemplateRow> rows = templateRows(templateSheetData);
    // Creating empty entries for rows 1 to 80 makes every block row be written even where the
    // template lacks it. std::map keeps rows in ascending order, which the sheet format requires.
    for (int r = 1; r <= Block::kSize; ++r) rows[r];
    QString xml = QStringLiteral("<sheetData>");
    for (auto& [r, row] : rows) {
        QString cells;
        const bool inBlock = r >= 1 && r <= Block::kSize;
        // In block rows, template cells are kept only left of column A (unparsed references) and
        // right of CB, placed around the block's cells so columns stay ascending.
        for (const auto& [column, text] : row.cells)
            if (!inBlock || column < 1) cells += text;
        if (inBlock) {
            cells += blockRowCells(block, r, styles);
            for (const auto& [column, text] : row.cells)
                if (column > Block::kSize) cells += text;
        }
        // Rows left with neither cells nor attributes are dropped rather than written empty.
        if (cells.isEmpty() && row.attributes.isEmpty()) continue;
        xml += QStringLiteral("<row r=\"%1\"%2>")
                   .arg(r)
                   .arg(row.attributes.isEmpty() ? QString() : u' ' + row.attributes) +
               cells + QStringLiteral("</row>");
    }
    return xml + QStringLiteral("</sheetData>");
}

// The part name of the n-th sheet (1-based) of the workbook, from workbook.xml and its rels.
QString sheetPart(const Parts& parts, int n, QString* sheetElement) {
    const QString workbook = QString::fromUtf8(parts.at(QStringLiteral("xl/workbook.xml")));
    static const QRegularExpression sheet(QStringLiteral("<sheet\\b[^>]*/>"));
    auto it = sheet.globalMatch(workbook);
    QString element;
    // Takes the n-th <sheet/> element in workbook order. If there are fewer sheets, element stays
    // empty or holds the last one found. n = 2 with one sheet returns that sheet's element.
    for (int k = 0; k < n && it.hasNext(); ++k) element = it.next().captured(0);
    if (element.isEmpty()) return QString();
    if (sheetElement) *sheetElement = element;
    static const QRegularExpression rid(QStringLiteral("r:id=\"([^\"]+)\""));
    const QString id = rid.match(element).captured(1);
    const auto relsIt = parts.find(QStringLiteral("xl/_rels/workbook.xml.rels"));
    if (relsIt == parts.end()) return QString();
    const QString rels = QString::fromUtf8(relsIt->second);
    const QRegularExpression rel(QStringLiteral("<Relationship\\b[^>]*Id=\"%1\"[^>]*/>")
                                     .arg(QRegularExpression::escape(id)));
    const QString relElement = rel.match(rels).captured(0);
    static const QRegularExpression target(QStringLiteral("Target=\"([^\"]+)\""));
    QString t = target.match(relElement).captured(1);
    // A leading slash means the target is relative to the package root. Otherwise it is relative
    // to xl/, so "worksheets/sheet2.xml" becomes "xl/worksheets/sheet2.xml". An unmatched
    // relationship yields "xl/", which is not a part name.
    if (t.startsWith(u'/')) return t.mid(1);
    return QStringLiteral("xl/") + t;
}

}  // namespace

int Block::ColumnOf(const QString& letters) {
    int c = 0;
    // "CB": C = 3, then 3 × 26 + (B = 2) = 80. Letters are taken as given, not uppercased.
    for (QChar ch : letters) c = c * 26 + (ch.unicode() - u'A' + 1);
    return c;
}

void Block::set(int row, int column, Cell value) {
    // Addresses outside A1:CB80 are ignored without any error.
    if (row < 1 || row > kSize || column < 1 || column > kSize) return;
    // Row-major storage: row 2, column 1 lands at index 80.
    m_cells[std::size_t((row - 1) * kSize + (column - 1))] = std::move(value);
}

void Block::set(const QString& address, Cell value) {
    qsizetype i = 0;
    while (i < address.size() && address[i].isLetter()) ++i;
    set(address.mid(i).toInt(), ColumnOf(address.left(i)), std::move(value));
}

const Cell& Block::at(int row, int column) const {
    return m_cells[std::size_t((row - 1) * kSize + (column - 1))];
}

bool ReadZip(const QString& path, Parts* parts, QString* error) {
    int code = 0;
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code);
    if (!z) {
        if (error) *error = QStringLiteral("cannot open %1 as a workbook").arg(path);
        return false;
    }
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        // Entries that cannot be inspected or opened are skipped. A short read of an opened entry
        // fails the whole read.
        if (zip_stat_index(z, zip_uint64_t(i), 0, &st) != 0) continue;
        zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
        if (!f) continue;
        QByteArray data(qsizetype(st.size), '\0');
        const zip_int64_t got = zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        if (got != zip_int64_t(st.size)) {
            // zip_discard frees the read-only archive without writing anything back.
            zip_discard(z);
            if (error) *error = QStringLiteral("damaged workbook %1").arg(path);
            return false;
        }
        (*parts)[QString::fromUtf8(st.name)] = data;
    }
    zip_discard(z);
    return true;
}

bool WriteZip(const QString& path, const Parts& parts, QString* error) {
    int code = 0;
    // ZIP_TRUNCATE drops whatever an existing file at path held.
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!z) {
        if (error) *error = QStringLiteral("cannot create %1").arg(path);
        return false;
    }
    // [Content_Types].xml goes first, as spreadsheet programs expect.
    std::vector<std::pair<QString, const QByteArray*>> ordered;
    // parts is sorted by name; only [Content_Types].xml is moved to the front.
    for (const auto& [name, data] : parts)
        if (name == QLatin1String("[Content_Types].xml"))
            ordered.insert(ordered.begin(), {name, &data});
        else
            ordered.emplace_back(name, &data);
    for (const auto& [name, data] : ordered) {
        // With freep set to 0, libzip reads the buffer when the archive is closed, so every part's
        // bytes must stay alive until zip_close below.
        zip_source_t* src = zip_source_buffer(z, data->constData(), zip_uint64_t(data->size()), 0);
        if (!src || zip_file_add(z, name.toUtf8().constData(), src,
                                 ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
            // When zip_file_add fails, the source still belongs to the caller and must be freed
            // here.
            if (src) zip_source_free(src);
            zip_discard(z);
            if (error) *error = QStringLiteral("cannot write %1").arg(path);
            return false;
        }
    }
    // zip_close does the actual writing. On failure the archive stays open, so it is discarded
    // after its error text is taken.
    if (zip_close(z) != 0) {
        if (error) *error = QString::fromUtf8(zip_strerror(z));
        zip_discard(z);
        return false;
    }
    return true;
}

bool FillTemplate(const QString& templatePath, const QString& output, const Block& block,
                  QString* error) {
    Parts parts;
    if (!ReadZip(templatePath, &parts, error)) return false;
    if (!parts.count(QStringLiteral("xl/workbook.xml")) ||
        !parts.count(QStringLiteral("xl/styles.xml"))) {
        if (error) *error = QStringLiteral("the template is not a workbook");
        return false;
    }
    QString sheetElement;
    // The data sheet is the second <sheet> in workbook.xml order, whatever its name.
    const QString sheet2 = sheetPart(parts, 2, &sheetElement);
    if (sheet2.isEmpty() || !parts.count(sheet2)) {
        if (error) *error = QStringLiteral("the template has no second worksheet");
        return false;
    }
    BlockStyles styles;
    // The styles part is edited in place inside parts, so the new style indexes and the saved
    // styles.xml agree.
    if (!addStyles(parts[QStringLiteral("xl/styles.xml")], &styles)) {
        if (error) *error = QStringLiteral("the template's styles cannot be read");
        return false;
    }
    QString sheet = QString::fromUtf8(parts[sheet2]);
    // The greedy .* runs to the last </sheetData>, so the whole element is replaced even if text
    // inside resembles its end tag.
    static const QRegularExpression data(
        QStringLiteral("<sheetData\\s*/>|<sheetData\\b[^>]*>.*</sheetData>"),
        QRegularExpression::DotMatchesEverythingOption);
    const auto existing = data.match(sheet);
    if (existing.hasMatch())
        sheet.replace(existing.capturedStart(0), existing.capturedLength(0),
                      sheetDataXml(existing.captured(0), block, styles));
    else
        sheet.replace(QStringLiteral("</worksheet>"),
                      sheetDataXml(QString(), block, styles) + QStringLiteral("</worksheet>"));
    parts[sheet2] = sheet.toUtf8();

    QString workbook = QString::fromUtf8(parts[QStringLiteral("xl/workbook.xml")]);
    QString hidden = sheetElement;
    // Any existing state attribute is removed first, so the element never carries two of them.
    hidden.remove(QRegularExpression(QStringLiteral("\\s+state=\"[^\"]*\"")));
    hidden.replace(QStringLiteral("<sheet "), QStringLiteral("<sheet state=\"hidden\" "));
    // The sheet element is swapped by its exact text, as it was captured from this same
    // workbook.xml.
    workbook.replace(sheetElement, hidden);
    static const QRegularExpression calc(QStringLiteral("<calcPr\\b[^>]*/>"));
    if (calc.match(workbook).hasMatch())
        workbook.replace(calc, QStringLiteral("<calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/>"));
    else
        workbook.replace(
            QStringLiteral("</workbook>"),
            QStringLiteral("<calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/></workbook>"));
    parts[QStringLiteral("xl/workbook.xml")] = workbook.toUtf8();

    // Writing to a .part file first leaves an existing output untouched if the zip cannot be
    // written.
    const QString temp = output + QStringLiteral(".part");
    if (!WriteZip(temp, parts, error)) {
        QFile::remove(temp);
        return false;
    }
    // QFile::rename does not overwrite an existing file, so the old output is removed first.
    QFile::remove(output);
    if (!QFile::rename(temp, output)) {
        QFile::remove(temp);
        if (error) *error = QStringLiteral("cannot save %1").arg(output);
        return false;
    }
    return true;
}

bool ReadBlock(const QString& path, std::map<QString, QString>* cells, bool* secondSheetHidden,
               QString* error) {
    Parts parts;
    if (!ReadZip(path, &parts, error)) return false;
    QString element;
    const QString sheet2 = sheetPart(parts, 2, &element);
    // Hidden is detected by the literal attribute text in the sheet element.
    if (secondSheetHidden) *secondSheetHidden = element.contains(QLatin1String("state=\"hidden\""));
    QXmlStreamReader xml(parts[sheet2]);
    QString ref, value;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("c")) {
            ref = xml.attributes().value(QLatin1String("r")).toString();
            // Clearing at each <c> makes a cell without <v> or <t> record an empty string instead
            // of the previous cell's value.
            value.clear();
        } else if (xml.isStartElement() &&
                   (xml.name() == QLatin1String("v") || xml.name() == QLatin1String("t"))) {
            // <v> holds numbers and cached formula results; <t> holds the text of inline strings.
            // Formulas themselves are not read.
            value = xml.readElementText();
        } else if (xml.isEndElement() && xml.name() == QLatin1String("c")) {
            (*cells)[ref] = value;
        }
    }
    return !xml.hasError();
}

bool ReadCellFormats(const QString& path, std::map<QString, QString>* formats, QString* error) {
    Parts parts;
    if (!ReadZip(path, &parts, error)) return false;
    // Built-in format ids are not declared in styles.xml, so a few usual codes are listed here.
    // Any other undeclared id maps to an empty string.
    std::map<int, QString> codes = {
        {0, QStringLiteral("General")},     {1, QStringLiteral("0")},
        {2, QStringLiteral("0.00")},        {14, QStringLiteral("mm-dd-yy")},
        {20, QStringLiteral("h:mm")},       {21, QStringLiteral("h:mm:ss")},
        {22, QStringLiteral("m/d/yy h:mm")}};
    std::vector<int> xfFormats;
    QXmlStreamReader styles(parts[QStringLiteral("xl/styles.xml")]);
    bool inCellXfs = false;
    while (!styles.atEnd()) {
        styles.readNext();
        const auto a = styles.attributes();
        if (styles.isStartElement() && styles.name() == QLatin1String("numFmt"))
            codes[a.value(QLatin1String("numFmtId")).toInt()] =
                a.value(QLatin1String("formatCode")).toString();
        else if (styles.name() == QLatin1String("cellXfs"))
            inCellXfs = styles.isStartElement();
        else if (inCellXfs && styles.isStartElement() && styles.name() == QLatin1String("xf"))
            xfFormats.push_back(a.value(QLatin1String("numFmtId")).toInt());
    }
    const QString sheet2 = sheetPart(parts, 2, nullptr);
    QXmlStreamReader xml(parts[sheet2]);
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement() || xml.name() != QLatin1String("c")) continue;
        const auto a = xml.attributes();
        if (!a.hasAttribute(QLatin1String("s"))) continue;
        const int style = a.value(QLatin1String("s")).toInt();
        // The s attribute indexes xf entries in cellXfs order. An index out of range maps to -1,
        // and so to an empty format.
        const int id = style >= 0 && std::size_t(style) < xfFormats.size()
                           ? xfFormats[std::size_t(style)]
                           : -1;
        (*formats)[a.value(QLatin1String("r")).toString()] =
            codes.count(id) ? codes[id] : QString();
    }
    return !xml.hasError() && !styles.hasError();
}

}  // namespace xlsx
