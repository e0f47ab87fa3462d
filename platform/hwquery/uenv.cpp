// uenv_put writes the boot loader's environment block on /dev/mtd3 (an
// emulated partition under PHONE_ROOT) with the image tool's own store.
#include "hwquery.h"

#include "plat_fault.h"
#include "plat_path.h"
#include "plat_shell.h"

#include "env_store.h"

extern "C" int uenv_put(const char *name, const char *value) {
    // a development run without PHONE_ROOT never writes a real /dev/mtd3
    if (!name || !value || plat_dev_unrooted() || plat_fault_int("uenv_put", 0) != 0) {
        plat_journal("uenv_put failed");
        return -1;
    }
    int rc = imgsmith::env_set_value(name, value);
    plat_journal("uenv_put %s=%s rc=%d", name, value, rc);
    return rc == 0 ? 0 : -1;
}
