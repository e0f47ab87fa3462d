// Options set while other threads open, read and close the one stream: the
// slot never holds two streams and the settings stay whole.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "durl_fixture.h"

using namespace durltest;

namespace {

// A setter thread keeps rewriting four options while other threads use the stream slot in two
// phases: one streamer makes 200 rounds of open, read to the end and close, then three threads at
// a time race to open it, 100 times over. Atomic counters collect the results. The setter runs
// through both phases, and the totals are checked only after it is joined.
class DurlThreads : public DurlTest {};

TEST_F(DurlThreads, OptionsWhileStreaming) {
    script().body = std::string(5000, 'x');
    script().chunk = 700;
    std::atomic<bool> stop{false};
    std::atomic<int> open_now{0};
    std::atomic<int> max_open{0};
    std::atomic<int> opened{0};

    std::thread setter([&] {
        int i = 0;
        while (!stop.load()) {
            durl_set_option(nullptr, DURL_OPT_CONNECT_TIMEOUT, 1 + i % 300);
            durl_set_option(nullptr, DURL_OPT_USER_AGENT, (i % 2) ? "AgentOne" : "AgentTwo");
            durl_set_option(nullptr, DURL_OPT_IPV6_ENABLE, i % 2);
            durl_set_option(nullptr, DURL_OPT_MAX_FILESIZE, 100000 + i);
            ++i;
        }
    });
    auto streamer = [&] {
        for (int round = 0; round < 200; ++round) {
            durl_url_param p = param("http://h/f");
            durl_result r = result();
            if (durl_open(nullptr, &r, &p) != 0)
                continue;
            int now = ++open_now;
            int prev = max_open.load();
            // A failed exchange loads the current maximum into prev, so the loop ends once now is
            // stored or a value at least as large is already there.
            while (now > prev && !max_open.compare_exchange_weak(prev, now)) {
            }
            ++opened;
            char buf[512];
            size_t total = 0;
            int n;
            while ((n = durl_read(nullptr, &r, buf, sizeof buf)) > 0)
                total += static_cast<size_t>(n);
            EXPECT_EQ(total, 5000u);
            // The count drops before the close frees the slot. In the other order, a second
            // streamer could open in between and be counted as an overlap that never happened.
            --open_now;
            durl_close(nullptr);
        }
    };
    std::thread a(streamer);
    a.join();
    // Two threads racing for the slot: one wins each round, never both.
    std::vector<std::thread> racers;
    std::atomic<int> wins{0};
    for (int round = 0; round < 100; ++round) {
        std::atomic<int> round_wins{0};
        racers.clear();
        for (int t = 0; t < 3; ++t)
            racers.emplace_back([&] {
                durl_url_param p = param("http://h/f");
                durl_result r = result();
                if (durl_open(nullptr, &r, &p) == 0)
                    ++round_wins;
            });
        // All three attempts must be over before the close below. If the winner's stream were
        // closed earlier, a slower thread could open the slot too and the round would count two
        // wins.
        for (auto &t : racers)
            t.join();
        EXPECT_EQ(round_wins.load(), 1);
        wins += round_wins.load();
        durl_close(nullptr);
    }
    stop = true;
    setter.join();
    EXPECT_EQ(max_open.load(), 1);
    EXPECT_EQ(opened.load(), 200);
    EXPECT_EQ(wins.load(), 100);
    std::string ua = handle().user_agent;
    EXPECT_TRUE(ua == "AgentOne" || ua == "AgentTwo") << ua;
}

}  // namespace
