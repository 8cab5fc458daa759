#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>
#include <optional>

// Writing a file so that a full disk, a crash or a folder the program may not write never leaves
// it half written: the new content goes to a staged file beside the target, is forced to disk,
// and only then takes the target's name in one rename.
class StagedFile {
public:
    explicit StagedFile(QString target);
    // Permissions the staged file is created with (and so the target has), for files that must
    // never be readable by others, not even for a moment; the process's default otherwise.
    void createWith(QFileDevice::Permissions permissions) { m_permissions = permissions; }
    ~StagedFile();  // removes the staged file unless it was committed
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Writes, flushes and syncs the staged file; false with the reason (naming the file) when
    // any of that fails. The target is untouched either way.
    bool stage(const QByteArray& bytes, QString* error);
    // Renames the staged file over the target.
    bool commit(QString* error);

private:
    QString m_target;
    QString m_staged;
    bool m_committed = false;
    std::optional<QFileDevice::Permissions> m_permissions;
};

namespace durablefile {

// Makes `copy` hold what `original` holds now, replacing an older `copy` only once the new one
// is complete (a hard link where the file system has them, so it needs no space). The old `copy`
// stays when this fails.
bool KeepCopy(const QString& original, const QString& copy, QString* error);

// The system's text for the last error of a file call, e.g. "No space left on device".
QString lastErrorText();

}  // namespace durablefile
