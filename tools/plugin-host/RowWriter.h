// Parsed rows as text for standard output: JSON lines or CSV.
//
// A plug-in delivers its rows in one named-value list, each row ended by a "$NEW_ROW$" separator
// item (the last one may lack it):
//
//   DATE_TIME_STAMP=46003.5 | ENERGY=1234.5 | $NEW_ROW$ | DATE_TIME_STAMP=46003.5 | ENERGY=99 | $NEW_ROW$
//
// JSON lines, one object per row, keys in the order of the items:
//   {"DATE_TIME_STAMP":"2025-12-12T12:00:00","ENERGY":1234.5}
//   {"DATE_TIME_STAMP":"2025-12-12T12:00:00","ENERGY":99}
//
// CSV: a header line before the first row and before every row whose names differ from the last
// header, then one line per row:
//   DATE_TIME_STAMP,ENERGY
//   2025-12-12T12:00:00,1234.5
//
// Values: integers, reals (shortest text that reads back the same), currency and decimals are
// numbers; Booleans are 1 or 0; date-times are ISO 8601 local time (".mmm" only when the
// milliseconds are not zero); text is a string; binary values are hex text (upper case); other
// arrays are their elements' texts joined by ','; empty, null, errors and reals that are not
// finite are null.
//
// Binary values: byte arrays; the raw packets "FULL_DATA_PACKET" and "DATA_PACKET" (see
// RecoverPacketBytes); and text that holds control characters other than tab, CR and LF (an octet
// string that is not text), written as the hex of its ANSI bytes:
//   DATA_PACKET 00 01 00 01 00 10 ... (bytes)   ->   "DATA_PACKET":"000100010010..."
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/Variant.h"

namespace lumo {
class TlumoParamsList;
}

namespace host {

struct Row {
  std::vector<std::pair<std::string, plat::Variant>> Items;
};

// The rows of a delivered list; rows without items (two separators in a row) are skipped.
std::vector<Row> ExtractRows(const lumo::TlumoParamsList& list);

// Separator of the packets in a call's raw data block.
inline constexpr char kRawTextSeparator[] = "<{[::]}>";

// Replaces the text of the raw packet fields ("FULL_DATA_PACKET", "DATA_PACKET", any case) with
// their bytes (a byte array). The plug-in hands them over as ANSI text, and the code page has no
// characters for a few bytes (0x81, 0x8D, 0x8F, 0x90, 0x9D in Windows-1252), so the bytes are taken
// from the call's raw data block (packets joined by kRawTextSeparator) when one of its packets reads
// as that text; otherwise the text is converted back to ANSI.
void RecoverPacketBytes(std::vector<Row>& rows, const std::string& rawBlock);

// True when a text value is binary: it holds a control character other than tab, CR and LF.
bool LooksBinary(const std::string& utf8);

// ISO 8601 text of an OLE date ("YYYY-MM-DDTHH:MM:SS[.mmm]"), rounded to the millisecond; empty
// when the date is not finite or outside the years 100..9999.
std::string OleDateToIso(double oleDate);

// Text of a value as a JSON value ("null", a number, or a quoted string).
std::string JsonValue(const plat::Variant& v);
// A JSON string literal of UTF-8 text; control characters are escaped, bytes that are not valid
// UTF-8 are written as \u00XX (their Latin-1 reading), so every line is valid JSON.
std::string JsonString(const std::string& utf8);

// Writes rows as text; Write appends the lines of one row (each ended by '\n') to out.
class RowWriter {
 public:
  virtual ~RowWriter() = default;
  virtual void Write(const Row& row, std::string& out) = 0;
};

class JsonLinesWriter : public RowWriter {
 public:
  void Write(const Row& row, std::string& out) override;
};

class CsvWriter : public RowWriter {
 public:
  void Write(const Row& row, std::string& out) override;
  // One CSV field (quoted when needed).
  static std::string Field(const std::string& text);

 private:
  std::vector<std::string> Header_;
  bool HaveHeader_ = false;
};

}  // namespace host
