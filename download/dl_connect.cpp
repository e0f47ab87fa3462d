// Transport floor of the library: timed connects over every address of a
// name, the TLS client handshake and the one-socket wait.
#include "dl_connect.h"

#include "dl_config.h"
#include "dl_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <resolv.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace {

// The monotonic clock does not jump when the system time is set, so deadlines computed from it
// hold. 5 s and 250000000 ns give 5250.
long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void set_nonblocking(int sock, int on) { ioctl(sock, FIONBIO, &on); }

// One watched resolver file: compares its time under the lock, stores the new one.
int reload_watch(const char *path, time_t *stored, pthread_mutex_t *lock, bool resolv) {
    // Works on a local copy, so the path that is tested for emptiness is the one whose time is
    // read.
    char p[DURL_PATH_TEXT];
    dl_copy_text(p, sizeof p, path);
    time_t mtime = 0;
    if (p[0] == '\0' || dl_get_file_mtime(p, &mtime) < 0)
        return -1;
    pthread_mutex_lock(lock);
    // Any difference counts as a change, an older time too. The stored time starts at 0, so the
    // first look at an existing file normally reports a change.
    if (mtime == *stored) {
        pthread_mutex_unlock(lock);
        return -1;
    }
    *stored = mtime;
    if (resolv)
        dl_log_printf(DL_LOG_NOTICE, "[DCMN]resolv modified, reinit\n");
    // The own resolver's lists arrive with the resolver itself; until then only
    // the system resolver is told about the change.
    if (resolv)
        res_init();
    pthread_mutex_unlock(lock);
    return 0;
}

}  // namespace

extern "C" {

// Waits for one socket with a fixed deadline. Returns 1 when it is ready, 0 when the time is up
// and -1 on an error or a negative socket. Zero or negative seconds make it a single check that
// does not wait.
int dl_select(int sock, int mode, int seconds) {
    if (sock < 0)
        return -1;
    pollfd p{};
    p.fd = sock;
    if (mode & DL_WAIT_READ)
        p.events |= POLLIN;
    if (mode & DL_WAIT_WRITE)
        p.events |= POLLOUT;
    long long end = now_ms() + (long long)(seconds < 0 ? 0 : seconds) * 1000;
    for (;;) {
        // The time left is computed anew on each round, so repeated signals cannot stretch the
        // wait: after a signal at 3 s of 10, poll gets about 7000 ms.
        long long left = end - now_ms();
        if (left < 0)
            left = 0;
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR)
            continue;
        // A hang-up or error counts as ready: the next call reports it.
        return r;
    }
}

// Returns 0 only when the file's time changed and the system resolver was reinitialised; an empty
// path, an unreadable time and an unchanged file all give -1, which dl_connect ignores.
int dl_dns_reload_resolv_conf(void) {
    durl_handle *h = &g_durl.handle;
    return reload_watch(h->resolv_conf_path, &h->resolv_conf_mtime, &h->resolv_conf_lock, true);
}

int dl_dns_reload_hosts_conf(void) {
    durl_handle *h = &g_durl.handle;
    return reload_watch(h->hosts_path, &h->hosts_mtime, &h->hosts_lock, false);
}

// Forgets the stored time, so the next reload treats the file as changed. The path stays as it is.
int dl_dns_resolv_conf_destroy(void) {
    durl_handle *h = &g_durl.handle;
    pthread_mutex_lock(&h->resolv_conf_lock);
    h->resolv_conf_mtime = 0;
    pthread_mutex_unlock(&h->resolv_conf_lock);
    return 0;
}

int dl_dns_hosts_conf_destroy(void) {
    durl_handle *h = &g_durl.handle;
    pthread_mutex_lock(&h->hosts_lock);
    h->hosts_mtime = 0;
    pthread_mutex_unlock(&h->hosts_lock);
    return 0;
}

