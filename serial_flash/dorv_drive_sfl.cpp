// The SFL port over DORV_SFL_ALGORITHM. The port's init and erase answer bool while
// the algorithm's are the u32 steps of DORV_ALGORITHM; one class cannot be both, so
// this thin object forwards.
#include "serial_flash/dorv_drive_sfl.h"

#include "engine/dorv_messages.h"
#include "engine/dorv_programmer.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_sfl_image.h"
#include "serial_flash/dorv_sfl_algorithm.h"

namespace {

// Adapts the serial-flash-loader algorithm to the port the drive calls, turning the u32 answers of
// init and erase into bools. The algorithm and the port's own count look at the same chain, the
// context's dummy_view, so a device index means the same element in both. An element whose flash
// is unknown is counted as work on purpose: the drive then enters the block, where the flash check
// posts the error and returns false. The free functions below build the port, decide which
// families it serves and hold that check.
class DORV_SFL_DRIVE_PORT : public DORV_SFL_PORT {
public:
    explicit DORV_SFL_DRIVE_PORT(const DORV_DRIVE_CONTEXT& context)
        : m_algorithm(context.programmer, context.dummy_view, context.chain_handle, context.hardware_id),
          m_chain(context.dummy_view)
    {
    }

    // A loader element whose flash the database does not know counts as work too: the
    // block runs and names that flash (rather than the element being refused as unserved).
    u32 work(u32 op_mask, u32 dev) override
    {
        u32 count = m_algorithm.n_active_devices(op_mask, false, false, dev);
        if (m_chain == nullptr)
            return count;
        // Adds the unknown-flash elements to the algorithm's count, for one index or for the whole
        // chain with DORV_DRIVE_ALL.
        for (u32 i = 0; i < m_chain->size(); ++i)
            if ((dev == DORV_DRIVE_ALL || dev == i) && unknown_flash((*m_chain)[i], op_mask))
                ++count;
        return count;
    }
    bool check_flash_devices(const std::vector<PGM_CHAIN_ELEMENT*>* working_chain) override
    {
        return dorv_sfl_check_flash_devices(working_chain);
    }
    std::string read_flash_name(u32 dev) override { return m_algorithm.read_flash_name(dev); }
    bool init(u32 dev) override { return m_algorithm.init(dev) != 0; }
    bool erase(u32 dev) override { return m_algorithm.erase(dev) != 0; }
    u32 exam(u32 dev) override { return m_algorithm.exam(dev); }
    u32 blank_check(u32 dev) override { return m_algorithm.blank_check(dev); }
    u32 program(u32 dev) override { return m_algorithm.program(dev); }
    u32 verify(u32 dev) override { return m_algorithm.verify(dev); }
    bool end(u32 dev) override { return m_algorithm.end(dev); }

private:
    // Uses the conditions of dorv_sfl_check_flash_devices, but narrowed to `op_mask`: an element
    // with only a verify selected is no work for an erase query.
    static bool unknown_flash(const PGM_CHAIN_ELEMENT* e, u32 op_mask)
    {
        return e != nullptr && !e->is_skipped() &&
               (e->is_sfl() || e->has_sfl_loader_flag() || e->has_second_sfl_loader_flag()) &&
               e->get_n_children(PGM_CHILD_BLOCK_FLASH) == 1 && e->get_sec_device(0) == nullptr &&
               (e->get_child_operation_mask(0) & op_mask) != 0;
    }

    DORV_SFL_ALGORITHM m_algorithm;
    // Borrowed from the context, so the chain must outlive the port; work() accepts null.
    std::vector<PGM_CHAIN_ELEMENT*>* m_chain;
};

}  // namespace

std::unique_ptr<DORV_SFL_PORT> dorv_make_sfl_port(const DORV_DRIVE_CONTEXT& context)
{
    return std::make_unique<DORV_SFL_DRIVE_PORT>(context);
}

bool dorv_sfl_serves(u32 device_family)
{
    const PGMDEV_DEV_INFO_MANAGER manager(false, 0);
    for (u32 i = 0; i < manager.get_n_records(); ++i) {
        const PGMDEV_DEVICE_INFO* record = manager.get_record(i);
        // Family 0 is never served, even if a record carries it. A nonzero JTAG initialize time is
        // what marks a record as a family that can host the loader; one such record is enough.
        if (record != nullptr && record->family != 0 && record->family == device_family &&
            record->jtag_program_initialize_microsec != 0)
            return true;
    }
    return false;
}

// Stops at the first bad element, so one call posts at most one error. A null chain passes.
bool dorv_sfl_check_flash_devices(const std::vector<PGM_CHAIN_ELEMENT*>* chain)
{
    if (chain == nullptr)
        return true;
    for (u32 position = 0; position < chain->size(); ++position) {
        const PGM_CHAIN_ELEMENT* element = (*chain)[position];
        if (element == nullptr || element->is_skipped())
            continue;
        const bool loader = element->is_sfl() || element->has_sfl_loader_flag() || element->has_second_sfl_loader_flag();
        if (!loader || element->get_n_children(PGM_CHILD_BLOCK_FLASH) != 1 || element->get_child_operation_mask(0) == 0 ||
            element->get_sec_device(0) != nullptr)
            continue;
        // The name only selects the message, since the missing device has already decided the
        // failure.
        const std::string name = pgm_get_sec_device_name(*element, 0);
        if (name.empty())
            dorv_post(EDORV_CANT_RECOGNIZE_FLASH_DEVICE(position + 1));
        else
            dorv_post(EDORV_INVALID_FLASH_DEVICE(name.c_str(), position + 1));
        return false;
    }
    return true;
}

bool DORV_PROGRAMMER::check_sfl_flash_devices(const std::vector<PGM_CHAIN_ELEMENT*>* chain)
{
    return dorv_sfl_check_flash_devices(chain);
}
