/*
 * Turns spool rows into checksummed, tab-separated lines and back, and implements spool::File,
 * which keeps those lines in one file with side files for the replay position, set-aside lines and
 * resume stamps. Lines of the earlier spool in the exact insert-statement form are read too, but
 * only their values are taken. Writers call append; the replay calls read for a batch, stores its
 * rows, then calls consumed with the batch's end, or setAside for rows the store refused. Shared
 * state is changed only under m_mutex, and the position and resume map are cached in mutable
 * members loaded from their side files on first use. Every row DecodeLine returns has passed
 * sound.
 */
#include "store/OutageSpool.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <array>

#include "core/OleDate.h"
#include "store/Schema.h"

namespace spool {

namespace {

// Each current-format line is this marker, eight hex digits of the payload's checksum, a space,
// then the payload; DecodeLine checks exactly that layout, so a changed marker would leave old
// spool lines unreadable as rows.
const QByteArray kMark = QByteArrayLiteral("R1 ");

// Table-driven checksum over the UTF-8 payload; the 256-entry table is built once, on the first
// call, by the static initializer. The register starts with all bits set and is inverted at the
// end.
std::uint32_t crc32(const QByteArray& bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    // The byte goes through uint8 first so that bytes above 0x7F, such as those of UTF-8 Cyrillic,
    // index the table without sign extension.
    for (const char b : bytes) c = table[(c ^ std::uint8_t(b)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// A device number may hold any character; tabs, line ends and backslashes are escaped so that
// a field never spans a separator.
QString escaped(const QString& text) {
    QString out;
    for (const QChar c : text) {
        // The backslash itself is doubled so that unescaped can tell an escape from a literal one:
        // a device "a\t" made of backslash and t becomes "a\\t" and reads back unchanged.
        if (c == u'\\')
            out += QStringLiteral("\\\\");
        else if (c == u'\t')
            out += QStringLiteral("\\t");
        else if (c == u'\n')
            out += QStringLiteral("\\n");
        else if (c == u'\r')
            out += QStringLiteral("\\r");
        else
            out += c;
    }
    return out;
}

// Gives nullopt for a lone trailing backslash or an escape other than \\, \t, \n and \r, so a
// damaged device field makes the whole line no row rather than a row of a wrong device.
std::optional<QString> unescaped(const QString& text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'\\') {
            out += text[i];
            continue;
        }
        // A backslash as the last character has nothing to escape.
        if (++i >= text.size()) return std::nullopt;
        const QChar c = text[i];
        if (c == u'\\')
            out += u'\\';
        else if (c == u't')
            out += u'\t';
        else if (c == u'n')
            out += u'\n';
        else if (c == u'r')
            out += u'\r';
        else
            return std::nullopt;
    }
    return out;
}

// The digits of text[from, from + count), -1 when one is no digit.
int digits(const QString& text, int from, int count) {
    int v = 0;
    for (int i = from; i < from + count; ++i) {
        const QChar c = text[i];
        // A non-digit gives -1, which the callers turn into an invalid QDate or an hour, minute or
        // second below 0.
        if (c < u'0' || c > u'9') return -1;
        v = v * 10 + (c.unicode() - u'0');
    }
    return v;
}

// The stamp of a row written as the spool writes it (dd.MM.yyyy, HH:mm:ss): the day and the
// fraction as DateValue and TimeValue compute them, without their general parsing (a replay
// reads a million of them).
bool stampOf(const Row& row, double* day, double* fraction) {
    const QString& d = row.date;
    const QString& t = row.time;
    // The fast path is taken only when both strings have the separators at the expected places,
    // which also keeps every digits() call inside the strings; any other shape goes to the general
    // oledate parsers.
    if (d.size() != 10 || d[2] != u'.' || d[5] != u'.' || t.size() != 8 || t[2] != u':' ||
        t[5] != u':')
        return oledate::parseDate(d, day) && oledate::parseTime(t, fraction);
    // For dd.MM.yyyy the year sits at 6..9, the month at 3..4 and the day at 0..1.
    const QDate date(digits(d, 6, 4), digits(d, 3, 2), digits(d, 0, 2));
    const int h = digits(t, 0, 2), mi = digits(t, 3, 2), s = digits(t, 6, 2);
    if (!date.isValid() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return false;
    *day = oledate::fromDate(date);
    *fraction = ((h * 60.0 + mi) * 60.0 + s) / 86400.0;
    return true;
}

// Whether a decoded row is one the store could take: a known table, a stamp, and numbers.
bool sound(const Row& row, QString* why) {
    // The result is whether a reason was written, so why must come in empty; DecodeLine clears it,
    // and decodeStatement is reached only through DecodeLine. _T needs 5 values, _H and _D 7.
    const QStringList& columns = ValueColumns(row.table);
    double day = 0, fraction = 0;
    if (row.device.isEmpty() || columns.isEmpty())
        *why = QStringLiteral("неизвестная таблица");
    else if (row.values.size() != columns.size())
        *why = QStringLiteral("неверное число значений");
    else if (!stampOf(row, &day, &fraction))
        *why = QStringLiteral("неверная дата");
    else
        for (const QString& value : row.values) {
            bool number = false;
            value.toDouble(&number);
            if (!number) {
                *why = QStringLiteral("значение не число");
                break;
            }
        }
    return why->isEmpty();
}

// A line of the earlier spool: the text of a current-values insert as the program wrote it.
// Only its values are taken, and only from exactly that form; it is never run as a statement.
std::optional<Row> decodeStatement(const QByteArray& line, QString* why) {
    // Matches only a _T insert with this fixed column list: group 1 is the device (doubled
    // backticks allowed inside), 2 the date, 3 the time, 4 to 7 four values free of commas,
    // parentheses, quotes and semicolons, and 8 the CycleStart flag 0 or 1. An _H or _D insert
    // does not match.
    static const QRegularExpression insert(QStringLiteral(
        "^INSERT INTO `((?:[^`]|``)+)_T` \\(QueryDate, Gplus, Gminus, Vplus, Vminus, CycleStart\\) "
        "VALUES "
        "\\(DateValue\\('(\\d\\d\\.\\d\\d\\.\\d{4})'\\)\\+TimeValue\\('(\\d\\d:\\d\\d:\\d\\d)'"
        "\\),([^,()';]+),([^,()';]+),([^,()';]+),([^,()';]+), ?([01])\\);?$"));
    QString text = QString::fromUtf8(line);
    // The earlier spool wrote a backslash as \\ and a line break as \n.
    QString plain;
    // Before matching, a backslash is dropped and the next character kept, except that \n becomes
    // a line break; a lone backslash at the end stays as it is.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'\\' && i + 1 < text.size()) {
            plain += text[i + 1] == u'n' ? QChar(u'\n') : text[i + 1];
            ++i;
        } else {
            plain += text[i];
        }
    }
    const auto m = insert.match(plain);
    if (!m.hasMatch()) {
        *why = QStringLiteral("оператор SQL, а не строка данных");
        return std::nullopt;
    }
    // Doubled backticks in the quoted name are undone, so the device reads as the current format
    // stores it.
    Row row{m.captured(1).replace(QStringLiteral("``"), QStringLiteral("`")),
            QStringLiteral("_T"),
            m.captured(2),
            m.captured(3),
            {m.captured(4), m.captured(5), m.captured(6), m.captured(7), m.captured(8)}};
    // The regex still lets text such as "abc" through as a value; sound refuses it as no number.
    if (!sound(row, why)) return std::nullopt;
    return row;
}

QString stampNow() {
    // Only the heading of set-aside entries, in local time with a space between date and time.
    return QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
}

}  // namespace

// Every suffix other than _T, unknown ones too, gives StatDate; only ValueColumns tells a kind the
// spool does not hold.
QString StampColumn(const QString& table) {
    return table == QLatin1String("_T") ? QStringLiteral("QueryDate") : QStringLiteral("StatDate");
}

// These orders are the order of Row::values and of the parameters :c0, :c1... in InsertStatement;
// _T leaves out Twork, Tmin, Tmax and Ttn, which CreateCurrentTable defaults to 0.
const QStringList& ValueColumns(const QString& table) {
    static const QStringList current{QStringLiteral("Gplus"), QStringLiteral("Gminus"),
                                     QStringLiteral("Vplus"), QStringLiteral("Vminus"),
                                     QStringLiteral("CycleStart")};
    static const QStringList archive{QStringLiteral("Vplus"), QStringLiteral("Vminus"),
                                     QStringLiteral("Twork"), QStringLiteral("Tmin"),
                                     QStringLiteral("Tmax"),  QStringLiteral("Ttn"),
                                     QStringLiteral("EVENTS")};
    // The references returned point to function statics, valid for the whole run; an unknown kind
    // gets this empty list.
    static const QStringList none;
    if (table == QLatin1String("_T")) return current;
    if (table == QLatin1String("_H") || table == QLatin1String("_D")) return archive;
    return none;
}

// Example: device 42 and _T give INSERT INTO <42_T quoted> (QueryDate, Gplus, Gminus, Vplus,
// Vminus, CycleStart) VALUES (:Stamp, :c0, :c1, :c2, :c3, :c4).
QString InsertStatement(const QString& device, const QString& table) {
    const QStringList& columns = ValueColumns(table);
    QStringList parameters{QStringLiteral(":Stamp")};
    for (int i = 0; i < columns.size(); ++i) parameters << QStringLiteral(":c%1").arg(i);
    return QStringLiteral("INSERT INTO ") + schema::TableName(device, table) +
           QStringLiteral(" (") + StampColumn(table) + QStringLiteral(", ") +
           columns.join(QStringLiteral(", ")) + QStringLiteral(") VALUES (") +
           parameters.join(QStringLiteral(", ")) + QStringLiteral(")");
}

double StampValue(const Row& row) {
    double day = 0, fraction = 0;
    // When stampOf cannot read the stamp both parts stay 0, so the value is 0; rows from
    // DecodeLine have already passed stampOf inside sound.
    stampOf(row, &day, &fraction);
    return day + fraction;  // as DateValue(...)+TimeValue(...) computes it
}

QByteArray EncodeLine(const Row& row) {
    // Only the device is escaped. A _T row gives 4 + 5 = 9 tab-separated fields, an _H or _D row
    // 11.
    QStringList fields{escaped(row.device), row.table, row.date, row.time};
    fields += row.values;
    const QByteArray payload = fields.join(u'\t').toUtf8();
    // rightJustified pads the hex to exactly 8 digits (a checksum of 0x1a is written 0000001a),
    // which DecodeLine relies on when it looks for the space at kMark.size() + 8.
    return kMark + QByteArray::number(crc32(payload), 16).rightJustified(8, '0') + ' ' + payload +
           '\n';
}

std::optional<Row> DecodeLine(const QByteArray& raw, QString* why) {
    why->clear();
    QByteArray line = raw;
    // Both LF and CRLF endings are stripped, so a stray \r never becomes part of the checksummed
    // payload.
    if (line.endsWith('\n')) line.chop(1);
    if (line.endsWith('\r')) line.chop(1);
    // Lines of the earlier spool are recognised by their first word and carry no checksum.
    if (line.startsWith("INSERT ")) return decodeStatement(line, why);
    // The shortest accepted line has 12 bytes: marker 3, hex 8, space 1. An empty payload passes
    // this test and then fails the field count.
    if (!line.startsWith(kMark) || line.size() < kMark.size() + 9 ||
        line[kMark.size() + 8] != ' ') {
        *why = QStringLiteral("не строка очереди");
        return std::nullopt;
    }
    bool hex = false;
    const std::uint32_t sum = line.mid(kMark.size(), 8).toUInt(&hex, 16);
    const QByteArray payload = line.mid(kMark.size() + 9);
    if (!hex || sum != crc32(payload)) {
        *why = QStringLiteral("контрольная сумма не совпадает");
        return std::nullopt;
    }
    // split keeps empty fields, so a missing value stays an empty string that fails the number
    // test instead of shifting later values into the wrong columns.
    const QStringList fields = QString::fromUtf8(payload).split(u'\t');
    if (fields.size() < 4) {
        *why = QStringLiteral("неверное число значений");
        return std::nullopt;
    }
    const auto device = unescaped(fields[0]);
    if (!device) {
        *why = QStringLiteral("неверный номер прибора");
        return std::nullopt;
    }
    // All fields after the fourth become values; sound then checks their count against the table
    // kind.
    Row row{*device, fields[1], fields[2], fields[3], fields.mid(4)};
    if (!sound(row, why)) return std::nullopt;
    return row;
}

// ---------------------------------------------------------------------------------------------

File::File(QString path) : m_path(std::move(path)) {}

QString File::setAsidePath() const {
    return m_path + QStringLiteral(".rejected");
}

bool File::append(const std::vector<Row>& rows, QString* error) {
    QByteArray bytes;
    // Rows are encoded before the lock is taken, so the lock covers only the file work.
    for (const Row& row : rows) bytes += EncodeLine(row);
    std::lock_guard lock(m_mutex);
    QFile f(m_path);
    if (!f.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered)) {
        if (error) *error = f.errorString();
        return false;
    }
    // before is the size the file goes back to when the write fails.
    const qint64 before = f.size();
    if (before > 0) {
        // A line cut by a full disk or a kill stays a line of its own (set aside at replay)
        // rather than swallowing the first row written after it.
        char last = 0;
        if (f.seek(before - 1) && f.read(&last, 1) == 1 && last != '\n') bytes.prepend('\n');
    }
    if (f.write(bytes) != bytes.size() || !f.flush()) {
        if (error) *error = f.errorString();
        f.resize(before);  // what did not fit is no row; a cut line would only be set aside
        return false;
    }
    return true;
}

