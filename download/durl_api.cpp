// The durl handle interface: start and end of the library, the one handle,
// the numbered options and the transfer entry points.
#include "durl_api.h"

#include <stdarg.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "dl_config.h"
#include "durl_common.h"

namespace {

// The handle lives inside g_durl, so this address stays the same from init to cleanup and is never
// freed. The transfer calls below test the caller's pointer with check_handle, hand the work to
// the common layer, and turn its outcome into a result with durl_recode_change.
durl_handle *global_handle() { return &g_durl.handle; }

// Wipes a secret text field.
void wipe(char *field, size_t width) { OPENSSL_cleanse(field, width); }

// Applies the handle rule of an entry point: the null handle logs its line,
// a foreign one its refusal line. 0 when the call may go on, else -102.
int check_handle(const durl_handle *handle, const char *null_line, const char *foreign_line) {
    // A null handle is only noted here; whether the call may go on is decided by
    // durl_check_global_type below. Callers that have already logged their own line pass nullptr
    // for null_line.
    if (!handle && null_line)
        dl_log_printf(DL_LOG_INFO, "%s", null_line);
    int rc = durl_check_global_type(handle);
    if (rc == 0)
        return 0;
    // Only -3 writes the refusal line. Other non-zero results refuse the call without a line, and
    // all of them reach the caller as -102.
    if (rc == -3 && foreign_line)
        dl_log_printf(DL_LOG_ERR, "%s", foreign_line);
    return DURL_ERR_NOT_INIT;
}

// Lines of durl_set_option, written once the options mutex is released.
thread_local std::vector<std::pair<int, std::string>> pending_lines;

// Formats at once, while the arguments are still valid, and stores the finished text. The list is
// per thread, so lines of two threads setting options at the same time do not mix and need no
// lock.
__attribute__((format(printf, 2, 3))) void defer_log(int level, const char *fmt, ...) {
    // vsnprintf cuts a longer line to 1199 characters and a zero byte, so a long option value may
    // be shown shortened in the log though the field holds it whole.
    char line[1200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    pending_lines.emplace_back(level, line);
}

// Call it only after the options mutex is released, so that a slow log callback does not hold up
// other threads. durl_set_option does this on success and on failure alike.
void flush_deferred() {
    for (const auto &l : pending_lines)
        dl_log_printf(l.first, "%s", l.second.c_str());
    // Without this the thread's next durl_set_option would write the same lines again.
    pending_lines.clear();
}

// Copies a text option into its field: 1 to width-1 characters are taken.
void set_strncpy(char *field, const char *value, size_t width, const char *label, bool secret) {
    // strnlen stops at width, so an overlong value is never scanned to its end. With a width of
    // 32, a length of 31 is taken, while 32 means there is no room for the zero byte. Null counts
    // as length 0.
    size_t len = value ? strnlen(value, width) : 0;
    // Secrets are masked in both the success and the error line; pass secret as true for a new
    // option that holds one.
    const char *shown = secret ? "******" : (value ? value : "");
    if (len == 0 || len >= width) {
        // A refused value leaves the field as it was, so an empty text cannot be used to clear an
        // option. The refusal shows only in the log, as durl_set_option still returns 0.
        defer_log(DL_LOG_ERR, "[DCMN]set %s err,%s.\n", label, shown);
        return;
    }
    // Clearing the whole field provides the closing zero byte and removes the tail of a longer
    // earlier value.
    memset(field, 0, width);
    memcpy(field, value, len);
    defer_log(DL_LOG_INFO, "[DCMN]SET %s: %s\n", label, shown);
}

// Overwrites the whole handle, including its mutexes and stream pointer, so it may run only while
// nothing uses the handle. durl_init calls it when the handle's initialized flag is 0.
void set_defaults(durl_handle *h) {
    memset(h, 0, sizeof *h);
    h->initialized = 1;
    pthread_mutex_init(&h->lock, nullptr);
    pthread_mutex_init(&h->resolv_conf_lock, nullptr);
    pthread_mutex_init(&h->hosts_lock, nullptr);
    h->challenge_limit = 2;
    h->connect_timeout = 5;
    h->operate_timeout = 0;
    h->low_speed_time = 5;
    h->low_speed_limit = 1;
    h->max_filesize = DURL_DEFAULT_MAX_FILESIZE;
    h->ssl_version = 3;
    // Peer checks are on unless an option turns them off.
    h->ssl_trust = 1;
    h->ssl_check_host = 1;
    h->max_redirects = 5;
    h->reserved_32 = 0;
    // strcpy checks no width: the default texts must fit their fields, zero byte included.
    strcpy(h->user_agent, DURL_DEFAULT_USER_AGENT);
    strcpy(h->ssl_web_capath, DURL_DEFAULT_WEB_CAPATH);
}

// One option under the handle's lock.
int set_option_locked(durl_handle *h, int option, va_list ap) {
    switch (static_cast<unsigned>(option)) {
    case DURL_OPT_USER_AGENT:
        // The width has to be taken here with sizeof on the array; inside set_strncpy the field is
        // just a pointer.
        set_strncpy(h->user_agent, va_arg(ap, const char *), sizeof h->user_agent, "USER_AGENT", false);
        break;
    case DURL_OPT_MAC_ADDR:
        set_strncpy(h->mac_addr, va_arg(ap, const char *), sizeof h->mac_addr, "MAC_ADDR", false);
        break;
    case DURL_OPT_IPV6_ENABLE:
        // Switches are stored as 0 or 1, so a caller's 2 becomes 1.
        h->ipv6_enable = va_arg(ap, int) != 0;
        break;
    case DURL_OPT_NET_PREFERENCE:
        h->net_preference = va_arg(ap, int) != 0;
        break;
    case DURL_OPT_CONNECT_TIMEOUT: {
        unsigned v = va_arg(ap, unsigned);
        // Both ends of the range are accepted: 1 and 300 are kept, while 0 and 301 become 5.
        if (v < 1 || v > 300) {
            v = 5;
            defer_log(DL_LOG_WARN, "[DCMN]The connect time value err, set default 5sec.\n");
        }
        h->connect_timeout = v;
        break;
    }
    case DURL_OPT_OPERATE_TIMEOUT: {
        unsigned v = va_arg(ap, unsigned);
        // There is no lower bound because 0 is a valid choice here, meaning no time limit.
        if (v > 300) {
            v = 0;
            defer_log(DL_LOG_WARN, "[DCMN]The operate time value err, set default 0sec(never timeout).\n");
        }
        h->operate_timeout = v;
        break;
    }
    case DURL_OPT_LOW_SPEED_TIME: {
        unsigned v = va_arg(ap, unsigned);
        if (v < 1 || v > 3000) {
            v = 5;
            defer_log(DL_LOG_WARN, "[DCMN]The low speed time value err, set default never overtime.\n");
        }
        h->low_speed_time = v;
        break;
    }
    case DURL_OPT_LOW_SPEED_LIMIT: {
        int v = va_arg(ap, int);
        if (v < 1) {
            v = 1;
            defer_log(DL_LOG_WARN, "[DCMN]The low speed limit value err, set default 100byte/s.\n");
        }
        h->low_speed_limit = v;
        break;
    }
    case DURL_OPT_MAX_REDIRECTS: {
        unsigned v = va_arg(ap, unsigned);
        if (v > 20) {
            v = 5;
            defer_log(DL_LOG_WARN, "[DCMN]The redirect value err, set default 5 times.\n");
        }
        h->max_redirects = v;
        break;
    }
    case DURL_OPT_MAX_FILESIZE: {
        unsigned v = va_arg(ap, unsigned);
        // Zero asks for the largest size allowed, whereas a value above the limit falls back to
        // the smaller default. The limit itself is accepted as given.
        if (v == 0) {
            v = DURL_MAX_FILESIZE_LIMIT;
            defer_log(DL_LOG_INFO, "[DCMN]The filesize value set to max.\n");
        } else if (v > DURL_MAX_FILESIZE_LIMIT) {
            v = DURL_DEFAULT_MAX_FILESIZE;
            defer_log(DL_LOG_WARN, "[DCMN]The filesize value err, set default 2M.\n");
        }
        h->max_filesize = v;
        break;
    }
    case DURL_OPT_SSL_CIPHER:
        set_strncpy(h->ssl_cipher, va_arg(ap, const char *), sizeof h->ssl_cipher, "SSL_CIPHER", false);
        break;
    case DURL_OPT_SSL_VERSION: {
        unsigned v = va_arg(ap, unsigned);
        if (v > 6) {
            v = 3;
            defer_log(DL_LOG_WARN, "[DCMN]The ssl version value err, set default.\n");
        }
        h->ssl_version = v;
        break;
    }
    case DURL_OPT_SSL_TRUST:
        h->ssl_trust = va_arg(ap, int) != 0;
        break;
    case DURL_OPT_SSL_CHECK_HOST:
        h->ssl_check_host = va_arg(ap, int) != 0;
        break;
    case DURL_OPT_SSL_PASSWD:
        set_strncpy(h->ssl_passwd, va_arg(ap, const char *), sizeof h->ssl_passwd, "SSL_PASSWD", true);
        break;
    case DURL_OPT_SSL_TRUST_PATH:
        set_strncpy(h->ssl_trust_path, va_arg(ap, const char *), sizeof h->ssl_trust_path,
                    "SSL_TRUST_PATH", false);
        // The first trust path also serves as user path until one is set. It is copied once, not
        // linked: after "/a" and then "/b", ssl_trust_path is "/b" but ssl_user_path stays "/a".
        // Setting the user path first prevents the copy. The copy reads the width of
        // ssl_user_path, so ssl_trust_path must not be narrower.
        if (h->ssl_user_path[0] == '\0')
            memcpy(h->ssl_user_path, h->ssl_trust_path, sizeof h->ssl_user_path);
        break;
    case DURL_OPT_SSL_USER_PATH:
        set_strncpy(h->ssl_user_path, va_arg(ap, const char *), sizeof h->ssl_user_path,
                    "SSL_USER_PATH", false);
        break;
    case DURL_OPT_SSL_CA_FILE:
        set_strncpy(h->ssl_ca_file, va_arg(ap, const char *), sizeof h->ssl_ca_file, "SSL_CA_FILE", false);
        // Same rule as for the trust path: the first CA file fills an empty ssl_ca_usefile, and
        // later changes of ssl_ca_file do not follow through. Keep the two fields equally wide.
        if (h->ssl_ca_usefile[0] == '\0')
            memcpy(h->ssl_ca_usefile, h->ssl_ca_file, sizeof h->ssl_ca_usefile);
        break;
    case DURL_OPT_SSL_CA_USEFILE:
        set_strncpy(h->ssl_ca_usefile, va_arg(ap, const char *), sizeof h->ssl_ca_usefile,
                    "SSL_CA_USEFILE", false);
        break;
    case DURL_OPT_SSL_WEB_CAPATH:
        set_strncpy(h->ssl_web_capath, va_arg(ap, const char *), sizeof h->ssl_web_capath,
                    "SSL_WEB_CAPATH", false);
        break;
    case DURL_OPT_SSL_SIGN_ALGORITHM: {
        unsigned v = va_arg(ap, unsigned);
        if (v > 3) {
            v = 0;
            defer_log(DL_LOG_WARN, "[DCMN]The ssl signature algorithm err, set default.\n");
        }
        h->ssl_sign_algorithm = v;
        break;
    }
    case DURL_OPT_DATA_TRACE:
        h->data_trace = va_arg(ap, int) != 0;
        break;
    case DURL_OPT_ENV_RANDOMNESS:
        set_strncpy(h->env_randomness, va_arg(ap, const char *), sizeof h->env_randomness,
                    "ENV_RANDOMNESS", true);
        break;
    case DURL_OPT_ADDITION_BODY:
        set_strncpy(h->addition_body, va_arg(ap, const char *), sizeof h->addition_body,
                    "ADDITION_BODY", false);
        break;
    case DURL_OPT_USE_DEFAULT_CERT:
        h->use_default_cert = va_arg(ap, int) != 0;
        break;
    case DURL_OPT_RESERVED_32:
        h->reserved_32 = va_arg(ap, int);
        break;
    case DURL_OPT_CUSTOM_METHOD:
        set_strncpy(h->custom_method, va_arg(ap, const char *), sizeof h->custom_method,
                    "CUSTOM_METHOD", false);
        break;
    default:
        // Reached by the gaps in the numbering too, such as 21 and 23 to 28. A negative number
        // turns into a large unsigned one and ends here as well.
        defer_log(DL_LOG_ERR, "[DCMN]set option fails, option is no support.\n");
        return DURL_ERR_OPTION;
    }
    return 0;
}

}  // namespace

extern "C" {

// Takes no lock, so let it finish in one thread before others use the library. A repeated call
// returns 0 and keeps the first module id and callback; new ones take effect only after
// durl_cleanup.
int durl_init(int module, durl_log_callback cb) {
    if (g_durl.initialized == 1)
        return 0;
    if (module == 0 || !cb)
        return DURL_ERR_NOT_INIT;
    // These three fields must be set before the first log line below, because nothing is logged
    // while the library is not initialised.
    g_durl.initialized = 1;
    g_durl.log_module = module;
    g_durl.log_cb = cb;
    // durl_cleanup resets this flag, so an init after a cleanup starts from the defaults again and
    // options set earlier are gone.
    if (g_durl.handle.initialized == 0)
        set_defaults(&g_durl.handle);
    dl_log_printf(DL_LOG_INFO, "[DCMN]durl_ssl_init.\n");
    OPENSSL_init_ssl(0, nullptr);
    // OpenSSL 3 locks itself: its locking and thread-id callbacks are no-ops.
    dl_log_printf(DL_LOG_INFO, "[DCMN]create ssl lock\n");
    return 0;
}

// Ends the library in a fixed order: close the stream, wipe the secrets, write the last log line,
// then drop the state that logging depends on. A second call finds the flag at 0 and returns -102.
int durl_cleanup(void) {
    if (g_durl.initialized == 0)
        return DURL_ERR_NOT_INIT;
    durl_handle *h = global_handle();
    // A stream still open is closed, not leaked.
    durl_lock();
    // The pointer is taken and cleared in one locked step, so whoever looks at it under the lock
    // afterwards finds null and cannot close the same stream twice. dl_close then runs with the
    // lock released.
    dl_stream *s = h->stream;
    h->stream = nullptr;
    durl_unlock();
    if (s)
        dl_close(s);
    durl_lock();
    h->stream_busy = 0;
    // OPENSSL_cleanse is used because a plain memset of memory that is not read again may be
    // optimised away.
    wipe(h->ssl_passwd, sizeof h->ssl_passwd);
    wipe(h->env_randomness, sizeof h->env_randomness);
    durl_unlock();
    // Has to come before the flag and the callback are cleared, or the line would be lost.
    dl_log_printf(DL_LOG_INFO, "[DCMN]destroy ssl lock.\n");
    g_durl.initialized = 0;
    g_durl.log_module = 0;
    h->initialized = 0;
    g_durl.log_cb = nullptr;
    return 0;
}

// Allocates nothing: each caller gets the same shared handle, so an option set through one pointer
// applies to all. It returns 0 even when out is null.
int durl_create(durl_handle **out) {
    dl_log_printf(DL_LOG_INFO, "[DCMN]copy global handle cache.\n");
    if (out)
        *out = global_handle();
    return 0;
}

// Releases nothing, as the handle belongs to the library; durl_cleanup is what ends it.
int durl_destroy(durl_handle *) {
    dl_log_printf(DL_LOG_INFO, "[DCMN]delete handle: global donothing.\n");
    return 0;
}

// A return of 0 means that the option number is known, not that the value was taken: a refused
// text or a replaced number shows only in the log. An unknown number gives -148.
int durl_set_option(durl_handle *handle, int option, ...) {
    if (check_handle(handle, "[DCMN]set option to global, handle is empty.\n",
                     "[DCMN]set option fails, handle is empty.\n") != 0)
        return DURL_ERR_NOT_INIT;
    durl_handle *h = global_handle();
    if (handle && h->initialized == 0) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]set option fails, handle is no init.\n");
        return DURL_ERR_NOT_INIT;
    }
    va_list ap;
    va_start(ap, option);
    pthread_mutex_lock(&h->lock);
    // Once passed on, ap may not be read again here; only va_end is allowed.
    int rc = set_option_locked(h, option, ap);
    pthread_mutex_unlock(&h->lock);
    va_end(ap);
    flush_deferred();
    return rc;
}

