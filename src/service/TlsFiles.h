#pragma once

#include <QSslConfiguration>
#include <QString>

// The listener's TLS set-up from PEM files: the certificate (its chain may follow it in the same
// file) and the private key. False with a message naming the file when either cannot be read,
// or when the key is not the certificate's: never a silent fallback to plain HTTP.
namespace tlsfiles {
bool Load(const QString& certificateFile, const QString& privateKeyFile, QSslConfiguration* out,
          QString* error);
}
