/*
 * Fills two member name tables through shared helpers during construction.
 */
#include "name_tables/name_tables_internal.h"

TOKEN_NAME_TABLES::TOKEN_NAME_TABLES()
{
    dorv_fill_option_bit_names(option_bit_names);
    dorv_fill_sdm_token_names(sdm_token_names);
}