// Returns a list the caller releases with freeaddrinfo, or null when nothing was found. The order
// matters, because dl_connect tries the addresses from front to back. With IPv6 on and a nonzero
// net_preference the two families are looked up apart and the IPv4 addresses are put first;
// otherwise one lookup is made and its order is kept.
struct addrinfo *dl_look_up_host(const char *host, int ipv6_enabled, int socket_type) {
    int pref = dl_opt_int(&g_durl.handle.net_preference);
    addrinfo hints{};
    // Without a socket type getaddrinfo may list the same address once for each type, and each
    // would be tried.
    hints.ai_socktype = socket_type;
    addrinfo *res = nullptr;
    int rc;
    if (!ipv6_enabled || pref == 0) {
        hints.ai_family = ipv6_enabled ? AF_UNSPEC : AF_INET;
        rc = getaddrinfo(host, nullptr, &hints, &res);
    } else {
        addrinfo *v4 = nullptr, *v6 = nullptr;
        hints.ai_family = AF_INET;
        int rc4 = getaddrinfo(host, nullptr, &hints, &v4);
        hints.ai_family = AF_INET6;
        int rc6 = getaddrinfo(host, nullptr, &hints, &v6);
        if (rc4 == 0 && v4 && rc6 == 0 && v6) {
            // The IPv6 list is hung on the last IPv4 entry, so two IPv4 and one IPv6 address
            // become one list of three.
            addrinfo *last = v4;
            while (last->ai_next)
                last = last->ai_next;
            last->ai_next = v6;  // freeaddrinfo walks the joined list
            return v4;
        }
        // One family is enough: a failed lookup of the other is not reported as an error.
        if (rc4 == 0 && v4) {
            if (v6)
                freeaddrinfo(v6);
            return v4;
        }
        if (rc6 == 0 && v6) {
            if (v4)
                freeaddrinfo(v4);
            return v6;
        }
        if (v4)
            freeaddrinfo(v4);
        if (v6)
            freeaddrinfo(v6);
        if (rc4 == 0 && rc6 == 0)
            return nullptr;
        if (rc4 != 0 && rc6 != 0)
            dl_log_printf(DL_LOG_NOTICE, "[DCMN]getaddrinfo ipv6: %s\n", gai_strerror(rc6));
        // When both lookups failed the IPv4 error is the one logged here; the IPv6 error has had
        // its own line above.
        rc = rc4 != 0 ? rc4 : rc6;
        dl_log_printf(DL_LOG_ERR, "[DCMN]getaddrinfo: %s\n", gai_strerror(rc));
        return nullptr;
    }
    if (rc != 0) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]getaddrinfo: %s\n", gai_strerror(rc));
        return nullptr;
    }
    return res;
}

