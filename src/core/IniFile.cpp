/*
 * Keeps an INI file as its list of text lines plus an index that is rebuilt after every change.
 * For each section (first occurrence, trimmed, lower-cased) the index holds the header line, the
 * last non-empty line, and the line of each key's first occurrence. Reads go through the index to
 * the raw line and parse its value on demand. Writes edit the lines in place and rebuild the
 * index; a file-backed object then writes all lines back as Windows-1251 with CR LF ends through a
 * staged file. Untouched lines keep their exact text across a rewrite.
 */
#include "core/IniFile.h"

#include <QFile>
#include <algorithm>

#include "core/Cp1251.h"
#include "core/DurableFile.h"
#include "core/NumberText.h"

namespace {

QString folded(const QString& name) {
    return name.trimmed().toLower();
}

bool isSectionHeader(const QString& trimmed) {
    // indexOf(']') > 0 rejects a '[' with no closing bracket; any text after the ']' is ignored.
    return trimmed.startsWith(u'[') && trimmed.indexOf(u']') > 0;
}

QString sectionName(const QString& trimmed) {
    return trimmed.mid(1, trimmed.indexOf(u']') - 1).trimmed();
}

// Value text of a "key=value" line, trimmed, with one pair of enclosing quotes removed as the
// platform's reader does.
QString valueOf(const QString& line) {
    QString v = line.mid(line.indexOf(u'=') + 1).trimmed();
    if (v.size() >= 2 &&
        ((v.front() == u'"' && v.back() == u'"') || (v.front() == u'\'' && v.back() == u'\'')))
        v = v.mid(1, v.size() - 2);
    return v;
}

}  // namespace

IniFile::IniFile(const QString& path) : m_path(path) {
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) setBytes(f.readAll());
}

void IniFile::setBytes(const QByteArray& bytes) {
    m_lines.clear();
    const QString text = cp1251::decode(bytes);
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = start;
        while (end < text.size() && text[end] != u'\n' && text[end] != u'\r') ++end;
        m_lines.push_back(text.mid(start, end - start));
        // A line ends at CR, LF or CR LF, the pair counting as one end, so "a\r\nb" gives two
        // lines, not three; text ending in a line break yields no trailing empty line.
        if (end < text.size() && text[end] == u'\r' && end + 1 < text.size() &&
            text[end + 1] == u'\n')
            ++end;
        start = end + 1;
    }
    rebuildIndex();
}

QByteArray IniFile::bytes() const {
    QByteArray out;
    for (const QString& line : m_lines) {
        out += cp1251::encode(line);
        out += "\r\n";
    }
    return out;
}

void IniFile::rebuildIndex() {
    m_sections.clear();
    SectionIndex* current = nullptr;
    for (int i = 0; i < int(m_lines.size()); ++i) {
        const QString trimmed = m_lines[i].trimmed();
        if (trimmed.isEmpty()) continue;
        if (isSectionHeader(trimmed)) {
            const QString name = folded(sectionName(trimmed));
            if (m_sections.count(name)) {
                current = nullptr;  // a repeated section is shadowed by the first one
                continue;
            }
            current = &m_sections[name];
            current->headerLine = i;
            current->lastEntryLine = i;
            continue;
        }
        // Lines before any section, or inside a shadowed repeat, are not indexed and cannot be
        // read.
        if (!current) continue;
        // Comment lines also extend the section, so a newly added key goes after them.
        current->lastEntryLine = i;
        if (trimmed.startsWith(u';')) continue;
        const qsizetype eq = trimmed.indexOf(u'=');
        // eq <= 0 skips lines with no '=' and lines whose key is empty.
        if (eq <= 0) continue;
        const QString key = folded(trimmed.left(eq));
        if (!current->keys.contains(key)) current->keys.insert(key, i);
    }
}

const QString* IniFile::findValueLine(const QString& section, const QString& key) const {
    const auto s = m_sections.find(folded(section));
    if (s == m_sections.end()) return nullptr;
    const auto k = s->second.keys.constFind(folded(key));
    if (k == s->second.keys.constEnd()) return nullptr;
    return &m_lines[*k];
}

bool IniFile::hasSection(const QString& section) const {
    return m_sections.count(folded(section)) > 0;
}

QStringList IniFile::sectionNames() const {
    std::vector<std::pair<int, QString>> byLine;
    for (const auto& [name, index] : m_sections) byLine.emplace_back(index.headerLine, name);
    // Sorting by header line restores file order, which the hash map does not keep.
    std::sort(byLine.begin(), byLine.end());
    QStringList names;
    for (const auto& entry : byLine) names << entry.second;
    return names;
}

bool IniFile::hasKey(const QString& section, const QString& key) const {
    return findValueLine(section, key) != nullptr;
}

QString IniFile::readString(const QString& section, const QString& key,
                            const QString& fallback) const {
    const QString* line = findValueLine(section, key);
    return line ? valueOf(*line) : fallback;
}

int IniFile::readInteger(const QString& section, const QString& key, int fallback) const {
    const QString* line = findValueLine(section, key);
    if (!line) return fallback;
    return numtext::parseInteger(valueOf(*line)).value_or(fallback);
}

bool IniFile::readBool(const QString& section, const QString& key, bool fallback) const {
    // Booleans are stored as integers: any non-zero value reads as true, and a value that is not a
    // number gives the fallback.
    return readInteger(section, key, fallback ? 1 : 0) != 0;
}

double IniFile::readFloat(const QString& section, const QString& key, double fallback) const {
    const QString* line = findValueLine(section, key);
    if (!line) return fallback;
    return numtext::parseFloat(valueOf(*line)).value_or(fallback);
}

bool IniFile::writeString(const QString& section, const QString& key, const QString& value) {
    const QString entry = key + u'=' + value;
    const auto s = m_sections.find(folded(section));
    if (s == m_sections.end()) {
        // A new section goes at the end of the file, set off from the text before it by one blank
        // line unless the file already ends in one.
        if (!m_lines.empty() && !m_lines.back().trimmed().isEmpty()) m_lines.emplace_back();
        m_lines.push_back(u'[' + section + u']');
        m_lines.push_back(entry);
    } else if (const auto k = s->second.keys.constFind(folded(key));
               k != s->second.keys.constEnd()) {
        // Keep the key's spelling as the file has it.
        const QString& old = m_lines[*k];
        m_lines[*k] = old.left(old.indexOf(u'=')).trimmed() + u'=' + value;
    } else {
        // lastEntryLine puts the key after the section's last non-empty line, so blank lines
        // before the next section stay after it.
        m_lines.insert(m_lines.begin() + s->second.lastEntryLine + 1, entry);
    }
    // An insertion shifts every later line number, so the index must be rebuilt before the next
    // lookup.
    rebuildIndex();
    return persist();
}

bool IniFile::writeInteger(const QString& section, const QString& key, int value) {
    return writeString(section, key, QString::number(value));
}

bool IniFile::writeBool(const QString& section, const QString& key, bool value) {
    return writeString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

bool IniFile::writeFloat(const QString& section, const QString& key, double value) {
    return writeString(section, key, numtext::general15(value));
}

bool IniFile::persist() {
    // An object without a path lives only in memory, e.g. one filled through setBytes and read
    // back through bytes.
    if (m_path.isEmpty()) return true;
    StagedFile file(m_path);
    if (!file.stage(bytes(), &m_lastError) || !file.commit(&m_lastError)) return false;
    m_lastError.clear();
    return true;
}
