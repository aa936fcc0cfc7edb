// The keyed text round trip through the file "temppir" of the user profile.
#include "engine/dorv_algorithm.h"

#include "base_files/fio_file_system.h"
#include "base_files/fio_path.h"
#include "base_general/gen_directories.h"
#include "base_toolkit/mtl_zofstream.h"
#include "engine/dorv_format.h"

#include <fstream>
#include <iterator>

std::string DORV_ALGORITHM::encrypt_text(const std::string& text)
{
    const FIO_PATH path(FIO_PATH(gen_get_user_profile_directory()), "temppir");

    // Built on the stack at run time rather than kept as one constant in the binary.
    u8 key[MTL_ZKEY_SIZE];
    for (u32 i = 0; i < MTL_ZKEY_SIZE; ++i)
        key[i] = static_cast<u8>(0x5A ^ (i * 29 + 7));

    {
        MTL_ZOFSTREAM stream(path.text(), std::ios::out, key);
        if (stream.good()) {
            stream << text << std::endl;
            stream.close();
        }
    }

    std::string result;
    {
        std::ifstream file(path.text(), std::ios::binary);
        if (file) {
            const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            for (const char c : bytes)
                result += dorv_format_to_string("%x", static_cast<unsigned>(static_cast<u8>(c)));
        }
    }
    FIO_FILE_SYSTEM::remove_if_exists(path);
    return result;
}
