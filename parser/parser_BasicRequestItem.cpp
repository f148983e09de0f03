/*
 * Loads request items. SplitCronText cuts a cron text into six named fields, and
 * PollIntervalFromConfig scales the configured poll value to milliseconds. LoadFromXML reads the
 * enabled state, caption, method and schedule from one request element. Assign copies only
 * configuration and resets the sent state.
 */
#include "parser/parser_BasicRequestItem.h"

#include <atomic>
#include <vector>

#include "parser/CronScheduler.h"
#include "parser/VirtualPropertyTreeXMLTypes.h"

namespace parser {

namespace {
// Shared by all items and starting at 1; fetch_add gives concurrent constructors distinct values.
std::atomic<std::uint32_t> gNextItemUid{1};
}  // namespace

bool SplitCronText(const std::string& text, TExportCronParams& aCron) {
    const std::vector<std::string> fields = SplitCronFields(text);
    // The output is cleared before the size check, so a short text leaves every field empty.
    aCron = TExportCronParams{};
    // "0 30 8 * *" has five fields and is refused; a seventh field, the year, is accepted and
    // dropped.
    if (fields.size() < 6) return false;
    aCron[cpSec] = fields[0];
    aCron[cpMin] = fields[1];
    aCron[cpHour] = fields[2];
    aCron[cpDay] = fields[3];
    aCron[cpMon] = fields[4];
    aCron[cpWD] = fields[5];
    return true;
}

std::uint32_t PollIntervalFromConfig(std::int64_t value, const std::string& units) {
    std::int64_t factor = 1;
    if (units == "S")
        factor = 1000;
    else if (units == "M")
        factor = 60000;
    else if (units == "H")
        factor = 3600000;
    // Zero or negative values give 1 ms whatever the unit.
    if (value < 1) return 1;
    // value is at most 2^31 here, factor at most 3.6e6: the product fits 64 bits.
    const std::int64_t ms = value * factor;
    return ms > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms);
}

TBasicRequestItem::TBasicRequestItem()
    : FResponseItems(new common::TlumoIsolatedObjectList(true)), FItemUid(gNextItemUid.fetch_add(1)) {
    LastSent.Clear();
}

TBasicRequestItem::~TBasicRequestItem() { delete FResponseItems; }

void TBasicRequestItem::Assign(const TBasicRequestItem& ASource) {
    if (&ASource == this) return;
    FReqEnabled = ASource.FReqEnabled;
    FDesc = ASource.FDesc;
    FType = ASource.FType;
    FPollInterval = ASource.FPollInterval;
    aExportMode = ASource.aExportMode;
    FCronSignalled = ASource.FCronSignalled;
    FCronScheduleId = ASource.FCronScheduleId;
    FIsSent = false;
    LastSent.Clear();
}

void TBasicRequestItem::LoadFromXML(const pugi::xml_node& ANode, std::int32_t AIndex) {
    FReqEnabled = ReadConfigBoolean(ANode, "Enabled", false);
    FDesc = ReadConfigCaption(ANode, "Request", AIndex);
    // The methods are tested in this fixed order, so when several are checked the first wins; with
    // none checked the item is rtOnce.
    if (ReadConfigBoolean(ANode, "MethodAtTime", false))
        FType = rtAtTime;
    else if (ReadConfigBoolean(ANode, "MethodCron", false))
        FType = rtCron;
    else if (ReadConfigBoolean(ANode, "MethodOnce", false))
        FType = rtOnce;
    else if (ReadConfigBoolean(ANode, "MethodEvent", false))
        FType = rtEvent;
    else if (ReadConfigBoolean(ANode, "MethodPoll", false))
        FType = rtEvery;
    else
        FType = rtOnce;
    FPollInterval = PollIntervalFromConfig(ReadConfigInteger(ANode, "PollInterval", 1000),
                                           ReadConfigString(ANode, "PollUnits", ""));
    aExportMode = TExportUnchangedMode{};
    aExportMode.Mode = FType;
    switch (FType) {
    case rtAtTime:
        aExportMode.strTimes = ReadConfigString(ANode, "AtTime", "12:00:00");
        break;
    case rtEvent:
        aExportMode.strTimes = ReadConfigString(ANode, "EventId", "");
        break;
    case rtCron:
        aExportMode.strTimes = ReadConfigString(ANode, "CronTime", "0 0 12 * * *");
        // The split result is ignored: fewer than six fields leave aCron empty while strTimes
        // keeps the text.
        SplitCronText(aExportMode.strTimes, aExportMode.aCron);
        break;
    default:
        break;
    }
}

}  // namespace parser
