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

QString columnLetters(int column) {
    QString s;
    while (column > 0) {
        const int r = (column - 1) % 26;
        s.prepend(QChar(u'A' + r));
        column = (column - 1) / 26;
    }
    return s;
}

QString xmlEscaped(const QString& text) {
    QString out = text.toHtmlEscaped();
    return out;
}

QString numberText(double v) {
    if (!std::isfinite(v)) return QStringLiteral("0");
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return QString::fromLatin1(buf);
}

// Styles the block uses, appended to the template's own: date-time, date, time, currency.
const char* const kAddedXfs[] = {
    R"(<xf numFmtId="22" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)",
    R"(<xf numFmtId="2" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)",
};

// Appends the block's styles to cellXfs and returns the index of the first one.
bool addStyles(QByteArray& styles, int* first) {
    QString s = QString::fromUtf8(styles);
    static const QRegularExpression open(QStringLiteral("<cellXfs\\s+count=\"(\\d+)\"\\s*>"));
    const auto m = open.match(s);
    const qsizetype close = s.indexOf(QStringLiteral("</cellXfs>"));
    if (!m.hasMatch() || close < 0) return false;
    const int count = m.captured(1).toInt();
    QString added;
    for (const char* xf : kAddedXfs) added += QString::fromLatin1(xf);
    s.insert(close, added);
    s.replace(m.capturedStart(1), m.capturedLength(1),
              QString::number(count + int(std::size(kAddedXfs))));
    *first = count;
    styles = s.toUtf8();
    return true;
}

QString sheetDataXml(const Block& block, int dateTimeStyle, int currencyStyle) {
    QString xml = QStringLiteral("<sheetData>");
    for (int r = 1; r <= Block::kSize; ++r) {
        QString row;
        for (int c = 1; c <= Block::kSize; ++c) {
            const Cell& cell = block.at(r, c);
            if (std::holds_alternative<std::monostate>(cell)) continue;
            const QString ref = columnLetters(c) + QString::number(r);
            if (const auto* t = std::get_if<Text>(&cell)) {
                row +=
                    QStringLiteral(
                        "<c r=\"%1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">%2</t></is></c>")
                        .arg(ref, xmlEscaped(t->value));
            } else if (const auto* n = std::get_if<Number>(&cell)) {
                row += QStringLiteral("<c r=\"%1\"><v>%2</v></c>").arg(ref, numberText(n->value));
            } else if (const auto* d = std::get_if<DateTime>(&cell)) {
                row += QStringLiteral("<c r=\"%1\" s=\"%2\"><v>%3</v></c>")
                           .arg(ref)
                           .arg(dateTimeStyle)
                           .arg(numberText(d->value));
            } else if (const auto* m = std::get_if<Currency>(&cell)) {
                row += QStringLiteral("<c r=\"%1\" s=\"%2\"><v>%3</v></c>")
                           .arg(ref)
                           .arg(currencyStyle)
                           .arg(numberText(m->value));
            } else if (const auto* i = std::get_if<Integer>(&cell)) {
                row += QStringLiteral("<c r=\"%1\"><v>%2</v></c>").arg(ref).arg(i->value);
            }
        }
        if (!row.isEmpty())
            xml += QStringLiteral("<row r=\"%1\">").arg(r) + row + QStringLiteral("</row>");
    }
    return xml + QStringLiteral("</sheetData>");
}

// The part name of the n-th sheet (1-based) of the workbook, from workbook.xml and its rels.
QString sheetPart(const Parts& parts, int n, QString* sheetElement) {
    const QString workbook = QString::fromUtf8(parts.at(QStringLiteral("xl/workbook.xml")));
    static const QRegularExpression sheet(QStringLiteral("<sheet\\b[^>]*/>"));
    auto it = sheet.globalMatch(workbook);
    QString element;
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
    if (t.startsWith(u'/')) return t.mid(1);
    return QStringLiteral("xl/") + t;
}

}  // namespace

int Block::ColumnOf(const QString& letters) {
    int c = 0;
    for (QChar ch : letters) c = c * 26 + (ch.unicode() - u'A' + 1);
    return c;
}

