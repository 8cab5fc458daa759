/*
 * Checks how DatabaseSettings is read from an IniFile, how the settings dialog shows and writes
 * it, two command-line modes for filling a server store, and the status panel that reports an
 * unreachable store. Reading falls back key by key: a missing section gives the default settings,
 * while a bad port or an empty name keeps its default even though the driver next to it is still
 * taken. The dialog tests load Settings from a file, edit widgets found by object name, store, and
 * read the file back to compare.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>

#include "app/TSettingsFrm.h"
#include "core/IniFile.h"
#include "core/Settings.h"

namespace {

TEST(DatabaseSettingsTest, readWithDefaultsForWhatIsMissingOrDamaged) {
    // Each case pairs raw file bytes with the settings that load must produce from them.
    struct Case {
        const char* name;
        QByteArray ini;
        DatabaseSettings expected;
    };
    DatabaseSettings server;
    server.driver = "PostgreSQL";
    server.host = "db.example.org";
    server.port = 6543;
    server.name = "meters";
    server.user = "station1";
    server.password = "секрет";
    // Only the driver differs from the defaults. Port 70000 (out of range), port "x" (not a
    // number) and an empty Name all leave the defaults in place.
    DatabaseSettings damaged;
    damaged.driver = "postgresql";
    const std::vector<Case> cases = {
        {"no section", "[Main]\r\nAutoStart=1\r\n", DatabaseSettings{}},
        {"every key",
         "[Database]\r\nDriver=PostgreSQL\r\nHost=db.example.org\r\nPort=6543\r\n"
         "Name=meters\r\nUser=station1\r\nPassword=\xF1\xE5\xEA\xF0\xE5\xF2\r\n",
         server},
        {"port out of range and empty name",
         "[Database]\r\nDriver=postgresql\r\nPort=70000\r\nName=\r\n", damaged},
        {"port that is no number", "[Database]\r\nDriver=postgresql\r\nPort=x\r\n", damaged},
    };
    for (const Case& c : cases) {
        IniFile ini;
        ini.setBytes(c.ini);
        DatabaseSettings read;
        // Loading into a default-constructed object is what lets absent or rejected keys compare
        // equal to the defaults.
        read.load(ini);
        EXPECT_EQ(read, c.expected) << c.name;
    }
    EXPECT_TRUE(damaged.isServer());
    EXPECT_EQ(server.serverText(), "db.example.org:6543/meters");
    EXPECT_EQ(DatabaseSettings{}.serverText(), "localhost:5432/ulm12db");
}

TEST(DatabaseSettingsTest, dialogStoresTheServerAndLeavesAFileStoreUnwritten) {
    Settings settings;
    IniFile file;
    file.setBytes("[Main]\r\nAutoStart=0\r\n");
    settings.load(file);
    TSettingsFrm dialog(settings, file);
    dialog.prepareShow();
    // All widgets are looked up by object name, so renaming one in the dialog breaks these
    // lookups.
    auto* driver = dialog.findChild<QComboBox*>("CBDriver");
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->currentData().toString(), "SQLite");
    // With the file driver chosen, the server fields are disabled.
    EXPECT_FALSE(dialog.findChild<QLineEdit*>("EHost")->isEnabled());
    // With nothing changed from the defaults, store writes no Database section at all.
    dialog.store();
    EXPECT_FALSE(file.hasSection("Database"));  // untouched: the file says nothing new

    // Index 1 is the server driver, as the read-back of "PostgreSQL" below shows. Choosing it
    // enables the host field.
    driver->setCurrentIndex(1);
    EXPECT_TRUE(dialog.findChild<QLineEdit*>("EHost")->isEnabled());
    // The surrounding spaces are trimmed on store.
    dialog.findChild<QLineEdit*>("EHost")->setText(" 10.0.0.5 ");
    dialog.findChild<QSpinBox*>("UDPort")->setValue(5433);
    // An empty name is stored as the default name "ulm12db" rather than as empty.
    dialog.findChild<QLineEdit*>("EName")->setText("");
    dialog.findChild<QLineEdit*>("EUser")->setText("station");
    dialog.findChild<QLineEdit*>("EPassword")->setText("pw");
    EXPECT_EQ(dialog.findChild<QLineEdit*>("EPassword")->echoMode(), QLineEdit::Password);
    dialog.store();
    DatabaseSettings reread;
    reread.load(file);
    // store updates both the file and settings.database, and the two must agree.
    EXPECT_EQ(reread, settings.database);
    EXPECT_EQ(reread.driver, "PostgreSQL");
    EXPECT_EQ(reread.host, "10.0.0.5");
    EXPECT_EQ(reread.port, 5433);
    EXPECT_EQ(reread.name, "ulm12db");
    EXPECT_EQ(reread.user, "station");
    EXPECT_EQ(reread.password, "pw");

    // A new dialog over the same file and settings shows the stored driver and host, so
    // prepareShow reads back what store wrote.
    TSettingsFrm again(settings, file);
    again.prepareShow();
    EXPECT_EQ(again.findChild<QComboBox*>("CBDriver")->currentIndex(), 1);
    EXPECT_EQ(again.findChild<QLineEdit*>("EHost")->text(), "10.0.0.5");
}

}  // namespace

#include "app/CommandLine.h"

namespace {

// --copy-store-to-server accepts --folder but refuses --headless and --device, and it must appear
// in the usage text.
TEST(CopyCommandLineTest, copyStoreToServerGoesWithTheFolderOnly) {
    CommandLine c;
    QString error;
    ASSERT_TRUE(CommandLine::parse({"--copy-store-to-server", "--folder", "/srv/st1"}, &c, &error));
    EXPECT_EQ(c.mode, CommandLine::Mode::CopyToServer);
    EXPECT_EQ(c.folder, "/srv/st1");
    EXPECT_FALSE(CommandLine::parse({"--copy-store-to-server", "--headless"}, &c, &error));
    EXPECT_FALSE(CommandLine::parse({"--copy-store-to-server", "--device", "1"}, &c, &error));
    EXPECT_TRUE(CommandLine::usage().contains("--copy-store-to-server"));
}

// The logins argument is split on commas with spaces trimmed, so "st1, st2" gives {"st1", "st2"}.
// A lone "," leaves no login and is refused, as is a missing argument.
TEST(CopyCommandLineTest, prepareServerTakesTheStationsLogins) {
    CommandLine c;
    QString error;
    ASSERT_TRUE(
        CommandLine::parse({"--prepare-server", "st1, st2", "--folder", "/srv/a"}, &c, &error));
    EXPECT_EQ(c.mode, CommandLine::Mode::PrepareServer);
    EXPECT_EQ(c.logins, QStringList({"st1", "st2"}));
    EXPECT_FALSE(CommandLine::parse({"--prepare-server", ","}, &c, &error));
    EXPECT_FALSE(CommandLine::parse({"--prepare-server"}, &c, &error));
    EXPECT_FALSE(CommandLine::parse({"--prepare-server", "st1", "--headless"}, &c, &error));
    EXPECT_TRUE(CommandLine::usage().contains("--prepare-server"));
}

}  // namespace

#include "app/StatusPanels.h"

namespace {

// Panel 5 carries the store notice. It starts empty, shows the text it is given verbatim, and is
// cleared by an empty string.
TEST(StoreNoticeTest, lastStatusPanelSaysWhenTheStoreIsAway) {
    StatusPanels panels;
    EXPECT_EQ(panels.panelText(5), QString());
    panels.setStoreNotice("БД недоступна: db:5432/ulm12db");
    EXPECT_EQ(panels.panelText(5), "БД недоступна: db:5432/ulm12db");
    panels.setStoreNotice(QString());
    EXPECT_EQ(panels.panelText(5), QString());
}

}  // namespace
