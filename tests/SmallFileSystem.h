#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

// A small tmpfs for tests of a full disk. Mounting needs root (or the right to mount); callers
// skip when it fails. The guard unmounts (lazily, so a file still open in it cannot keep it)
// when it goes; declare it after the temporary folder that holds it, so it goes first and the
// folder can be removed.
class SmallFileSystem {
public:
    SmallFileSystem() = default;
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    ~SmallFileSystem() {
        if (!m_at.isEmpty()) ::umount2(m_at.constData(), MNT_DETACH);
    }

    bool mount(const QString& folder, int kilobytes) {
        QDir().mkpath(folder);
        const QByteArray options = "size=" + QByteArray::number(kilobytes) + "k";
        const QByteArray at = QFile::encodeName(folder);
        if (::mount("tmpfs", at.constData(), "tmpfs", 0, options.constData()) != 0) return false;
        m_at = at;
        return true;
    }

    // Fills the file system to its last byte with the file "filler".
    static void fill(const QString& folder) {
        const int fd = ::open(QFile::encodeName(folder + "/filler").constData(),
                              O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0) return;
        // Bounded, so a folder that is not the small file system is never filled.
        const QByteArray block(4096, 'x');
        for (int i = 0; i < 4096 && ::write(fd, block.constData(), std::size_t(block.size())) > 0;
             ++i) {
        }
        char one = 'x';
        for (int i = 0; i < 8192 && ::write(fd, &one, 1) > 0; ++i) {
        }
        ::close(fd);
    }

private:
    QByteArray m_at;
};
