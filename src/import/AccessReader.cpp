#include "import/AccessReader.h"

// libmdb's header pulls in glib; it stays inside this file.
#include <mdbtools.h>

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

namespace {

// Memo texts are converted into buffers of this size: a memo of 65535 UTF-16 units needs at
// most three UTF-8 bytes each.
constexpr size_t kTextBufferSize = 256 * 1024;

// Windows code pages a Jet 3 header may name.
bool isWindowsCodePage(int cp) {
    return cp == 874 || cp == 932 || cp == 936 || cp == 949 || cp == 950 ||
           (cp >= 1250 && cp <= 1258);
}

QByteArray iconvName(int codePage) {
    switch (codePage) {
        case 932:
            return "SHIFT_JIS";
        case 936:
            return "GBK";
        case 949:
            return "CP949";
        case 950:
            return "BIG5";
        default:
            return "WINDOWS-" + QByteArray::number(codePage);
    }
}

SourceKind kindOf(int mdbType) {
    switch (mdbType) {
        case MDB_BOOL:
            return SourceKind::Boolean;
        case MDB_BYTE:
        case MDB_INT:
        case MDB_LONGINT:
        case MDB_COMPLEX:
            return SourceKind::Integer;
        case MDB_MONEY:
        case MDB_FLOAT:
        case MDB_DOUBLE:
        case MDB_NUMERIC:
            return SourceKind::Real;
        case MDB_DATETIME:
            return SourceKind::DateTime;
        case MDB_TEXT:
        case MDB_MEMO:
        case MDB_REPID:
            return SourceKind::Text;
        default:
            return SourceKind::Binary;
    }
}

template <typename T>
T littleEndian(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);  // the file is little-endian, as is every target
    return value;
}

}  // namespace

// The library handle and the converters. libmdb's own converters follow environment variables
// (MDBICONV, MDB_JET3_CHARSET) and turn what they cannot convert into '?'; they are replaced
// by fixed ones: Jet 4 UTF-16 to UTF-8, and Jet 3 bytes passed through unchanged (as Latin-1)
// so that this program decodes them itself, strictly, in the code page asked for.
struct AccessReader::Library {
    MdbHandle* mdb = nullptr;
    iconv_t codePage = reinterpret_cast<iconv_t>(-1);  // Jet 3 bytes -> UTF-8, strict

    ~Library() {
        if (mdb) mdb_close(mdb);  // closes the library's converters too
        if (codePage != reinterpret_cast<iconv_t>(-1)) iconv_close(codePage);
    }
};

AccessReader::AccessReader() = default;
AccessReader::~AccessReader() = default;

QString AccessReader::where(const QString& what) const {
    return QDir::toNativeSeparators(QFileInfo(m_path).absoluteFilePath()) + QStringLiteral(": ") +
           what;
}

void AccessReader::close() {
    m_lib.reset();
    m_tables.clear();
    m_catalogIndex.clear();
    m_format = accessfile::JetFormat::None;
    m_fileCodePage = 0;
}

bool AccessReader::open(const QString& path, int codePage, QString* error) {
    close();
    m_path = path;
    m_codePage = codePage;
    auto fail = [&](const QString& why) {
        if (error) *error = where(why);
        close();
        return false;
    };
    accessfile::JetFormat format = accessfile::JetFormat::None;
    if (!accessfile::checkJetFile(path, &format, error)) return false;

    auto lib = std::make_unique<Library>();
    if (format == accessfile::JetFormat::Jet3) {
        lib->codePage = iconv_open("UTF-8", iconvName(codePage).constData());
        if (lib->codePage == reinterpret_cast<iconv_t>(-1))
            return fail(QStringLiteral("кодовая страница %1 не поддерживается").arg(codePage));
    }
    lib->mdb = mdb_open(QFile::encodeName(path).constData(), MDB_NOFLAGS);
    if (!lib->mdb) return fail(QStringLiteral("файл не открывается как база данных Access"));
    MdbHandle* mdb = lib->mdb;
    mdb_iconv_close(mdb);
    const bool jet3 = format == accessfile::JetFormat::Jet3;
    mdb->iconv_in = iconv_open("UTF-8", jet3 ? "ISO-8859-1" : "UTF-16LE");
    mdb->iconv_out = iconv_open(jet3 ? "ISO-8859-1" : "UTF-16LE", "UTF-8");
    if (mdb->iconv_in == reinterpret_cast<iconv_t>(-1) ||
        mdb->iconv_out == reinterpret_cast<iconv_t>(-1))
        return fail(QStringLiteral("нет преобразования текстов (iconv)"));
    mdb_set_bind_size(mdb, kTextBufferSize);
    m_lib = std::move(lib);
    m_format = format;

    if (jet3) {
        m_fileCodePage = mdb->f->code_page;
        if (isWindowsCodePage(m_fileCodePage) && m_fileCodePage != codePage)
            return fail(QStringLiteral("тексты файла записаны в кодовой странице %1, а задана "
                                       "%2; укажите в файле настроек [Main] AccessCodePage=%1")
                            .arg(m_fileCodePage)
                            .arg(codePage));
    }
    QString why;
    if (!readCatalog(&why)) return fail(why);
    return true;
}

