/*
 * Implements the slot bookkeeping of DeviceTable and the status texts. Freeing and filling both
 * replace the whole record and advance the slot's generation, so code that kept the old generation
 * can see any change of occupant.
 */
#include "devices/DeviceTable.h"

QString StatusText(int status) {
    switch (status) {
        case StatusStopped:
            return QStringLiteral("Остановлен");
        case StatusNormal:
            return QStringLiteral("Норма");
        case StatusLinkError:
            return QStringLiteral("Ошибка связи");
        case StatusPolling:
            return QStringLiteral("Опрос");
        case StatusWaiting:
            return QStringLiteral("Ожидание");
        default:
            return QString();
    }
}

// Returns the lowest index, so a freed slot is reused before any higher one.
int DeviceTable::FindFreeSlot() const {
    for (int i = 0; i < kDeviceSlots; ++i)
        if (!m_slots[static_cast<std::size_t>(i)].InUse) return i;
    return -1;
}

// The index is not checked and must lie in 0..kDeviceSlots-1.
void DeviceTable::FreeSlot(int index) {
    m_slots[static_cast<std::size_t>(index)] = TDevItem{};
    ++m_generation[static_cast<std::size_t>(index)];
}

// Every slot's generation advances, including slots that were already empty.
void DeviceTable::FreeAll() {
    for (int i = 0; i < kDeviceSlots; ++i) FreeSlot(i);
}

void DeviceTable::FillSlot(int index, const TDevItem& item) {
    m_slots[static_cast<std::size_t>(index)] = item;
    ++m_generation[static_cast<std::size_t>(index)];
}

int DeviceTable::UsedCount() const {
    int n = 0;
    for (const TDevItem& d : m_slots) n += d.InUse ? 1 : 0;
    return n;
}
