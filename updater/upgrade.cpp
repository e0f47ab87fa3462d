// fwcourier's start-up: the version gate, the first run (self-copy to /tmp,
// mounts, restart) and the second run (services, download library, options,
// firmware URL, install), and the reboot loop that ends every second run.
#include "upgrade.h"

#include "atp_log.h"
#include "atp_tools.h"
#include "download_option.h"
#include "plat_shell.h"
#include "setstore.h"
#include "taskhub.h"
#include "upgrade_get_conf.h"
#include "upgrade_rom.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef FWCOURIER_INI
#define FWCOURIER_VERSION_LINE "Version:252.1.0.1-release Built-at:Aug 23 2018-05:23:39"
#else
#define FWCOURIER_VERSION_LINE "Version:252.0.0.2-release Built-at:Aug 30 2018-10:29:09"
#endif

extern "C" void download_log_cb(int module, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    app_atp_vlog(module, level, fmt, ap);
    va_end(ap);
}

extern "C" int get_cmd_first_line(const char *cmd, char *buf, int size) {
    FILE *f = cmd ? plat_popen_read(cmd) : nullptr;
    if (!f) {
        ATP_LOG(3, "Get \"%s\" error\n", cmd ? cmd : "");
        return -1;
    }
    if (buf && size > 0) {
        if (!fgets(buf, size, f))
            buf[size - 1] = '\0';
    }
    ATP_LOG(6, "Get \"%s\" = \"%s\"", cmd, buf && size > 0 ? buf : "");
    plat_pclose(f);
    return 0;
}

extern "C" void up_sys_reboot(void) {
    plat_sync();
    plat_sleep(1);
    plat_sync();
    for (unsigned wait = 1;; wait = 3) {
        plat_sleep(wait);
        atp_tool_system("reboot");
        ATP_LOG(3, "reboot error, retry wait 3 sec.\n");
    }
}

extern "C" void up_patch_url(const char *url, char *out, int size) {
    if (!out || size <= 0)
        return;
    out[0] = '\0';
    if (!url)
        return;
    const char *slash = strrchr(url, '/');
    if (slash && strstr(slash + 1, "patch")) {
        size_t head = (size_t)(slash + 1 - url);
        const char *rest = slash + 1;
        for (int i = 0; i < 5 && *rest; i++)
            rest++;
        snprintf(out, (size_t)size, "%.*s%s", (int)head, url, rest);
    } else {
        snprintf(out, (size_t)size, "%s", url);
    }
}

namespace {

bool id_in(int id, const int *ids, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (ids[i] == id)
            return true;
    return false;
}

void version_gate() {
    char version[32];
    memset(version, 0, sizeof version);
    if (atp_read_cfg_from_file("/phone/version", "FIRMWARE_VERSION", version, sizeof version,
                               nullptr) != 0 ||
        !version[0]) {
        ATP_LOG(3, "get the version error.\n");
    } else {
        int a, b, c, d;
        if (sscanf(version, "%d.%d.%d.%d", &a, &b, &c, &d) == 4 && b != 80)
            return;
        ATP_LOG(3, "ignore this version[%s].\n", version);
    }
    ATP_LOG(3, "can't update.\n");
    up_sys_reboot();
}

int first_run(const char *name) {
    // The copy is made afresh (never through a planted link) and kept 0700.
    if (plat_copy_file("/tmp/firmware.too", "/tmp/fwcourier", 0700) != 0) {
        ATP_LOG(3, "copy /tmp/firmware.too to /tmp/fwcourier failed.\n");
        up_sys_reboot();
    }
    atp_tool_system("killall provd.exx");
    plat_sleep(1);
    atp_tool_system("killall provd.exx");

    char buf[255];
    memset(buf, 0, sizeof buf);
    get_cmd_first_line("cat /proc/hwversion | cut -d \".\" -f1", buf, sizeof buf);
    int hw = atoi(buf);

    static const int yaffs_ids[] = {28, 35, 45, 46, 65, 66, 67, 68, 69, 70, 74};
    static const int jffs_ids[] = {44, 52, 53, 54, 76};
    bool jffs = false;
    if (id_in(hw, yaffs_ids, sizeof yaffs_ids / sizeof *yaffs_ids)) {
        memset(buf, 0, sizeof buf);
        get_cmd_first_line("cat /proc/mounts | grep /dev/root | cut -d ' ' -f3", buf, sizeof buf);
        if (strstr(buf, "yaffs2")) {
            ATP_LOG(6, "mount data & config\n");
            atp_tool_system("mount -t yaffs2 -o rw /dev/mtdblock12 /data");
            atp_tool_system("mount -t yaffs2 -o rw /dev/mtdblock11 /config");
        } else {
            ATP_LOG(6, "mount config\n");
            jffs = true;
        }
    } else if (id_in(hw, jffs_ids, sizeof jffs_ids / sizeof *jffs_ids)) {
        jffs = true;
    } else {
        ATP_LOG(4, "HW no support, not do mount!\n");
    }
    if (jffs) {
        atp_tool_system("mount -t jffs2 -o rw /dev/mtdblock11 /config");
        atp_tool_system("chmod 770 /config");
    }

    memset(buf, 0, sizeof buf);
    get_cmd_first_line("cat /proc/mounts | grep /etc", buf, sizeof buf);
    if (!buf[0]) {
        ATP_LOG(6, "mount etc\n");
        atp_tool_system("mount --bind /config/etc /etc");
    }

    plat_sync();
    plat_sleep(1);
    plat_sync();
    plat_sleep(1);
    atp_tool_system("/tmp/fwcourier &");
    ATP_LOG(4, "This is the [%s] work, return to do the new.\n", name);
    return -1;
}

void fail(const char *msg) {
    ATP_LOG(3, "%s", msg);
    up_sys_reboot();
}

}  // namespace

