#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

class QLockFile;

// One collector per program folder: the window and the headless program hold an exclusive lock
// on "ulm12db.lock" in the folder for as long as they run. On Linux it is a flock() on an open
// descriptor, so the system releases it the moment the process ends, however it ends (SIGKILL,
// a crash); the file also names the holding process for the message of a second instance, and
// is removed at a normal end.
class FolderLock {
public:
    FolderLock();
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Takes the lock on `folder`. False with the message to show when another process holds it
    // (naming its process id when the file says it) or the file cannot be made.
    bool acquire(const QString& folder, QString* error);
    void release();

    static QString fileName() { return QStringLiteral("ulm12db.lock"); }

private:
#ifdef Q_OS_WIN
    std::unique_ptr<QLockFile> m_lock;
#else
    int m_fd = -1;
    QByteArray m_path;
#endif
};