// Opens one TCP connection to a raw address in network byte order, 4 bytes for AF_INET and 16 for
// AF_INET6. Returns a blocking socket that the caller closes, -1 when no socket could be created,
// or -3 for another family or a failed connect. A timeout of 0 leaves the waiting to the system's
// own connect limit; otherwise it counts seconds.
int dl_connect_to_ip(int family, const void *address, int port, int timeout) {
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons((uint16_t)port);
        memcpy(&a->sin_addr, address, 4);
        len = sizeof(sockaddr_in);
    } else if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((uint16_t)port);
        memcpy(&a->sin6_addr, address, 16);
        len = sizeof(sockaddr_in6);
    } else {
        return -3;
    }
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs the process starts.
    int sock = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Create Socket Error\n");
        return -1;
    }
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    char text[64] = "";
    inet_ntop(family, address, text, sizeof text);
    dl_log_printf(DL_LOG_INFO, "[DCMN]Connecting IP = %s, Port = %d\n", text, port);

    // so_error stays -1 in the failure log when the socket's error was never read, which tells a
    // timeout or an immediate failure from a refused connect.
    int ret, so_error = -1;
    bool ok = false;
    if (timeout == 0) {
        ret = connect(sock, reinterpret_cast<sockaddr *>(&ss), len);
        ok = ret == 0;
    } else {
        // connect has no timeout of its own, so the socket is made non-blocking, the connect is
        // started and poll does the waiting.
        set_nonblocking(sock, 1);
        ret = connect(sock, reinterpret_cast<sockaddr *>(&ss), len);
        dl_log_printf(DL_LOG_DEBUG, "[DCMN]connect ret %d, errno %d\n", ret, ret ? errno : 0);
        if (ret == 0) {
            // A non-blocking connect normally reports EINPROGRESS; any other error is final and
            // falls through to the failure path.
            ok = true;
        } else if (errno == EINPROGRESS || errno == EALREADY) {
            pollfd p{};
            p.fd = sock;
            p.events = POLLOUT;
            // a signal does not end the wait: poll again for the time left
            long long end = now_ms() + (long long)timeout * 1000;
            for (;;) {
                long long left = end - now_ms();
                ret = poll(&p, 1, (int)(left < 0 ? 0 : left));
                if (ret >= 0 || errno != EINTR)
                    break;
            }
            dl_log_printf(DL_LOG_DEBUG, "[DCMN]select ret %d, errno %d\n", ret, ret < 0 ? errno : 0);
            // Writable only means that the attempt is over. SO_ERROR tells how it ended: 0 is a
            // connection, anything else the reason it failed.
            if (ret > 0) {
                socklen_t sl = sizeof so_error;
                if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &so_error, &sl) != 0)
                    so_error = errno;
                ok = so_error == 0;
                if (!ok)
                    errno = so_error;  // the connect's own error, not EINPROGRESS
            } else if (ret == 0) {
                // poll leaves errno alone on a timeout, so without this the log and the caller
                // would see EINPROGRESS.
                errno = ETIMEDOUT;
            }
        }
        // Switching back to blocking mode may change errno, which still has to reach the log and
        // the caller.
        int e = errno;
        set_nonblocking(sock, 0);
        errno = e;
    }
    if (ok)
        return sock;
    // Saved once more because the log callback and close may overwrite it.
    int e = errno;
    dl_log_printf(DL_LOG_ERR, "[DCMN]Connect Failed! ret %d, errno %d timeout %d error %d\n", ret, e,
                  timeout, so_error);
    close(sock);
    errno = e;
    return -3;
}

// A record_type of 28 asks for IPv6 addresses, any other value for IPv4. Tries them in turn until
// one connects. Returns the socket, -20 when the name gives no address, or -3 when none of them
// answered.
int dl_connect_resolv_nosys(const char *host, int port, int record_type, int timeout) {
    // The library's own resolver is not part of this build: its names go to
    // the system resolver, restricted to the asked family.
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = record_type == 28 ? AF_INET6 : AF_INET;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return -20;
    int r = -3;
    for (addrinfo *a = res; a && r < 0; a = a->ai_next) {
        if (a->ai_family == AF_INET)
            r = dl_connect_to_ip(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr, port, timeout);
        else if (a->ai_family == AF_INET6)
            r = dl_connect_to_ip(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_addr, port,
                                 timeout);
        // A socket that could not be created gives -1; folding it into -3 leaves callers one code
        // for a failed connect.
        if (r < 0)
            r = -3;
    }
    freeaddrinfo(res);
    return r;
}

