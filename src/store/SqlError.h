#pragma once

#include <QString>

// How a statement failed.
struct SqlError {
    QString message;            // the engine's message
    bool duplicateKey = false;  // a row with the same key exists
    bool storeAway = false;     // the database server cannot be reached now (it was logged once)
};
