/* Task-supervision service, as the updater uses it (a stand-in of ours). */
#ifndef TASKHUB_H
#define TASKHUB_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque, pointer-sized task-service handle. */
typedef void *hub_handle;

/* Registers the task name (len bytes) and writes its handle. 0 or more on
 * success, negative on failure. */
int hub_create(hub_handle *handle, const char *name, int len);

/* Starts the service side; the non-negative result is the value the
 * configuration store's sst_init() accepts. */
int hub_service_init(int a, int b);

#ifdef __cplusplus
}
#endif

#endif