extern "C" int up_main(int argc, char **argv) {
    app_atp_log_init("UROM", 1, 0, nullptr);
    app_atp_log_set(ATP_MOD_ANY, 6);
    ATP_LOG(4, FWCOURIER_VERSION_LINE);

    version_gate();

    const char *name = argc > 0 && argv && argv[0] ? argv[0] : "";
    if (strstr(name, "firmware.too"))
        return first_run(name);

    atp_tool_system("rm -f /tmp/firmware*");

#ifndef FWCOURIER_INI
    if (hub_create(&g_hub_handle, "fwcourier", (int)strlen("fwcourier")) < 0)
        fail("hub create failed.\n");
    int service = hub_service_init(0, 0);
    if (service < 0)
        fail("hub_service init error.\n");
    if (sst_init(service) < 0)
        fail("cfg init error.\n");
#endif
    if (durl_init(ATP_MOD_DURL, download_log_cb) != 0)
        fail("init durl error.\n");
    durl_handle *handle = nullptr;
    if (durl_create(&handle) != 0)
        fail("create durl error.\n");

    download_set_ca_option(handle);
    download_set_device_cert_option(handle);
    download_set_cn_validation(handle);
    download_set_user_agent(handle);
    download_set_timeout(handle);
    download_set_ssl_info(handle);
    download_set_network_info(handle);
    durl_set_option(handle, DURL_OPT_MAX_FILESIZE, 314572800);

    char url[1024];
    memset(url, 0, sizeof url);
    if (atp_read_cfg_from_file("/tmp/xxx.cfg", "static.firmware.url", url, sizeof url, nullptr) != 0) {
        ATP_LOG(6, "Get static.firmware.url fail, try get firmware.url.\n");
        if (atp_read_cfg_from_file("/tmp/xxx.cfg", "firmware.url", url, sizeof url, nullptr) != 0) {
            ATP_LOG(3, "get error.\n");
            durl_destroy(handle);
            durl_cleanup();
            up_sys_reboot();
        }
    }
    char shown[1024];
    atp_mask_url(url, shown, sizeof shown);
#ifdef FWCOURIER_INI
    ATP_LOG(6, "get success url=[%s].\n", shown);
#else
    ATP_LOG(6, "get url = [%s].\n", shown);
#endif
    char rom_url[1024];
    up_patch_url(url, rom_url, sizeof rom_url);
#ifdef FWCOURIER_INI
    atp_mask_url(rom_url, shown, sizeof shown);
    ATP_LOG(6, "rom_url = [%s].\n", shown);
#endif
    up_rom_install(rom_url, handle);
    durl_destroy(handle);
    durl_cleanup();
    up_sys_reboot();
}