// Caller holds m_mutex. A missing or unreadable .pos reads as 0, the start of the spool, and the
// value is cached after the first call.
qint64 File::positionLocked() const {
    if (m_position < 0) {
        QFile f(m_path + QStringLiteral(".pos"));
        m_position = f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
    }
    return m_position;
}

void File::moveToLocked(qint64 position) {
    m_position = position;
    // QSaveFile writes a temporary file and renames it on commit, so .pos holds either the old or
    // the new number, never half of one; when it cannot be opened, only the cached position moves.
    QSaveFile pos(m_path + QStringLiteral(".pos"));
    if (pos.open(QIODevice::WriteOnly)) {
        pos.write(QByteArray::number(position) + '\n');
        pos.commit();
    }
}

bool File::pending() const {
    std::lock_guard lock(m_mutex);
    const QFileInfo info(m_path);
    // A file holding only blank lines past the position still counts as pending until read skips
    // them.
    return info.exists() && info.size() > positionLocked();
}

File::Batch File::read(int maxRows) {
    Batch batch;
    qint64 size = 0;
    {
        // Appends are whole under the lock: what the file held at this moment is whole rows,
        // bar a line cut by a full disk or a kill. The lines are read without the lock, so that
        // the collector's appends never wait for a batch to be decoded.
        std::lock_guard lock(m_mutex);
        batch.end = positionLocked();
        size = QFileInfo(m_path).size();
    }
    QFile f(m_path);
    // A file that cannot be opened gives an empty batch whose end is the current position.
    if (!f.open(QIODevice::ReadOnly) || !f.seek(batch.end)) return batch;
    while (int(batch.rows.size()) < maxRows && batch.end < size) {
        // The limit keeps readLine within the size taken under the lock; it is one more because
        // Qt's readLine reads at most maxSize - 1 bytes.
        const QByteArray line = f.readLine(size - batch.end + 1);
        if (line.isEmpty()) break;
        if (batch.end + line.size() > size) break;  // appended since: the next batch's
        // Blank lines are stepped over and counted in end, without being set aside.
        if (line.trimmed().isEmpty()) {
            batch.end += line.size();
            continue;
        }
        QString why;
        // A line without its newline is the cut last one: it is never decoded, only set aside.
        auto row = line.endsWith('\n') ? DecodeLine(line, &why) : std::nullopt;
        if (!line.endsWith('\n')) why = QStringLiteral("строка обрезана");
        if (row) {
            batch.rows.push_back(std::move(*row));
            batch.end += line.size();
            continue;
        }
        // A bad line after good rows ends the batch, so consumed confirms the good rows first and
        // the next read meets the bad line at the head.
        if (!batch.rows.empty()) break;  // set aside once, when it is first in line
        batch.setAside << why;
        batch.end += line.size();
        // Setting the line aside and moving .pos past it happen together under the lock before the
        // batch returns, so the line is set aside once even when consumed is never called.
        std::lock_guard lock(m_mutex);
        setAsideLocked(QByteArrayLiteral("# ") + stampNow().toUtf8() + ' ' + why.toUtf8() + '\n' +
                       line + (line.endsWith('\n') ? "" : "\n"));
        moveToLocked(batch.end);
    }
    return batch;
}

