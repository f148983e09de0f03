#include "app/DlmsConst.h"

#include <cstddef>

namespace app {

namespace {

struct TUnitRow {
    std::uint16_t code;
    const char* symbol;
};

// COSEM unit enumeration codes and the short symbols the register maps use. 58, 59, 68, 69 and everything
// above 72 have no row.
constexpr TUnitRow kUnits[] = {
    {1, "a"},       {2, "mo"},          {3, "wk"},        {4, "d"},        {5, "h"},          {6, "min"},
    {7, "s"},       {8, "deg"},         {9, "degC"},      {10, "currency"}, {11, "m"},        {12, "m/s"},
    {13, "m3"},     {14, "m3"},         {15, "m3/h"},     {16, "m3/h"},    {17, "m3/d"},      {18, "m3/d"},
    {19, "l"},      {20, "kg"},         {21, "N"},        {22, "Nm"},      {23, "Pa"},        {24, "bar"},
    {25, "J"},      {26, "J/h"},        {27, "W"},        {28, "VA"},      {29, "var"},       {30, "Wh"},
    {31, "VAh"},    {32, "varh"},       {33, "A"},        {34, "C"},       {35, "V"},         {36, "V/m"},
    {37, "F"},      {38, "R"},          {39, "Rm2/m"},    {40, "Wb"},      {41, "T"},         {42, "A/m"},
    {43, "H"},      {44, "Hz"},         {45, "1/(Wh)"},   {46, "1/(varh)"}, {47, "1/(VAh)"},  {48, "V2h"},
    {49, "A2h"},    {50, "kg/s"},       {51, "S, mho"},   {52, "K"},       {53, "1/(V2h)"},   {54, "1/(A2h)"},
    {55, "1/m3"},   {56, "%"},          {57, "Ah"},       {60, "Wh/m3"},   {61, "J/m3"},      {62, "Mol %"},
    {63, "g/m3"},   {64, "Pa s"},       {65, "J/kg"},     {66, "g/cm\xC2\xB2"}, {67, "atm"},  {70, "dBm"},
    {71, "db\xC2\xB5V"}, {72, "dB"},
};
static_assert(sizeof(kUnits) / sizeof(kUnits[0]) == 68, "the unit table has 68 rows");

struct TManufacturerRow {
    const char* code;
    const char* name;
};

// Three-letter manufacturer identifications, sorted by code; the first row of a code counts.
constexpr TManufacturerRow kManufacturers[] = {
    {"ABB", "ABB AB"},
};

}  // namespace

std::string UnitSymbol(std::uint16_t code) {
    for (const TUnitRow& r : kUnits)
        if (r.code == code) return r.symbol;
    return {};
}

std::string ManufacturerName(const std::string& code) {
    for (const TManufacturerRow& r : kManufacturers)
        if (code == r.code) return r.name;
    return {};
}

}  // namespace app
