#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

// promtool's verdict on an exposition. promtool is required, not optional: scripts/setup installs
// it (Debian's prometheus) and CI has it, so its absence fails the check rather than passing it
// unseen.
inline ::testing::AssertionResult promtoolAccepts(const QByteArray& exposition) {
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty())
        return ::testing::AssertionFailure()
               << "promtool is not installed (Debian package prometheus; scripts/setup)";
    QProcess p;
    p.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    if (!p.waitForStarted(10000)) return ::testing::AssertionFailure() << "promtool did not start";
    p.write(exposition);
    p.closeWriteChannel();
    if (!p.waitForFinished(30000)) return ::testing::AssertionFailure() << "promtool hung";
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return ::testing::AssertionFailure()
               << p.readAllStandardError().constData() << p.readAllStandardOutput().constData();
    return ::testing::AssertionSuccess();
}
