#pragma once

// Current-values rows put straight onto a benchmark's server, the fastest way it takes them.
#include <libpq-fe.h>

#include <cstdio>
#include <functional>
#include <string>

#include "store/postgres/PgDialect.h"

namespace bench {

inline void ServerExec(PGconn* c, const std::string& sql) {
    PQclear(PQexec(c, sql.c_str()));
}

// Row i: its stamp (an OLE date-time), the signed flow g (Gplus when positive, else Gminus) and
// the volume v.
using CurrentRow = std::function<void(int i, double* stamp, double* g, double* v)>;

// `rows` rows of `table` (a quoted name of a current-values table) in one COPY, then analysed.
inline void CopyCurrentRows(PGconn* c, const std::string& table, int rows, const CurrentRow& row) {
    ServerExec(c, "BEGIN");
    ServerExec(c, "COPY " + table + " (QueryDate, Gplus, Gminus, Vplus, Vminus) FROM STDIN");
    std::string text;
    char line[160];
    for (int i = 0; i < rows; ++i) {
        double stamp = 0, g = 0, v = 0;
        row(i, &stamp, &g, &v);
        const int len = std::snprintf(line, sizeof line, "%s\t%.4f\t%.4f\t%.4f\t0\n",
                                      pgdialect::TimestampText(stamp).toLatin1().constData(),
                                      g > 0 ? g : 0, g > 0 ? 0 : -g, v);
        text.append(line, std::size_t(len));
        if (text.size() > (1 << 20)) {
            PQputCopyData(c, text.data(), int(text.size()));
            text.clear();
        }
    }
    PQputCopyData(c, text.data(), int(text.size()));
    PQputCopyEnd(c, nullptr);
    PQclear(PQgetResult(c));
    ServerExec(c, "COMMIT");
    ServerExec(c, "VACUUM ANALYZE " + table);
}

}  // namespace bench
