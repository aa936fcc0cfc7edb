/*
 * Wraps dlopen and dlsym and keeps the text of the last recorded failure per thread. thr_drl_load
 * yields the handle that thr_drl_find_function needs. Success leaves earlier error text in place,
 * so test the returned pointer before asking for the reason.
 */
#include "base_threads/thr_drl.h"

#include <dlfcn.h>
#include <string>

namespace {

thread_local std::string t_last_error;

void remember_error(const char* fallback)
{
    // Reading dlerror also clears it, so the text is fetched once and copied.
    const char* text = dlerror();
    t_last_error = text ? text : fallback;
}

}  // namespace

int thr_drl_is_loadable(const char* path)
{
    if (path == nullptr || *path == '\0')
        return 0;
    // RTLD_NOW resolves symbols here, so a library with missing functions fails now and not at a
    // later call.
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        remember_error("cannot load library");
        return 0;
    }
    dlclose(handle);
    return 1;
}

THR_DRL_HANDLE thr_drl_load(const char* path)
{
    if (path == nullptr || *path == '\0') {
        t_last_error = "empty library path";
        return nullptr;
    }
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        remember_error("cannot load library");
    return handle;
}

void* thr_drl_find_function(THR_DRL_HANDLE handle, const char* name)
{
    if (handle == nullptr || name == nullptr) {
        t_last_error = "no library or no function name";
        return nullptr;
    }
    // Drops stale error text, so what is read after dlsym belongs to this lookup.
    dlerror();
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr)
        remember_error("function not found");
    return symbol;
}

const char* thr_drl_get_error()
{
    return t_last_error.c_str();
}
