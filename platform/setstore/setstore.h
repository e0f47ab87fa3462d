/* Configuration-store service, as the updater uses it (a stand-in of ours).
 * Settings are dotted keys with text values. Every call after sst_init takes
 * the task-service handle as its first argument. */
#ifndef SETSTORE_H
#define SETSTORE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the store; service is what hub_service_init() returned. Negative on
 * failure. */
int sst_init(int service);

/* The key's text, or def when it has none, into out (size bytes, always
 * terminated). 0, or -1 for bad arguments. */
int sst_get_string(void *hub, const char *key, char *out, int size, const char *def);

/* The key's integer, or def when it has none or is not a number. */
int sst_get_int(void *hub, const char *key, int *out, int def);

/* Like sst_get_string, over the factory defaults. */
int sst_get_factory_string(void *hub, const char *key, char *out, int size, const char *def);

/* Stores value as the key's new value (flags: 0). 0, or -1 for a key or value
 * the store cannot hold (line breaks, '=' in a key) or a closed store. */
int sst_identity_set_string(void *hub, int flags, const char *key, const char *value);

/* Makes every change persistent. 0, or -1. */
int sst_flush_to_file(void *hub);

#ifdef __cplusplus
}
#endif

#endif
