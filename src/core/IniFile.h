#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <unordered_map>
#include <vector>

// A Windows INI file held in memory: Windows-1251 text, CR LF line ends, section and key names
// compared without regard to letter case, the first occurrence of a section or key winning.
// Reading never fails: a missing key or a value that is not a number yields the caller's default.
// Writing one key changes only that line (or adds it), so the rest of the file stays as it was;
// a file-backed object writes the whole file anew after each change, through a temporary file.
class IniFile {
public:
    IniFile() = default;
    // Loads the file when it exists; a missing or unreadable file gives an empty object that
    // still writes to that path.
    explicit IniFile(const QString& path);

    void setBytes(const QByteArray& bytes);
    QByteArray bytes() const;
    const QString& path() const { return m_path; }

    bool hasSection(const QString& section) const;
    // Names of the sections in file order (first occurrences), in lower case.
    QStringList sectionNames() const;
    bool hasKey(const QString& section, const QString& key) const;

    QString readString(const QString& section, const QString& key, const QString& fallback) const;
    int readInteger(const QString& section, const QString& key, int fallback) const;
    bool readBool(const QString& section, const QString& key, bool fallback) const;
    double readFloat(const QString& section, const QString& key, double fallback) const;

    // Each returns whether the file was written (always true for an object without a path).
    bool writeString(const QString& section, const QString& key, const QString& value);
    bool writeInteger(const QString& section, const QString& key, int value);
    bool writeBool(const QString& section, const QString& key, bool value);
    bool writeFloat(const QString& section, const QString& key, double value);

    QString lastError() const { return m_lastError; }

private:
    struct SectionIndex {
        int headerLine = -1;
        int lastEntryLine = -1;  // last non-empty line belonging to the section
        QHash<QString, int> keys;
    };
    const QString* findValueLine(const QString& section, const QString& key) const;
    void rebuildIndex();
    bool persist();

    QString m_path;
    std::vector<QString> m_lines;
    // Node-based, so a section's entry stays put while later sections are added.
    std::unordered_map<QString, SectionIndex> m_sections;
    QString m_lastError;
};
