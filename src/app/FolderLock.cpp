#include "app/FolderLock.h"

#include <QDir>
#include <QFile>
#include <QLockFile>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

QString heldByText(const QString& folder, qint64 pid) {
    QString text =
        QStringLiteral("Программа уже работает с папкой ") + QDir::toNativeSeparators(folder);
    if (pid > 0) text += QStringLiteral(" (процесс ") + QString::number(pid) + u')';
    return text + QStringLiteral("; второй экземпляр не запущен");
}

}  // namespace

FolderLock::FolderLock() = default;

FolderLock::~FolderLock() {
    release();
}

#ifndef Q_OS_WIN

bool FolderLock::acquire(const QString& folder, QString* error) {
    release();
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(fileName());
    const QByteArray name = QFile::encodeName(path);
    // Close-on-exec: a helper the program starts (LibreOffice, the import reader) must not keep
    // the lock alive after the program has gone.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("Не удалось открыть файл блокировки ") +
                     QDir::toNativeSeparators(path) + QStringLiteral(": ") +
                     QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int why = errno;
        char buffer[32] = {};
        const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
        ::close(fd);
        if (why == EWOULDBLOCK) {
            const qint64 pid = n > 0 ? QByteArray(buffer, int(n)).trimmed().toLongLong() : 0;
            if (error) *error = heldByText(folder, pid);
        } else if (error) {
            *error = QStringLiteral("Не удалось заблокировать файл ") +
                     QDir::toNativeSeparators(path) + QStringLiteral(": ") +
                     QString::fromLocal8Bit(std::strerror(why));
        }
        return false;
    }
    // The holder's id for the next one's message; the lock itself is the flock, not the text.
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written =
            ::pwrite(fd, pid.constData(), size_t(pid.size()), 0);
    }
    m_fd = fd;
    return true;
}

void FolderLock::release() {
    if (m_fd < 0) return;
    // The file stays: removing it would let a third process lock a new file while a second
    // still waits on the old one.
    ::close(m_fd);
    m_fd = -1;
}

#else

bool FolderLock::acquire(const QString& folder, QString* error) {
    release();
    m_lock = std::make_unique<QLockFile>(QDir(folder).filePath(fileName()));
    // A lock left by a process that is no longer running is taken over at once.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0)) return true;
    qint64 pid = 0;
    QString host, app;
    m_lock->getLockInfo(&pid, &host, &app);
    if (error) *error = heldByText(folder, pid);
    m_lock.reset();
    return false;
}

void FolderLock::release() {
    m_lock.reset();
}

#endif
