/*
 * Runs CommandLine::parse over a table of argument lists, each paired with whether the parse
 * should succeed and, when it does, which mode it must pick. A failed parse must leave a non-empty
 * error text. One last parse checks that the folder and cycle count land in their fields.
 */
#include <gtest/gtest.h>

#include "app/CommandLine.h"

namespace {

// One table row. The expected mode is compared only for rows that are expected to parse, so it
// says nothing for the failing rows.
struct Case {
    QStringList args;
    bool ok;
    CommandLine::Mode mode;
};

TEST(CommandLineTest, parsesTheDocumentedForms) {
    using M = CommandLine::Mode;
    // The rows show the rules that parse keeps. --help wins over --headless. A report needs
    // "daily" and exactly one of a --device list or --all-devices. --http takes a bare port or a
    // numeric host:port, but not a name such as localhost, and not together with a report.
    // --cycles needs --headless and a value above zero. The one-shot modes refuse --headless and
    // --device. --code-page is accepted only together with an Access mode.
    const std::vector<Case> cases = {
        {{}, true, M::Window},
        {{"--folder", "/tmp/x"}, true, M::Window},
        {{"--headless", "--cycles", "2"}, true, M::Headless},
        {{"--version"}, true, M::Version},
        {{"--help", "--headless"}, true, M::Help},
        {{"--report", "daily", "--device", "1", "--device", "2", "--from", "01.12.2026"},
         true,
         M::Report},
        {{"--report", "weekly", "--device", "1", "--from", "01.12.2026"}, false, M::Window},
        {{"--report", "daily", "--from", "01.12.2026"}, false, M::Window},
        {{"--report", "daily", "--all-devices", "--from", "01.12.2026"}, true, M::Report},
        {{"--report", "daily", "--all-devices", "--device", "1", "--from", "01.12.2026"},
         false,
         M::Window},
        {{"--all-devices"}, false, M::Window},
        {{"--headless", "--http", "127.0.0.1:9712"}, true, M::Headless},
        {{"--http", "9712"}, true, M::Window},
        {{"--headless", "--http", "localhost:9712"}, false, M::Window},
        {{"--report", "daily", "--device", "1", "--from", "01.12.2026", "--http", "9712"},
         false,
         M::Window},
        {{"--cycles", "0", "--headless"}, false, M::Window},
        {{"--cycles", "3"}, false, M::Window},
        {{"--folder"}, false, M::Window},
        {{"--bogus"}, false, M::Window},
        {{"--build-summaries", "--folder", "/srv/st1"}, true, M::BuildSummaries},
        {{"--build-summaries", "--headless"}, false, M::Window},
        {{"--build-summaries", "--device", "1"}, false, M::Window},
        {{"--device", "1"}, false, M::Window},
        {{"--import-access", "old.mdb", "--folder", "/x"}, true, M::ImportAccess},
        {{"--import-access"}, false, M::Window},
        {{"--import-access", ""}, false, M::Window},
        {{"--import-access", "old.mdb", "--headless"}, false, M::Window},
        {{"--check-access", "old.mdb", "--code-page", "1252"}, true, M::CheckAccess},
        {{"--code-page", "1252"}, false, M::Window},
        {{"--import-access", "old.mdb", "--report", "daily", "--device", "1", "--from", "01.12.2026"},
         false,
         M::Window},
    };
    // Each row gets a fresh CommandLine, so a field set by one row cannot make a later row pass.
    for (const Case& c : cases) {
        CommandLine cmd;
        QString error;
        const bool ok = CommandLine::parse(c.args, &cmd, &error);
        // The joined arguments go into the failure message, so a broken row can be found in the
        // output.
        EXPECT_EQ(ok, c.ok) << c.args.join(' ').toStdString();
        if (ok) {
            EXPECT_EQ(cmd.mode, c.mode) << c.args.join(' ').toStdString();
        } else {
            // Every refusal must explain itself, so an empty error counts as a failure even when
            // false was returned correctly.
            EXPECT_FALSE(error.isEmpty());
        }
    }
    // The table only checks modes, so a separate parse confirms that the option values are copied
    // into the result: folder "/x" and cycles 4.
    CommandLine cmd;
    QString error;
    ASSERT_TRUE(
        CommandLine::parse({"--headless", "--folder", "/x", "--cycles", "4"}, &cmd, &error));
    EXPECT_EQ(cmd.folder, QStringLiteral("/x"));
    EXPECT_EQ(cmd.cycles, 4);
}

}  // namespace
