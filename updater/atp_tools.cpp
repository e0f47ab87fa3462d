#include "atp_tools.h"

#include "atp_log.h"
#include "plat_path.h"
#include "plat_shell.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// Bounded copy that always terminates (size > 0).
void copy_bounded(char *dst, size_t size, const char *src) {
    size_t n = strlen(src);
    if (n >= size)
        n = size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

extern "C" int atp_str_is_empty(const char *s) { return !s || !*s; }

extern "C" int atp_tool_str_erase_head_and_tail_blank(char *s) {
    if (!s || !*s)
        return -1;
    size_t lead = strspn(s, " \t\r\n");
    size_t len = strlen(s);
    if (lead)
        memmove(s, s + lead, len - lead + 1);
    len -= lead;
    while (len > 0 && strchr(" \t\n\v\f\r", s[len - 1]))
        s[--len] = '\0';
    return 0;
}

extern "C" int atp_str_cut(const char *text, char (*out)[ATP_SLOT_SIZE], const char *delim) {
    if (!text || !out || !delim || !*delim)
        return -1;
    char work[ATP_SLOT_SIZE] = {0};
    copy_bounded(work, sizeof work, text);
    int count = 0;
    char *save = nullptr;
    const char *tok = strtok_r(work, delim, &save);
    if (tok) {
        copy_bounded(out[0], ATP_SLOT_SIZE, tok);
        count = 1;
    }
    const char *at = strstr(text, delim);
    if (at && at[strlen(delim)] != '\0') {
        copy_bounded(out[count], ATP_SLOT_SIZE, at + strlen(delim));
        count++;
    }
    return count;
}

extern "C" int atp_read_cfg_from_file(const char *path, const char *key, char *out, int size,
                                      const char *def) {
    if (key && path && out) {
        std::string real = plat::path(path);
        FILE *f = real.empty() ? nullptr : fopen(real.c_str(), "re");
        if (f) {
            char line[ATP_SLOT_SIZE] = {0};
            while (fgets(line, sizeof line, f)) {
                char slots[2][ATP_SLOT_SIZE];
                atp_tool_str_erase_head_and_tail_blank(line);
                memset(slots, 0, sizeof slots);
                if (atp_str_cut(line, slots, "=") == 2) {
                    atp_tool_str_erase_head_and_tail_blank(slots[0]);
                    if (strcmp(slots[0], key) == 0) {
                        atp_tool_str_erase_head_and_tail_blank(slots[1]);
                        if (size > 0)
                            copy_bounded(out, (size_t)size, slots[1]);
                        fclose(f);
                        return 0;
                    }
                }
                memset(line, 0, sizeof line);
            }
            fclose(f);
        }
    }
    if (def && out && size > 0)
        copy_bounded(out, (size_t)size, def);
    return -1;
}

extern "C" char *atp_str_dup(const char *s) {
    if (atp_str_is_empty(s))
        return nullptr;
    char *d = strdup(s);
    if (!d)
        app_atp_log(ATP_MOD_ATP, 3, "Run strdup(%s) error\n", s);
    return d;
}

extern "C" int atp_str_free(char **p) {
    if (!p)
        return -1;
    free(*p);
    *p = nullptr;
    return 0;
}

extern "C" char *atp_str_replace(char *s, const char *old_text, const char *new_text) {
    if (atp_str_is_empty(s) || atp_str_is_empty(old_text) || !strstr(s, old_text))
        return s;
    if (!new_text)
        new_text = "";
    size_t sl = strlen(s), ol = strlen(old_text), nl = strlen(new_text);
    size_t size = sl + 1 + 16 * nl;
    char *res = static_cast<char *>(calloc(size, 1));
    if (!res)
        return s;
    size_t used = 0;
    auto put = [&](const char *p, size_t n) {
        size_t room = size - 1 - used;
        if (n > room)
            n = room;
        memcpy(res + used, p, n);
        used += n;
    };
    const char *p = s;
    for (const char *hit; (hit = strstr(p, old_text)) != nullptr; p = hit + ol) {
        put(p, (size_t)(hit - p));
        put(new_text, nl);
    }
    put(p, strlen(p));
    res[used] = '\0';
    free(s);
    return res;
}

extern "C" int atp_tool_system(const char *cmd) {
    if (atp_str_is_empty(cmd))
        return -1;
    return plat_system(cmd);
}

extern "C" void atp_mask_url(const char *url, char *out, int size) {
    if (!out || size <= 0)
        return;
    out[0] = '\0';
    if (!url)
        return;
    std::string u(url);
    size_t start = u.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = u.find_first_of("/?#", start);
    if (end == std::string::npos)
        end = u.size();
    size_t at = u.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start && at < end) {
        size_t colon = u.find(':', start);
        if (colon != std::string::npos && colon < at)
            u.replace(colon + 1, at - colon - 1, "******");
    }
    copy_bounded(out, (size_t)size, u.c_str());
}
