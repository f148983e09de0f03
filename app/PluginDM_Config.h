// Configuration of the meter reader: the settings object, the DLMS request and response items, and the
// loader that turns the configuration text into request lists.
//
// The configuration text is an XML document with root "CONFIG" and one child per request (meter or meter
// group). Element names are matched without regard to case and searched in depth inside a request, so the
// nesting below is how the options dialog writes them, not a requirement:
//
//   <CONFIG>
//     <Request caption="Main meters">
//       <Enabled check="2"/>
//       <ClientAddr>16</ClientAddr> <ServerAddr1>17;18</ServerAddr1> <ServerAddr2>1</ServerAddr2>
//       <DlmsAddressSize>2</DlmsAddressSize> <DlmsMode>0</DlmsMode> <DlmsRefType>0</DlmsRefType>
//       <DlmsSecurity><DlmsSecurityLow check="2"><DlmsSecurityPass>1234#23</DlmsSecurityPass></DlmsSecurityLow></DlmsSecurity>
//       <Timeout>1500</Timeout>
//       <RequestMethod><MethodPoll check="2"><PollInterval>10</PollInterval><PollUnits>S</PollUnits></MethodPoll></RequestMethod>
//       <Response>
//         <Item><Name>ENERGY</Name><OBIS>1.0.1.8.0.255:2</OBIS><ObjType>3</ObjType><DataType>D06</DataType></Item>
//       </Response>
//     </Request>
//   </CONFIG>
//
// gives two requests (server 17/1 and 18/1, client 16), low-level authentication with the password bytes
// 31 32 33 34 23, polled every 10 s, each reading attribute 2 of register 1.0.1.8.0.255 as "ENERGY".
//
// Optional elements for high-level authentication and ciphering (absent: as before):
//
//   <DlmsAuthentication>  None | Low | High | MD5 | SHA-1 | SHA-256 | GMAC   (any case; overrides
//                         DlmsSecurityLow; the secret of High, MD5, SHA-1 and SHA-256 is DlmsSecurityPass)
//   <DlmsSecurityPolicy>  None | Authentication | Encryption | AuthenticationEncryption, or 0, 16, 32, 48
//   <DlmsBlockCipherKey>  32 hexadecimal digits        <DlmsAuthenticationKey> 32 hexadecimal digits
//                         (both required with a security policy other than None or with GMAC)
//   <DlmsSystemTitle>     16 hexadecimal digits (the client's system title); blanks between digits allowed
//
// A value that is present but invalid stops the build with an error that names the element, never its value.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "app/DlmsConst.h"
#include "common/CfgOptionsProxy.h"
#include "common/Thread_Common.h"
#include "parser/parser_BasicRequestItem.h"
#include "parser/parser_QueueController.h"
#include "platform/Variant.h"
#include "plugin/lumoPluginModule.h"

namespace app {

// One value to read from the meter.
class TResponseItem : public common::TObject {
public:
    dlms::TDataType DataType = dlms::dtNullData;  // 0 (Auto) keeps the type the meter sends
    std::string Name;
    std::string ObisCode;
    std::uint8_t AttrId = 0;      // 0: not configured
    std::uint16_t ObjectType = 0; // 0: take the class from the meter's object list
    plat::Variant Default;
    long double Scale = 0;

    void Assign(const TResponseItem& Source);
};

class TRequestItem : public parser::TBasicRequestItem {
public:
    TRequestItem();  // Params zeroed, FMaxRetries 3

    TRequestSubType FSubType = rstNormal;
    bool FReceived = false;
    TRequestParameters Params;
    std::string ResultData;

    // Base fields, then copies of the source's response items and its Params.
    void Assign(const parser::TBasicRequestItem& ASource) override;
    // Params.aPassword from a password text: trimmed; "##" gives "#", "#" and two hexadecimal digits the
    // byte of that value, any other "#" itself; every other character the low byte of its code.
    void SetPasswordFromStr(const std::string& aPassword);

    TRequestSubType ReqSubType() const { return FSubType; }
    bool Received() const { return FReceived; }
    int ResponseCount() const { return ResponseItems().Count(); }
    TResponseItem* Response(int index) const { return static_cast<TResponseItem*>(ResponseItems().Get(index)); }
    TResponseItem* AddResponse();
};

// The settings object of a plug-in instance (bound to the instance's settings by the module's property
// list): the configuration text lblParams_Caption, the minimal interval spMinInt_Value and the dialog's own
// fields.
class TDataSourceCfg : public common::TProxyCodeObject {};

// Bytes of a password text (the rule of SetPasswordFromStr).
dlms::TBytes PasswordFromStr(const std::string& text);
// The second and third characters of text (as many as exist) as a hexadecimal number when that is 0..27,
// else def. "D17" -> 23, "D5" -> 5, "X17" -> 23, "D1C" -> def.
std::uint8_t ParseDataTypeCode(const std::string& text, std::uint8_t def);
// Entries trimmed and sorted as text; then each entry that is a non-negative 32-bit decimal number not seen
// before stays (as its number); every other entry is dropped. {"9", "10", "x", "9"} -> {10, 9}.
std::vector<std::int32_t> NormalizeAddressList(std::vector<std::string> list);
// Cuts an address list text at every ";" and ",", normalised; def when nothing is left.
std::vector<std::int32_t> AddressListFromText(const std::string& text, std::int32_t def);

// Fills target from the settings object: one request per address combination of every "Request" element.
// masterQueue is the queue of the data source that receives the list, or null for a scratch list (the
// declared output items): with a queue its timer is stopped first, the build happens only while module is
// loaded with state flag 0 or 1 set, MinInt and the schedule events are set and the queue is
// re-initialised at the end. Errors propagate; the list is then left as far as it was filled.
void BuildRequestList(TlumoPlugin* module, const TDataSourceCfg* cfg, parser::TBasicRequestList& target,
                      parser::TQueueControllerTimer* masterQueue);

// Loads the requests of one "Request" element (the template) at 1-based position p; exposed for tests.
void LoadRequestTemplate(const pugi::xml_node& request, std::int32_t p, TRequestItem& item);

}  // namespace app
