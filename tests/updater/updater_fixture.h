// The updater's in-process fixture: an emulated phone (PHONE_ROOT), its log
// socket, the configuration store and an initialised download library.
#pragma once

#include "atp_log.h"
#include "dl_config.h"
#include "dl_http.h"
#include "download_option.h"
#include "log_sink.h"
#include "plat_mtd_emul.h"
#include "setstore.h"
#include "test_util.h"
#include "upgrade.h"
#include "upgrade_get_conf.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

// Gives each test a fresh temporary directory as the phone's root, with emulated flash, a log sink
// and one download handle. SetUp exports PHONE_ROOT before it creates the flash and starts
// logging, and TearDown shuts the download library down while the sink can still receive its
// messages. Tests that depend on stored configuration call settings() first.
class Updater : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdir creates one level at a time, so /config has to come before /config/setstore.
        for (const char *d : {"/tmp", "/dev", "/config", "/config/setstore", "/phone"})
            mkdir((root.path() + d).c_str(), 0755);
        setenv("PHONE_ROOT", root.path().c_str(), 1);
        plat_mtd_geometry env{3, 64 * 1024, 64 * 1024, 1, 0, nullptr};
        ASSERT_EQ(plat_mtd_emul_create("/dev/mtd3", &env, 1), 0);
        sink.reset(new logtest::LogSink(root / "dev/log"));
        app_atp_log_init("UROM", 1, 0, nullptr);
        app_atp_log_set(ATP_MOD_ANY, 6);
        durl_cleanup();
        ASSERT_EQ(durl_init(ATP_MOD_DURL, download_log_cb), 0);
        ASSERT_EQ(durl_create(&handle), 0);
    }
    void TearDown() override {
        durl_cleanup();
        sink.reset();
        unsetenv("PHONE_ROOT");
    }
    // Replaces both files and then loads the store, so a test may call it repeatedly; leaving out
    // factory empties the factory file. A failed ASSERT here returns from this helper, not from
    // the calling test.
    void settings(const std::string &text, const std::string &factory = "") {
        testutil::write_file(root / "config/setstore/settings.cfg", text);
        testutil::write_file(root / "config/setstore/factory.cfg", factory);
        ASSERT_EQ(sst_init(1), 0);
    }
    void all_options() {
        download_set_ca_option(handle);
        download_set_device_cert_option(handle);
        download_set_cn_validation(handle);
        download_set_user_agent(handle);
        download_set_timeout(handle);
        download_set_ssl_info(handle);
        download_set_network_info(handle);
    }
    // Tests search this text for traces of a job's steps, such as "sleep 3" or "stg_destroy".
    std::string journal() { return testutil::read_file(root / "journal"); }
    testutil::TempDir root;
    std::unique_ptr<logtest::LogSink> sink;
    durl_handle *handle = nullptr;
};

