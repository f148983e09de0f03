/*
 * Maps COSEM unit codes and three-letter manufacturer codes to display text through two fixed
 * tables private to this file. UnitSymbol and ManufacturerName each walk their table from the
 * first row and return the text of the first row whose code matches, or empty text when none does.
 * The tables are constant, so the lookups share no mutable state and can be called from any
 * thread.
 */
#include "app/DlmsConst.h"

#include <cstddef>

namespace app {

namespace {

// One row of the unit table: the numeric enumeration code and a pointer to a string literal
// holding its symbol, which lives for the whole program.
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
// 72 codes from 1 to 72, less the four skipped ones (58, 59, 68, 69), give 68 rows, so adding or
// dropping a row fails the build until this count is updated with it.
static_assert(sizeof(kUnits) / sizeof(kUnits[0]) == 68, "the unit table has 68 rows");

// Both fields point at string literals; code is compared as whole text with the caller's string,
// so only a query of exactly the same characters finds the row.
struct TManufacturerRow {
    const char* code;
    const char* name;
};

// Three-letter manufacturer identifications (FLAG / DLMS UA list), sorted by code; the first row of a code
// counts. Not the whole published list: the rows here are the makers whose codes could be confirmed. Names
// are UTF-8.
constexpr TManufacturerRow kManufacturers[] = {
    {"ABB", "ABB AB"},
    {"ACE", "Actaris (Electricity)"},
    {"ACG", "Actaris (Gas)"},
    {"ACW", "Actaris (Water and Heat)"},
    {"ADN", "Aidon Oy"},
    {"AEG", "AEG"},
    {"AMT", "Aquametro"},
    {"APA", "Apator SA"},
    {"BAR", "Baer Industrie-Elektronik GmbH"},
    {"BEC", "Berg Energiekontrollsysteme GmbH"},
    {"BER", "Bernina Electronic AG"},
    {"BMT", "BMETERS srl"},
    {"BSE", "Basari Elektronik A.S."},
    {"BST", "BESTAS Elektronik Optik"},
    {"CBI", "Circuit Breaker Industries"},
    {"CLO", "Clorius Raab Karcher Energie Service A/S"},
    {"CON", "Conlog"},
    {"CZM", "Cazzaniga S.p.A."},
    {"DAN", "Danubia"},
    {"DFS", "Danfoss A/S"},
    {"DME", "DIEHL Metering"},
    {"DZG", "Deutsche Z\xC3\xA4" "hlergesellschaft"},
    {"EDM", "EDMI Pty. Ltd."},
    {"EFE", "Engelmann Sensor GmbH"},
    {"EIT", "EnergyICT"},
    {"ELG", "Elgama-Elektronika"},
    {"ELM", "Elektromed Elektronik Ltd"},
    {"ELS", "Elster GmbH"},
    {"ELV", "Elvaco AB"},
    {"EMH", "EMH Elektrizit\xC3\xA4" "tsz\xC3\xA4" "hler GmbH & Co KG"},
    {"EMO", "Enermet"},
    {"EMU", "EMU Elektronik AG"},
    {"ESY", "EasyMeter GmbH"},
    {"EUR", "Eurometers Ltd"},
    {"FML", "Siemens Measurements Ltd. (Ferranti)"},
    {"GAV", "Carlo Gavazzi Controls S.p.A."},
    {"GEC", "GEC Meters Ltd."},
    {"GMC", "GMC-I Messtechnik GmbH (Gossen Metrawatt)"},
    {"GSP", "Ingenieurb\xC3\xBC" "ro Gasperowicz"},
    {"GWF", "Gas- und Wassermesserfabrik AG"},
    {"HEG", "Hamburger Elektronik Gesellschaft"},
    {"HEL", "Heliowatt"},
    {"HLY", "Holley Metering Limited"},
    {"HTC", "Horstmann Timers and Controls Ltd."},
    {"HXE", "Hexing Electrical Co., Ltd."},
    {"HYD", "Hydrometer GmbH"},
    {"ICM", "Intracom"},
    {"ISK", "Iskraemeco"},
    {"IST", "ista Deutschland GmbH"},
    {"ITF", "ITF Fr\xC3\xB6" "schl GmbH"},
    {"JAN", "Janitza electronics GmbH"},
    {"KAM", "Kamstrup A/S"},
    {"KFM", "Shenzhen Kaifa Technology Co., Ltd."},
    {"KHL", "Kohler"},
    {"KKE", "KK-Electronic A/S"},
    {"KRO", "Kromschr\xC3\xB6" "der"},
    {"KST", "Kundo SystemTechnik GmbH"},
    {"LAS", "Lansen Systems AB"},
    {"LEM", "LEM HEME Ltd."},
    {"LGB", "Landis+Gyr Energy Management (UK) Ltd."},
    {"LGZ", "Landis+Gyr AG"},
    {"LML", "LUMEL"},
    {"LSE", "Landis & Staefa electronic"},
    {"LSP", "Landis & Staefa production"},
    {"MAD", "Maddalena S.p.A."},
    {"MEI", "H. Meinecke AG"},
    {"MKS", "MAK-SAY Elektrik Elektronik"},
    {"MNS", "MANAS Elektronik"},
    {"MPS", "Multiprocessor Systems Ltd"},
    {"MTC", "Metering Technology Corporation"},
    {"NIS", "Nisko Industries"},
    {"NMS", "Nisko Advanced Metering Solutions"},
    {"NRM", "Norm Elektronik"},
    {"NZR", "Nordwestdeutsche Z\xC3\xA4" "hlerrevision"},
    {"ONR", "ONUR Elektroteknik"},
    {"PAD", "PadMess GmbH"},
    {"PIK", "Pikkerton GmbH"},
    {"PMG", "Spanner-Pollux GmbH"},
    {"PRI", "Polymeters Response International Ltd."},
    {"QDS", "QUNDIS GmbH"},
    {"RAM", "Rossweiner Armaturen und Messger\xC3\xA4" "te GmbH"},
    {"RAS", "Hydrometer GmbH"},
    {"REL", "Relay GmbH"},
    {"RKE", "Raab Karcher ES"},
    {"SAP", "Sappel"},
    {"SBC", "Saia-Burgess Controls"},
    {"SCH", "Schnitzel GmbH"},
    {"SEN", "Sensus GmbH"},
    {"SIE", "Siemens AG"},
    {"SLB", "Schlumberger Industries Ltd."},
    {"SME", "Siame"},
    {"SML", "Siemens Measurements Ltd."},
    {"SOF", "softflow.de GmbH"},
    {"SON", "Sontex SA"},
    {"SPL", "Sappel"},
    {"SPX", "Sensus Metering Systems"},
    {"SVM", "AB Svensk V\xC3\xA4" "rmem\xC3\xA4" "tning SVM"},
    {"TCH", "Techem Service AG"},
    {"TIP", "TIP Th\xC3\xBC" "ringer Industrie Produkte GmbH"},
    {"UAG", "Uher"},
    {"UGI", "United Gas Industries"},
    {"VPI", "Van Putten Instruments B.V."},
    {"WMO", "Westermo Teleindustri AB"},
    {"WZG", "Neumann & Co. Wasserz\xC3\xA4" "hler Glaubitz GmbH"},
    {"YTE", "Yuksek Teknoloji"},
    {"ZAG", "Zellweger Uster AG"},
    {"ZAP", "Zaptronix"},
    {"ZIV", "ZIV Aplicaciones y Tecnologia, S.A."},
    {"ZPA", "ZPA Smart Energy a.s."},
    {"ZRI", "Zenner International GmbH & Co. KG"},
};

}  // namespace

// A linear search that does not rely on the order of the rows. For example, code 30 stops at {30,
// "Wh"} and returns "Wh", and code 58 runs past all 68 rows. Codes 13 and 14 both give "m3", as do
// 15 and 16 with "m3/h", so a symbol does not identify its code.
std::string UnitSymbol(std::uint16_t code) {
    for (const TUnitRow& r : kUnits)
        if (r.code == code) return r.symbol;
    // Any code without a row gets empty text here, including 0 and every code above 72.
    return {};
}

// std::string == against the row's C string is exact and case-sensitive: "KAM" finds its row, but
// "kam" or "KAM " does not. The search is linear, so it does not depend on the rows being sorted.
std::string ManufacturerName(const std::string& code) {
    for (const TManufacturerRow& r : kManufacturers)
        if (code == r.code) return r.name;
    // Empty text for any code without a row, an empty query included.
    return {};
}

}  // namespace app
