#pragma once

#include <QString>

// Access (Jet) database files as they come from an earlier installation: what kind a file is,
// and whether it is whole enough to be handed to the Jet reading library, which trusts the page
// numbers it finds and is not made for damaged files.
namespace accessfile {

enum class JetFormat {
    None,  // not a Jet file (or not readable)
    Jet3,  // Access 97: pages of 2048 bytes, texts in a Windows code page
    Jet4,  // Access 2000-2003: pages of 4096 bytes, texts in Unicode
    Ace,   // Access 2007 and later (.accdb layout), pages of 4096 bytes, texts in Unicode
};

// The format named by the file's first page (signature and version byte) alone.
JetFormat jetFormatOf(const QString& path);
// Whether the file carries a Jet 3, Jet 4 or ACE signature.
bool isJetFile(const QString& path);
QString formatName(JetFormat format);  // "Jet 3", "Jet 4", "ACE"
int pageSize(JetFormat format);

// Checks what can be checked before the file is read: a readable, non-empty file with a Jet
// signature, made of whole pages, enough of them for the system catalog. Returns false with
// a message that names the file and the fault.
bool checkJetFile(const QString& path, JetFormat* format, QString* error);

}  // namespace accessfile
