// Custom commands that the module publishes to the host. The plug-in only stores the five fields and
// reports them back as the command description text; what they mean belongs to the host.
//
// Description text: one line per command, in list order, every line ended by CR LF:
//   CommandName|CommandText2|CommandText3|CommandFlag1|CommandFlag2
// with each flag written as "0" or "1". Example: "READ|Read now|Reads the meter|1|0\r\n".
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class TlumoPluginCustomCmd {
public:
    std::string CommandName;
    std::string CommandText2;
    std::string CommandText3;
    bool CommandFlag1 = false;
    bool CommandFlag2 = false;
};

// Ordered list that owns its commands: removing a command frees it.
class TlumoPluginCustomCmdList {
public:
    size_t Count() const { return FItems.size(); }
    TlumoPluginCustomCmd& operator[](size_t i) { return *FItems.at(i); }
    const TlumoPluginCustomCmd& operator[](size_t i) const { return *FItems.at(i); }

    TlumoPluginCustomCmd& Add(const std::string& name, const std::string& text2, const std::string& text3,
                              bool flag1, bool flag2);
    void Delete(size_t index);  // ignored when out of range
    void Clear() { FItems.clear(); }

    // The description text of all commands (empty for an empty list).
    std::string DescriptionText() const;
    // Appends the commands described by text: every non-empty line with at least five "|"-separated
    // fields adds one command; shorter lines are skipped. Existing commands stay. Returns the number added.
    size_t AddFromText(const std::string& text);

private:
    std::vector<std::unique_ptr<TlumoPluginCustomCmd>> FItems;
};
