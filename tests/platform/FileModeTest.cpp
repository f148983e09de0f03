// Files replaced whole: a new file gets 0644 less the umask and an existing one keeps its mode, unless the
// writer gives the mode (0600 for files only their owner may read), which then holds for both.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Files.h"

TEST(FileMode, ReplacementKeepsOrSetsTheMode) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("dlms_filemode_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const mode_t oldMask = ::umask(022);
    auto modeOf = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
    };
    struct Case {
        const char* name;
        int existing;  // -1: no file before
        int given;     // -1: none given
        unsigned after;
    } cases[] = {
        {"new file", -1, -1, 0644}, {"existing file keeps its mode", 0640, -1, 0640},
        {"new file, owner only", -1, 0600, 0600}, {"existing readable file becomes owner only", 0644, 0600, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / "f.txt").string();
        std::filesystem::remove(path);
        if (c.existing >= 0) {
            std::ofstream(path) << "old";
            ::chmod(path.c_str(), static_cast<mode_t>(c.existing));
        }
        ASSERT_TRUE(c.given < 0 ? plat::WriteFileAtomic(path, "new") : plat::WriteFileAtomic(path, "new", c.given));
        EXPECT_EQ(modeOf(path), c.after);
        std::string text;
        EXPECT_EQ(plat::ReadWholeFile(path, text), plat::FileReadStatus::Ok);
        EXPECT_EQ(text, "new");
    }
    ::umask(oldMask);
    std::filesystem::remove_all(dir);
}
