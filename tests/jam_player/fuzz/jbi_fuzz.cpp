// libFuzzer target: arbitrary images run by the player on a virtual board. Every
// input must end with a status, never a crash, a sanitizer report or a hang.
#include "jam_test_memory.h"

#include "base_messages/msg_debug.h"
#include "base_messages/msg_sink.h"
#include "engine/dorv_programmer.h"
#include "jam_player/dorv_jbi_context.h"
#include "jam_player/dorv_jbi_execute.h"
#include "jam_player/dorv_jbi_state.h"
#include "scan_client/scan_client.h"
#include "virtual_board/vb_board.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// One board for the whole run: a bypass device, the test memory, a bypass device.
struct WORLD {
    WORLD()
    {
        board.add_basic_device("A", 4, 0x0A000093u);
        board.add_device(memory);
        board.add_basic_device("C", 6, 0x0C000093u);
        board.log().set_enabled(false);
        msg_set_sink([](const MSG_RECORD&) {});
        hardware = std::make_unique<SCX_HARDWARE_REGISTRATION>(7, "USB-Vextor [USB-0]", board);
        programmer.set_hardware(7);
        context = std::make_unique<DORV_JBI_CONTEXT>(&programmer);
        context->open_chain(programmer.get_chain_id());
        context->lock();
    }
    ~WORLD() { context->end(); }

    VB_BOARD board;
    JAM_TEST_MEMORY memory{0x0A5A5093u, 4096, 2000, 50000};
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> hardware;
    DORV_PROGRAMMER programmer;
    std::unique_ptr<DORV_JBI_CONTEXT> context;
};

// A program that loops for ever is stopped the way a host stops it: through the stop
// flag, from another thread.
class WATCHDOG {
public:
    WATCHDOG(DORV_PROGRAMMER& programmer, std::chrono::milliseconds limit)
        : m_thread([this, &programmer, limit] {
              std::unique_lock lock(m_mutex);
              if (!m_done_cv.wait_for(lock, limit, [this] { return m_done; }))
                  programmer.set_user_stop(true);
          })
    {
    }
    ~WATCHDOG()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_done_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done_cv;
    bool m_done = false;
    std::thread m_thread;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static WORLD world;
    static const char* const actions[] = {"PROGRAM", "VERIFY", "KEY_PROGRAM", "ERASE"};
    const char* init[] = {"DO_PROGRAM=1", "DO_VERIFY=1", "DO_BLANKCHECK=0", nullptr};
    const char* action = actions[size % 4];
    world.programmer.set_user_stop(false);
    {
        WATCHDOG watchdog(world.programmer, std::chrono::milliseconds(200));
        i32 error_address = 0;
        i32 exit_code = 0;
        jbi_execute(world.context->get_state(), data, static_cast<u32>(size), action, init, &error_address,
                    &exit_code, nullptr);
    }
    return 0;
}
