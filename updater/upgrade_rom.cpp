// One job of the staging service: it pulls the image through the three
// stream callbacks below, checks and installs it.
#include "upgrade_rom.h"

#include "atp_log.h"
#include "hwquery.h"
#include "plat_shell.h"
#include "stagefw.h"
#include "upgrade_get_conf.h"

#include <errno.h>
#include <string.h>

namespace {

// Installs a firmware image by running one staging job: up_rom_install fills a stream context,
// creates the job in up to three tries, then checks, downloads and installs. The job is given
// three callbacks that forward to the durl handle in that context. url_stream_open turns download
// errors into errno values, and up_rom_install reads errno after a failed stg_create to choose
// between giving up and trying again. From the check on, err_no decides whether the job is
// destroyed or left in place.
const char *const kKeep[18] = {
    "sh", "-sh", "syslogd", "openvpn", "portauth.exe", "pppd", "pppoe", "telnetd", "init",
    "lamps.exx", "dnsmasq", "nscd", "nameshelf.sh", "fwcourier", "setkeeper", "uimain",
    "getty", "wpa_supplicant"};

void copy_field(char *dst, size_t size, const char *src) {
    // size must be at least 1, as size - 1 would wrap at 0. Longer text is cut: with size 4,
    // "abcdef" becomes "abc".
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

bool kept_job_error(int e) {
    // Matches -6 to -8 and -16 to -19; codes between the two ranges, such as -9, let the job be
    // destroyed.
    return e == -6 || e == -7 || e == -8 || (e <= -16 && e >= -19);
}

}  // namespace

extern "C" int url_stream_open(void *p) {
    url_stream_ctx *ctx = static_cast<url_stream_ctx *>(p);
    durl_result res;
    memset(&res, 0, sizeof res);
    int rc = durl_open(ctx->handle, &res, &ctx->param);
    int e = errno;  // the logger may change errno
    ATP_LOG(6, "url_stream_open: retval = %d\n", rc);
    if (rc < 0) {
        // Both the log line and the "550" comparison below need terminated text.
        res.text[sizeof res.text - 1] = '\0';
        ATP_LOG(6, "dl open failed,%d,%d,%s\n", rc, res.code, res.text);
        switch (res.code) {
        case 401: case -4: case -111: case -174:
            e = EACCES;
            break;
        case 404:
            e = ENOENT;
            break;
        case -9:
            // Code -9 counts as a missing file only when the text begins with "550"; any other -9
            // takes the default branch.
            if (strncmp(res.text, "550", 3) == 0) {
                e = ENOENT;
                break;
            }
            [[fallthrough]];
        default:
            // EACCES and ENOENT stop the caller's retries: only the codes
            // above may claim them, not whatever a library call left behind.
            if (e == EACCES || e == ENOENT)
                e = EIO;
            break;
        }
    }
    durl_free_result(&res);
    // Set last, because freeing the result may change errno and lose the value chosen above.
    errno = e;
    return rc;
}

extern "C" int url_stream_read(void *p, char *buf, int len) {
    url_stream_ctx *ctx = static_cast<url_stream_ctx *>(p);
    durl_result res;
    memset(&res, 0, sizeof res);
    int rc = durl_read(ctx->handle, &res, buf, len);
    ATP_LOG(6, "url_stream_read: retval = %d\n", rc);
    durl_free_result(&res);
    return rc;
}

extern "C" int url_stream_close(void *p) {
    url_stream_ctx *ctx = static_cast<url_stream_ctx *>(p);
    return durl_close(ctx->handle);
}

extern "C" void up_fill_stream_ctx(url_stream_ctx *ctx, const char *url, durl_handle *handle) {
    char user[512], password[512];
    memset(user, 0, sizeof user);
    memset(password, 0, sizeof password);
    conf_get_autop_username(user, sizeof user);
    conf_get_autop_password(password, sizeof password);

    // Clearing first leaves user and password as empty strings when no user is configured.
    memset(ctx, 0, sizeof *ctx);
    ctx->handle = handle;
    copy_field(ctx->param.url, sizeof ctx->param.url, url ? url : "");
    if (user[0]) {
        copy_field(ctx->param.user, sizeof ctx->param.user, user);
        if (password[0])
            copy_field(ctx->param.password, sizeof ctx->param.password, password);
    }
    memset(password, 0, sizeof password);
}

extern "C" int up_rom_install(const char *url, durl_handle *handle) {
    url_stream_ctx ctx;
    up_fill_stream_ctx(&ctx, url, handle);

    stg_desc tmpl, desc;
    memset(&tmpl, 0, sizeof tmpl);
    tmpl.user_ctx = &ctx;
    tmpl.open_cb = url_stream_open;
    tmpl.close_cb = url_stream_close;
    tmpl.read_cb = url_stream_read;
    tmpl.int_a = 1;
    tmpl.int_b = 6;

    stg_handle job = nullptr;
    int err_no = 0;
    char romver[24];
    int left = 3;
    for (;;) {
        // stg_create gets a writable pointer, so each try starts from a fresh copy of the
        // template.
        desc = tmpl;
        memset(romver, 0, sizeof romver);
        err_no = 0;
        // Cleared so that an EACCES or ENOENT left by earlier calls cannot end the retries.
        errno = 0;
        int rc = stg_create(&job, &desc);
        int e = errno;  // before anything else can change it
        if (rc >= 0)
            break;
        ATP_LOG(3, "stg_create Err, ret=%d, errno=%d.\n", rc, e);
        if (e == EACCES || e == ENOENT)
            return -2;
        // The wait also follows the last try, so three failures take about nine seconds before -1
        // is returned.
        plat_sleep(3);
        left--;
        ATP_LOG(3, "Will retry to install times = [%d].\n", left);
        if (left == 0)
            return -1;
    }

    if (stg_check(job, &err_no) < 0) {
        bool accepted = false;
        // Of the check errors only -8 can be overruled, and only when the job's own version is on
        // the transit list.
        if (err_no == -8) {
            stg_get_romver(job, romver, sizeof romver);
            romver[sizeof romver - 1] = '\0';
            accepted = check_rom_trans_ver(romver) == 1;
        }
        if (!accepted) {
            ATP_LOG(3, "stg_check Err(err_no = %d)\n", err_no);
            goto end;
        }
    }
    plat_sleep(3);
    ATP_LOG(6, "Sleep 3s for flush all file\n");
    // The count must follow any change to the length of kKeep.
    if (stg_kill(job, kKeep, 18, 1) < 0) {
        ATP_LOG(3, "stg_kill Err\n");
        goto end;
    }
#ifndef FWCOURIER_INI
    conf_set_rom_url(ctx.param.url);
    // A failure here is only logged, and the download still goes ahead.
    if (uenv_put("stg_mode", "safeup") != 0)
        ATP_LOG(3, "Fail to set user env 'upgrade_mode'\n");
    conf_flush_to_file();
#endif
    if (stg_download(job, &err_no) < 0) {
        ATP_LOG(3, "stg_download Err(err_no = %d)\n", err_no);
        goto end;
    }
    if (stg_install(job) < 0)
        ATP_LOG(3, "stg_install Err\n");
end:
    // A kept error returns before stg_destroy, so the job survives this call. Other check errors,
    // such as -5, destroy it and return 0, so 0 does not prove that an image was installed.
    if (kept_job_error(err_no))
        return -2;
    if (job)
        stg_destroy(job);
    return 0;
}