int durl_get_option(durl_handle *handle, int, ...) {
    if (!handle)
        dl_log_printf(DL_LOG_INFO, "[DCMN]get option form global, handle is empty.\n");
    else if (handle != global_handle())
        dl_log_printf(DL_LOG_ERR, "[DCMN]get option fails, handle is empty.\n");
    return DURL_ERR_NOT_INIT;
}

int durl_perform(void) {
    dl_log_printf(DL_LOG_ERR, "[DCMN]fixme, perform do nothing.\n");
    return 0;
}

// On an early refusal (-102 or -2) result is left untouched, so result->code is meaningful only
// when the call got as far as the common layer.
int durl_open(durl_handle *handle, durl_result *result, durl_url_param *param) {
    dl_log_printf(DL_LOG_INFO, "[DCMN]durl open...\n");
    if (check_handle(handle, "[DCMN]open use global, handle is empty.\n",
                     "[DCMN]open fails, You must call the init function.\n") != 0)
        return DURL_ERR_NOT_INIT;
    if (global_handle()->initialized == 0)
        return DURL_ERR_NOT_INIT;
    if (!result || !param)
        return DURL_ERR_PARAM;
    // For an HTTP status the return value tells only success or failure and result->code holds the
    // status: an outcome of 404 returns -1 with code 404.
    return durl_recode_change(dl_open_common(handle, param, result), &result->code);
}

