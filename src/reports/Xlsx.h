#pragma once

#include <QByteArray>
#include <QString>
#include <map>
#include <variant>
#include <vector>

// Spreadsheet workbooks in Office Open XML (.xlsx), read and written directly: a zip of XML parts.
namespace xlsx {

// A cell value of the data block and its type.
struct Text {
    QString value;
};
struct Number {
    double value;
};
struct DateTime {
    double value;
};  // OLE date-time, shown as date and time
struct Date {
    double value;
};  // OLE date-time of a whole day, shown as a date
struct TimeOfDay {
    double value;
};  // a fraction of a day, shown as a time
struct Currency {
    double value;
};
struct Integer {
    int value;
};
using Cell =
    std::variant<std::monostate, Text, Number, DateTime, Date, TimeOfDay, Currency, Integer>;

// The 80 x 80 block A1:CB80 written into the data sheet.
class Block {
public:
    static constexpr int kSize = 80;
    void set(const QString& address, Cell value);  // "AZ15"
    void set(int row, int column, Cell value);     // 1-based
    const Cell& at(int row, int column) const;
    static int ColumnOf(const QString& letters);  // "A" = 1, "CB" = 80

private:
    std::vector<Cell> m_cells = std::vector<Cell>(kSize * kSize);
};

// The parts of a zip archive by name.
using Parts = std::map<QString, QByteArray>;
bool ReadZip(const QString& path, Parts* parts, QString* error);
bool WriteZip(const QString& path, const Parts& parts, QString* error);

// Copies the template to `output` with the block written into its second worksheet (every cell of
// A1:CB80 replaced, empty ones emptied; the template's cells outside that block kept), that
// worksheet hidden, and the workbook marked to recalculate its formulas when opened. Each value
// carries the number format of its kind. The output is written to a temporary file first.
bool FillTemplate(const QString& templatePath, const QString& output, const Block& block,
                  QString* error);

// Reads the data block back from a saved workbook (tests, checks).
bool ReadBlock(const QString& path, std::map<QString, QString>* cells, bool* secondSheetHidden,
               QString* error);

// The number format code of every cell of the second worksheet that has a style ("0.00",
// "dd.mm.yyyy", ...; built-in formats by their usual codes), read back from a saved workbook.
bool ReadCellFormats(const QString& path, std::map<QString, QString>* formats, QString* error);

}  // namespace xlsx
