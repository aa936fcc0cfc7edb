// The JTAG road of the ZELMS algorithm: not built yet.
#include "cpld/dorv_zelms_algorithm.h"

#include "engine/dorv_messages.h"

bool DORV_ZELMS_ALGORITHM::program_examine_jam()
{
    dorv_post(EDORV_PROCESSING_ERROR("ZELMS devices cannot be programmed over JTAG yet"));
    return false;
}

bool DORV_ZELMS_ALGORITHM::program_with_jam(std::vector<PGM_CHAIN_ELEMENT*>&, bool, u32, bool, u32,
                                            PGM_CHAIN_ELEMENT*)
{
    dorv_post(EDORV_PROCESSING_ERROR("ZELMS devices cannot be programmed over JTAG yet"));
    return false;
}
