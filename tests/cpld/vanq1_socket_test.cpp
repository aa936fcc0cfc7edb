// A VANQ1 configuration EPROM in a programming adapter (mode 1), through engage: the
// adapter set up for the family, the silicon ID read, the words programmed address
// by address and read back, and the model's words compared with the file.
#include "cpld_rig.h"
#include "support/adapter_data_file.h"
#include "support/pseudo_random_bytes.h"

#include "virtual_board/models/socket_adapter_model.h"
#include "virtual_board/models/vanq1_model.h"

#include <gmock/gmock.h>

namespace {

using TEXTS = std::vector<std::string>;

// EPROM sockets: the device's leads on pins 3..8, sense pin 16 (pin 1 belongs to a
// second seat only).
const char* const DATA = R"(adapter 1 EPROM-8
groups 8
pin tck 3 0
pin tdi 4 1
pin tdo 5 2
pin tms 6 3
device 322
device 323
p2c 322 VCC=7 GND=8
p2c 323 VCC=7 GND=8
end
)";
const std::vector<u32> LEADS = {3, 4, 5, 6, 7, 8, 16};

// The device's geometry, from its data sheet: 1,040 addresses, the first 1,032 of 16
// words (from word index 2) in the image.
constexpr u32 ADDRESSES = 1040;
constexpr u32 DATA_ADDRESSES = 1032;
constexpr u32 WORDS = 16;
constexpr u32 FIRST_INDEX = 2;
constexpr u64 IMAGE_BITS = u64{DATA_ADDRESSES} * WORDS * 16;

// Word w of address a of an image: 16 bits, least significant first.
u16 image_word(const std::vector<u8>& image, u32 a, u32 w)
{
    const size_t at = (size_t{a} * WORDS + w) * 2;
    return static_cast<u16>(image[at] | image[at + 1] << 8);
}

class VANQ1_SOCKET : public ::testing::Test {
protected:
    void SetUp() override
    {
        adapter.set_device(&model);
        adapter.seat(LEADS);
        adapter.jtag_pins_unconnected();
        // "VQ1-C16 " and the number 0x116, one character per word.
        model.set_id_words(0x51, {'V', 'Q', '1', '-', 'C', '1', '6', ' ', 0x16, 0x01, 0x00, 0x00});
        rig.add_socket_element("VQ1-C16");
        rig.set_features(SCX_FEATURE_SOCKET_PROGRAMMER);
        rig.set_mode(PGM_IN_SOCKET);
        rig.attach();
    }

    // A random image whose address 0 is left erased (no erased-words adjustment).
    std::vector<u8> plain_image(u8 seed)
    {
        std::vector<u8> image = pseudo_random_bytes(IMAGE_BITS / 8, seed);
        std::fill(image.begin(), image.begin() + WORDS * 2, 0xFF);
        return image;
    }

    void expect_holds(const std::vector<u8>& image)
    {
        for (u32 a = 0; a < DATA_ADDRESSES; ++a)
            for (u32 w = 0; w < WORDS; ++w)
                ASSERT_EQ(model.word(a, w), image_word(image, a, w)) << "address " << a << " word " << w;
        for (u32 a = DATA_ADDRESSES; a < ADDRESSES; ++a)
            for (u32 w = 0; w < WORDS; ++w)
                ASSERT_EQ(model.word(a, w), 0xFFFF) << "address " << a;
    }

    ADAPTER_DATA_FILE data{DATA};
    CPLD_RIG rig;
    VB_SOCKET_ADAPTER adapter{rig.board, 1, 34};
    VB_VANQ1_MODEL model{ADDRESSES, FIRST_INDEX, WORDS};
};

}  // namespace

TEST_F(VANQ1_SOCKET, ProgramAndVerifyLeaveTheFileInTheDevice)
{
    const std::vector<u8> image = plain_image(1);
    rig.write_image(0, image, IMAGE_BITS, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    EXPECT_TRUE(rig.engage());
    EXPECT_EQ(rig.texts_between(), (TEXTS{"Device 1 silicon ID is VQ1-C16  (116)", "Programming device 1",
                                          "Performing verification on device 1",
                                          "Successfully performed operation(s)"}));
    expect_holds(image);
    // Programming pass 12, its read-back 11, then the verify's 3.
    EXPECT_EQ(model.selectors(), (std::vector<u32>{0x0C, 1, 2}));
    EXPECT_EQ(model.programmed_addresses(), DATA_ADDRESSES);
    EXPECT_EQ(model.passed_addresses(), ADDRESSES - DATA_ADDRESSES);  // "K" for addresses without data
    EXPECT_EQ(model.last_address_value(), 0x5Au);
    EXPECT_EQ(rig.progress.back(), 100u);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    EXPECT_EQ(rig.chain()[0]->get_adapter_mapping_index(), 0u);
}