int durl_read(durl_handle *handle, durl_result *, char *buf, int len) {
    dl_log_printf(DL_LOG_INFO, "[DCMN]durl read...\n");
    if (check_handle(handle, "[DCMN]read use global, handle is empty.\n",
                     "[DCMN]read fails, You must call the init function.\n") != 0)
        return DURL_ERR_NOT_INIT;
    // The common layer's value is returned as it is, without durl_recode_change, and the result
    // record is not used.
    return dl_read_common(handle, buf, len);
}

int durl_close(durl_handle *handle) {
    dl_log_printf(DL_LOG_INFO, "[DCMN]durl close...\n");
    // Null and the global handle share this line, so check_handle gets nullptr below to avoid
    // logging a second one for null.
    if (!handle || handle == global_handle())
        dl_log_printf(DL_LOG_INFO, "[DCMN]close use global, handle is empty.\n");
    if (check_handle(handle, nullptr, "[DCMN]close fails, You must call the init function.\n") != 0)
        return DURL_ERR_NOT_INIT;
    dl_close_common();
    return 0;
}

int durl_download_to_memory(durl_handle *handle, durl_result *result, durl_url_param *param) {
    dl_log_printf(DL_LOG_INFO, "[DCMN]download to memory...\n");
    if (check_handle(handle, "[DCMN]download memory use global, handle is empty.\n",
                     "[DCMN]download memory fails, You must call the init function.\n") != 0)
        return DURL_ERR_NOT_INIT;
    if (global_handle()->initialized == 0) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]download memory fails, handle is no init.\n");
        return DURL_ERR_NOT_INIT;
    }
    if (!result || !param || param->url[0] == '\0')
        return DURL_ERR_PARAM;
    // The null file name is what marks a download to memory. The data then hangs on result->mem
    // and stays the caller's to release with durl_free_result.
    return durl_recode_change(dl_download_common(handle, param, result, nullptr), &result->code);
}

