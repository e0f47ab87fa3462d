// Settings live in key=value files: /config/setstore/settings.cfg (current)
// and /config/setstore/factory.cfg (factory defaults), under PHONE_ROOT on an
// emulated phone. Changes are kept in memory until sst_flush_to_file.
#include "setstore.h"

#include "plat_fault.h"
#include "plat_path.h"
#include "plat_shell.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>

namespace {

const char kSettings[] = "/config/setstore/settings.cfg";
const char kFactory[] = "/config/setstore/factory.cfg";

struct store {
    bool open = false;
    std::map<std::string, std::string> current, factory;
};
store g_store;

// The map is cleared first, so a file that can't be opened leaves it empty. Of duplicate keys the
// first wins: a=1 followed by a=2 loads as 1. Lines without '=' or with nothing before it are
// skipped, and k=a=b gives k the value a=b.
void load(const char *file, std::map<std::string, std::string> &into) {
    into.clear();
    std::string p = plat::path(file);
    FILE *f = p.empty() ? nullptr : fopen(p.c_str(), "re");
    if (!f)
        return;
    std::string line;
    int c;
    do {
        c = fgetc(f);
        // End of file ends a line too, so a last line with no newline is still stored.
        if (c == '\n' || c == EOF) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            size_t eq = line.find('=');
            if (eq != std::string::npos && eq > 0 && !into.count(line.substr(0, eq)))
                into[line.substr(0, eq)] = line.substr(eq + 1);
            line.clear();
        } else {
            line += (char)c;
        }
    } while (c != EOF);
    fclose(f);
}

void copy_out(const std::string &v, char *out, int size) {
    // Needs a size of at least 1, which get_text has checked: with size 4, abcdef becomes abc plus
    // the terminator.
    size_t n = v.size() < (size_t)size - 1 ? v.size() : (size_t)size - 1;
    memcpy(out, v.data(), n);
    out[n] = '\0';
}

int get_text(const std::map<std::string, std::string> &m, const char *key, char *out, int size,
             const char *def) {
    if (!out || size <= 0)
        return -1;
    // A null key must not reach find, which would build a string from it. Null keys, a closed
    // store and empty values all end in def, with 0 returned.
    auto it = key && g_store.open ? m.find(key) : m.end();
    if (it != m.end() && !it->second.empty())
        copy_out(it->second, out, size);
    else
        copy_out(def ? def : "", out, size);
    return 0;
}

}  // namespace

extern "C" int sst_init(int service) {
    if (service < 0 || plat_fault_int("sst_init", 0) != 0) {
        plat_journal("sst_init refused");
        return -1;
    }
    // Both maps are replaced, so calling this again drops changes not yet flushed.
    load(kSettings, g_store.current);
    load(kFactory, g_store.factory);
    g_store.open = true;
    plat_journal("sst_init");
    return 0;
}

extern "C" int sst_get_string(void *, const char *key, char *out, int size, const char *def) {
    return get_text(g_store.current, key, out, size, def);
}

extern "C" int sst_get_factory_string(void *, const char *key, char *out, int size,
                                      const char *def) {
    return get_text(g_store.factory, key, out, size, def);
}

extern "C" int sst_get_int(void *, const char *key, int *out, int def) {
    if (!out)
        return -1;
    *out = def;
    if (!key || !g_store.open)
        return 0;
    auto it = g_store.current.find(key);
    if (it == g_store.current.end() || it->second.empty())
        return 0;
    const char *s = it->second.c_str();
    char *end;
    errno = 0;
    // Base 0 reads 0x10 as 16 and 010 as 8. Trailing blanks are accepted, but 12x leaves def in
    // place.
    long v = strtol(s, &end, 0);
    while (*end == ' ' || *end == '\t')
        end++;
    // Where long is wider than int, this turns down 3000000000 before the cast could cut it.
    if (end != s && *end == '\0' && errno == 0 && v >= -2147483647L - 1 && v <= 2147483647L)
        *out = (int)v;
    return 0;
}

extern "C" int sst_identity_set_string(void *, int, const char *key, const char *value) {
    // An '=' in the key or a line break in either would make load read back a different entry. An
    // '=' in the value is fine, as load splits at the first one.
    if (!g_store.open || !key || !*key || !value || strpbrk(key, "=\r\n") || strpbrk(value, "\r\n"))
        return -1;
    g_store.current[key] = value;
    plat_journal("sst_set %s", key);
    return 0;
}

extern "C" int sst_flush_to_file(void *) {
    if (!g_store.open || plat_dev_unrooted())  // the machine's own /config stays untouched
        return -1;
    std::string p = plat::path(kSettings);
    if (p.empty())
        return -1;
    // The entries go to a side file that is synced and then renamed over the settings, so a failed
    // write leaves the old file in place.
    std::string tmp = p + ".new";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    std::string text;
    for (const auto &kv : g_store.current)
        text += kv.first + "=" + kv.second + "\n";
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size() && fsync(fd) == 0;
    // close stands first so that the descriptor is released even after a failed write.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), p.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    plat_journal("sst_flush");
    return 0;
}
