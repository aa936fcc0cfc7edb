/*
 * Checks path splitting and joining, creation and removal on the real file system, and the lookup
 * of extensions by type number. The path tests compare text and need none of the named files,
 * while the file system test works in a temporary directory of its own and removes it at the end.
 */
#include "base_files/fio_extension_type.h"
#include "base_files/fio_file_system.h"
#include "base_files/fio_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

TEST(FilePath, PartsOfAPath)
{
    struct CASE {
        const char* text;
        const char* fullpath;
        const char* directory;
        const char* filename;
        const char* extension;
        const char* with_extension;
    };
    // The rows pin down the edges: `..` is folded away, the extension keeps its case and starts
    // after the last dot, and a name without a dot has none. Empty text stays empty and does not
    // become the current directory.
    const CASE cases[] = {
        {"/d/e/chain.cdf", "/d/e/chain.cdf", "/d/e", "chain", "cdf", "chain.cdf"},
        {"/d/e/../f/design.JAM", "/d/f/design.JAM", "/d/f", "design", "JAM", "design.JAM"},
        {"/home/u/temppir", "/home/u/temppir", "/home/u", "temppir", "", "temppir"},
        {"/a/b.tar.gz", "/a/b.tar.gz", "/a", "b.tar", "gz", "b.tar.gz"},
        {"", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FIO_PATH p(c.text);
        EXPECT_EQ(p.fullpath(), c.fullpath);
        EXPECT_EQ(p.full_directory(), c.directory);
        EXPECT_EQ(p.filename(), c.filename);
        EXPECT_EQ(p.extension(), c.extension);
        EXPECT_EQ(p.filename_with_extension(), c.with_extension);
    }
}

TEST(FilePath, RelativePathsBecomeAbsoluteAndJoinsAddOneSeparator)
{
    FIO_PATH relative("x/y.jbc");
    EXPECT_EQ(relative.fullpath(), (std::filesystem::current_path() / "x/y.jbc").string());
    EXPECT_EQ(FIO_PATH(FIO_PATH("/home/u"), "temppir").text(), "/home/u/temppir");
    EXPECT_EQ(FIO_PATH(FIO_PATH("/home/u/"), "temppir").text(), "/home/u/temppir");
    // An empty directory adds no separator, or the name would turn into a path at the root.
    EXPECT_EQ(FIO_PATH(FIO_PATH(""), "temppir").text(), "temppir");
}

TEST(FileSystem, CreatesChecksAndRemoves)
{
    // The process id keeps test runs going on at the same time out of each other's directory.
    auto base = std::filesystem::temp_directory_path() / ("fio_test_" + std::to_string(getpid()));
    // Two or more levels are missing here, so `create` has to make the parents as well.
    FIO_PATH dir((base / "child" / "tmp").string());
    EXPECT_FALSE(FIO_FILE_SYSTEM::exists(dir));
    EXPECT_TRUE(FIO_FILE_SYSTEM::create(dir));
    EXPECT_TRUE(FIO_FILE_SYSTEM::exists(dir));
    EXPECT_TRUE(FIO_FILE_SYSTEM::create(dir));  // already there

    FIO_PATH file(dir, "untitled.flash");
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // checks.
    std::ofstream(file.text()) << "x";
    EXPECT_TRUE(FIO_FILE_SYSTEM::exists(file));
    EXPECT_TRUE(FIO_FILE_SYSTEM::remove_if_exists(file));
    EXPECT_FALSE(FIO_FILE_SYSTEM::exists(file));
    EXPECT_TRUE(FIO_FILE_SYSTEM::remove_if_exists(file));  // nothing to remove

    // A file in the way of a directory.
    FIO_PATH blocker(dir, "blocker");
    std::ofstream(blocker.text()) << "x";
    EXPECT_FALSE(FIO_FILE_SYSTEM::create(FIO_PATH(blocker, "sub")));
    EXPECT_FALSE(FIO_FILE_SYSTEM::exists(FIO_PATH("")));
    // Removes `base`, not just `dir`, so the parent levels go too. The checks above are EXPECTs,
    // so a failed one still reaches this line.
    std::filesystem::remove_all(base);
}

TEST(ExtensionTypes, HaveTheirExtensionStrings)
{
    // Types 0 and 86 have no extension and give an empty string, even though 86 lies between two
    // types that have one.
    const std::pair<u32, const char*> cases[] = {
        {85, ".sci"}, {87, ".jam"}, {88, ".jbc"},  {92, ".rcb"}, {95, ".prb"},
        {109, ".dpi"}, {114, ".ifi"}, {257, ".ccert"}, {0, ""},    {86, ""},
    };
    for (const auto& [type, extension] : cases)
        EXPECT_EQ(FIO_EXTENSION_TYPE_INFO::get_extension_string(type), extension) << type;
}
