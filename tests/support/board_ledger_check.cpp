// Compiled into every test binary that builds boards: each board, when it goes, must
// not have seen an unlock without a lock or a scan on a handle after its lock was
// released (a test that provokes either calls expect_lock_misuse on its board).
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

namespace {

void check_ledger(const VB_BOARD& board)
{
    if (board.lock_misuse_expected()) return;
    const SCX_SESSION_LEDGER& ledger = board.sessions();
    EXPECT_EQ(ledger.unbalanced_unlocks(), 0u) << "unlock without a lock: " << ledger.describe();
    EXPECT_EQ(ledger.scans_on_unlocked_handles(), 0u) << "scan on an unlocked handle: " << ledger.describe();
}

[[maybe_unused]] const bool g_installed = (VB_BOARD::set_teardown_check(&check_ledger), true);

}  // namespace
