#pragma once
// Whether the running operation is the host's own or one that a family step started
// inside it on the same thread (the speed-mode configuration of a flash FPGA runs a
// whole operation of its own). Only the host's operation tells the outcome: a nested
// "Successfully performed operation(s)" would stand before the outer run's failure.
class DORV_RUN_NESTING {
public:
    DORV_RUN_NESTING();
    ~DORV_RUN_NESTING();
    DORV_RUN_NESTING(const DORV_RUN_NESTING&) = delete;
    DORV_RUN_NESTING& operator=(const DORV_RUN_NESTING&) = delete;

    // True inside an operation that runs within another on this thread.
    static bool nested();
};
