#pragma once
// The device database lookup. One process-wide index holds the rows of the device
// table and the temporary records made for devices the table does not know; the
// records live as long as the process (temporary ones until removed), so the
// pointers handed out stay valid. Thread-safe.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"
#include "prog_fileio/pgm_device.h"

#include <string>
#include <vector>

// A device number, kept apart from JTAG ID codes so the two lookups cannot be confused.
enum class PGM_DEVICE_NUMBER : u32 {};

class DORV_API PGM_DEVICE_INDEX {
public:
    // By exact name, case-insensitive (table rows and temporary records). is_user_device,
    // when given, tells whether the record found is a temporary one. Null when absent.
    static const PGM_DEVICE* lookup_device(const char* name, bool* is_user_device = nullptr);
    static const PGM_DEVICE* lookup_device(const std::string& name, bool* is_user_device = nullptr);
    // By the text before the first "/" of name ("A/B" → "A"); null when name has no
    // "/" or begins with one.
    static const PGM_DEVICE* lookup_device_by_base_name(const std::string& name);
    // By JTAG ID code: the first record (table order, then temporary records) with
    // an ID code that matches under its mask. 0 finds nothing.
    static const PGM_DEVICE* lookup_device(u32 idcode);
    // By device number (the device-type code).
    static const PGM_DEVICE* lookup_device(PGM_DEVICE_NUMBER number);

    // The record of a device known only by its ID code: the table's record when one
    // matches, else the temporary record made earlier for that code, else (when create
    // is true) a new temporary record named "UNKNOWN_<8 hex digits>", of family 0,
    // with that exact ID code and an unknown IR length. created is set to whether a new
    // record was made. ID code 0 (a device without one) never gets a record.
    static const PGM_DEVICE* lookup_unknown_device(u32 idcode, bool* created, bool create);

    // Adds a temporary record (a host's own device, or a test's). Refused (null) when
    // the name is empty or already taken.
    static const PGM_DEVICE* add_user_device(PGM_DEVICE_DESCRIPTION description);
    // Removes and frees a temporary record; table rows and unknown pointers are refused.
    static bool remove_user_device(const PGM_DEVICE* device);

    // Every table row, in table order.
    static std::vector<const PGM_DEVICE*> table_devices();
    // True for a VANQE configuration device (built on GRENDAL silicon); false for null.
    static bool is_grd_ashcombe_device(const PGM_DEVICE* device);
    // Number of temporary records now held.
    static u32 n_user_devices();
};
