// The dialog's resources as data a host draws and runs: resource lookup, the forms and the script they
// share (every handler a form names exists in the script; the script raises the application events),
// the module's property list, and the settings reload of sibling instances after the dialog.
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <zlib.h>

#include <regex>
#include <set>
#include <thread>

#include "platform/Messages.h"
#include "plugin/lumoFormStream.h"
#include "plugin/lumoPluginDialog.h"
#include "plugin/lumoResources.h"
#include "plugin/PluginDM_TextResources.h"
#include "plugin/lumoStringHolder.h"
#include "test_module_host.h"

namespace {

using namespace testhost;

// With 16 + MAX_WBITS the input must carry a gzip header. A failed init, a corrupt stream or input
// that ends before the stream does returns an empty string, which the caller treats as not gzip.
std::string Gunzip(std::string_view gz) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    char buf[4096];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof(buf);
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof(buf) - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : std::string();
}

// Each name must be defined exactly once as a procedure or function of the script.
const char* const kHandlers[] = {"StrToList", "ListChecksToStr", "comboDlmsSecurityChange", "frmRegisterMapFormCreate",
                                 "btnCancelClick", "btnOKClick", "CreateImportForm", "FormCreate", "FormDestroy",
                                 "RegistryMapsImport", "mRegistryMapsClick", "GetLevel", "AddFilesToMenu",
                                 "treePopup1Popup", "ChkReadProgressTimer", "mReadObjListClick2", "mReadObjListClick"};
// Each name must appear in the script as a quoted string, which is how the script raises the
// application events.
const char* const kEvents[] = {"ReadDlmsObjectList", "ReadDlmsObjectListProgress", "GetDlmsStandardList",
                               "GetDlmsDataAreaList", "GetDataTypeList", "FillMapList", "MapListCreate", "MapListFile",
                               "SendRegMapInfo"};

// Every "On..." property of a form and its components: the handler names it refers to.
void CollectHandlers(const lumo::TFormObject& o, std::set<std::string>& out) {
    // Only properties whose name starts with "On" and whose value is an identifier count. Text
    // values that merely start with "On" are left out.
    for (const auto& p : o.Props)
        if (p.Name.rfind("On", 0) == 0 && p.Value.Kind == lumo::TFormValue::kIdent) out.insert(p.Value.Text);
    // Recursion covers components at any depth of the form.
    for (const auto& c : o.Children) CollectHandlers(c, out);
}

TEST(DialogResources, LookupByNameInAnyCase) {
    // The resource FORM_NAME holds the name of the options form.
    EXPECT_EQ(lumo::FindResource("FORM_NAME"), "TFRMOPTION");
    EXPECT_EQ(lumo::FindResource("tfrmoption"), lumo::FindResource("TFRMOPTION"));
    EXPECT_TRUE(lumo::FindResource("NOSUCH").empty());
    EXPECT_TRUE(lumo::FindResource("TFRMOPTION_CODE").empty());
    EXPECT_TRUE(lumo::FindResource("").empty());

    // An empty name selects the default dialog: the options form and the script resource.
    const lumo::TDialogPackage def = lumo::DialogPackageFor("");
    EXPECT_EQ(def.Form, lumo::FindResource("TFRMOPTION"));
    EXPECT_EQ(def.Script, lumo::FindResource("FORM_DATA"));
    const std::string bytes = def.Serialize();
    EXPECT_EQ(bytes.size(), def.TotalSize());
    // The serialized package starts with a 24-byte header, so the form follows at offset 24 and
    // starts with "TPF0".
    EXPECT_EQ(bytes.substr(24, 4), "TPF0");
    const lumo::TDialogPackage tiny{"TPF0", "", "ab"};
    // The header is three pairs of little-endian 32-bit offset and length: (24, 4) for "TPF0",
    // (28, 0) for the empty part and (28, 2) for "ab". The total is 24 + 4 + 2 = 30 bytes.
    EXPECT_EQ(tiny.Serialize(), std::string("\x18\0\0\0\x04\0\0\0\x1C\0\0\0\0\0\0\0\x1C\0\0\0\x02\0\0\0TPF0ab", 30));
}