int durl_download_to_file(durl_handle *handle, durl_result *result, durl_url_param *param,
                          const char *file) {
    dl_log_printf(DL_LOG_INFO, "[DCMN]download to file...\n");
    if (check_handle(handle, "[DCMN]download file use global, handle is empty.\n",
                     "[DCMN]download file fails, You must call the init function.\n") != 0)
        return DURL_ERR_NOT_INIT;
    if (global_handle()->initialized == 0) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]download file fails, handle is no init.\n");
        return DURL_ERR_NOT_INIT;
    }
    // A null name must not get past this point: dl_download_common would receive the same
    // arguments as for a download to memory.
    if (!file || file[0] == '\0') {
        dl_log_printf(DL_LOG_ERR, "[DCMN]download file fails, no file name.\n");
        return DURL_ERR_PARAM;
    }
    if (!result || !param) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]download file fails, no result or url param.\n");
        return DURL_ERR_PARAM;
    }
    if (param->url[0] == '\0') {
        dl_log_printf(DL_LOG_ERR, "[DCMN]download file fails, url address is empty.\n");
        return DURL_ERR_PARAM;
    }
    return durl_recode_change(dl_download_common(handle, param, result, file), &result->code);
}

int durl_upload(durl_handle *handle, durl_result *result, durl_url_param *param,
                const char *local_file, const char *remote_name) {
    dl_log_printf(DL_LOG_INFO, "[DCMN]upload file...\n");
    if (check_handle(handle, "[DCMN]upload use global, handle is empty.\n",
                     "[DCMN]upload fails, You must call the init function.\n") != 0)
        return DURL_ERR_NOT_INIT;
    if (global_handle()->initialized == 0) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]upload fails, handle is no init.\n");
        return DURL_ERR_NOT_INIT;
    }
    // Only the two records are tested here. The URL, local_file and remote_name go to
    // dl_upload_common as given.
    if (!result || !param)
        return DURL_ERR_PARAM;
    return durl_recode_change(dl_upload_common(handle, param, local_file, remote_name, result),
                              &result->code);
}

