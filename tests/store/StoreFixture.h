#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/LogSink.h"
#include "pg/PgTestServer.h"
#include "store/Database.h"

// A fresh database file in a temporary folder, or with onServer() a fresh database on the
// test run's server.
class StoreFixture : public ::testing::Test {
protected:
    virtual bool onServer() const { return false; }
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        QString error;
        if (onServer())
            ASSERT_TRUE(m_db.openServer(PgTestServer::freshDatabase(), QString(), &error))
                << error.toStdString();
        else
            ASSERT_TRUE(m_db.open(m_dir.filePath("base.mdb"), &error)) << error.toStdString();
    }
    // Runs a statement that must succeed.
    void exec(const QString& sql) {
        SqlError e;
        ASSERT_TRUE(m_db.ExecuteStatement(sql, &e))
            << sql.toStdString() << ": " << e.message.toStdString();
    }
    double scalar(const QString& sql) {
        SqlError e;
        auto c = m_db.prepare(sql, &e);
        EXPECT_TRUE(c) << e.message.toStdString();
        return c && c->next() ? c->columnDouble(0) : -1;
    }

    QTemporaryDir m_dir;
    Database m_db;
};

// Collects log lines.
class RecordingLog : public LogSink {
public:
    void AddLogLine(const QString& text, int level) override { lines.push_back({text, level}); }
    std::vector<std::pair<QString, int>> lines;
};

// A store test run against both backends: the file and the server.
class BothStores : public StoreFixture, public ::testing::WithParamInterface<const char*> {
protected:
    bool onServer() const override { return QLatin1String(GetParam()) == QLatin1String("Server"); }
};
#define ULM_ON_BOTH_STORES(Suite) \
    INSTANTIATE_TEST_SUITE_P(Store, Suite, ::testing::Values("File", "Server"), \
                             [](const auto& info) { return std::string(info.param); })
