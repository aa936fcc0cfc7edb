// Two host threads configure the same chain through two clients of the JTAG server.
// Whoever takes the chain first finishes; the other waits for it within the lock
// time-outs or fails with the client's message; nothing is unlocked that was not
// locked, and nothing stays held.
#include "sram_rig.h"

#include "base_messages/msg_sink.h"
#include "support/message_recorder.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

namespace {

// Messages per posting thread.
class THREAD_MESSAGES {
public:
    THREAD_MESSAGES()
    {
        m_previous = msg_set_sink([this](const MSG_RECORD& r) {
            std::lock_guard lock(m_mutex);
            m_by_thread[std::this_thread::get_id()].push_back(r);
        });
    }
    ~THREAD_MESSAGES() { msg_set_sink(std::move(m_previous)); }
    std::vector<MSG_RECORD> of(std::thread::id id)
    {
        std::lock_guard lock(m_mutex);
        return m_by_thread[id];
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_by_thread.clear();
    }

private:
    std::mutex m_mutex;
    std::map<std::thread::id, std::vector<MSG_RECORD>> m_by_thread;
    MSG_SINK m_previous;
};

struct CLIENT_RUN {
    bool result = false;
    std::thread::id thread;
};

TEST(SramTwoClients, OneChainTwoThreadsNeverBothFailNorUnbalanceALock)
{
    constexpr int RUNS = 300;
    SRAM_RIG rig;
    VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga("HV5F30");
    rig.add_other("GEN-X8");
    rig.write_file(0, 31);
    ASSERT_TRUE(rig.engage());  // registers the hardware; the first configuration

    // The second host: its own programmer and chain over the same hardware and file.
    DORV_DRIVE_FAMILIES families = DORV_DRIVE_FAMILIES::builtin();
    families.set<DORV_SRAM_PORT>(&dorv_make_sram_port, &dorv_sram_serves);
    DORV_PROGRAMMER second;
    ASSERT_TRUE(second.set_hardware(rig.programmer.get_scx_pid()));
    second.set_drive_families(&families);
    PGM_CHAIN second_chain{"HV5F30", "GEN-X8"};
    second_chain[0]->m_file_path = rig.chain()[0]->m_file_path;
    second_chain[0]->set_operation_mask(PGM_OP_PROGRAM);

    int both_succeeded = 0;
    int one_failed = 0;
    for (int run = 0; run < RUNS; ++run) {
        SCOPED_TRACE(run);
        THREAD_MESSAGES messages;
        CLIENT_RUN a, b;
        std::thread ta([&] {
            SCX_CLIENT_SCOPE client(1, "Host A");
            a.thread = std::this_thread::get_id();
            a.result = rig.programmer.engage(PGM_JTAG, rig.chain().get(), false, nullptr);
        });
        std::thread tb([&] {
            SCX_CLIENT_SCOPE client(2, "Host B");
            b.thread = std::this_thread::get_id();
            b.result = second.engage(PGM_JTAG, second_chain.get(), false, nullptr);
        });
        ta.join();
        tb.join();

        ASSERT_TRUE(a.result || b.result) << "both hosts failed";
        for (const CLIENT_RUN* r : {&a, &b}) {
            if (r->result)
                continue;
            // The loser says why: the report of the client's error, then the outcome.
            const std::vector<MSG_RECORD> posted = messages.of(r->thread);
            std::vector<std::string> errors;
            for (const MSG_RECORD& m : posted)
                if (m.type == MSG_POST_ERROR)
                    errors.push_back(m.text);
            ASSERT_EQ(errors.size(), 2u);
            EXPECT_TRUE(errors[0] == "Device chain in use" ||
                        errors[0] == "Application Morvane Programmer is using the target device" ||
                        errors[0] == "Unexpected error in JTAG server -- error code 38")
                << errors[0];
            EXPECT_EQ(errors[1], "Operation failed");
        }
        (a.result && b.result ? both_succeeded : one_failed)++;
        ASSERT_EQ(rig.board.sessions().unbalanced_unlocks(), 0u);
        ASSERT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
        EXPECT_TRUE(fpga.user_mode());
        EXPECT_EQ(fpga.configuration_memory(), rig.payload(0));
    }
    RecordProperty("both_succeeded", both_succeeded);
    RecordProperty("one_failed", one_failed);
}

}  // namespace
