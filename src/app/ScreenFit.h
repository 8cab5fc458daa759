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

class QLineEdit;

// Texts that must never be cut mid-word.
namespace textfit {

// Every plain tool tip under `root` (and its own) becomes rich text, which the tip window wraps
// at a readable width instead of running past the screen's edge.
void WrapToolTips(QWidget* root);

// The field is at least as wide as its placeholder text.
void FitPlaceholder(QLineEdit* field);

}  // namespace textfit
