#pragma once

#include <QString>
#include <QTreeWidgetItem>

struct TDevItem;

// The columns of the device list, in their order on screen.
enum DeviceColumn : int {
    ColRowNumber = 0,  // "№ п\п", with the check box and the status icon
    ColNumber,         // "№ прибора"
    ColInfo,           // "Место установки" (DevInfo)
    ColStatus,
    ColG,
    ColVplus,
    ColVminus,
    DeviceColumnCount
};

// Data roles of a device row's first cell.
constexpr int kSlotRole = Qt::UserRole;
constexpr int kIconRole = Qt::UserRole + 1;   // the status shown (its icon's number)
constexpr int kOrderRole = Qt::UserRole + 2;  // place in the list's own order

// A status's place when the list is sorted by status: failures first, normal last.
int StatusSeverity(int status);

// Compares two device numbers as an operator reads them: digit runs as numbers ("9" before
// "10"), letters without regard to case; negative, 0 or positive.
int CompareNumbers(const QString& a, const QString& b);

// Whether a meter is shown under the filter text: its number, type name or location contains
// the text, without regard to letter case. An empty filter shows every meter.
bool MatchesFilter(const TDevItem& device, const QString& filter);

// A row of the device list that sorts by what its column means (numbers as numbers, statuses by
// severity, values as values with "???" below every value) instead of by text.
class DeviceRow : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem& other) const override;
};

// The sort of the device list a header click chooses: a first click sorts ascending, a second
// descending, a third returns to the list's own order (column -1).
struct DeviceSort {
    int column = -1;
    Qt::SortOrder order = Qt::AscendingOrder;
    DeviceSort next(int clicked) const;
    bool active() const { return column >= 0; }
};