TEST(DialogResources, ScriptIsAWellFormedSyntaxTreeWithEveryHandler) {
    const std::string xml = Gunzip(lumo::FindResource("FORM_DATA"));
    ASSERT_FALSE(xml.empty()) << "FORM_DATA is gzip";
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml.c_str()));
    pugi::xml_node program = doc.child("program");
    ASSERT_TRUE(program);
    EXPECT_STREQ(program.child("uses").child("unit").attribute("name").value(), "RegistersMap.pas");

    std::set<std::string> routines;
    // Only direct children of program are routines here, and each is keyed by its name attribute.
    for (pugi::xml_node n : program.children())
        if (std::string(n.name()) == "procedure" || std::string(n.name()) == "function")
            routines.insert(n.attribute("name").value());
    for (const char* h : kHandlers) EXPECT_EQ(routines.count(h), 1u) << h;

    // Every element with a pos attribute must hold two numbers joined by a colon.
    const std::regex pos("[0-9]+:[0-9]+");
    int statements = 0;
    for (pugi::xpath_node x : doc.select_nodes("//*[@pos]")) {
        EXPECT_TRUE(std::regex_match(x.node().attribute("pos").value(), pos)) << x.node().name();
        ++statements;
    }
    for (const char* kind : {"var", "assignstmt", "ifstmt", "callstmt"})
        EXPECT_FALSE(doc.select_nodes((std::string("//") + kind).c_str()).empty()) << kind;
    EXPECT_GT(statements, 100);
    // The event names are looked up in the raw XML text, which is enough because they appear there
    // as quoted strings.
    for (const char* e : kEvents) EXPECT_NE(xml.find(std::string("'") + e + "'"), std::string::npos) << e;

    // Every handler a form names is a routine of the script.
    for (const char* form : {"TFRMOPTION", "TFRMREGMAP"}) {
        std::set<std::string> used;
        CollectHandlers(lumo::ReadForm(lumo::FindResource(form)), used);
        EXPECT_FALSE(used.empty()) << form;
        for (const std::string& h : used) EXPECT_EQ(routines.count(h), 1u) << form << " names " << h;
    }
}

TEST(DialogResources, ConfigurationTemplatesCarryEveryElementWithTheDialogDefaults) {
    const lumo::TFormObject form = lumo::ReadForm(lumo::FindResource("TFRMOPTION"));
    // Joins the lines of the named memo with "\n". A missing memo yields an empty text, which
    // fails to parse and so stops the test at the ASSERT.
    auto xmlOf = [&](const char* memo) {
        std::string text;
        const lumo::TFormObject* m = form.FindChild(memo);
        if (m && m->Find("Lines.Strings"))
            for (const auto& line : m->Find("Lines.Strings")->Items) text += line.Text + "\n";
        return text;
    };
    pugi::xml_document request, item;
    ASSERT_TRUE(request.load_string(xmlOf("RequestTemplate").c_str()));
    ASSERT_TRUE(item.load_string(xmlOf("ItemTemplate").c_str()));
    struct Default {
        const char* Path;
        const char* Text;
    };
    const Default kRequest[] = {
        {"/Request/ClientAddr", "16"}, {"/Request/ServerAddr1", "1"}, {"/Request/ServerAddr2", "1"},
        {"/Request/DlmsAddressSize", "2"}, {"/Request/DlmsMode", "0"}, {"/Request/DlmsRefType", "0"},
        {"/Request/DlmsSecurity/DlmsSecurityLow/DlmsSecurityPass", "31415926"}, {"/Request/Timeout", "1500"},
        {"/Request/RequestMethod/MethodPoll/PollInterval", "1000"}, {"/Request/RequestMethod/MethodPoll/PollUnits", "MS"},
        {"/Request/RequestMethod/MethodAtTime/AtTime", "12:00:00"},
        {"/Request/RequestMethod/MethodCron/CronTime", "0 0 12 * * *"},
        {"/Request/RequestMethod/MethodEvent/EventId", "EVENT-ID"}};
    for (const Default& d : kRequest) EXPECT_STREQ(request.select_node(d.Path).node().text().get(), d.Text) << d.Path;
    // These elements must carry check="2" in the template.
    for (const char* checked : {"/Request/Enabled", "/Request/DlmsSecurity/DlmsSecurityNone",
                                "/Request/RequestMethod/MethodPoll"})
        EXPECT_STREQ(request.select_node(checked).node().attribute("check").value(), "2") << checked;
    EXPECT_TRUE(request.select_node("/Request/Response"));
    // The item template is checked in the same way as the request template: one default text per
    // path.
    const Default kItem[] = {{"/Item/Name", "ITEM"}, {"/Item/ObjType", "D00"}, {"/Item/OBIS", "0.0.1.0.0.255"},
                             {"/Item/DataType", "D00"}, {"/Item/Scale", "1"}};
    for (const Default& d : kItem) EXPECT_STREQ(item.select_node(d.Path).node().text().get(), d.Text) << d.Path;
}

