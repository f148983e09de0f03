// Build tool: turns a form written as text into the binary form resource linked into the plug-in.
//
//   lumoformc <form.txt> <form.bin>
//
// Exit status 0 on success, 1 with a message naming the line of the first error.
#include <fstream>
#include <iostream>
#include <sstream>

#include "plugin/lumoFormStream.h"
#include "plugin/lumoFormText.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: lumoformc <form.txt> <form.bin>\n";
        return 1;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) throw std::runtime_error("cannot read the file");
        std::stringstream text;
        text << in.rdbuf();
        const std::string bin = lumo::WriteForm(lumo::ParseFormText(text.str()));
        lumo::ReadForm(bin);  // what the plug-in will read back must parse
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out.write(bin.data(), static_cast<std::streamsize>(bin.size()));
        if (!out) throw std::runtime_error("cannot write " + std::string(argv[2]));
    } catch (const std::exception& e) {
        std::cerr << argv[1] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
