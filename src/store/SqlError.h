#pragma once

#include <QString>

// How a statement failed.
struct SqlError {
    QString message;            // the engine's message
    bool duplicateKey = false;  // a row with the same key exists
    bool storeAway = false;     // the database server cannot be reached now (it was logged once)
    // The store refused the statement for a reason of its own, not of the row: a locked or
    // read-only file, a full disk, a server that is read-only or denies the permission, a table
    // that is missing (then `tableMissing` too). The same statement may succeed later.
    bool storeRefused = false;
    bool tableMissing = false;
    // Whether the store, not the statement, is at fault: what failed may be kept and retried.
    bool storeFault() const { return storeAway || storeRefused; }
};
