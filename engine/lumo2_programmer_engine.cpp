/*
 * Gives the engine its defaulted, empty construction and destruction.
 */
#include "engine/lumo2_programmer_engine.h"

LUMO2_PROGRAMMER_ENGINE::LUMO2_PROGRAMMER_ENGINE() = default;

LUMO2_PROGRAMMER_ENGINE::~LUMO2_PROGRAMMER_ENGINE() = default;
