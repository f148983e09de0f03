// mapzip IN.xml OUT.xmlz: packs a register map for the plug-in's "maps" folder (see MapPack.h).
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "app/MapArchivePassword.h"
#include "maps/MapPack.h"

// Reads the XML map named by the first argument, packs it with the map archive password, and
// writes the packed bytes to the second path. Returns 2 on wrong usage, 1 when reading, packing or
// writing fails, and 0 on success.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: mapzip IN.xml OUT.xmlz\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "mapzip: cannot read " << argv[1] << "\n";
        return 1;
    }
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string entry = argv[1];
    // Keeps the text after the last '/', so "maps/a.xml" becomes "a.xml"; with no '/', npos + 1
    // wraps to 0 and the whole name stays.
    entry = entry.substr(entry.find_last_of('/') + 1);
    std::string password = app::MapArchivePassword();
    try {
        const std::string packed = maps::PackMapArchive(xml, entry, password.c_str());
        app::WipeText(password);
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out.write(packed.data(), static_cast<std::streamsize>(packed.size()));
        if (!out) throw std::runtime_error(std::string("cannot write ") + argv[2]);
    } catch (const std::exception& e) {
        app::WipeText(password);
        std::cerr << "mapzip: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
