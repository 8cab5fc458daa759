#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "devices/TDevItem.h"

constexpr int kDeviceSlots = 512;

// The one in-memory list of meters, shared by the window, the poll engine, reports and graphs.
// Lives on the main thread; the poll engine reaches it as TDevItem.h describes.
//
// Every slot carries a generation number that changes whenever the slot is freed or filled, so a
// poll turn that began before a device was deleted or replaced can tell that its results no
// longer belong to the slot.
class DeviceTable {
public:
    DeviceTable() = default;
    DeviceTable(const DeviceTable&) = delete;
    DeviceTable& operator=(const DeviceTable&) = delete;

    TDevItem& operator[](int index) { return m_slots[static_cast<std::size_t>(index)]; }
    const TDevItem& operator[](int index) const { return m_slots[static_cast<std::size_t>(index)]; }
    static constexpr int size() { return kDeviceSlots; }

    // Lowest free slot index, or -1 when all 512 are used.
    int FindFreeSlot() const;
    // Sets every field of the slot to zero, empty or false.
    void FreeSlot(int index);
    void FreeAll();
    // Puts a new record into a slot (load or add) and starts a new generation.
    void FillSlot(int index, const TDevItem& item);
    int UsedCount() const;

    // Devices of devices.lst that the table did not take (a refused number, past the 512th
    // slot, after a gap in the section numbers), as they were read. Saving the list writes them
    // back after the table's devices, so a list is never emptier than the operator made it.
    const std::vector<TDevItem>& setAside() const { return m_setAside; }
    void setSetAside(std::vector<TDevItem> items) { m_setAside = std::move(items); }

    std::uint64_t generation(int index) const {
        return m_generation[static_cast<std::size_t>(index)];
    }

private:
    std::array<TDevItem, kDeviceSlots> m_slots{};
    std::array<std::uint64_t, kDeviceSlots> m_generation{};
    std::vector<TDevItem> m_setAside;
};
