// POSIX only: what the machine offers: processors online and memory.
//
// Nothing is kept; any thread may ask. Results: GetActiveProcessorCount
// returns the count, 0 when unknown or for a group other than 0 or
// ALL_PROCESSOR_GROUPS; GlobalMemoryStatusEx as winapi.h says.
#include "platform/winapi.h"

#ifndef _WIN32

#include <cstdint>

#include <unistd.h>

#include "platform/error_posix.h"

namespace kestrup_platform {

DWORD GetActiveProcessorCount(WORD group) {
    if (group != ALL_PROCESSOR_GROUPS && group != 0) return 0;
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<DWORD>(online) : 0;
}

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
    if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) return fail(ERROR_INVALID_PARAMETER);
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long available = ::sysconf(_SC_AVPHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return fail(ERROR_GEN_FAILURE);
    const auto total = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    const std::uint64_t free_now =
        available > 0 ? static_cast<std::uint64_t>(available) * static_cast<std::uint64_t>(page_size) : 0;
    status->dwMemoryLoad = static_cast<DWORD>(total == 0 ? 0 : 100 - free_now * 100 / total);
    status->ullTotalPhys = total;
    status->ullAvailPhys = free_now;
    status->ullTotalPageFile = total;
    status->ullAvailPageFile = free_now;
    status->ullTotalVirtual = UINT64_MAX;
    status->ullAvailVirtual = UINT64_MAX;
    status->ullAvailExtendedVirtual = 0;
    return TRUE;
}

}  // namespace kestrup_platform

#endif