void File::removeLocked() {
    // The .rejected file is kept. The cache is reset so that a new spool starts at position 0 with
    // no resume points.
    QFile::remove(m_path);
    QFile::remove(m_path + QStringLiteral(".pos"));
    QFile::remove(m_path + QStringLiteral(".resume"));
    m_resume.clear();
    m_position = 0;
}

bool File::consumed(qint64 end) {
    std::lock_guard lock(m_mutex);
    // Example: with a size of 1200 and end 1200 the files are removed; if 300 bytes were appended
    // after read took its size, the size is 1500 and only .pos moves to 1200.
    if (end >= QFileInfo(m_path).size()) {
        removeLocked();
        return true;
    }
    moveToLocked(end);
    return false;
}

void File::setAsideLocked(const QByteArray& lines) {
    QFile f(setAsidePath());
    // Appends to .rejected, creating it on first use; whether the open or write succeeded is not
    // reported.
    if (f.open(QIODevice::WriteOnly | QIODevice::Append)) f.write(lines);
}

void File::setAside(const std::vector<Row>& rows, const QString& why) {
    // One "# stamp reason" heading, then each row re-encoded with a fresh checksum, so apart from
    // its headings the set-aside file reads back with DecodeLine.
    QByteArray lines = QByteArrayLiteral("# ") + stampNow().toUtf8() + ' ' + why.toUtf8() + '\n';
    for (const Row& row : rows) lines += EncodeLine(row);
    std::lock_guard lock(m_mutex);
    setAsideLocked(lines);
}

