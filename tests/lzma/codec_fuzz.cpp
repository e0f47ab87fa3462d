// Fuzzes the LZMA region decoder and the run-length decoder. The first byte
// picks the target and its settings; the rest is the payload.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "lzma_codec.h"
#include "rle_codec.h"

namespace is = imgsmith;

namespace {

// Dictionary sizes above this are reduced modulo it, so they end up between 0 and 1048575; exactly
// 1 MiB passes unchanged.
constexpr uint32_t kMaxDict = 1u << 20;

struct Sink {
    uint64_t total = 0;
    long short_after = -1;  // take fewer bytes once this much came out
};

// Checks the decoder's side of the callback contract: each piece holds 1 to 65536 bytes and comes
// with a pointer, or the process traps and the fuzzer records a crash.
int sink(void *user, const void *data, int count)
{
    auto *s = static_cast<Sink *>(user);
    if (count <= 0 || count > 65536 || !data)
        __builtin_trap();
    // With short_after 30 and 20 bytes taken, a piece of 11 would reach 31, so 10 is returned and
    // the total stays at 20.
    if (s->short_after >= 0 && s->total + static_cast<uint64_t>(count) > static_cast<uint64_t>(s->short_after))
        return count - 1;
    s->total += static_cast<uint64_t>(count);
    return count;
}

int g_fd = -1;

void fuzz_lzma(uint8_t sel, const uint8_t *data, size_t size)
{
    std::vector<uint8_t> buf(data, data + size);
    // Keep the dictionary allocation small; the decoder itself accepts any.
    if (buf.size() >= 5) {
        // Bytes 1 to 4 hold the size, low byte first. The top byte is cast before its shift, as
        // shifting it as an int could reach the sign bit.
        uint32_t dict = static_cast<uint32_t>(buf[1] | buf[2] << 8 | buf[3] << 16) |
                        static_cast<uint32_t>(buf[4]) << 24;
        if (dict > kMaxDict) {
            dict %= kMaxDict;
            for (int i = 0; i < 4; i++)
                buf[1 + i] = static_cast<uint8_t>(dict >> (8 * i));
        }
    }
    // For sel 0x54 the offset is 2, the cut is 1 and bit 6 turns on the short sink.
    const uint32_t offset = (sel >> 1) & 7;
    // The region is the payload less up to 3 bytes at its end; the file goes
    // on with more data that must never be read.
    const uint32_t cut = static_cast<uint32_t>((sel >> 4) & 3);
    const uint32_t length = buf.size() >= cut ? static_cast<uint32_t>(buf.size()) - cut : 0;
    // Empties the file first, or the tail of a longer earlier input would stay behind the new
    // bytes.
    if (ftruncate(g_fd, 0) != 0)
        return;
    std::vector<uint8_t> file(offset, 0xA5);
    file.insert(file.end(), buf.begin(), buf.end());
    file.insert(file.end(), 64, 0x5A);
    if (pwrite(g_fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size()))
        return;
    Sink s;
    if (sel & 0x40)
        s.short_after = static_cast<long>(size) * 3;
    int res = is::lzma_decode_fd(g_fd, offset, length, sink, &s);
    // A zero move reports where the decoder's reads left the descriptor; the cut bytes count as
    // outside the region too.
    off_t at = lseek(g_fd, 0, SEEK_CUR);
    if (at > static_cast<off_t>(offset) + static_cast<off_t>(length))
        __builtin_trap();  // read past the region
    if (res >= 0 && static_cast<uint64_t>(res) != s.total)
        __builtin_trap();
}

void fuzz_rle(uint8_t sel, const uint8_t *data, size_t size)
{
    static const uint32_t sizes[4] = {16, 300, 4096, 65535};
    const uint32_t cap = sizes[(sel >> 1) & 3];
    const size_t chunk = ((sel >> 3) & 31) + 1;
    std::unique_ptr<uint8_t[]> mem(new uint8_t[is::rle_decoder_bytes(cap)]);
    auto *d = reinterpret_cast<is::rle_decoder *>(mem.get());
    std::unique_ptr<uint8_t[]> out(new uint8_t[cap]);
    if (is::rle_decoder_init(d, cap) != 0)
        __builtin_trap();
    size_t pos = 0;
    while (pos < size) {
        // The first feed takes 48 bytes, or everything if there is less. 100 bytes with chunk 5 go
        // in as 48, ten times 5, then 2.
        size_t n = pos == 0 ? std::min(size, std::max(chunk, size_t(48))) : std::min(chunk, size - pos);
        if (is::rle_decoder_feed(d, data + pos, static_cast<int>(n)) != 0)
            break;
        pos += n;
        int held = 0;
        for (int i = 0; i < 64 && is::rle_decode_record(d, out.get(), &held) == 0; i++) {
            if (held < 0 || static_cast<uint32_t>(held) > cap || d->held > cap || d->pending > cap)
                __builtin_trap();
            // Takes just over half, so 5 held bytes leave 2 behind while decoding goes on; with
            // none held it still asks for 1.
            is::rle_consume(d, out.get(), held / 2 + 1);
        }
    }

    // Round trip of the raw bytes through the encoder.
    if (size == 0)
        return;
    std::vector<uint8_t> enc(size * 2 + 64);
    int esize = static_cast<int>(enc.size());
    // sel is odd here, so min_run is 7, 9, 11 or 13; sel 0xFF gives 13 and a max_record of 13 + 31
    // * 37 = 1160.
    const int min_run = 6 + (sel & 7);
    const int max_record = min_run + ((sel >> 3) & 31) * 37;
    if (is::rle_encode(data, static_cast<int>(size), enc.data(), &esize, min_run, max_record, 1, 2) != 0)
        __builtin_trap();
    const uint32_t dcap = 65535;
    std::unique_ptr<uint8_t[]> mem2(new uint8_t[is::rle_decoder_bytes(dcap + 48)]);
    auto *d2 = reinterpret_cast<is::rle_decoder *>(mem2.get());
    std::vector<uint8_t> o(dcap + 48), back;
    is::rle_decoder_init(d2, dcap + 48);
    if (is::rle_decoder_feed(d2, enc.data(), std::min(esize, static_cast<int>(dcap))) != 0)
        __builtin_trap();
    int fed = std::min(esize, static_cast<int>(dcap));
    int held = 0;
    for (;;) {
        while (is::rle_decode_record(d2, o.data(), &held) == 0) {
        }
        int took = is::rle_consume(d2, o.data(), held);
        back.insert(back.end(), o.begin(), o.begin() + took);
        if (fed == esize)
            break;
        int n = std::min(esize - fed, 4096);
        if (is::rle_decoder_feed(d2, enc.data() + fed, n) != 0)
            __builtin_trap();
        fed += n;
    }
    // The loop ends right after a consume, so this pass collects any record that could decode only
    // once that had freed room.
    while (is::rle_decode_record(d2, o.data(), &held) == 0) {
    }
    int took = is::rle_consume(d2, o.data(), held);
    back.insert(back.end(), o.begin(), o.begin() + took);
    if (back.size() != size || memcmp(back.data(), data, size) != 0)
        __builtin_trap();
}

}  // namespace

// If either call fails, g_fd stays at -1 and each input returns at once.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The decoders report on standard output; keep the fuzzer's log readable.
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    g_fd = memfd_create("codec_fuzz", MFD_CLOEXEC);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || g_fd < 0)
        return 0;
    const uint8_t sel = data[0];
    if (sel & 1)
        fuzz_rle(sel, data + 1, size - 1);
    else
        fuzz_lzma(sel, data + 1, size - 1);
    return 0;
}