// Returns a connected socket, -20 when the host is null or not found, or -3 when no address could
// be reached. The timeout holds for each address, not for the whole call: three silent addresses
// with a timeout of 5 take about 15 seconds, besides the lookup.
int dl_connect(const char *host, int port, int ipv6_enabled, int timeout) {
    if (!host)
        return -20;
    dl_log_printf(DL_LOG_INFO, "[DCMN]Connecting %s:%d\n", host, port);
    // Runs before the lookup, so that a changed resolver file already counts for this connect.
    dl_dns_reload_resolv_conf();
    dl_dns_reload_hosts_conf();
    if (g_durl.handle.use_own_resolver == 1) {
        // IPv6 goes first here, and its failure is dropped: the code the caller sees comes from
        // the IPv4 attempt.
        if (ipv6_enabled) {
            int r = dl_connect_resolv_nosys(host, port, 28, timeout);
            if (r > 0)
                return r;
        }
        return dl_connect_resolv_nosys(host, port, 1, timeout);
    }
    addrinfo *list = dl_look_up_host(host, ipv6_enabled, SOCK_STREAM);
    if (!list)
        return -20;
    for (addrinfo *a = list; a; a = a->ai_next) {
        int r;
        if (a->ai_family == AF_INET)
            r = dl_connect_to_ip(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr, port, timeout);
        else if (a->ai_family == AF_INET6 && ipv6_enabled)
            r = dl_connect_to_ip(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_addr, port,
                                 timeout);
        else
            continue;
        if (r > 0) {
            freeaddrinfo(list);
            return r;
        }
    }
    freeaddrinfo(list);
    return -3;
}

// ---- TLS

int dl_ssl_method_min_version(int ssl_method) {
    switch (ssl_method) {
    case 0: return TLS1_VERSION;
    case 3: return 0;
    case 4: return TLS1_1_VERSION;
    case 5: return TLS1_2_VERSION;
    default: return -1;  // 1 and 2 (SSLv2, SSLv3) no longer exist
    }
}

// OpenSSL calls this for the password of an encrypted private key and takes the return value as
// its length. dl_do_SSL_connect sets no userdata, so there the password comes from the handle's
// ssl_passwd. A password longer than the buffer is cut to fit.
int dl_password_cb(char *buf, int size, int rwflag, void *userdata) {
    (void)rwflag;
    if (!buf || size <= 0)
        return 0;
    if (userdata) {
        const char *u = static_cast<const char *>(userdata);
        int n = (int)strlen(u);
        if (n > size)
            n = size;
        // No terminator is added in this branch; only the returned count tells where the password
        // ends.
        memcpy(buf, u, (size_t)n);
        return n;
    }
    // As large as the setting itself, so the stored password is never cut at this step.
    char pwd[512];
    dl_opt_text(g_durl.handle.ssl_passwd, pwd, sizeof pwd);
    int n = (int)strlen(pwd);
    if (n > size - 1)
        n = size - 1;
    memcpy(buf, pwd, (size_t)n);
    buf[n] = '\0';
    dl_log_printf(DL_LOG_INFO, "[DCMN]num is %d, pwd length:%d\n", size, n);
    // Wipes the stack copy; unlike a plain memset before a return, this call is not optimised
    // away.
    OPENSSL_cleanse(pwd, sizeof pwd);
    return n;
}

// Tries a cipher list on a throwaway context and session, so a bad list never touches a real
// connection. Returns 0 when OpenSSL accepts it and the session ends up with at least one cipher,
// otherwise -1.
int dl_https_check_cipher_str(const char *list) {
    if (!list) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Invaild paramter\n");
        return -1;
    }
    int minv = dl_ssl_method_min_version((int)dl_opt_uint(&g_durl.handle.ssl_version));
    if (minv < 0) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]wrong method\n");
        return -1;
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]SSL_CTX_new Error\n");
        return -1;
    }
    SSL_CTX_set_min_proto_version(ctx, minv);
    // OpenSSL's error queue belongs to the thread and keeps old entries. It is emptied before the
    // call and again after a failure, so that later calls do not pick up this error.
    ERR_clear_error();
    int r = SSL_CTX_set_cipher_list(ctx, list);
    if (r != 1) {
        dl_log_printf(DL_LOG_INFO, "[DCMN]set cipher list  ret %d\n", r);
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return -1;
    }
    SSL *ssl = SSL_new(ctx);
    if (!ssl) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Create ssl error\n");
        SSL_CTX_free(ctx);
        return -1;
    }
    int num = sk_SSL_CIPHER_num(SSL_get_ciphers(ssl));
    dl_log_printf(DL_LOG_INFO, "[DCMN]ssl cipher num is %d\n", num);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return num >= 1 ? 0 : -1;
}