void File::loadResumeLocked() const {
    // Loaded once per File object. Lines without exactly three tab-separated fields, or whose
    // device does not unescape, are skipped; a stamp that does not parse reads as 0.
    if (m_resumeLoaded) return;
    m_resumeLoaded = true;
    QFile f(m_path + QStringLiteral(".resume"));
    if (!f.open(QIODevice::ReadOnly)) return;
    while (!f.atEnd()) {
        const QStringList fields = QString::fromUtf8(f.readLine()).trimmed().split(u'\t');
        const auto device = fields.size() == 3 ? unescaped(fields[0]) : std::nullopt;
        if (device) m_resume[{*device, fields[1]}] = fields[2].toDouble();
    }
}

double File::resumePoint(const QString& device, const QString& table) const {
    std::lock_guard lock(m_mutex);
    // Without the spool file there is no resume point to give, whatever .resume still holds, and
    // the map is not loaded.
    if (!QFile::exists(m_path)) return 0;
    loadResumeLocked();
    const auto it = m_resume.find({device, table});
    return it == m_resume.end() ? 0 : it->second;
}

bool File::noteResumePoint(const QString& device, const QString& table, double stamp) {
    std::lock_guard lock(m_mutex);
    loadResumeLocked();
    double& kept = m_resume[{device, table}];
    // Only a newer stamp is written: an equal or older one returns true at once. Example: noting
    // 45000.5 over a kept 45000.25 rewrites the file, noting 45000.25 again does nothing.
    if (stamp <= kept) return true;
    kept = stamp;
    QSaveFile f(m_path + QStringLiteral(".resume"));
    if (!f.open(QIODevice::WriteOnly)) return false;
    // The whole map is rewritten through QSaveFile, each stamp with 17 significant digits so that
    // the double reads back exactly.
    for (const auto& [key, value] : m_resume)
        f.write((escaped(key.first) + u'\t' + key.second + u'\t' + QString::number(value, 'g', 17) +
                 u'\n')
                    .toUtf8());
    return f.commit();
}

}  // namespace spool
