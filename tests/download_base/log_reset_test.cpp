// Both logger records start in their reset state: no line ever reaches
// descriptor 0 before an init.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log.h"
#include "test_util.h"

TEST(LogReset, RecordsStartReset) {
    const dbg_log *a = app_atp_log_record();
    const fkit_dbg_log *f = fkit_log_record();
    EXPECT_EQ(a->fd, -1);
    EXPECT_EQ(a->type, DBG_LOG_SYSLOG);
    EXPECT_EQ(a->stamp, 0u);
    EXPECT_EQ(f->fd, -1);
    EXPECT_EQ(f->type, DBG_LOG_SYSLOG);
    for (int m = 0; m < ATP_MOD_NUM; m++)
        EXPECT_EQ(app_atp_log_get(m), 4);
    for (int m = 0; m < FKIT_MOD_NUM; m++)
        EXPECT_EQ(fkit_log_get(m), 4);

    // Standard input becomes a socket we can watch; no system log exists.
    testutil::TempDir root;
    setenv("PHONE_ROOT", root.path().c_str(), 1);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    int saved = dup(STDIN_FILENO);
    dup2(sv[0], STDIN_FILENO);
    app_atp_log(ATP_MOD_ATP, 3, "before init\n");
    fkit_log(2, 3, "before init\n");
    app_atp_log(ATP_MOD_ATP, 3, "again\n");
    dup2(saved, STDIN_FILENO);
    close(saved);
    char buf[64];
    EXPECT_LT(recv(sv[1], buf, sizeof buf, MSG_DONTWAIT), 0);
    close(sv[0]);
    close(sv[1]);
    unsetenv("PHONE_ROOT");
}