// Picks the list for a connection: an empty setting means OpenSSL's default, and a setting that
// fails the check is replaced by a fixed list instead of ending the connect. In OpenSSL this list
// rules TLS 1.2 and below; the TLS 1.3 suites are set apart from it.
int dl_https_set_ssl_cipher(SSL_CTX *ctx) {
    char list[512];
    dl_opt_text(g_durl.handle.ssl_cipher, list, sizeof list);
    const char *use = list;
    if (list[0] == '\0')
        use = "DEFAULT";
    else if (dl_https_check_cipher_str(list) != 0)
        use = "RSA:!EXP:!LOW:!NULL:!MD5:@STRENGTH";
    ERR_clear_error();
    int r = SSL_CTX_set_cipher_list(ctx, use);
    if (r == 1)
        return 0;
    dl_log_printf(DL_LOG_INFO, "[DCMN]set cipher list ret %d\n", r);
    ERR_clear_error();
    return -1;
}

// Returns 0 when the certificate was issued for host and -1 otherwise, null arguments included.
// Addresses and names need different checks, because a certificate lists them as different kinds
// of alternative name.
int dl_cert_check_host(X509 *cert, const char *host) {
    if (!cert || !host)
        return -1;
    // Classify the host: IPv6 literal (bracketed or bare), IPv4 literal, or a name.
    std::string ip;
    unsigned char buf[16];
    const char *close_br = strchr(host, ']');
    if (host[0] == '[' && close_br) {
        // Strips the brackets of the URL form: "[::1]" is checked as "::1".
        std::string inner(host + 1, (size_t)(close_br - host - 1));
        if (inet_pton(AF_INET6, inner.c_str(), buf) == 1)
            ip = inner;
    } else if (strchr(host, ':')) {
        if (inet_pton(AF_INET6, host, buf) == 1)
            ip = host;
    } else {
        const char *dot = strrchr(host, '.');
        in_addr a4;
        if (dot && dot[1] >= '0' && dot[1] <= '9' && inet_aton(host, &a4))
            ip = host;
    }
    int r;
    if (!ip.empty())
        r = X509_check_ip_asc(cert, ip.c_str(), 0);
    else
        r = X509_check_host(cert, host, strlen(host), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    // The OpenSSL checks return 1 for a match, 0 for none and negative values for errors, so
    // testing for nonzero would let an error pass as a match.
    if (r == 1)
        return 0;
    // X509_check_host looks at the commonName itself when there are no DNS names, but the address
    // check does not, so that case is handled here.
    X509_NAME *subject = X509_get_subject_name(cert);
    char cn[256] = "";
    int has_cn = subject && X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn) >= 0;
    if (!ip.empty() && has_cn && X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) < 0 &&
        strlen(cn) == ip.size() && strcasecmp(cn, ip.c_str()) == 0)
        return 0;  // an address written as the commonName of a certificate without alternative names
    if (!has_cn)
        dl_log_printf(DL_LOG_ERR, "[DCMN]TLS: unable to get common name from peer certificate.\n");
    return -1;
}

