/*
 * Gives the device list its sort keys and its filter. DeviceRow::operator< asks its tree widget
 * for the sort column and picks a comparison: CompareNumbers for the number and location texts,
 * StatusSeverity for the status kept in the first cell's kIconRole, and parsed values for the G,
 * V+ and V- cells. A tie, and any other column, falls back to the order number in kOrderRole.
 * DeviceSort::next turns header clicks into a three-step cycle.
 */
#include "app/DeviceRows.h"

#include <QTreeWidget>
#include <cmath>
#include <limits>

#include "core/NumberText.h"
#include "devices/TDevItem.h"

// Unknown status values sort after normal ones, at 5.
int StatusSeverity(int status) {
    switch (status) {
        case StatusLinkError:
            return 0;
        case StatusStopped:
            return 1;
        case StatusPolling:
            return 2;
        case StatusWaiting:
            return 3;
        case StatusNormal:
            return 4;
        default:
            return 5;
    }
}

// Walks both strings in step and compares a digit run in each as a whole number. Example: "A007"
// against "a7" gives 1. The letters fold equal, and both runs are 7 once zeros are skipped. The
// longer raw run "007" then comes after.
int CompareNumbers(const QString& a, const QString& b) {
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && a[ei].isDigit()) ++ei;
            while (ej < b.size() && b[ej].isDigit()) ++ej;
            // Leading zeros do not make a number larger; equal values fall back to the length.
            qsizetype zi = i, zj = j;
            while (zi + 1 < ei && a[zi] == u'0') ++zi;
            while (zj + 1 < ej && b[zj] == u'0') ++zj;
            // More significant digits means a larger number: "9" against "10" gives -1.
            if (ei - zi != ej - zj) return ei - zi < ej - zj ? -1 : 1;
            for (qsizetype k = 0; k < ei - zi; ++k)
                if (a[zi + k] != b[zj + k]) return a[zi + k] < b[zj + k] ? -1 : 1;
            if (ei - i != ej - j) return ei - i < ej - j ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        const QChar ca = a[i].toCaseFolded(), cb = b[j].toCaseFolded();
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // When one string is a prefix of the other, the shorter comes first: "AB" before "AB1".
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j ? -1 : 1;
    return 0;
}

bool MatchesFilter(const TDevItem& d, const QString& filter) {
    if (filter.isEmpty()) return true;
    for (const QString* field : {&d.DevNumber, &d.DevName, &d.DevInfo})
        if (field->contains(filter, Qt::CaseInsensitive)) return true;
    return false;
}

namespace {

// A value cell's number; "???" and other texts lie below every number.
double cellValue(const QString& text) {
    if (const auto v = numtext::parseFloat(text)) return *v;
    return -std::numeric_limits<double>::infinity();
}

}  // namespace

bool DeviceRow::operator<(const QTreeWidgetItem& other) const {
    const QTreeWidget* list = treeWidget();
    // Without a tree widget the row-number column is used, which falls through to the list's own
    // order.
    const int column = list ? list->sortColumn() : ColRowNumber;
    const int ownOrder = data(ColRowNumber, kOrderRole).toInt();
    const int otherOrder = other.data(ColRowNumber, kOrderRole).toInt();
    int c = 0;
    switch (column) {
        case ColNumber:
            c = CompareNumbers(text(ColNumber), other.text(ColNumber));
            break;
        case ColInfo:
            c = CompareNumbers(text(ColInfo), other.text(ColInfo));
            break;
        case ColStatus:
            c = StatusSeverity(data(ColRowNumber, kIconRole).toInt()) -
                StatusSeverity(other.data(ColRowNumber, kIconRole).toInt());
            break;
        case ColG:
        case ColVplus:
        case ColVminus: {
            const double a = cellValue(text(column)), b = cellValue(other.text(column));
            c = a < b ? -1 : (b < a ? 1 : 0);
            break;
        }
        default:
            break;
    }
    // Equal keys keep the list's own order, so a sort never shuffles rows that tie.
    return c != 0 ? c < 0 : ownOrder < otherOrder;
}

// Example: with column 4 ascending, clicking 4 gives descending, and clicking 4 again gives the
// default (column -1). Clicking 5 at any time starts 5 ascending.
DeviceSort DeviceSort::next(int clicked) const {
    if (clicked != column) return {clicked, Qt::AscendingOrder};
    if (order == Qt::AscendingOrder) return {clicked, Qt::DescendingOrder};
    return {};
}
