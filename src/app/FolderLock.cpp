#include "app/FolderLock.h"

#include <QDir>
#include <QFile>
#include <QLockFile>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

namespace {

// Whether the locked descriptor is still the file at `name`: a holder that ended removes the file
// after the open of another process, which then holds a lock on a file nobody else can see.
bool stillTheFile(int fd, const QByteArray& name) {
    struct stat opened {
    }, named{};
    return ::fstat(fd, &opened) == 0 && ::stat(name.constData(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

bool FolderLock::acquire(const QString& folder, QString* error) {
    release();
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(fileName());
    const QByteArray name = QFile::encodeName(path);
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Close-on-exec: a helper the program starts (LibreOffice, the import reader) must not
        // keep the lock alive after the program has gone.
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
        if (!stillTheFile(fd, name)) {
            ::close(fd);
            continue;
        }
        // The holder's id for the next one's message; the lock itself is the flock.
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        if (::ftruncate(fd, 0) == 0) {
            [[maybe_unused]] const ssize_t written =
                ::pwrite(fd, pid.constData(), size_t(pid.size()), 0);
        }
        m_fd = fd;
        m_path = name;
        return true;
    }
    if (error)
        *error = QStringLiteral("Не удалось заблокировать файл ") + QDir::toNativeSeparators(path);
    return false;
}

void FolderLock::release() {
    if (m_fd < 0) return;
    // Removed while still held, so nobody locks the file between the two steps; one left by a
    // killed process is harmless (its lock went with it).
    ::unlink(m_path.constData());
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
