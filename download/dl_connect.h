/* TCP connect with a time-out over every address of a name, the TLS client
 * handshake with its certificate checks, and the one-socket wait. */
#ifndef DL_CONNECT_H
#define DL_CONNECT_H

#include <netdb.h>
#include <openssl/ssl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Wait modes of dl_select (both bits: either). */
#define DL_WAIT_READ 1
#define DL_WAIT_WRITE 2

/* Waits at most seconds for the socket: > 0 ready, 0 time-out, < 0 error. */
int dl_select(int sock, int mode, int seconds);

/* Descriptor (> 0), -20 (no address) or -3 (every address failed). */
int dl_connect(const char *host, int port, int ipv6_enabled, int timeout);
struct addrinfo *dl_look_up_host(const char *host, int ipv6_enabled, int socket_type);
/* family AF_INET (4 address bytes) or AF_INET6 (16), network order; port in
 * host order. Descriptor, -3, or -1 when no socket could be made. */
int dl_connect_to_ip(int family, const void *address, int port, int timeout);
int dl_connect_resolv_nosys(const char *host, int port, int record_type, int timeout);

int dl_dns_reload_resolv_conf(void);
int dl_dns_reload_hosts_conf(void);
int dl_dns_resolv_conf_destroy(void);
int dl_dns_hosts_conf_destroy(void);

/* 0 with *out_ssl / *out_ctx set; -3, -23 (certificate not verified) or -24
 * (certificate alert from the server). The socket stays open on failure. */
int dl_do_SSL_connect(int sock, const char *client_cert_file, const char *ca_dir, int ssl_method,
                      int verify, int check_host, const char *host, SSL **out_ssl,
                      SSL_CTX **out_ctx);
/* 0 when the certificate names host, -1 otherwise. */
int dl_cert_check_host(X509 *cert, const char *host);
int dl_https_set_ssl_cipher(SSL_CTX *ctx);
int dl_https_check_cipher_str(const char *list);
int dl_password_cb(char *buf, int size, int rwflag, void *userdata);

/* Lowest protocol version of a method value (0 for no bound), or -1 for a
 * value that is refused. */
int dl_ssl_method_min_version(int ssl_method);

#ifdef __cplusplus
}
#endif

#endif
