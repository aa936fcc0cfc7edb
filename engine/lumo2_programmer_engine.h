#pragma once
// The soft-processor flash programming engine that a programmer owns. The flash
// step that drives it is built on top of this object; here it is only made and
// destroyed with its programmer.
class LUMO2_PROGRAMMER_ENGINE {
public:
    LUMO2_PROGRAMMER_ENGINE();
    ~LUMO2_PROGRAMMER_ENGINE();
    LUMO2_PROGRAMMER_ENGINE(const LUMO2_PROGRAMMER_ENGINE&) = delete;
    LUMO2_PROGRAMMER_ENGINE& operator=(const LUMO2_PROGRAMMER_ENGINE&) = delete;
};
