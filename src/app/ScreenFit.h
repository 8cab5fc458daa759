#pragma once

#include <QSize>

class QWidget;

// Windows that must fit the screen they open on, whatever its size and scaling.
namespace screenfit {

// The client size a window can have on the screen it shows on (or the primary screen), leaving
// room for the window manager's frame and title bar.
QSize AvailableClientSize(const QWidget* window);

// `wanted`, shrunk where it would not fit AvailableClientSize().
QSize Fit(const QWidget* window, const QSize& wanted);

}  // namespace screenfit
