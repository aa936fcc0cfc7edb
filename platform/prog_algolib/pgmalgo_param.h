#pragma once
// A parameter of a custom engine's named command: a dword or a bool, in and out.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <string>

class PGMALGO;

class PGMALGO_PARAM {
public:
    // The caller deletes the parameter. engine, flag and name are kept for the command.
    static PGMALGO_PARAM* alloc_dword(PGMALGO* engine, u32 value, bool flag, const std::string& name);
    static PGMALGO_PARAM* alloc_bool(PGMALGO* engine, bool value, bool flag, const std::string& name);

    bool is_bool() const { return m_is_bool; }
    // The value (index 0: the only one a parameter holds); a bool reads 0 or 1.
    u32 get_dword(u32 index) const { return index == 0 ? m_value : 0; }
    bool get_bool() const { return m_value != 0; }
    void set_dword(u32 value) { m_value = value; }
    bool get_flag() const { return m_flag; }
    const std::string& get_name() const { return m_name; }

private:
    PGMALGO_PARAM(bool is_bool, u32 value, bool flag, std::string name)
        : m_is_bool(is_bool), m_value(value), m_flag(flag), m_name(std::move(name))
    {
    }
    bool m_is_bool;
    u32 m_value;
    bool m_flag;
    std::string m_name;
};
