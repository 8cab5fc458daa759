/*
 * Builds hourly summaries of a meter straight from its raw current-values rows and checks them
 * against the summaries the store keeps. HoursFromRawRows groups the rows by hour and sorts each
 * hour itself, giving an independent answer. ExpectSameHours compares two lists hour by hour.
 * ExpectSummariesMatchRawRows joins the two for what readers get, and StoredSummaryRows reads the
 * summary table directly for tests that look at it alone.
 */
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <cmath>
#include <map>
#include <vector>

#include "store/Database.h"
#include "store/HourSummaries.h"
#include "store/Schema.h"

// The hourly summaries of a meter as its raw rows give them, computed here on their own (by
// sorting each hour's rows) rather than by the code under test.
inline std::vector<summaries::Hour> HoursFromRawRows(Database& db, const QString& n) {
    struct Row {
        double stamp;
        double v[summaries::kValues];
    };
    std::map<double, std::vector<Row>> byHour;
    auto c = db.prepare(QStringLiteral("SELECT QueryDate, Gplus, Gminus, Vplus, Vminus FROM ") +
                        schema::TableName(n, QStringLiteral("_T")));
    // EXPECT rather than ASSERT: gtest's ASSERT macros return void and cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(c);
    while (c && c->next()) {
        Row r{c->columnDouble(0), {}};
        for (int v = 0; v < summaries::kValues; ++v) r.v[v] = c->columnDouble(v + 1);
        // The std::map keeps hours in ascending order, so the result is in time order. Every hour
        // it creates gets at least one row, so front() and back() below are never taken on an
        // empty vector.
        byHour[summaries::HourStart(r.stamp)].push_back(r);
    }
    std::vector<summaries::Hour> hours;
    for (auto& [start, rows] : byHour) {
        // The SELECT has no ORDER BY, so rows may arrive in any order. Sorting by stamp is what
        // makes first and last mean earliest and latest.
        std::sort(rows.begin(), rows.end(),
                  [](const Row& a, const Row& b) { return a.stamp < b.stamp; });
        summaries::Hour h;
        h.start = start;
        h.rows = std::int64_t(rows.size());
        h.firstDate = rows.front().stamp;
        h.lastDate = rows.back().stamp;
        for (int v = 0; v < summaries::kValues; ++v) {
            summaries::ValueSummary& s = h.values[std::size_t(v)];
            s.first = rows.front().v[v];
            s.last = rows.back().v[v];
            // Seeding min and max with the first value avoids needing infinities as starting
            // values.
            s.min = s.max = s.first;
            s.sum = 0;
            for (const Row& r : rows) {
                s.min = std::min(s.min, r.v[v]);
                s.max = std::max(s.max, r.v[v]);
                s.sum += r.v[v];
            }
        }
        hours.push_back(h);
    }
    return hours;
}

// Whether two lists of hours are the same (sums to rounding, stamps to the millisecond the
// server keeps).
inline void ExpectSameHours(const std::vector<summaries::Hour>& stored,
                            const std::vector<summaries::Hour>& expected, const QString& n) {
    ASSERT_EQ(stored.size(), expected.size()) << n.toStdString();
    // Stamps count in days, so one millisecond is 1/86400000 of a day.
    const double ms = 1.0 / 86400000.0;
    for (std::size_t k = 0; k < stored.size(); ++k) {
        const summaries::Hour &s = stored[k], &e = expected[k];
        SCOPED_TRACE(n.toStdString() + " hour " + std::to_string(k));
        EXPECT_NEAR(s.start, e.start, ms);
        EXPECT_EQ(s.rows, e.rows);
        EXPECT_NEAR(s.firstDate, e.firstDate, ms);
        EXPECT_NEAR(s.lastDate, e.lastDate, ms);
        for (int v = 0; v < summaries::kValues; ++v) {
            const auto &a = s.values[std::size_t(v)], &b = e.values[std::size_t(v)];
            // Min, max, first and last are copies of single row values, so they must match
            // exactly. Only sums collect rounding from the order of addition.
            EXPECT_EQ(a.min, b.min) << summaries::ValueName(v);
            EXPECT_EQ(a.max, b.max) << summaries::ValueName(v);
            EXPECT_EQ(a.first, b.first) << summaries::ValueName(v);
            EXPECT_EQ(a.last, b.last) << summaries::ValueName(v);
            // The tolerance is relative, with a floor of 1. A sum of 5000 may differ by 5e-6,
            // while a sum of 0.2 may differ by 1e-9.
            EXPECT_NEAR(a.sum, b.sum, 1e-9 * std::max(1.0, std::fabs(b.sum)))
                << summaries::ValueName(v);
        }
    }
}

// Whether the summaries of meter `n` that readers get are those of its raw rows.
inline void ExpectSummariesMatchRawRows(Database& db, const QString& n) {
    std::vector<summaries::Hour> stored;
    QString error;
    ASSERT_TRUE(summaries::ReadHours(db, n, -600000, 2900000, &stored, &error))
        << error.toStdString();
    ExpectSameHours(stored, HoursFromRawRows(db, n), n);
}

// The rows of the summary table itself, in time order, without the readers' open hour.
inline std::vector<summaries::Hour> StoredSummaryRows(Database& db, const QString& n) {
    std::vector<summaries::Hour> hours;
    auto c = db.prepare(
        QStringLiteral(
            "SELECT HourStart, RowCount, FirstDate, LastDate, GplusMin, GplusMax, "
            "GplusFirst, GplusLast, GplusSum, GminusMin, GminusMax, GminusFirst, "
            "GminusLast, GminusSum, VplusMin, VplusMax, VplusFirst, VplusLast, VplusSum, "
            "VminusMin, VminusMax, VminusFirst, VminusLast, VminusSum FROM ") +
        summaries::SummaryTable(n) + QStringLiteral(" ORDER BY HourStart"));
    EXPECT_TRUE(c);
    while (c && c->next()) {
        summaries::Hour h;
        int k = 0;
        h.start = c->columnDouble(k++);
        h.rows = c->columnInt(k++);
        h.firstDate = c->columnDouble(k++);
        h.lastDate = c->columnDouble(k++);
        for (auto& v : h.values)
            for (double* x : {&v.min, &v.max, &v.first, &v.last, &v.sum}) *x = c->columnDouble(k++);
        hours.push_back(h);
    }
    return hours;
}
