#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QUuid>
#include <cstdlib>

#include "core/Settings.h"
#include "store/Database.h"

// The throwaway PostgreSQL server of a test run. Under CTest one server serves every test
// program (the fixture tests pg_server_start and pg_server_stop; ULM_TEST_PG_DIR, fixed at build
// time, names its folder); a test program started by hand starts its own and removes it when it
// ends.
class PgTestServer {
public:
    static QString script() { return QStringLiteral(ULM_SOURCE_DIR "/tests/pg/pg-server"); }

    // Starts a server in `dir` (removing what was there); the settings to reach its "postgres"
    // database, or a driver of "" when the server did not start (the reason in `error`).
    static bool start(const QString& dir, QString* error) {
        QProcess p;
        p.start(script(), {QStringLiteral("start"), dir});
        p.waitForFinished(120000);
        if (p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0) return true;
        if (error) *error = QString::fromLocal8Bit(p.readAllStandardError());
        return false;
    }
    static bool run(const QString& action, const QString& dir) {
        return QProcess::execute(script(), {action, dir}) == 0;
    }

    // A server of one test's own (one it may pause, resume or stop), in /tmp/ulm-pg-<name>-<pid>,
    // stopped and removed when it goes.
    class Own {
    public:
        explicit Own(const QString& name)
            : m_dir(QStringLiteral("/tmp/ulm-pg-") + name + u'-' +
                    QString::number(QCoreApplication::applicationPid())),
              m_started(start(m_dir, &m_error)) {}
        ~Own() { run(QStringLiteral("stop"), m_dir); }
        Own(const Own&) = delete;
        Own& operator=(const Own&) = delete;
        bool started() const { return m_started; }
        const QString& error() const { return m_error; }
        const QString& dir() const { return m_dir; }

    private:
        QString m_dir;
        QString m_error;
        bool m_started;
    };

    // The folder of the shared server, starting this program's own when there is none.
    static QString folder() {
        static const QString dir = [] {
#ifdef ULM_TEST_PG_DIR
            const QString shared = QStringLiteral(ULM_TEST_PG_DIR);
            if (QFile::exists(shared + QStringLiteral("/.s.PGSQL.5432"))) return shared;
#endif
            const QString own = QStringLiteral("/tmp/ulm-pg-") +
                                QString::number(QCoreApplication::applicationPid());
            QString error;
            if (!start(own, &error)) qFatal("test server: %s", qPrintable(error));
            static struct Stop {
                QString dir;
                ~Stop() { QProcess::execute(script(), {QStringLiteral("stop"), dir}); }
            } stop{own};
            return own;
        }();
        return dir;
    }

    static DatabaseSettings settingsFor(const QString& dir, const QString& name) {
        DatabaseSettings s;
        s.driver = QStringLiteral("PostgreSQL");
        s.host = dir;
        s.port = 5432;
        s.name = name;
        s.user = QStringLiteral("postgres");
        return s;
    }

    // A new, empty database on the server at `dir` (the shared one when empty).
    static DatabaseSettings freshDatabase(QString dir = QString()) {
        if (dir.isEmpty()) dir = folder();
        const QString name =
            QStringLiteral("t_") + QUuid::createUuid().toString(QUuid::Id128).left(20);
        Database admin;
        QString error;
        if (!admin.openServer(settingsFor(dir, QStringLiteral("postgres")), QString(), &error))
            qFatal("test server: %s", qPrintable(error));
        SqlError e;
        if (!admin.ExecuteStatement(QStringLiteral("CREATE DATABASE `") + name + u'`', &e))
            qFatal("test server: %s", qPrintable(e.message));
        return settingsFor(dir, name);
    }
};