bool AccessReader::decodeText(const QByteArray& utf8FromLibrary, QString* text) const {
    if (m_format != accessfile::JetFormat::Jet3) {
        *text = QString::fromUtf8(utf8FromLibrary);
        return true;
    }
    // Jet 3: the library passed the bytes through as Latin-1; take them back and decode them.
    QByteArray bytes = QString::fromUtf8(utf8FromLibrary).toLatin1();
    QByteArray out(bytes.size() * 4 + 4, Qt::Uninitialized);
    char* in = bytes.data();
    size_t inLeft = size_t(bytes.size());
    char* to = out.data();
    size_t outLeft = size_t(out.size());
    iconv(m_lib->codePage, nullptr, nullptr, nullptr, nullptr);
    if (iconv(m_lib->codePage, &in, &inLeft, &to, &outLeft) == size_t(-1)) return false;
    *text = QString::fromUtf8(out.constData(), qsizetype(out.size() - qsizetype(outLeft)));
    return true;
}

bool AccessReader::readCatalog(QString* error) {
    MdbHandle* mdb = m_lib->mdb;
    if (!mdb_read_catalog(mdb, MDB_TABLE)) {
        *error = QStringLiteral("каталог таблиц не читается (файл повреждён)");
        return false;
    }
    if (!catalogReadWhole(error)) return false;
    auto badText = [&](const char* raw) {
        *error = QStringLiteral(
                     "имя «%1» не записано в кодовой странице %2; укажите верную в "
                     "[Main] AccessCodePage")
                     .arg(QString::fromUtf8(raw))
                     .arg(m_codePage);
        return false;
    };
    for (unsigned i = 0; i < mdb->num_catalog; ++i) {
        auto* entry = static_cast<MdbCatalogEntry*>(g_ptr_array_index(mdb->catalog, i));
        if (entry->object_type != MDB_TABLE || !mdb_is_user_table(entry)) continue;
        SourceTable table;
        if (!decodeText(QByteArray(entry->object_name), &table.name))
            return badText(entry->object_name);
        MdbTableDef* def = mdb_read_table(entry);
        if (!def || !mdb_read_columns(def)) {
            if (def) mdb_free_tabledef(def);
            *error = QStringLiteral("определение таблицы «%1» не читается (файл повреждён)")
                         .arg(table.name);
            return false;
        }
        table.rowCount = def->num_rows;
        for (unsigned c = 0; c < def->num_cols; ++c) {
            auto* col = static_cast<MdbColumn*>(g_ptr_array_index(def->columns, c));
            SourceColumn column;
            column.kind = kindOf(col->col_type);
            if (!decodeText(QByteArray(col->name), &column.name)) {
                mdb_free_tabledef(def);
                return badText(col->name);
            }
            table.columns << column;
        }
        mdb_free_tabledef(def);
        m_catalogIndex.insert(table.name, int(i));
        m_tables << table;
    }
    return true;
}

bool AccessReader::catalogReadWhole(QString* error) {
    // libmdb reads the catalog as far as its pages go and drops the rows of a page it cannot
    // read (a zeroed page, a page beyond the end of a cut file) without a word; the tables named
    // there would be missing from the import. The catalog's own definition states its row count.
    MdbHandle* mdb = m_lib->mdb;
    const QString damaged =
        QStringLiteral("каталог таблиц прочитан не полностью (файл повреждён): ");
    MdbCatalogEntry* objects = mdb_get_catalogentry_by_name(mdb, "MSysObjects");
    if (!objects) {
        *error = damaged + QStringLiteral("нет строки самого каталога");
        return false;
    }
    MdbTableDef* def = mdb_read_table(objects);
    if (!def || !mdb_read_columns(def)) {
        if (def) mdb_free_tabledef(def);
        *error = damaged + QStringLiteral("определение каталога не читается");
        return false;
    }
    std::unique_ptr<MdbTableDef, void (*)(MdbTableDef*)> guard(def, mdb_free_tabledef);
    mdb_rewind_table(def);
    qint64 rows = 0;
    while (mdb_fetch_row(def)) ++rows;
    if (rows != qint64(def->num_rows)) {
        *error = damaged + QStringLiteral(
                               "прочитано строк %1 из %2, таблицы из непрочитанных "
                               "строк неизвестны; ничего не перенесено")
                               .arg(rows)
                               .arg(def->num_rows);
        return false;
    }
    return true;
}

