#pragma once
// Loading a library at run time. A loaded library stays loaded for the rest of the
// process.
using THR_DRL_HANDLE = void*;

// 1 when the library at the path can be loaded, else 0.
int thr_drl_is_loadable(const char* path);
// Null on failure; thr_drl_get_error() then says why.
THR_DRL_HANDLE thr_drl_load(const char* path);
// Null when the library has no such symbol.
void* thr_drl_find_function(THR_DRL_HANDLE handle, const char* name);
// The reason of this thread's last failure; never null ("" when none).
const char* thr_drl_get_error();
