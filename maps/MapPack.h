// Packs a register map into the ".xmlz" form: a ZIP archive (one deflated entry, encrypted with the given
// password, AES-256 unless another method is asked for) whose first four bytes, the local-file-header
// signature 50 4B 03 04, are replaced by "LMAP". (libzip 1.7 writes traditional PKWARE encryption with a
// check byte that it then refuses as a wrong password, so the maps use AES.)
// Used by the build tool that packs the built-in maps and by the tests that make damaged archives.
#pragma once

#include <zip.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace maps {

inline std::string PackMapArchive(const std::string& xml, const std::string& entryName, const char* password,
                                  zip_uint16_t method = ZIP_EM_AES_256) {
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &ze);
    zip_t* za = buf ? zip_open_from_source(buf, ZIP_TRUNCATE, &ze) : nullptr;
    if (!za) {
        if (buf) zip_source_free(buf);
        const std::string msg = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw std::runtime_error("cannot create the archive: " + msg);
    }
    zip_error_fini(&ze);
    zip_source_keep(buf);
    auto fail = [&](const std::string& what) {
        const std::string msg = what + ": " + zip_strerror(za);
        zip_discard(za);
        zip_source_free(buf);
        throw std::runtime_error(msg);
    };
    zip_source_t* entry = zip_source_buffer(za, xml.data(), xml.size(), 0);
    if (!entry) fail("cannot add the map");
    const zip_int64_t idx = zip_file_add(za, entryName.c_str(), entry, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
        zip_source_free(entry);
        fail("cannot add the map");
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 9) != 0) fail("cannot compress the map");
    if (zip_file_set_mtime(za, i, 1577836800, 0) != 0) fail("cannot date the map");  // fixed: 2020-01-01
    if (password && zip_file_set_encryption(za, i, method, password) != 0) fail("cannot encrypt the map");
    if (zip_close(za) != 0) fail("cannot write the archive");

    std::string out;
    if (zip_source_open(buf) == 0) {
        zip_source_seek(buf, 0, SEEK_END);
        const zip_int64_t size = zip_source_tell(buf);
        zip_source_seek(buf, 0, SEEK_SET);
        out.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        if (zip_source_read(buf, out.data(), out.size()) != static_cast<zip_int64_t>(out.size())) out.clear();
        zip_source_close(buf);
    }
    zip_source_free(buf);
    if (out.size() < 4) throw std::runtime_error("cannot read the archive back");
    out.replace(0, 4, "LMAP");
    return out;
}

}  // namespace maps