// Frees what the result owns but not the record itself, which is the caller's. Read code, text and
// new_url first, since they are cleared too.
int durl_free_result(durl_result *result) {
    if (!result)
        return 0;
    if (durl_mem_block *m = result->mem) {
        // The inner buffers go before the block that holds their pointers. All three must come
        // from malloc or its relatives.
        free(m->data);
        free(m->reserved_buf);
        free(m);
    }
    // Clearing mem makes a second call on the same record harmless.
    memset(result, 0, sizeof *result);
    return 0;
}

// Sorts v into three ranges. Zero and negative values pass unchanged; 1 to 99 are moved to -101 to
// -199, so 63 becomes -163 (DURL_ERR_MAX_SIZE); from 100 on v is an HTTP status, kept in code.
int durl_recode_change(int v, int32_t *code) {
    int32_t c;
    int r;
    if (v <= 0) {
        c = v;
        r = v;
    } else if (v < 100) {
        c = -(100 + v);
        r = c;
    } else {
        c = v;
        // Statuses 100 to 299 count as success. A 302 returns -1, so the caller has to look at
        // code to tell a redirect from another failure.
        r = v < 300 ? 0 : -1;
    }
    if (code)
        *code = c;
    return r;
}

int durl_dump(durl_handle *handle, char *buf, int size) {
    if (!handle || handle == global_handle())
        dl_log_printf(DL_LOG_INFO, "[DCMN]dump the global info.\n");
    if (check_handle(handle, nullptr, "[DCMN]dump fails, You must call the init function.\n") != 0)
        return DURL_ERR_NOT_INIT;
    char text[DURL_TEXT_LONG];
    durl_lock();
    // Works on a copy taken under the lock, so that the log callback and the caller's buffer are
    // served with the lock released. dump_text must be at least DURL_TEXT_LONG bytes wide.
    memcpy(text, global_handle()->dump_text, sizeof text);
    durl_unlock();
    text[sizeof text - 1] = '\0';
    if (text[0] != '0') {
        const char *p = text;
        // Logs one line per newline found. Text after the last newline is not logged but is still
        // copied to buf: "a\nb" logs only "a". The precision of %.*s must be an int, hence the
        // cast.
        while (const char *lf = strchr(p, '\n')) {
            dl_log_printf(DL_LOG_INFO, "[DCMN]dump:%.*s\n", static_cast<int>(lf - p), p);
            p = lf + 1;
        }
    }
    if (buf && size > 0) {
        // Zeroing all of buf supplies the closing zero byte; the copy below is held to size - 1.
        // With size 10, at most 9 characters are copied, and with size 1 buf becomes an empty
        // text.
        memset(buf, 0, static_cast<size_t>(size));
        size_t n = strnlen(text, sizeof text);
        if (n > static_cast<size_t>(size) - 1)
            n = static_cast<size_t>(size) - 1;
        memcpy(buf, text, n);
    }
    return 0;
}

void durl_memory_dump(void *) {}

// For single malloc blocks. Do not pass result->mem or its data here if durl_free_result will also
// run on that result, as it frees them itself.
void durl_memory_free(void *p) {
    if (p)
        free(p);
}

}  // extern "C"
