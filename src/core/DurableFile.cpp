/*
 * Replaces files atomically. StagedFile writes the content to a uniquely named file beside the
 * target and syncs it, and commit then renames it over the target; the destructor removes a staged
 * file that was never committed. stage must succeed before commit, which fails otherwise.
 */
#include "core/DurableFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstring>
#include <filesystem>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

QString native(const QString& path) {
    return QDir::toNativeSeparators(path);
}

QString stagedNameFor(const QString& target) {
    // A random base-36 suffix keeps two writers of the same target apart; NewOnly in stage fails
    // rather than reuse a name that exists.
    return target + QStringLiteral(".tmp") +
           QString::number(QRandomGenerator::global()->generate(), 36);
}

bool syncToDisk(QFile& file) {
#ifdef Q_OS_WIN
    return _commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

bool renameOver(const QString& from, const QString& to, QString* error) {
    std::error_code ec;
    // std::filesystem::rename replaces an existing target file, which QFile::rename refuses to do.
    std::filesystem::rename(from.toStdString(), to.toStdString(), ec);
    if (ec && error)
        *error = native(to) + QStringLiteral(": ") + QString::fromStdString(ec.message());
    return !ec;
}

}  // namespace

StagedFile::StagedFile(QString target) : m_target(std::move(target)) {}

StagedFile::~StagedFile() {
    if (!m_committed && !m_staged.isEmpty()) QFile::remove(m_staged);
}

bool StagedFile::stage(const QByteArray& bytes, QString* error) {
    auto fail = [&](const QString& reason) {
        if (error) *error = native(m_target) + QStringLiteral(": ") + reason;
        return false;
    };
    if (QFileInfo(m_target).isDir()) return fail(QStringLiteral("is a folder"));
    m_staged = stagedNameFor(m_target);
    QFile file(m_staged);
    // Unbuffered, so a full disk shows at the write itself rather than vanishing in a flush.
    const auto mode = QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered;
    if (!(m_permissions ? file.open(mode, *m_permissions) : file.open(mode))) {
        const QString reason = file.errorString();
        // Cleared so the destructor does not remove a file this call never created, which NewOnly
        // implies belongs to someone else.
        m_staged.clear();
        return fail(reason);
    }
    if (file.write(bytes) != bytes.size() || !file.flush()) return fail(file.errorString());
    if (!syncToDisk(file)) return fail(durablefile::lastErrorText());
    file.close();
    // close may flush and report an error of its own, so the error state is checked after it.
    if (file.error() != QFileDevice::NoError) return fail(file.errorString());
    return true;
}

bool StagedFile::commit(QString* error) {
    if (m_staged.isEmpty()) {
        if (error) *error = native(m_target) + QStringLiteral(": nothing staged");
        return false;
    }
    if (!renameOver(m_staged, m_target, error)) return false;
    m_committed = true;
    return true;
}

namespace durablefile {

QString lastErrorText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool KeepCopy(const QString& original, const QString& copy, QString* error) {
#ifndef Q_OS_WIN
    const QString linked = stagedNameFor(copy);
    // The link is made under a staged name and then renamed over copy, because link refuses an
    // existing target; both names then share one file's data.
    if (::link(QFile::encodeName(original).constData(), QFile::encodeName(linked).constData()) ==
        0) {
        if (renameOver(linked, copy, error)) return true;
        QFile::remove(linked);
        return false;
    }
#endif
    // Where linking fails (another file system, or Windows) the bytes are read and written through
    // a staged file instead.
    QFile source(original);
    if (!source.open(QIODevice::ReadOnly)) {
        if (error) *error = native(original) + QStringLiteral(": ") + source.errorString();
        return false;
    }
    StagedFile staged(copy);
    return staged.stage(source.readAll(), error) && staged.commit(error);
}

}  // namespace durablefile
