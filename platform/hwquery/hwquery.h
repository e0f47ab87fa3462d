/* Device information service, as the updater uses it (a stand-in of ours).
 * On an emulated phone the device's answers come from /phone/device
 * (key=value lines: mac=001565A1B2C3, network_mode=1). */
#ifndef HWQUERY_H
#define HWQUERY_H

#ifdef __cplusplus
extern "C" {
#endif

/* Network mode: 1 IPv4, 2 IPv6, 3 both; negative on failure. */
int dq_get_network_proto(int which);

/* The MAC address as twelve hexadecimal digits without separators into out
 * (size bytes). 0, or negative when it is unknown or does not fit. */
int dq_get_MAC_string(int which, char *out, int size);

/* Copies in to out (size bytes, always terminated) with the device wildcards
 * replaced: "$MAC_NO_COLON" by the twelve digits, "$MAC" by the address with
 * colons. 0, or -1 for bad arguments or an unknown MAC. */
int dq_replace_wildcards(const char *in, int flags, char *out, int size);

/* Sets the boot loader's environment variable name to value in the
 * environment block on /dev/mtd3. 0 when it was written. */
int uenv_put(const char *name, const char *value);

#ifdef __cplusplus
}
#endif

#endif
