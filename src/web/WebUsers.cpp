/*
 * Keeps the web view's user names and their libsodium password hashes in an ordered map that
 * mirrors the users file. load fills the map from the file and rejects the whole file on any
 * malformed line. add and remove change the map, write the whole file through save, and put the
 * map back as it was when writing fails. verify checks a password against the stored hash string
 * and spends the same kind of work on unknown names; libsodium is started lazily, once, by the
 * first call that needs it.
 */
#include "web/WebUsers.h"

#include <sodium.h>

#include <QFile>
#include <QFileDevice>
#include <QRegularExpression>

#include "core/DurableFile.h"

namespace {

// The function-local static runs sodium_init once; a failed start is remembered and never retried.
bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Returns libsodium's self-describing hash string, with its salt and limits inside it, or an empty
// array when hashing fails, for example for lack of memory.
QByteArray hashOf(const QString& password) {
    const QByteArray utf8 = password.toUtf8();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, utf8.constData(), quint64(utf8.size()),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return {};
    // crypto_pwhash_str writes a NUL-terminated string, so the array ends at the terminator.
    return QByteArray(out);
}

}  // namespace

WebUsers::WebUsers(QString path) : m_path(std::move(path)) {}

bool WebUsers::validName(const QString& name) {
    // The colon is not among the allowed characters, so a valid name can never split a "name:hash"
    // line.
    static const QRegularExpression pattern(QStringLiteral("^[\\p{L}\\p{N}._-]{1,64}$"));
    return pattern.match(name).hasMatch();
}

QStringList WebUsers::names() const {
    QStringList out;
    for (const auto& [name, hash] : m_users) out << name;
    return out;
}

bool WebUsers::load(QString* error) {
    m_users.clear();
    QFile file(m_path);
    if (!file.exists()) return true;
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(m_path, file.errorString());
        return false;
    }
    int lineNumber = 0;
    while (!file.atEnd()) {
        ++lineNumber;
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty() || line.startsWith('#')) continue;
        // A line with no colon gives -1 and a line starting with ':' gives 0; both are rejected
        // below, as is a hash that does not start with "$argon2".
        const qsizetype colon = line.indexOf(':');
        const QString name = QString::fromUtf8(line.left(colon));
        const QByteArray hash = line.mid(colon + 1);
        if (colon <= 0 || !validName(name) || !hash.startsWith("$argon2")) {
            *error = QStringLiteral("%1, строка %2: это не запись пользователя")
                         .arg(m_path)
                         .arg(lineNumber);
            // One bad line drops every user, so a damaged file never yields a partial list.
            m_users.clear();
            return false;
        }
        // A repeated name keeps the hash from its last line.
        m_users[name] = hash;
    }
    return true;
}

bool WebUsers::verify(const QString& name, const QString& password) const {
    if (!sodiumReady()) return false;
    const auto it = m_users.find(name);
    const QByteArray utf8 = password.toUtf8();
    if (it == m_users.end()) {
        // The same work as for a known user, then no.
        static const QByteArray decoy = hashOf(QStringLiteral("decoy"));
        (void)crypto_pwhash_str_verify(decoy.constData(), utf8.constData(), quint64(utf8.size()));
        return false;
    }
    return crypto_pwhash_str_verify(it->second.constData(), utf8.constData(),
                                    quint64(utf8.size())) == 0;
}

bool WebUsers::add(const QString& name, const QString& password, QString* error) {
    if (!validName(name)) {
        *error =
            QStringLiteral("Недопустимое имя пользователя: \"%1\" (буквы, цифры, . _ -)").arg(name);
        return false;
    }
    if (password.isEmpty()) {
        *error = QStringLiteral("Пустой пароль не допускается");
        return false;
    }
    if (!sodiumReady()) {
        *error = QStringLiteral("Библиотека libsodium не готова к работе");
        return false;
    }
    const QByteArray hash = hashOf(password);
    if (hash.isEmpty()) {
        *error = QStringLiteral("Не удалось вычислить свёртку пароля (мало памяти?)");
        return false;
    }
    // The whole map is copied, so a failed write also restores the old hash of an existing user
    // who was given a new password.
    auto before = m_users;
    m_users[name] = hash;
    if (!save(error)) {
        m_users = std::move(before);
        return false;
    }
    return true;
}

bool WebUsers::remove(const QString& name, QString* error) {
    const auto it = m_users.find(name);
    if (it == m_users.end()) {
        *error = QStringLiteral("Нет пользователя \"%1\"").arg(name);
        return false;
    }
    const QByteArray hash = it->second;
    m_users.erase(it);
    if (!save(error)) {
        m_users[name] = hash;
        return false;
    }
    return true;
}

bool WebUsers::save(QString* error) const {
    QByteArray text;
    // Entries are written in the map's name order; commit runs only when staging succeeded.
    for (const auto& [name, hash] : m_users) text += name.toUtf8() + ':' + hash + '\n';
    StagedFile staged(m_path);
    staged.createWith(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return staged.stage(text, error) && staged.commit(error);
}
