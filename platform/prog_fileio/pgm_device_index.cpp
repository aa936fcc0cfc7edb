/*
 * Finds device records by name, ID code or device number in one store that is filled from the
 * device table on first use. The public methods take the store's mutex and then search; the
 * store's own finders do not lock, so they must be called with it held. Searches go through table
 * rows before temporary records, so a table row wins when both match.
 */
#include "prog_fileio/pgm_device_index.h"

#include "prog_fileio/pgm_device_table.h"
#include "prog_fileio/pgmio_ashcombe_info.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>

namespace {

// Sizes are compared first because std::equal takes its length from a alone and would read past a
// shorter b. The casts matter because std::tolower is undefined for negative char values.
bool same_name(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The process-wide store. Table records are made once and never freed; temporary
// records are freed when removed.
class STORE {
public:
    static STORE& get()
    {
        static STORE store;
        return store;
    }

    std::mutex mutex;
    std::vector<std::unique_ptr<PGM_DEVICE>> table;
    // Held by unique_ptr so that a record keeps its address when the vector grows or another
    // record is erased.
    std::vector<std::unique_ptr<PGM_DEVICE>> user;

    // Writes is_user only on a match; after a miss the caller's variable keeps its old value.
    const PGM_DEVICE* find_name(const std::string& name, bool* is_user) const
    {
        for (const auto& d : table)
            if (same_name(d->name(), name)) {
                if (is_user)
                    *is_user = false;
                return d.get();
            }
        for (const auto& d : user)
            if (same_name(d->name(), name)) {
                if (is_user)
                    *is_user = true;
                return d.get();
            }
        return nullptr;
    }

    // Several rows can share an ID code, as ASH-F04 and ASH-F08 do; the earlier row is returned,
    // so the code alone does not tell them apart.
    const PGM_DEVICE* find_idcode(u32 idcode) const
    {
        if (idcode == 0)
            return nullptr;
        for (const auto& d : table)
            if (d->jtag_info().compare_idcode(idcode))
                return d.get();
        for (const auto& d : user)
            if (d->jtag_info().compare_idcode(idcode))
                return d.get();
        return nullptr;
    }

private:
    STORE()
    {
        for (const auto& row : pgm_device_table())
            table.push_back(std::make_unique<PGM_DEVICE>(row, false));
    }
};

}  // namespace

const PGM_DEVICE* PGM_DEVICE_INDEX::lookup_device(const char* name, bool* is_user_device)
{
    // Must come before the conversion, since building a std::string from null is undefined.
    if (name == nullptr)
        return nullptr;
    return lookup_device(std::string(name), is_user_device);
}

const PGM_DEVICE* PGM_DEVICE_INDEX::lookup_device(const std::string& name, bool* is_user_device)
{
    if (name.empty())
        return nullptr;
    STORE& s = STORE::get();
    std::lock_guard lock(s.mutex);
    return s.find_name(name, is_user_device);
}

const PGM_DEVICE* PGM_DEVICE_INDEX::lookup_device_by_base_name(const std::string& name)
{
    const auto slash = name.find('/');
    if (slash == std::string::npos || slash == 0)
        return nullptr;
    // Called without the lock, because the overload takes the mutex itself and std::mutex must not
    // be locked twice by one thread.
    return lookup_device(name.substr(0, slash));
}

const PGM_DEVICE* PGM_DEVICE_INDEX::lookup_device(u32 idcode)
{
    STORE& s = STORE::get();
    std::lock_guard lock(s.mutex);
    return s.find_idcode(idcode);
}

const PGM_DEVICE* PGM_DEVICE_INDEX::lookup_device(PGM_DEVICE_NUMBER number)
{
    STORE& s = STORE::get();
    std::lock_guard lock(s.mutex);
    for (const auto& d : s.table)
        if (d->device_number() == static_cast<u32>(number))
            return d.get();
    for (const auto& d : s.user)
        if (d->device_number() == static_cast<u32>(number))
            return d.get();
    return nullptr;
}

const PGM_DEVICE* PGM_DEVICE_INDEX::lookup_unknown_device(u32 idcode, bool* created, bool create)
{
    if (created)
        *created = false;
    if (idcode == 0)
        return nullptr;
    STORE& s = STORE::get();
    std::lock_guard lock(s.mutex);
    // Search and creation share one lock, so two threads asking for the same new code end up with
    // one record.
    if (const PGM_DEVICE* known = s.find_idcode(idcode))
        return known;
    if (!create)
        return nullptr;
    char name[32];
    // The name takes 16 characters and a terminator, within the 32 bytes: 0x1A2B gives
    // UNKNOWN_00001A2B.
    std::snprintf(name, sizeof name, "UNKNOWN_%08X", idcode);
    PGM_DEVICE_DESCRIPTION d;
    d.name = name;
    // The full mask includes the version bits, so codes differing only in silicon revision get
    // separate temporary records.
    d.jtag_info = PGM_JTAG_INFO(0, {PGM_IDCODE{idcode, 0xFFFFFFFFu}});
    s.user.push_back(std::make_unique<PGM_DEVICE>(std::move(d), true));
    if (created)
        *created = true;
    return s.user.back().get();
}

const PGM_DEVICE* PGM_DEVICE_INDEX::add_user_device(PGM_DEVICE_DESCRIPTION description)
{
    if (description.name.empty())
        return nullptr;
    STORE& s = STORE::get();
    std::lock_guard lock(s.mutex);
    // The check covers both lists and ignores case, so "hv5f30" is refused because of the table's
    // HV5F30.
    if (s.find_name(description.name, nullptr) != nullptr)
        return nullptr;
    s.user.push_back(std::make_unique<PGM_DEVICE>(std::move(description), true));
    return s.user.back().get();
}

bool PGM_DEVICE_INDEX::remove_user_device(const PGM_DEVICE* device)
{
    if (device == nullptr)
        return false;
    STORE& s = STORE::get();
    std::lock_guard lock(s.mutex);
    // Compares addresses only and does not read through device.
    const auto it = std::find_if(s.user.begin(), s.user.end(), [&](const auto& d) { return d.get() == device; });
    if (it == s.user.end())
        return false;
    // Frees the record, so pointers to it handed out earlier must no longer be used.
    s.user.erase(it);
    return true;
}

std::vector<const PGM_DEVICE*> PGM_DEVICE_INDEX::table_devices()
{
    STORE& s = STORE::get();
    std::lock_guard lock(s.mutex);
    std::vector<const PGM_DEVICE*> out;
    for (const auto& d : s.table)
        out.push_back(d.get());
    return out;
}

u32 PGM_DEVICE_INDEX::n_user_devices()
{
    STORE& s = STORE::get();
    std::lock_guard lock(s.mutex);
    return static_cast<u32>(s.user.size());
}

bool PGM_DEVICE_INDEX::is_grd_ashcombe_device(const PGM_DEVICE* device)
{
    return device != nullptr && pgmio_ashcombe_is_grendal(*device);
}
