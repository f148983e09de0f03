// Request items: one request a parser client sends again and again, with its schedule and the retry state
// the queue controller keeps for it, and the lock-guarded list that holds the items of one queue.
//
// Schedules by type (FType, copied into aExportMode.Mode):
//
//   rtOnce    sent once; after one successful completion the item stays sent (retired)
//   rtEvery   sent whenever FPollInterval ms have passed since it was last sent
//   rtAtTime  strTimes = times of day, e.g. "8:30; 14:00:30, 2:15pm"        (schedule events)
//   rtCron    strTimes = cron text "sec min hour day month weekday",          (schedule events)
//             split into aCron: "0 30 8 * * 1-5" -> cpSec "0", cpMin "30", cpHour "8", cpDay "*",
//             cpMon "*", cpWD "1-5"
//   rtEvent   strTimes = host event identifier, e.g. "PORT-OPEN"
//
// Loading from the configuration XML (LoadFromXML, all lookups deep from the request element):
//
//   <Request caption="Main meter">
//     <Enabled check="2"/>
//     <MethodPoll check="2"/> <PollInterval>5</PollInterval> <PollUnits>M</PollUnits>   -> rtEvery, 300000 ms
//   </Request>
//
// The run-time fields (FIsSent, FCronSignalled, FSendRetry, FTransactionID, LastSent, LastSentTick,
// EventData) belong to the queue controller: they change only under the owning list's exclusive lock.
#pragma once

#include <pugixml.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Thread_ObjectList.h"
#include "common/lumoIsolatedLists.h"
#include "common/lumoTimeout.h"
#include "plugin/lumoParamLstAnsi.h"

namespace parser {

enum TRequestType : std::uint8_t { rtOnce = 0, rtEvery = 1, rtAtTime = 2, rtCron = 3, rtEvent = 4 };

// Index of a field of a split cron text.
enum TExportCronParam : std::uint8_t { cpWD = 0, cpMon = 1, cpDay = 2, cpHour = 3, cpMin = 4, cpSec = 5 };
// Empty entries are "not given" (the scheduler fills them in).
using TExportCronParams = std::array<std::string, 6>;

// The schedule of an item.
struct TExportUnchangedMode {
    TRequestType Mode = rtOnce;
    std::string strTimes;     // at-time list, event identifier or cron text as configured
    TExportCronParams aCron;  // rtCron: the cron text split into its six fields
};

// Splits a cron text at runs of blanks (spaces and tabs; blanks at either end are ignored). With at least
// six fields the first six go into aCron (seconds, minutes, hours, day of month, month, day of week; further
// fields are ignored) and the result is true; with fewer, aCron is all empty and the result false.
bool SplitCronText(const std::string& text, TExportCronParams& aCron);

// Poll interval of the configuration in ms: value times the unit ("S" 1000, "M" 60000, "H" 3600000, compared
// with case; anything else ms), saturated at 0xFFFFFFFF, at least 1.
std::uint32_t PollIntervalFromConfig(std::int64_t value, const std::string& units);

class TBasicRequestItem : public common::TObject {
public:
    TBasicRequestItem();
    ~TBasicRequestItem() override;
    TBasicRequestItem(const TBasicRequestItem&) = delete;
    TBasicRequestItem& operator=(const TBasicRequestItem&) = delete;

    // Copies the configuration (FReqEnabled, FDesc, FType, FPollInterval, aExportMode, FCronSignalled,
    // FCronScheduleId), sets FIsSent false and clears LastSent. The copy keeps its own FTransactionID,
    // response items, FSendRetry, FMaxRetries, LastSentTick and EventData. Subclasses copy their own fields
    // after calling this.
    virtual void Assign(const TBasicRequestItem& ASource);
    // Fills the item from one request element; AIndex (1-based) names it when it has no caption.
    virtual void LoadFromXML(const pugi::xml_node& ANode, std::int32_t AIndex);

    // ---- fields, in declaration order ----
    bool FReqEnabled = false;
    bool FIsSent = false;
    std::string FDesc;
    TRequestType FType = rtOnce;
    std::uint32_t FPollInterval = 0;
    std::uint32_t FTransactionID = 0xFFFFFFFF;
    bool FCronSignalled = false;
    std::string FCronScheduleId;
    common::TlumoIsolatedObjectList* FResponseItems;  // owned, frees its items
    std::uint8_t FSendRetry = 0;
    std::uint8_t FMaxRetries = 1;
    TExportUnchangedMode aExportMode;
    common::TTimeoutTimer LastSent{};
    common::TTimeoutInt64 LastSentTick = 0;  // 0: never sent
    std::unique_ptr<lumo::TlumoParamsList> EventData;  // parameters of the last host event that signalled it

    // Identifies this item in schedule event names; taken from a process-wide counter, so an identifier is
    // never given to a later item while the library is loaded (unlike an address, which is reused).
    std::uint32_t ItemUid() const { return FItemUid; }

    // ---- properties ----
    common::TlumoIsolatedObjectList& ResponseItems() const { return *FResponseItems; }
    TRequestType ReqType() const { return FType; }
    void SetReqType(TRequestType v) { FType = v; }
    const std::string& Desc() const { return FDesc; }
    void SetDesc(const std::string& v) { FDesc = v; }
    std::uint32_t PollInterval() const { return FPollInterval; }
    void SetPollInterval(std::uint32_t v) { FPollInterval = v; }
    std::uint32_t TransactionID() const { return FTransactionID; }
    bool CronSignalled() const { return FCronSignalled; }
    const std::string& CronScheduleId() const { return FCronScheduleId; }
    bool IsSent() const { return FIsSent; }
    bool ReqEnabled() const { return FReqEnabled; }
    void SetReqEnabled(bool v) { FReqEnabled = v; }
    std::uint8_t SendRetry() const { return FSendRetry; }
    std::uint8_t MaxRetries() const { return FMaxRetries; }
    void SetMaxRetries(std::uint8_t v) { FMaxRetries = v; }

private:
    std::uint32_t FItemUid;
};

// The items of one queue; owns them. Every reader takes the read side, every writer the write side (the
// lock is re-entrant and lets a reader upgrade).
class TBasicRequestList : public common::TThreadObjectList {
public:
    TBasicRequestList() : common::TThreadObjectList(true) {}
    // Item at index of a locked list.
    static TBasicRequestItem* Item(common::TlumoIsolatedObjectList* locked, int index) {
        return static_cast<TBasicRequestItem*>(locked->Get(index));
    }
};

}  // namespace parser
