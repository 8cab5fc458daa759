#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

// A small tmpfs for tests of a full disk. Mounting needs root (or the right to mount); callers
// skip when it fails. Every mount is lazily unmounted when the test program ends, so a file
// still open in it cannot keep it.
namespace SmallFileSystem {

inline bool mount(const QString& folder, int kilobytes) {
    QDir().mkpath(folder);
    const QByteArray options = "size=" + QByteArray::number(kilobytes) + "k";
    if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, options.constData()) !=
        0)
        return false;
    struct Mounts {
        std::vector<QByteArray> at;
        ~Mounts() {
            for (const QByteArray& m : at) ::umount2(m.constData(), MNT_DETACH);
        }
    };
    static Mounts mounts;
    mounts.at.push_back(QFile::encodeName(folder));
    return true;
}

// Fills the file system to its last byte with the file "filler".
inline void fill(const QString& folder) {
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

}  // namespace SmallFileSystem
