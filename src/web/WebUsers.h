#pragma once

#include <QString>
#include <QStringList>
#include <map>

// The users of the web view: the file `web-users` of the program folder, one user a line,
// "name:hash", the hash made by libsodium's crypto_pwhash_str (Argon2id) so that a stolen file
// gives no password away cheaply. The file is written through a staged file and readable by its
// owner only. Not thread-safe: one owner at a time (the command line, or the web view's thread).
class WebUsers {
public:
    explicit WebUsers(QString path);

    // Reads the file; a missing file is a file without users. False with the reason when the
    // file exists but cannot be read or holds a line that is no user.
    bool load(QString* error);
    bool isEmpty() const { return m_users.empty(); }
    QStringList names() const;

    // Whether `password` is the user's. An unknown user costs a hash too, so that the time of
    // the answer does not tell which of the two was wrong.
    bool verify(const QString& name, const QString& password) const;

    // Adds the user or gives it a new password; writes the file. False with the reason.
    bool add(const QString& name, const QString& password, QString* error);
    // Removes the user; writes the file. False with the reason (an unknown user among them).
    bool remove(const QString& name, QString* error);

    // Letters, digits and ". _ -", 1 to 64 characters.
    static bool validName(const QString& name);
    static QString fileName() { return QStringLiteral("web-users"); }

private:
    bool save(QString* error) const;

    QString m_path;
    std::map<QString, QByteArray> m_users;  // name -> hash string
};
