/*
 * Builds a listener's TLS configuration from a PEM certificate file and a PEM private key file.
 * Load reads both files whole, takes the certificate chain through Qt, tries the key as RSA, EC
 * and then DSA, and asks OpenSSL through keyMatches whether the key belongs to the first
 * certificate. Any failure sets the error text and leaves out unchanged. On success the
 * configuration starts from Qt's default, asks clients for no certificate and allows TLS 1.2 or
 * later.
 */
#include "service/TlsFiles.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <memory>

namespace tlsfiles {

namespace {

// On failure the message is the path followed by Qt's reason, and bytes is left as it was.
bool readFile(const QString& path, QByteArray* bytes, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    *bytes = file.readAll();
    return true;
}

// Whether the key belongs to the certificate, asked of OpenSSL itself (Qt does not say).
bool keyMatches(const QByteArray& certificatePem, const QByteArray& keyPem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
        BIO_new_mem_buf(certificatePem.constData(), int(certificatePem.size())), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(keyPem.constData(), int(keyPem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    // Parsing input that does not read leaves entries on this thread's OpenSSL error queue; they
    // are discarded so they do not outlive this check.
    ERR_clear_error();
    // PEM_read_bio_X509 reads only the first certificate, so the key is checked against the leaf
    // that Qt's chain also starts with.
    return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
}

}  // namespace

bool Load(const QString& certificateFile, const QString& privateKeyFile, QSslConfiguration* out,
          QString* error) {
    QByteArray certificatePem, keyPem;
    if (!readFile(certificateFile, &certificatePem, error) ||
        !readFile(privateKeyFile, &keyPem, error))
        return false;
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certificatePem, QSsl::Pem);
    if (chain.isEmpty() || chain.first().isNull()) {
        *error = QStringLiteral("%1: в файле нет сертификата PEM").arg(certificateFile);
        return false;
    }
    QSslKey key;
    // QSslKey must be told the algorithm, so each one is tried in turn and the first non-null key
    // is kept.
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        key = QSslKey(keyPem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull()) break;
    }
    if (key.isNull()) {
        *error = QStringLiteral("%1: в файле нет закрытого ключа PEM (или он защищён паролем)")
                     .arg(privateKeyFile);
        return false;
    }
    if (!keyMatches(certificatePem, keyPem)) {
        *error = QStringLiteral("закрытый ключ %1 не подходит к сертификату %2")
                     .arg(privateKeyFile, certificateFile);
        return false;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
    // On this server side it means clients are not asked for a certificate.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    config.setProtocol(QSsl::TlsV1_2OrLater);
    *out = config;
    return true;
}

}  // namespace tlsfiles
