// The read-ahead of parallel compression: the one producer of jobs, which
// turns the arguments and list files, scanned by an instance of the
// writer's scan in its read-ahead mode (tool/arg_scan.h), into jobs in
// argument order (declared in tool/parallel_pool.h). A worker with nothing
// else to do, or the writer needing a job no worker has made, calls it.
#include <cstdlib>
#include <cstring>
#include <new>

#include "tool/list_errors.h"
#include "tool/parallel_pool.h"

job* make_job(parallel_pool& p) {
    if (p.source_done) return nullptr;
    arg_scan_item item;
    int scanned = arg_scan_next(&p.source, &item);
    // Lists that cannot be opened or read are passed over, as by the writer;
    // the archive's own name is no file.
    while (scanned == kScanListUnopened || scanned == kScanListUnreadable ||
           (scanned == kScanItem && item.kind == arg_scan_kind::archive)) {
        // A list that fails for any other reason fails the writer's run (or
        // opens for it once the workers have given back what they hold):
        // nothing after it is read ahead.
        if (scanned == kScanListUnreadable || (scanned == kScanListUnopened && !list_open_error_skips())) break;
        scanned = arg_scan_next(&p.source, &item);
    }
    if (scanned != kScanItem) {
        p.source_done = true;
        return nullptr;
    }
    const char* name = item.name;
    const int level = item.level;
    job* j = new (std::nothrow) job;
    char* copy = j != nullptr ? strdup(name) : nullptr;
    if (copy == nullptr) {
        delete j;
        p.source_done = true;  // no memory: read nothing more ahead
        return nullptr;
    }
    j->name = copy;
    j->level = level;
    j->from_list = item.from_list;
    j->index = p.made++;
    j->held = kJobCost;
    p.used += kJobCost;
    if (p.last != nullptr) p.last->next = j;
    else p.first = j;
    p.last = j;
    return j;
}
