// Key files of a device with a secure device manager: the volatile key and the key in
// fuses written through the SDM, key files joined in slot order, refused files.
#include "unified_rig.h"

#include "support/pseudo_random_bytes.h"

#include <boost/crc.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

// A key file as its format gives it: magic, version, key count, keys, CRC.
struct KEY_FILE {
    std::string path;
    // Writes the count as given, without comparing it with the keys, so a test can make a file
    // whose count is wrong. With spoil_crc the lowest bit of the CRC is flipped and the rest of
    // the file stays correct.
    KEY_FILE(const std::vector<u8>& keys, u32 count, bool spoil_crc = false)
        : path(testing::TempDir() + "unified_key_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".mky")
    {
        std::vector<u8> bytes;
        // Each word goes out lowest byte first: the version 1 becomes 01 00 00 00. The three words
        // make a 12-byte header.
        for (u32 v : {0x594B4D44u, 1u, count})
            for (int b = 0; b < 4; ++b)
                bytes.push_back(static_cast<u8>(v >> (8 * b)));
        bytes.insert(bytes.end(), keys.begin(), keys.end());
        // The CRC covers the header and the keys. A file with a wrong count therefore still has a
        // matching CRC, and only its count is at fault.
        boost::crc_32_type crc;
        crc.process_bytes(bytes.data(), bytes.size());
        const u32 value = crc.checksum() ^ (spoil_crc ? 1u : 0u);
        for (int b = 0; b < 4; ++b)
            bytes.push_back(static_cast<u8>(value >> (8 * b)));
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    ~KEY_FILE() { std::remove(path.c_str()); }
};

TEST(UnifiedKeys, AVolatileKeyIsHeldUntilAPowerCycle)
{
    UNIFIED_RIG rig(false, false);
    rig.write_sdm_file();
    const std::vector<u8> first = pseudo_random_bytes(32, 1), second = pseudo_random_bytes(64, 2);
    const KEY_FILE a(first, 1), b(second, 2);
    // The middle slot is empty and adds nothing: the 32 bytes of the first file are followed
    // directly by the 64 bytes of the third slot, 96 in all.
    rig.host[0]->sdm().fuse_paths = {a.path, "", b.path};
    rig.host[0]->sdm().fuse_operation_mask = PGM_OP_PROGRAM;
    // This flag sends the key to volatile storage. The fuse key test leaves it unset, and the same
    // operation then writes the fuses.
    rig.host[0]->sdm().configure_volatile_security_key = true;

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

    std::vector<u8> joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    EXPECT_EQ(rig.sdm->volatile_key(), joined);
    EXPECT_TRUE(rig.sdm->fuse_key().empty());
    // The volatile key has to be read before this point, since the power cycle clears it.
    rig.sdm->power_cycle();
    EXPECT_TRUE(rig.sdm->volatile_key().empty());
}

TEST(UnifiedKeys, TheFuseKeyIsWrittenOnce)
{
    UNIFIED_RIG rig(false, false);
    rig.write_sdm_file();
    const std::vector<u8> key = pseudo_random_bytes(32, 3);
    const KEY_FILE file(key, 1);
    rig.host[0]->sdm().fuse_paths = {file.path};
    rig.host[0]->sdm().fuse_operation_mask = PGM_OP_PROGRAM;

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());
    EXPECT_EQ(rig.sdm->fuse_key(), key);

    // The same key is offered again. Even an identical key is refused once the fuses hold one, and
    // the stored key stays as it was.
    rig.recorder.clear();
    EXPECT_FALSE(rig.engage());
    const std::vector<std::string> texts = rig.texts_between();
    ASSERT_EQ(texts.size(), 2u) << testing::PrintToString(texts);
    EXPECT_THAT(texts[0], testing::StartsWith("Programming error: The SDM refused command 48"));
    EXPECT_EQ(texts[1], "Operation failed");
    EXPECT_EQ(rig.sdm->fuse_key(), key);
}

TEST(UnifiedKeys, ABadKeyFileIsRefusedBeforeTheSdmSeesAKey)
{
    const std::vector<u8> key = pseudo_random_bytes(32, 4);
    // A key takes 32 bytes, so a count of 2 would need 64 where this file holds 32.
    const KEY_FILE bad_crc(key, 1, true), wrong_count(key, 2);
    for (const std::string& path : {bad_crc.path, wrong_count.path}) {
        UNIFIED_RIG rig(false, false);
        rig.write_sdm_file();
        rig.host[0]->sdm().fuse_paths = {path};
        rig.host[0]->sdm().fuse_operation_mask = PGM_OP_PROGRAM;

        EXPECT_FALSE(rig.engage());

        EXPECT_THAT(rig.texts_between(), testing::ElementsAre("File " + path + " is corrupted.", "Operation failed"));
        EXPECT_TRUE(rig.sdm->fuse_key().empty());
        // An empty fuse key alone could also mean that the SDM refused the write. The command log
        // shows that no key write was sent at all.
        EXPECT_EQ(std::count(rig.sdm->command_log().begin(), rig.sdm->command_log().end(),
                             u32{VB_SDM_FPGA_MODEL::CMD_KEY_WRITE}),
                  0);
    }
}

}  // namespace
