#include "port/same_port.h"

#include "port/endpoint.h"

#include <cstring>
#include <sys/stat.h>

namespace {

// The device a path leads to, through any links; false when it leads to
// none (a port that is not there yet is told apart by its path).
bool device_of(const char* path, dev_t& device)
{
    struct stat status {};
    if (stat(path, &status) != 0 || !S_ISCHR(status.st_mode))
        return false;
    device = status.st_rdev;
    return true;
}

} // namespace

bool same_port(const char* a, const char* b)
{
    if (std::strcmp(a, b) == 0)
        return true;
    if (kind_of_port(a) != port_kind::serial || kind_of_port(b) != port_kind::serial)
        return false;
    dev_t device_a = 0;
    dev_t device_b = 0;
    return device_of(a, device_a) && device_of(b, device_b) && device_a == device_b;
}
