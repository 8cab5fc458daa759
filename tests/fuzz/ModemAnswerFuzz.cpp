// libFuzzer target: the handling of modem answers. The input is a sequence of answers separated
// by 0x00, as successive text reads deliver them; each goes through the steps the dialler takes.
#include <QByteArray>
#include <QList>
#include <cstddef>
#include <cstdint>

#include "polling/ModemText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray all(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (const QByteArray& raw : all.split('\0')) {
        (void)modemtext::IsOk(raw);
        const QString answer = modemtext::DialAnswer(raw);
        const QString shown = modemtext::Trimmed(answer.toLatin1());
        if (!shown.isEmpty() && (shown.front().unicode() <= 32 || shown.back().unicode() <= 32)) __builtin_trap();
        if (modemtext::IsConnect(answer) && answer.isEmpty()) __builtin_trap();
        if (answer.startsWith(QLatin1String("AT"))) __builtin_trap();
    }
    return 0;
}
