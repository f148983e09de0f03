// Makes TaPlugin the class of every instance the plug-in file creates. Linked whole into the plug-in only,
// so test programs that use the application library keep their own plug-in class.
#include "app/PluginDM.h"

namespace {

struct TRegisterPluginClass {
    TRegisterPluginClass() { SetPluginClass(&NewPluginOf<app::TaPlugin>); }
};
const TRegisterPluginClass gRegister;

}  // namespace
