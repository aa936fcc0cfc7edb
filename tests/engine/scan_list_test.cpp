// A scan list kept for what it was built from: run again while its user's key is the
// same, forgotten once anything changes its steps.
#include "engine/dorv_scan_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

// Builds a short list, ties it to a key with keep_for, and checks that kept_for accepts that key
// alone. One further call that changes the list must then make it forget the key. Each row of the
// table names one such call and runs on a new list, so no row can pass because of an earlier one.
// A new call that alters the steps needs its own row here.
TEST(ScanList, AListIsKeptForItsKeyUntilItsStepsChange)
{
    u8 record[4] = {};
    // Handles are only stored here: any address does.
    SCX_OPEN* const opens[1] = {reinterpret_cast<SCX_OPEN*>(record)};
    const u64 key[] = {2, 16, 1};
    const u64 other[] = {2, 16, 2};
    // Holds the whole key plus a zero, so comparing only the shared length would wrongly match.
    const u64 longer[] = {2, 16, 1, 0};
    const std::vector<std::pair<const char*, std::function<void(DORV_SCAN_LIST&)>>> changes = {
        {"clear", [](DORV_SCAN_LIST& l) { l.clear(); }},
        {"write", [&](DORV_SCAN_LIST& l) { l.write_dr(8, record); }},
        {"read", [&](DORV_SCAN_LIST& l) { l.read_dr(8, record, 0); }},
        {"read devices", [&](DORV_SCAN_LIST& l) {
             u8* data[1] = {record};
             l.read_dr_devices(1, opens, 8, data, 0);
         }},
        {"write devices", [&](DORV_SCAN_LIST& l) {
             const u8* data[1] = {record};
             const u32 lengths[1] = {8};
             l.write_dr_devices(1, opens, lengths, data);
         }},
        {"write devices copied", [&](DORV_SCAN_LIST& l) {
             const u8* data[1] = {record};
             const u32 lengths[1] = {8};
             l.write_dr_devices_copied(1, opens, lengths, data);
         }},
        {"relock", [](DORV_SCAN_LIST& l) { l.relock(1000, 0); }},
        {"idle", [](DORV_SCAN_LIST& l) { l.idle(1); }},
        {"delay", [](DORV_SCAN_LIST& l) { l.delay(1); }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        DORV_SCAN_LIST list;
        EXPECT_FALSE(list.kept_for(key));
        // The steps come before keep_for, because adding one afterwards would drop the key.
        list.read_dr(16, record, 1);
        list.idle(1);
        list.keep_for(key);
        EXPECT_TRUE(list.kept_for(key));
        EXPECT_FALSE(list.kept_for(other));
        EXPECT_FALSE(list.kept_for(longer));
        // The opposite case: just the first two values, 2 and 16, of the three kept.
        EXPECT_FALSE(list.kept_for({key, 2}));
        change(list);
        EXPECT_FALSE(list.kept_for(key));
    }
}
