#pragma once

// ulm12db --copy-store-to-server: moves an installation's measurements from its file base.mdb
// to the server named in its settings. Exit 0 only when every row of the file is on the server,
// 1 otherwise (the reason on standard error).
int RunCopyStoreToServer();
