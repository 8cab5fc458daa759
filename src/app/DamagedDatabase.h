#pragma once

#include <QString>
#include <functional>

class AppCore;
class QWidget;

// The window's answer to a damaged base.mdb at start-up: it says so and offers the restore
// command; the database is never written until a restore has replaced it.
namespace damageddatabase {

// Asks whether to restore, lets the operator choose a backup (through `chooseBackup`, the
// window's file dialog when empty) and restores it, as often as the operator asks. True when the
// database is open afterwards; start-up then goes on with AppCore::FinishStartup.
bool OfferRestore(AppCore& core, const QString& message, QWidget* owner = nullptr,
                  std::function<QString()> chooseBackup = {});

}  // namespace damageddatabase
