#pragma once

#include <QStringList>

// ulm12db --copy-store-to-server: moves an installation's measurements from its file base.mdb
// to the server named in its settings. Exit 0 only when every row of the file is on the server,
// 1 otherwise (the reason on standard error).
int RunCopyStoreToServer();

// ulm12db --prepare-server LOGIN[,LOGIN...]: readies the server named in the settings for stations
// with logins of their own (serverstore::PrepareServer), as the administrator's login of
// PGUSER/PGPASSWORD when set, else of [Database]. Exit 0 when done, 1 with the reason.
int RunPrepareServer(const QStringList& logins);
