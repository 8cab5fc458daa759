#pragma once

#include <QHash>
#include <QString>
#include <memory>

#include "import/AccessFile.h"
#include "import/RowSource.h"

// Reads an Access (Jet 3, Jet 4 or ACE) file through libmdb, read-only. Values are taken from the
// row bytes as Jet stores them, never through libmdb's text formatting: a date-time is the 8-byte
// OLE date number of the column, so dates before 1900 or in the year 9999 come across exactly.
// Texts: Jet 4 and ACE store Unicode and arrive as UTF-8; Jet 3 stores bytes of one Windows code
// page, given to open() (1251 unless the settings say otherwise). A Jet 3 file names its code page
// in its header; a file whose code page differs from the one given is refused with a message that
// names both, rather than read as garbage, and so is a text byte the code page does not define.
// OLE object columns are listed but not read (their values are null). Lives on one thread.
class AccessReader : public RowSource {
public:
    static constexpr int kDefaultCodePage = 1251;

    AccessReader();
    ~AccessReader() override;
    AccessReader(const AccessReader&) = delete;
    AccessReader& operator=(const AccessReader&) = delete;

    // Checks the file (accessfile::checkJetFile), opens it and reads its catalog and table
    // definitions. False with a message naming the file and the fault.
    bool open(const QString& path, int codePage, QString* error);
    void close();
    accessfile::JetFormat format() const { return m_format; }
    // The code page the file's header names (Jet 3; 0 when it names none).
    int fileCodePage() const { return m_fileCodePage; }

    QList<SourceTable> tables() override { return m_tables; }
    bool readRows(const QString& table, const std::function<bool(const QVariantList& row)>& onRow,
                  QString* error) override;

private:
    struct Library;
    bool readCatalog(QString* error);
    bool catalogReadWhole(QString* error);
    bool decodeText(const QByteArray& utf8FromLibrary, QString* text) const;
    QString where(const QString& what) const;

    std::unique_ptr<Library> m_lib;
    QString m_path;
    accessfile::JetFormat m_format = accessfile::JetFormat::None;
    int m_codePage = kDefaultCodePage;
    int m_fileCodePage = 0;
    QList<SourceTable> m_tables;
    QHash<QString, int> m_catalogIndex;  // table name -> index in the library's catalog
};