// Runs the TLS client handshake on a connected socket. On 0 the caller owns *out_ssl and *out_ctx
// and frees both; on failure neither is written. The socket stays the caller's in both cases and
// is left non-blocking once the handshake has begun. -23 means the server's certificate was
// refused here, -24 that the server sent a certificate alert, -3 any other failure.
int dl_do_SSL_connect(int sock, const char *client_cert_file, const char *ca_dir, int ssl_method,
                      int verify, int check_host, const char *host, SSL **out_ssl, SSL_CTX **out_ctx) {
    dl_log_printf(DL_LOG_DEBUG, "[DCMN]Do ssl_connect serverfile:%s trustpath:%s\n",
                  client_cert_file ? client_cert_file : "", ca_dir ? ca_dir : "");
    int minv = dl_ssl_method_min_version(ssl_method);
    if (minv < 0) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]wrong method\n");
        return -3;
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]SSL_CTX_new Error\n");
        return -3;
    }
    SSL *ssl = nullptr;
    // Shared exit for every failure after the context exists. ssl is captured by reference, so the
    // same code works before and after SSL_new; an attached BIO goes with the session.
    auto fail = [&](int code) {
        if (ssl)
            SSL_free(ssl);
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return code;
    };
    // For a value of 0 the minimum that OpenSSL's own configuration gave the context stays in
    // force.
    if (minv > 0)
        SSL_CTX_set_min_proto_version(ctx, minv);
    if (dl_https_set_ssl_cipher(ctx) != 0) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]set cipher err\n");
        return fail(-3);
    }
    ERR_clear_error();
    // OpenSSL finds CA files in this directory by the hash of the subject name, so they need
    // hashed file names. With no file given, a null ca_dir fails here even when verify is off.
    if (SSL_CTX_load_verify_locations(ctx, nullptr, ca_dir) != 1) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]loading CA certificate: %lu\n", ERR_get_error());
        return fail(-3);
    }
    if (client_cert_file && client_cert_file[0]) {
        // Must be set before the key is loaded; without it OpenSSL would ask for the password on
        // the terminal.
        SSL_CTX_set_default_passwd_cb(ctx, dl_password_cb);
        // A client certificate is optional: when the file is missing, the handshake goes on
        // without one. When it exists, the same PEM file must hold both the certificate and its
        // private key.
        if (access(client_cert_file, F_OK) == 0) {
            if (SSL_CTX_use_certificate_file(ctx, client_cert_file, SSL_FILETYPE_PEM) != 1) {
                dl_log_printf(DL_LOG_ERR, "[DCMN]load publick key error\n");
                return fail(-3);
            }
            if (SSL_CTX_use_PrivateKey_file(ctx, client_cert_file, SSL_FILETYPE_PEM) != 1) {
                dl_log_printf(DL_LOG_ERR, "[DCMN]Can't load private key from CA_serverfile\n");
                return fail(-3);
            }
            if (SSL_CTX_check_private_key(ctx) != 1)
                dl_log_printf(DL_LOG_ERR, "[DCMN]Private key not match\n");
        } else {
            dl_log_printf(DL_LOG_INFO, "[DCMN]Https ca serverfile file no exist\n");
        }
    }
    SSL_CTX_set_verify_depth(ctx, 10);
    {
        srand((unsigned)time(nullptr));
        unsigned char seed[1024];
        for (unsigned char &b : seed)
            b = (unsigned char)(rand() & 0xFF);
        RAND_seed(seed, sizeof seed);
    }
    // Without verify the client keeps OpenSSL's default, which finishes the handshake whatever
    // certificate the server shows.
    if (verify)
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ssl = SSL_new(ctx);
    if (!ssl) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Create ssl error\n");
        return fail(-3);
    }
    // On a blocking socket SSL_connect could hang for as long as the server stays silent.
    // Non-blocking, it returns and lets dl_select limit the wait.
    set_nonblocking(sock, 1);
    // BIO_NOCLOSE keeps the session from closing the socket when it is freed, since the caller
    // still owns it.
    BIO *bio = BIO_new_socket(sock, BIO_NOCLOSE);
    if (!bio)
        return fail(-3);
    // The session takes over the BIO, used for both directions, and must not be freed apart from
    // it.
    SSL_set_bio(ssl, bio, bio);
    // Server name indication carries host names only, so address literals are left out. A failure
    // to set it is logged and the handshake still goes on.
    if (host && host[0]) {
        unsigned char tmp[16];
        if (inet_pton(AF_INET, host, tmp) != 1 && inet_pton(AF_INET6, host, tmp) != 1 &&
            SSL_set_tlsext_host_name(ssl, host) != 1)
            dl_log_printf(DL_LOG_WARN, "[DCMN]Configure server name indication fail\n");
    }
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so a stale entry would turn a
        // plain wait into a failure.
        ERR_clear_error();
        int r = SSL_connect(ssl);
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_NONE)
            break;
        if (e == SSL_ERROR_SSL) {
            unsigned long err = ERR_get_error();
            // OpenSSL reports a received alert as 1000 plus its number: alert 42 arrives as 1042
            // and gives -24, while 1047 lies outside the tested values and gives -3.
            int reason = ERR_GET_REASON(err);
            long vr = SSL_get_verify_result(ssl);
            dl_log_printf(DL_LOG_ERR, "[DCMN]Certificate doesn't verify and error is %ld, reason %d\n", vr, reason);
            if (vr != X509_V_OK && verify)
                return fail(-23);
            // Certificate alerts of the server: 40-46 and 48, and TLS 1.3's
            // certificate_required (116).
            if ((reason >= 1040 && reason <= 1046) || reason == 1048 || reason == 1116)
                return fail(-24);
            return fail(-3);
        }
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            // The low 16 bits allow at most 65535 seconds, which in milliseconds still fits the
            // int that poll takes. Each wait gets the full time again, so a handshake of several
            // rounds may last longer than the setting.
            int t = (int)(dl_opt_uint(&g_durl.handle.connect_timeout) & 0xFFFF);
            if (dl_select(SSL_get_fd(ssl), e == SSL_ERROR_WANT_READ ? DL_WAIT_READ : DL_WAIT_WRITE, t) <= 0) {
                dl_log_printf(DL_LOG_ERR, "[DCMN]SSL_connect select(read) error (%s)\n", strerror(errno ? errno : ETIMEDOUT));
                return fail(-3);
            }
            dl_log_printf(DL_LOG_INFO, "[DCMN]SSL_connect (read done)\n");
            if (SSL_is_init_finished(ssl))
                break;
            continue;
        }
        // What is left here is mostly a connection that was closed or broken during the handshake.
        dl_log_printf(DL_LOG_INFO, "[DCMN]SSL_connect write/read error\n");
        return fail(-3);
    }
    // The host name is compared only when verify is on; check_host alone has no effect.
    if (verify) {
        long vr = SSL_get_verify_result(ssl);
        if (vr != X509_V_OK) {
            dl_log_printf(DL_LOG_ERR, "[DCMN]Certificate doesn't verify and error is %ld\n", vr);
            dl_log_printf(DL_LOG_ERR, "[DCMN]trust check error\n");
            return fail(-3);
        }
        // This call hands out a reference of its own, so both branches below have to free it.
        X509 *peer = SSL_get1_peer_certificate(ssl);
        if (!peer) {
            dl_log_printf(DL_LOG_ERR, "[DCMN]get peer error\n");
            dl_log_printf(DL_LOG_ERR, "[DCMN]trust check error\n");
            return fail(-3);
        }
        if (check_host) {
            // A null host gives -1 as well, so asking for the check without a host fails the
            // connect.
            int m = dl_cert_check_host(peer, host);
            if (m != 0)
                dl_log_printf(DL_LOG_ERR, "[DCMN]Common name and subject alt name doesn't match host name\n");
            X509_free(peer);
            if (m < 0) {
                dl_log_printf(DL_LOG_ERR, "[DCMN]trust check error\n");
                return fail(-3);
            }
        } else {
            X509_free(peer);
        }
    }
    *out_ssl = ssl;
    *out_ctx = ctx;
    return 0;
}

}  // extern "C"