void Block::set(int row, int column, Cell value) {
    if (row < 1 || row > kSize || column < 1 || column > kSize) return;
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
        if (zip_stat_index(z, zip_uint64_t(i), 0, &st) != 0) continue;
        zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
        if (!f) continue;
        QByteArray data(qsizetype(st.size), '\0');
        const zip_int64_t got = zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        if (got != zip_int64_t(st.size)) {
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
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!z) {
        if (error) *error = QStringLiteral("cannot create %1").arg(path);
        return false;
    }
    // [Content_Types].xml goes first, as spreadsheet programs expect.
    std::vector<std::pair<QString, const QByteArray*>> ordered;
    for (const auto& [name, data] : parts)
        if (name == QLatin1String("[Content_Types].xml"))
            ordered.insert(ordered.begin(), {name, &data});
        else
            ordered.emplace_back(name, &data);
    for (const auto& [name, data] : ordered) {
        zip_source_t* src = zip_source_buffer(z, data->constData(), zip_uint64_t(data->size()), 0);
        if (!src || zip_file_add(z, name.toUtf8().constData(), src,
                                 ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
            if (src) zip_source_free(src);
            zip_discard(z);
            if (error) *error = QStringLiteral("cannot write %1").arg(path);
            return false;
        }
    }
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
    const QString sheet2 = sheetPart(parts, 2, &sheetElement);
    if (sheet2.isEmpty() || !parts.count(sheet2)) {
        if (error) *error = QStringLiteral("the template has no second worksheet");
        return false;
    }
    int firstStyle = 0;
    if (!addStyles(parts[QStringLiteral("xl/styles.xml")], &firstStyle)) {
        if (error) *error = QStringLiteral("the template's styles cannot be read");
        return false;
    }
    QString sheet = QString::fromUtf8(parts[sheet2]);
    static const QRegularExpression data(
        QStringLiteral("<sheetData\\s*/>|<sheetData\\b[^>]*>.*</sheetData>"),
        QRegularExpression::DotMatchesEverythingOption);
    const QString filled = sheetDataXml(block, firstStyle, firstStyle + 1);
    if (data.match(sheet).hasMatch())
        sheet.replace(data, filled);
    else
        sheet.replace(QStringLiteral("</worksheet>"), filled + QStringLiteral("</worksheet>"));
    parts[sheet2] = sheet.toUtf8();

    QString workbook = QString::fromUtf8(parts[QStringLiteral("xl/workbook.xml")]);
    QString hidden = sheetElement;
    hidden.remove(QRegularExpression(QStringLiteral("\\s+state=\"[^\"]*\"")));
    hidden.replace(QStringLiteral("<sheet "), QStringLiteral("<sheet state=\"hidden\" "));
    workbook.replace(sheetElement, hidden);
    static const QRegularExpression calc(QStringLiteral("<calcPr\\b[^>]*/>"));
    if (calc.match(workbook).hasMatch())
        workbook.replace(calc, QStringLiteral("<calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/>"));
    else
        workbook.replace(
            QStringLiteral("</workbook>"),
            QStringLiteral("<calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/></workbook>"));
    parts[QStringLiteral("xl/workbook.xml")] = workbook.toUtf8();

    const QString temp = output + QStringLiteral(".part");
    if (!WriteZip(temp, parts, error)) {
        QFile::remove(temp);
        return false;
    }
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
    if (secondSheetHidden) *secondSheetHidden = element.contains(QLatin1String("state=\"hidden\""));
    QXmlStreamReader xml(parts[sheet2]);
    QString ref, value;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("c")) {
            ref = xml.attributes().value(QLatin1String("r")).toString();
            value.clear();
        } else if (xml.isStartElement() &&
                   (xml.name() == QLatin1String("v") || xml.name() == QLatin1String("t"))) {
            value = xml.readElementText();
        } else if (xml.isEndElement() && xml.name() == QLatin1String("c")) {
            (*cells)[ref] = value;
        }
    }
    return !xml.hasError();
}

}  // namespace xlsx