TEST(DialogResources, PropertyListOfTheApplicationModule) {
    lumo::TComponent module;
    // Reading the component resource reports 1 when the resource was found and read.
    ASSERT_EQ(lumo::ReadComponentsFromResource(module, "TAPLUGIN"), 1);
    auto* props = dynamic_cast<lumo::TlumoStrHolder*>(module.FindComponent("Properties"));
    ASSERT_NE(props, nullptr);
    EXPECT_EQ(props->Tag, 9999) << "never translated";
    // The key string is empty, so the holder's lines are taken as they stand.
    EXPECT_EQ(props->KeyString(), "");
    const std::vector<std::string> expected = {
        "Left,Left", "Top,Top", "Height,Height", "Width,Width", ";---short---", "lblParams.Caption,Parser config",
        "OpenDialog.FileName,Open files dir", "SaveDialog.FileName,Save files dir", "spMinInt.Value,Min interval", "",
        "spLocalAddress.Value,Local address", "spRemoteAddress.Value,Remote address", "spCPURack.Value,CPU rack",
        "spCPUSlot.Value,CPU slot", "", "comboProto.ItemIndex,Proto"};
    EXPECT_EQ(props->Strings(), expected);
    // Every property path names a component of the options form.
    const lumo::TFormObject form = lumo::ReadForm(lumo::FindResource("TFRMOPTION"));
    // Empty lines, lines starting with ';' and entries without a dot, such as "Left,Left", are
    // skipped. For the others, the text before the first dot must name a component of the form.
    for (const std::string& line : expected) {
        const size_t dot = line.find('.');
        if (line.empty() || line[0] == ';' || dot == std::string::npos) continue;
        EXPECT_NE(form.FindChild(line.substr(0, dot)), nullptr) << line;
    }
    EXPECT_EQ(lumo::ReadComponentsFromResource(module, "NOSUCHFORM"), 0) << "a missing resource reads as empty";
}

// ---------------------------------------------------------------------------------------------------
// ShowOptionsDialog: the changed flag and the reload of every instance sharing the settings store.

struct TWindow {
    // Only message 1812 is recorded, by its wParam. The test below expects that to be the host ID
    // of the reloaded instance.
    static plat::LRESULT Proc(void* ctx, plat::WindowHandle, uint32_t msg, plat::WPARAM wp, plat::LPARAM) {
        auto* w = static_cast<TWindow*>(ctx);
        if (msg == 1812) w->Reloads.push_back(static_cast<uint32_t>(wp));
        return 0;
    }
    // The window calls Proc with this object as its context, so Reloads fills only while this
    // object and its window live.
    TWindow() { Handle = plat::CreateMessageWindow(&Proc, this); }
    ~TWindow() { plat::DestroyMessageWindow(Handle); }
    plat::WindowHandle Handle;
    std::vector<uint32_t> Reloads;
};

class OptionsDialogReload : public ModuleTest {
protected:
    // A second instance of the test class.
    TTestPlugin* CreateOther(uint32_t& handle) {
        TCall c;
        EXPECT_EQ(CreatePluginInstance(&c.Rec), 0);
        handle = c.Instance();
        return TTestPlugin::Last;
    }
    // Each call goes to the instance with the given handle and hands it its host ID, registry path
    // and message window.
    static void Load(uint32_t handle, uint32_t hostID, const std::string& registryPath, plat::WindowHandle window) {
        TCall c;
        c.SetInstance(handle);
        RecSet<uint32_t>(&c.Rec, rec::HostID, hostID);
        c.Set("REGISTRY-PATH", plat::Variant(registryPath));
        c.Set("MSG-PROC-HANDLE", plat::Variant(static_cast<int32_t>(window)));
        EXPECT_EQ(c.Command("LOAD"), 0);
    }
    static void Free(uint32_t handle) {
        TCall c;
        c.SetInstance(handle);
        FreePluginInstance(&c.Rec);
    }
};