bool AccessReader::readRows(const QString& tableName,
                            const std::function<bool(const QVariantList& row)>& onRow,
                            QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = where(why);
        return false;
    };
    if (!m_lib) return fail(QStringLiteral("файл не открыт"));
    const auto found = m_catalogIndex.constFind(tableName);
    if (found == m_catalogIndex.constEnd())
        return fail(QStringLiteral("нет таблицы «%1»").arg(tableName));
    MdbHandle* mdb = m_lib->mdb;
    auto* entry = static_cast<MdbCatalogEntry*>(g_ptr_array_index(mdb->catalog, *found));
    MdbTableDef* def = mdb_read_table(entry);
    if (!def || !mdb_read_columns(def)) {
        if (def) mdb_free_tabledef(def);
        return fail(QStringLiteral("определение таблицы «%1» не читается").arg(tableName));
    }
    std::unique_ptr<MdbTableDef, void (*)(MdbTableDef*)> guard(def, mdb_free_tabledef);
    const int pageBytes = int(mdb->fmt->pg_size);
    const unsigned columns = def->num_cols;
    QVariantList row;
    row.resize(columns);
    const SourceTable* described = nullptr;
    for (const SourceTable& t : m_tables)
        if (t.name == tableName) described = &t;
    auto columnName = [&](unsigned c) {
        return described && c < unsigned(described->columns.size()) ? described->columns[c].name
                                                                    : QString::number(c + 1);
    };

    // One value from the current row's bytes in the page buffer; false for a value whose bytes
    // do not lie inside the page, or a text not written in the code page.
    auto value = [&](MdbColumn* col, QVariant* out) {
        const int start = col->cur_value_start;
        const int len = col->cur_value_len;
        if (col->col_type == MDB_BOOL) {
            *out = len == 0;  // a yes/no value lives in the null mask: its bit set is "yes"
            return true;
        }
        if (len <= 0) {
            *out = QVariant();
            return true;
        }
        if (start < 0 || start + len > pageBytes) return false;
        const unsigned char* p = mdb->pg_buf + start;
        auto need = [&](int bytes) { return len >= bytes; };
        switch (col->col_type) {
            case MDB_BYTE:
                *out = qint64(p[0]);
                return true;
            case MDB_INT:
                if (!need(2)) return false;
                *out = qint64(littleEndian<qint16>(p));
                return true;
            case MDB_LONGINT:
            case MDB_COMPLEX:
                if (!need(4)) return false;
                *out = qint64(littleEndian<qint32>(p));
                return true;
            case MDB_MONEY:
                if (!need(8)) return false;
                *out = double(littleEndian<qint64>(p)) / 10000.0;
                return true;
            case MDB_FLOAT:
                if (!need(4)) return false;
                *out = double(littleEndian<float>(p));
                return true;
            case MDB_DOUBLE:
            case MDB_DATETIME:
                if (!need(8)) return false;
                *out = littleEndian<double>(p);
                return true;
            case MDB_NUMERIC: {
                if (!need(17)) return false;
                char* s = mdb_numeric_to_string(mdb, start, col->col_scale, col->col_prec);
                bool ok = false;
                const double d = QByteArray(s).toDouble(&ok);
                g_free(s);
                *out = ok ? QVariant(d) : QVariant();
                return true;
            }
            case MDB_REPID: {
                if (!need(16)) return false;
                char* s = mdb_uuid_to_string(mdb->pg_buf, start);
                *out = QString::fromLatin1(s);
                g_free(s);
                return true;
            }
            case MDB_TEXT:
            case MDB_MEMO: {
                QString text;
                bool ok;
                if (col->col_type == MDB_TEXT && m_format == accessfile::JetFormat::Jet3) {
                    ok = decodeText(
                        QString::fromLatin1(reinterpret_cast<const char*>(p), len).toUtf8(), &text);
                } else {
                    char* s = mdb_col_to_string(mdb, mdb->pg_buf, start, col->col_type, len);
                    ok = decodeText(QByteArray(s), &text);
                    g_free(s);
                }
                if (!ok) return false;
                // libmdb gives an empty text for a memo whose pages it cannot find.
                if (col->col_type == MDB_MEMO && text.isEmpty() && len >= MDB_MEMO_OVERHEAD &&
                    (littleEndian<quint32>(p) & 0x3FFFFFFFu) != 0)
                    return false;
                *out = text;
                return true;
            }
            case MDB_BINARY:
                *out = QByteArray(reinterpret_cast<const char*>(p), len);
                return true;
            default:  // OLE objects and unknown types are not read
                *out = QVariant();
                return true;
        }
    };

    mdb_rewind_table(def);
    qint64 count = 0;
    while (mdb_fetch_row(def)) {
        for (unsigned c = 0; c < columns; ++c) {
            auto* col = static_cast<MdbColumn*>(g_ptr_array_index(def->columns, c));
            if (!value(col, &row[c]))
                return fail(QStringLiteral("таблица «%1», строка %2, поле «%3»: значение не "
                                           "читается (файл повреждён или задана не та кодовая "
                                           "страница)")
                                .arg(tableName)
                                .arg(count + 1)
                                .arg(columnName(c)));
        }
        ++count;
        if (!onRow(row)) return true;
    }
    // A page the table needs that lies beyond the end of the file ends the rows silently in the
    // library; the row count of the table's definition shows it.
    if (count < qint64(def->num_rows))
        return fail(QStringLiteral("таблица «%1»: прочитано %2 строк из %3 (файл повреждён)")
                        .arg(tableName)
                        .arg(count)
                        .arg(def->num_rows));
    return true;
}
