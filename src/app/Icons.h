#pragma once

#include <QIcon>
#include <QPixmap>

// The program's pictures, drawn by the program itself: the toolbar set (16 x 16, numbered as the
// main window uses them) and the state set (12 x 16: device statuses and log levels).
namespace icons {

// Toolbar set: 0 floppy, 3 window, 4 stop square, 5 start triangle, 6 gears, 7 green ball,
// 11 new, 12 edit, 13 delete document, 14 black X, 15 open folder, 16 chart, 17 door,
// 24 spreadsheet, 25 red circular arrow, 28 hourglass, 29 red window, 30 window with arrow,
// 31 clock. Other numbers give an empty picture.
QPixmap toolbar(int number);
constexpr int kToolbarCount = 32;
bool toolbarHasPicture(int number);

// State set: 0 empty, 1 blue tick, 2 red cross, 3 green triangle, 4 pause bars, 5 letter i,
// 18 small green device.
QPixmap state(int number);

// Registers the program's compiled-in resources (pictures); call once before the first window.
void initResources();

// The program icon (window, tray, desktop entry).
QIcon program();
// The device picture of the selected-device panel (55 x 64).
QPixmap devicePicture();

}  // namespace icons