TEST_F(OptionsDialogReload, ChangedSettingsReloadEveryInstanceOfTheSameStore) {
    TWindow window;
    uint32_t sameThreadH = 0, otherThreadH = 0, otherStoreH = 0;
    TTestPlugin* sameThread = CreateOther(sameThreadH);
    TTestPlugin* otherThread = CreateOther(otherThreadH);
    TTestPlugin* otherStore = CreateOther(otherStoreH);
    const std::string path = "Software\\Maker\\Host\\Cfg";
    // Three instances share one registry path, and the third of them is loaded on another thread.
    // The fourth uses a different path.
    Load(Handle, 1, path, window.Handle);
    Load(sameThreadH, 2, path, window.Handle);
    std::thread([&] { Load(otherThreadH, 3, path, window.Handle); }).join();
    Load(otherStoreH, 4, path + "2", window.Handle);

    std::vector<std::string> direct;
    for (TTestPlugin* p : {Plugin, sameThread, otherThread, otherStore})
        p->OnLoadSettingsNow = [&direct, p](TlumoPlugin&) { direct.push_back(p->FCaption); };
    Plugin->FCaption = "self";
    sameThread->FCaption = "same";
    otherThread->FCaption = "other";
    otherStore->FCaption = "store";
    bool report = false;
    Plugin->OnShowOptionsDialog = [&](TlumoPlugin&, lumo::TPluginCallRec*, bool& changed) { changed = report; };

    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed);
        report = changed;
        direct.clear();
        window.Reloads.clear();
        auto c = Call();
        ShowOptionsDialog(&c->Rec);
        // The result slot reports a status whose value is 1 when the handler said the settings
        // changed and 0 otherwise.
        EXPECT_EQ(RecGet<uint8_t>(&c->Rec, rec::Result + rec::SlotKind), lumo::kindStatus);
        EXPECT_EQ(RecGet<uint32_t>(&c->Rec, rec::Result + rec::SlotValue), changed ? 1u : 0u);
        // Posted messages are delivered only while messages are pumped, so the window's list is
        // read after this.
        plat::PumpMessages();
        if (changed) {
            EXPECT_EQ(direct, (std::vector<std::string>{"self", "same"})) << "instances loaded on this thread";
            // The instance on another store gets neither a direct reload nor a message.
            EXPECT_EQ(window.Reloads, std::vector<uint32_t>{3}) << "message 1812 for the one loaded elsewhere";
        } else {
            EXPECT_TRUE(direct.empty());
            EXPECT_TRUE(window.Reloads.empty());
        }
    }
    for (uint32_t h : {sameThreadH, otherThreadH, otherStoreH}) Free(h);
}

TEST_F(OptionsDialogReload, ResultCodesAndAHandlerThatFails) {
    auto c = Call();
    ShowOptionsDialog(&c->Rec);
    // With no handler the value is 3 and the slot size is 4 bytes.
    EXPECT_EQ(RecGet<uint32_t>(&c->Rec, rec::Result + rec::SlotValue), 3u) << "no handler";
    EXPECT_EQ(RecGet<int32_t>(&c->Rec, rec::Result + rec::SlotSize), 4);

    Plugin->OnShowOptionsDialog = [](TlumoPlugin&, lumo::TPluginCallRec*, bool& changed) {
        changed = true;
        throw std::runtime_error("Dialog broke");
    };
    ShowOptionsDialog(&c->Rec);
    EXPECT_EQ(RecGet<uint32_t>(&c->Rec, rec::Result + rec::SlotValue), 1u) << "the flag as the handler left it";
    // The dialog's log line puts the message before the tag, unlike the command log lines.
    EXPECT_NE(LogText().find("Dialog broke {SHOWOPTIONS}"), std::string::npos);

    // GetOptionsDialog through a handler that names nothing: nothing to deliver.
    Plugin->OnGetOptionsDialog = [](TlumoPlugin&, lumo::TPluginCallRec*, std::string&, std::string&) {};
    // The package is written into this caller-owned buffer, whose address and size go into the
    // Data slot.
    std::vector<char> buf(1 << 16, 0);
    RecSet<uint32_t>(&c->Rec, rec::Data + rec::SlotValue, Addr(buf.data()));
    RecSet<int32_t>(&c->Rec, rec::Data + rec::SlotSize, static_cast<int32_t>(buf.size()));
    GetOptionsDialog(&c->Rec);
    // A handler that names no form leaves nothing to deliver and returns 2.
    EXPECT_EQ(RecGet<uint32_t>(&c->Rec, rec::Result + rec::SlotValue), 2u);
    // With a name and an extra text from the handler.
    Plugin->OnGetOptionsDialog = [](TlumoPlugin&, lumo::TPluginCallRec*, std::string& name, std::string& extra) {
        name = "tfrmregmap";
        extra = "EXTRA";
    };
    GetOptionsDialog(&c->Rec);
    const uint32_t total = RecGet<uint32_t>(&c->Rec, rec::Result + rec::SlotValue);
    // The name is found in any case. The total is the 24-byte header plus the form plus the 5
    // bytes of "EXTRA".
    EXPECT_EQ(total, 24 + lumo::FindResource("TFRMREGMAP").size() + 5);
    uint32_t extraOff, extraLen;
    // The second header pair, at bytes 8 and 12, locates the extra text.
    std::memcpy(&extraOff, buf.data() + 8, 4);
    std::memcpy(&extraLen, buf.data() + 12, 4);
    EXPECT_EQ(std::string(buf.data() + extraOff, extraLen), "EXTRA");
}


