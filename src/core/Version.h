#pragma once

#include <QString>

// The program title: application title, main window caption, tray tip and caption of the main
// window's message boxes.
inline const QString kProgramTitle = QStringLiteral("Ulm12DB v0.68");
