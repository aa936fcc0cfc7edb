// The shared engine library is assembled from the static libraries of every folder;
// this file gives the target a source of its own: the library's version.
#include "dorv/dorv_version.h"

const char* dorv_version()
{
    return DORV_VERSION_STRING;
}