// ---------------------------------------------------------------------------------------------------
// The shipped language file: the module's messages, its text resources and the forms' texts.

const std::string kShippedLng = std::string(FIXTURES_DIR) + "/../../resources/lang/dlmscosem.lng";

// Gathers the texts a form shows: Caption, Hint, Title and Filter strings, the lines of
// Items.Strings, and the Caption of every collection item, at any depth.
void CollectTexts(const lumo::TFormObject& o, std::vector<std::string>& out) {
    for (const auto& p : o.Props) {
        if ((p.Name == "Caption" || p.Name == "Hint" || p.Name == "Title" || p.Name == "Filter") && p.Value.IsString())
            out.push_back(p.Value.Text);
        if (p.Name == "Items.Strings")
            for (const auto& i : p.Value.Items) out.push_back(i.Text);
        for (const auto& item : p.Value.Collection)
            for (const auto& ip : item.Props)
                if (ip.Name == "Caption") out.push_back(ip.Value.Text);
    }
    for (const auto& c : o.Children) CollectTexts(c, out);
}

TEST_F(ModuleTest, ShippedLanguageFileTranslatesTheModuleAndItsTexts) {
    lumo::TWtransl& tr = *Plugin->Translator();
    tr.LanguageFile = kShippedLng;
    // The text resources are created with the module's component list as owner, so the test does
    // not free them.
    auto* texts = new lumo::TTextResources(&Plugin->Components());
    auto c = Call();
    c->Set("LANGUAGE", plat::Variant("DE"));
    ASSERT_EQ(c->Command("LOAD"), 0);
    EXPECT_EQ(Plugin->Language(), "DE");
    EXPECT_EQ(Plugin->MsgNoData, "Keine Daten zur Verarbeitung");
    EXPECT_EQ(Plugin->MsgWriteCompleteError, "Die Daten wurden mit Fehlern verarbeitet");
    // LOAD with "DE" translates the module's messages but not these texts, which are translated
    // only by the explicit call below.
    EXPECT_EQ(texts->sAuto, "Auto") << "text resources are not translated by the module walk";
    ASSERT_TRUE(tr.Translate("DE", texts, nullptr, "EN"));
    for (std::string* t : texts->Texts()) EXPECT_NE(*t, "") << "every text has its translation";
    EXPECT_EQ(texts->sRequestTimeout, "Antwortzeit (ms)");
    // The translation keeps the format placeholders of the English text.
    EXPECT_EQ(texts->sInvalidCRC, "Ungültige CRC (%.2x,%.2x)");

    // Every text the forms show has an entry, except those that read the same in every language.
    const std::set<std::string> same = {"OK", "-", "1", "2", "4", "ms", "s", "min", "h", "DLMS COSEM"};
    std::set<std::string> hits;
    // The hook records every source text the translator looks up, so a form text without an entry
    // leaves no hit.
    tr.OnPropertyTranslate = [&](lumo::TWtransl&, lumo::TPersistent*, const std::string&, const std::string& from,
                                 std::string&, bool&) { hits.insert(from); };
    for (const char* form : {"TFRMOPTION", "TFRMREGMAP"}) {
        std::vector<std::string> shown;
        CollectTexts(lumo::ReadForm(lumo::FindResource(form)), shown);
        for (std::string s : shown) {
            // Empty texts and texts that read the same in every language are not looked up.
            if (s.empty() || same.count(s)) continue;
            const std::string original = s;
            tr.Translate("DE", nullptr, &s, "EN");
            EXPECT_EQ(hits.count(original), 1u) << form << ": no German text for \"" << original << "\"";
        }
    }
}

}  // namespace
