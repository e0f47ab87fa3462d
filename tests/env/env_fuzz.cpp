// Arbitrary environment blocks and edits: lookups and edits stay inside the
// block and keep the list well formed.
#include <stdio.h>
#include <string.h>

#include <string>

#include "env_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace imgsmith;
    // input: name '\n' value '\n' block bytes
    const uint8_t *nl = static_cast<const uint8_t *>(memchr(data, '\n', size));
    if (!nl) return 0;
    std::string name(reinterpret_cast<const char *>(data), (size_t)(nl - data));
    size_t rest = size - (size_t)(nl + 1 - data);
    const uint8_t *p = nl + 1;
    const uint8_t *nl2 = static_cast<const uint8_t *>(memchr(p, '\n', rest));
    if (!nl2) return 0;
    std::string value(reinterpret_cast<const char *>(p), (size_t)(nl2 - p));
    p = nl2 + 1;
    rest = size - (size_t)(p - data);
    name = name.c_str();  // texts end at a zero byte
    value = value.c_str();

    env_block b;
    memset(b.data, 0, ENV_SIZE);
    memcpy(b.data, p, rest < ENV_SIZE ? rest : ENV_SIZE);
    FILE *saved = stdout;
    stdout = fopen("/dev/null", "w");
    if (!stdout) { stdout = saved; return 0; }
    env_find(&b, nullptr);
    const char *e = env_find(&b, name.c_str());
    if (e && !env_name_match(e, name.c_str())) __builtin_trap();
    if (env_set(&b, name.c_str(), value.c_str()) == 0) {
        e = env_find(&b, name.c_str());
        if (!e || !env_name_match(e, name.c_str())) __builtin_trap();
    }
    env_set(&b, name.c_str(), nullptr);
    // on a clean block the value reads back and deletes
    env_clear(&b);
    if (env_set(&b, name.c_str(), value.c_str()) == 0) {
        e = env_find(&b, name.c_str());
        if (!e || name + "=" + value != e) __builtin_trap();
        env_set(&b, name.c_str(), nullptr);
        if (env_find(&b, name.c_str())) __builtin_trap();
    }
    fclose(stdout);
    stdout = saved;
    return 0;
}
