/*
 * Answers the updater's two start-up calls without supervising anything: one keeps the task name
 * in a single static slot and hands out its address, the other returns 1, which sst_init accepts.
 */
#include "taskhub.h"

#include "plat_fault.h"
#include "plat_path.h"

#include <string.h>

namespace {
struct hub_task {
    char name[64];
};
hub_task g_task;
}  // namespace

extern "C" int hub_create(hub_handle *handle, const char *name, int len) {
    // A 63-byte name still fits with its terminator; 64 is refused.
    if (!handle || !name || len <= 0 || (size_t)len >= sizeof g_task.name)
        return -1;
    if (plat_fault_int("hub_create", 0) != 0) {
        plat_journal("hub_create %.*s refused", len, name);
        return -1;
    }
    memcpy(g_task.name, name, (size_t)len);
    g_task.name[len] = '\0';
    *handle = &g_task;
    plat_journal("hub_create %s", g_task.name);
    return 0;
}

extern "C" int hub_service_init(int, int) {
    if (plat_fault_int("hub_service_init", 0) != 0) {
        plat_journal("hub_service_init refused");
        return -1;
    }
    plat_journal("hub_service_init");
    return 1;
}
