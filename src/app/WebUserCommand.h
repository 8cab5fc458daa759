#pragma once

struct CommandLine;

// ulm12db --web-user add NAME | remove NAME | list: the users of the web view in the folder's
// web-users file. A new password is asked twice without echo on a terminal, or read as the first
// line of standard input otherwise. Exit 0 on success, 1 with the reason on standard error.
int RunWebUserCommand(const CommandLine& cmd);
