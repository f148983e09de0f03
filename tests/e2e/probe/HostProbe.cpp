// hostprobe.so: a plug-in for testing hosts. It is built from the plug-in framework (the same entry
// points, call record and lists as dlmscosem.so) and reports what the host does to it in its log,
// so a host's standard error shows it:
//
//   load <INI-SECTION-PREFIX> config=<the "Parser config" text read back from the INI-FILE>
//   state <data source line>
//   event <EVENT-TYPE> <PORTSTR>
//   data <data source id>/<client id> <client name>: <the bytes>
//   send <answer of the host's send function>
//   unload
//
// Lines of received text are commands:
//   ROW            delivers two rows with one value of each kind
//   ECHO:<text>    sends <text> back through the host
//   PORT:<n>       sends "<<PORT=<n>>>", then "ACK", then "SNRM"
#include <fstream>
#include <sstream>

#include "plugin/lumoParamLstAnsi_Parsed.h"
#include "plugin/lumoPluginModule.h"
#include "plugin/lumoPluginParams.h"

namespace {

// Decodes a stored settings text: "%%" is '%', '%' and two hex digits a byte, '+' a blank.
std::string DecodeSetting(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') out += '%', ++i;
    else if (s[i] == '%' && i + 2 < s.size()) out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)), i += 2;
    else out += s[i];
  }
  return out;
}

std::string ReadParserConfig(const std::string& ini, const std::string& section) {
  std::ifstream in(ini);
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') inSection = line == "[" + section + "]";
    else if (inSection && line.rfind("Parser config=", 0) == 0) return DecodeSetting(line.substr(14));
  }
  return "(none)";
}

std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\r' || c == '\n') c = '|';
  return s;
}

class TProbe : public TlumoPlugin {
 public:
  using TlumoPlugin::TlumoPlugin;

 protected:
  void DoCreate() override {
    FModuleName = "Host probe";
    FCaption = "probe";
    FEventsSupported = "PORT-OPEN;PORT-CLOSE";
    OnLoad = [](TlumoPlugin& p, lumo::TPluginCallRec* r, int32_t&) {
      auto params = lumo::TlumoPluginParams::FromRecord(r);
      const std::string ini = params.GetValue("INI-FILE").AsStringOrEmpty();
      const std::string prefix = params.GetValue("INI-SECTION-PREFIX").AsStringOrEmpty();
      p.Log(2, "load " + prefix + " config=" + OneLine(ReadParserConfig(ini, prefix + ".Common")));
    };
    OnUnload = [](TlumoPlugin& p, lumo::TPluginCallRec*, int32_t&) { p.Log(2, "unload"); };
    OnChangeState = [](TlumoPlugin& p, uint8_t) {
      for (const TConfigDataSource& ds : p.DataSources()) p.Log(2, "state " + ds.ConfigLine);
    };
    OnEvent = [](TlumoPlugin& p, const std::string& type, int32_t& result, lumo::TPluginCallRec* r) {
      auto params = lumo::TlumoPluginParams::FromRecord(r);
      p.Log(2, "event " + type + " " + params.GetValue("PORTSTR").AsStringOrEmpty());
      result = 0;
    };
    OnProcessData = [](TlumoPlugin& p, lumo::TPluginCallRec* r, int32_t& result) {
      using lumo::RecGet;
      namespace rec = lumo::rec;
      const uint32_t ds = RecGet<uint32_t>(r, rec::DataSourceID), client = RecGet<uint32_t>(r, rec::ClientID);
      const int32_t size = RecGet<int32_t>(r, rec::Data + rec::SlotSize);
      const uint32_t addr = RecGet<uint32_t>(r, rec::Data + rec::SlotValue);
      if (RecGet<uint8_t>(r, rec::Data + rec::SlotKind) != 0 || !addr || size <= 0) return;
      const std::string bytes(reinterpret_cast<const char*>(static_cast<uintptr_t>(addr)), static_cast<size_t>(size));
      char name[51] = {};
      std::memcpy(name, reinterpret_cast<const char*>(r) + rec::ClientName, 50);
      p.Log(2, "data " + std::to_string(ds) + "/" + std::to_string(client) + " " + name + ": " + OneLine(bytes));
      std::istringstream lines(bytes);
      auto send = [&](const std::string& s) {
        const int32_t rc = p.SendData(p.HostID(), ds, static_cast<uint32_t>(s.size()), s.data(), client);
        p.Log(2, "send " + std::to_string(rc));
      };
      for (std::string l; std::getline(lines, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l == "ROW") {
          lumo::TParsedDataList list;
          list.Add("NAME", plat::Variant("meter \"1\""));
          list.Add("VALUE", plat::Variant(1.5));
          list.Add("COUNT", plat::Variant(int32_t{42}));
          list.Add("WHEN", plat::Variant::Date(46003.5));
          list.Add("NOTHING", plat::Variant::Null());
          list.NewRow();
          list.Add("NAME", plat::Variant("second"));
          list.Add("VALUE", plat::Variant(-2.25));
          list.NewRow();
          list.AddRawText(bytes);
          lumo::DeliverParsedData(r, list, false);
          result = 2;
        } else if (l.rfind("ECHO:", 0) == 0) {
          send(l.substr(5));
        } else if (l.rfind("PORT:", 0) == 0) {
          send("<<PORT=" + l.substr(5) + ">>");
          send("ACK");
          send("SNRM");
        }
      }
    };
  }
};

struct TInstall {
  TInstall() { SetPluginClass(&NewPluginOf<TProbe>); }
} gInstall;

}  // namespace
