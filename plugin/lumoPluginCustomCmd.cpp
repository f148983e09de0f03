/*
 * Creates, removes and formats the module's custom commands, and reads them back from the same
 * pipe-separated line format. Text produced by DescriptionText and passed to AddFromText therefore
 * recreates the same commands, in the same order.
 */
#include "plugin/lumoPluginCustomCmd.h"

#include "plugin/lumoPluginText.h"

TlumoPluginCustomCmd& TlumoPluginCustomCmdList::Add(const std::string& name, const std::string& text2,
                                                   const std::string& text3, bool flag1, bool flag2) {
    auto cmd = std::make_unique<TlumoPluginCustomCmd>();
    cmd->CommandName = name;
    cmd->CommandText2 = text2;
    cmd->CommandText3 = text3;
    cmd->CommandFlag1 = flag1;
    cmd->CommandFlag2 = flag2;
    FItems.push_back(std::move(cmd));
    // The returned reference stays valid after later Adds because each command is held by
    // unique_ptr: the vector may reallocate, but the commands themselves do not move.
    return *FItems.back();
}

void TlumoPluginCustomCmdList::Delete(size_t index) {
    // An index at or past the end is ignored, so deleting from an empty list does nothing.
    if (index < FItems.size()) FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
}

std::string TlumoPluginCustomCmdList::DescriptionText() const {
    std::string out;
    for (const auto& c : FItems) {
        out += c->CommandName;
        out += '|';
        out += c->CommandText2;
        out += '|';
        out += c->CommandText3;
        out += '|';
        out += c->CommandFlag1 ? '1' : '0';
        out += '|';
        out += c->CommandFlag2 ? '1' : '0';
        out += "\r\n";
    }
    return out;
}

size_t TlumoPluginCustomCmdList::AddFromText(const std::string& text) {
    size_t added = 0;
    for (const std::string& line : lumo::SplitLines(text)) {
        if (line.empty()) continue;
        std::vector<std::string> f = lumo::SplitFields(line, '|');
        if (f.size() < 5) continue;
        // Only the first five fields are used and any further fields are dropped. A flag is true
        // only for the exact text "1", so "true" or " 1" reads as false.
        Add(f[0], f[1], f[2], f[3] == "1", f[4] == "1");
        ++added;
    }
    return added;
}
