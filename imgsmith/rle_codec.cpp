// The run-length block format: encoder, header queries, incremental decoder.
#include "rle_codec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "byteorder.h"

namespace imgsmith {

namespace {

uint16_t load_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Lays out a head that rle_decode_record can read back: a run of 300 becomes 2C 01 02 FF, as 300
// is 0x012C and the low byte goes first.
void store_head(uint8_t *p, const rle_scan_result &r)
{
    p[0] = static_cast<uint8_t>(r.count);
    p[1] = static_cast<uint8_t>(r.count >> 8);
    p[2] = r.type;
    p[3] = r.marker;
}

bool header_ok(const void *hdr)
{
    return hdr && load_le32(static_cast<const uint8_t *>(hdr)) == RLE_BLK_MAGIC;
}

}  // namespace

// The field order must agree with rle_hdr_store, and rle_get_sizes and rle_get_user read words at
// fixed offsets, so moving a field means changing all four.
void rle_hdr_load(rle_blk_hdr *h, const uint8_t *b)
{
    const uint32_t words[12] = {
        load_le32(b + 0),  load_le32(b + 4),  load_le32(b + 8),  load_le32(b + 12),
        load_le32(b + 16), load_le32(b + 20), load_le32(b + 24), load_le32(b + 28),
        load_le32(b + 32), load_le32(b + 36), load_le32(b + 40), load_le32(b + 44)};
    h->magic = words[0];
    h->version = words[1];
    h->hdr_size = words[2];
    h->reserved = words[3];
    h->user1 = words[4];
    h->user2 = words[5];
    h->unpacked_len = words[6];
    h->total_len = words[7];
    h->records = words[8];
    h->min_run = words[9];
    h->max_record = words[10];
    h->head_size = words[11];
}

void rle_hdr_store(const rle_blk_hdr *h, uint8_t *b)
{
    const uint32_t words[12] = {h->magic,        h->version,   h->hdr_size, h->reserved,
                                h->user1,        h->user2,     h->unpacked_len,
                                h->total_len,    h->records,   h->min_run,
                                h->max_record,   h->head_size};
    for (int i = 0; i < 12; i++)
        store_le32(b + 4 * i, words[i]);
}

// Chooses between run and literal within a window of at most max_len bytes. A window that is not
// empty gives a count of at least 1, which is what moves rle_encode forward. The return value is 0
// in every case; a count of 0 signals unusable arguments.
int rle_scan_record(rle_scan_result *res, const uint8_t *data, size_t left, int min_run,
                    int max_len)
{
    res->marker = 0xFF;
    res->count = 0;
    res->type = RLE_REC_NONE;
    if (!data || left == 0 || max_len < 1)
        return 0;
    size_t L = left < static_cast<size_t>(max_len) ? left : static_cast<size_t>(max_len);
    if (L > static_cast<size_t>(RLE_MAX_RECORD))
        L = RLE_MAX_RECORD;
    if (L == 1) {
        res->count = 1;
        res->type = (left > 1 && data[0] == data[1]) ? RLE_REC_RUN : RLE_REC_LITERAL;
        return 0;
    }
    const size_t n = L - 1;
    if (data[0] == data[1]) {
        size_t k = 1;
        while (k < L && data[k] == data[0])
            k++;
        // Equal bytes that fill the window become a run even below min_run, since one payload byte
        // replaces them all. A shorter run with other bytes behind it falls through and joins a
        // literal.
        if (k == L || k >= static_cast<size_t>(min_run)) {
            res->count = static_cast<uint16_t>(k);
            res->type = RLE_REC_RUN;
            return 0;
        }
    }
    size_t run = 1;
    for (size_t j = 0; j < n; j++) {
        if (data[j] == data[j + 1]) {
            // The literal must stop before a run long enough for its own record. With min_run 6
            // and the bytes ABBBBBB, j and run are both 5 here, so the count is 5 + 1 - 5 = 1 and
            // the next scan starts at the first B.
            if (run + 1 >= static_cast<size_t>(min_run)) {
                res->count = static_cast<uint16_t>(j + 1 - run);
                res->type = RLE_REC_LITERAL;
                return 0;
            }
            run++;
        } else {
            run = 1;
        }
    }
    res->count = static_cast<uint16_t>(L);
    res->type = RLE_REC_LITERAL;
    return 0;
}

int rle_encode(const uint8_t *in, int in_len, uint8_t *out, int *out_size, int min_run,
               int max_record, uint32_t user1, uint32_t user2)
{
    if (!in || !out || !out_size || in_len <= 0)
        return -22;
    const int cap = *out_size;
    if (cap <= RLE_HDR_SIZE - 1 || cap < in_len)
        return -14;
    if (min_run < RLE_MIN_RUN)
        min_run = RLE_MIN_RUN;
    if (max_record > RLE_MAX_RECORD)
        max_record = RLE_MAX_RECORD;
    // Both limits are clamped by now, so passing this test leaves max_record at 6 or more and the
    // modulo below cannot divide by zero.
    if (max_record < min_run)
        return -14;

    rle_blk_hdr h{};
    h.magic = RLE_BLK_MAGIC;
    h.version = 1;
    h.hdr_size = RLE_HDR_SIZE;
    h.user1 = user1;
    h.user2 = user2;
    h.unpacked_len = static_cast<uint32_t>(in_len);
    h.total_len = RLE_HDR_SIZE;
    h.min_run = static_cast<uint32_t>(min_run);
    h.max_record = static_cast<uint32_t>(max_record);
    h.head_size = RLE_HEAD_SIZE;

    size_t pos = 0;
    size_t total = RLE_HDR_SIZE;
    const size_t len = static_cast<size_t>(in_len);
    while (pos < len) {
        // Shortens the window so that a record ends at the next multiple of max_record at the
        // latest: with max_record 4096 and pos 4000 it is 96 bytes.
        int max_len = max_record - static_cast<int>(pos % static_cast<size_t>(max_record));
        rle_scan_result r;
        rle_scan_record(&r, in + pos, len - pos, min_run, max_len);
        if (r.count == 0)
            return -14;
        size_t payload = r.type == RLE_REC_RUN ? 1 : r.count;
        if (total + RLE_HEAD_SIZE + payload > static_cast<size_t>(cap))
            return -14;
        store_head(out + total, r);
        memcpy(out + total + RLE_HEAD_SIZE, in + pos, payload);
        total += RLE_HEAD_SIZE + payload;
        h.records++;
        pos += r.count;
    }
    // The header goes in last because total_len and records are known only after the final record;
    // the loop started behind its 48 bytes.
    h.total_len = static_cast<uint32_t>(total);
    rle_hdr_store(&h, out);
    *out_size = static_cast<int>(total);
    return 0;
}

int rle_encode_fd(int in_fd, int in_len, int out_fd, int min_run, int max_record,
                  uint32_t user1, uint32_t user2)
{
    if (in_fd < 1 || out_fd < 1)
        return -22;
    if (lseek(in_fd, 0, SEEK_SET) < 0 || lseek(out_fd, 0, SEEK_SET) < 0)
        return -14;
    struct stat st;
    if (fstat(in_fd, &st) != 0 || st.st_size < 1)
        return -14;
    if (in_len <= 0) {
        if (st.st_size > 0x7FFFFFFF)
            return -14;
        in_len = static_cast<int>(st.st_size);
    }
    // Never map past the end of the file: touching such pages raises SIGBUS.
    if (static_cast<off_t>(in_len) > st.st_size)
        return -14;
    void *map = mmap(nullptr, static_cast<size_t>(in_len), PROT_READ, MAP_SHARED, in_fd, 0);
    if (map == MAP_FAILED)
        return -14;
    int result = -14;
    // Twice the input, and room for the header and a record of small inputs.
    const size_t cap = 2 * static_cast<size_t>(in_len) + RLE_HDR_SIZE + 2 * RLE_HEAD_SIZE;
    // rle_encode takes the capacity as an int, so the doubled size must fit one, which holds the
    // input to just under 1 GiB.
    if (cap <= 0x7FFFFFFF) {
        uint8_t *buf = static_cast<uint8_t *>(malloc(cap));
        if (buf) {
            int size = static_cast<int>(cap);
            if (rle_encode(static_cast<const uint8_t *>(map), in_len, buf, &size, min_run,
                           max_record, user1, user2) == 0) {
                ssize_t put = write(out_fd, buf, static_cast<size_t>(size));
                if (put == size)
                    result = 0;
            }
            free(buf);
        }
    }
    munmap(map, static_cast<size_t>(in_len));
    return result;
}

int rle_get_sizes(const void *hdr, uint32_t *unpacked_len, uint32_t *total_len)
{
    if (!header_ok(hdr))
        return -14;
    const uint8_t *b = static_cast<const uint8_t *>(hdr);
    if (unpacked_len)
        *unpacked_len = load_le32(b + 24);
    if (total_len)
        *total_len = load_le32(b + 28);
    return 0;
}

int rle_get_user(const void *hdr, uint32_t *user1, uint32_t *user2)
{
    if (!header_ok(hdr))
        return -14;
    const uint8_t *b = static_cast<const uint8_t *>(hdr);
    if (user1)
        *user1 = load_le32(b + 16);
    if (user2)
        *user2 = load_le32(b + 20);
    return 0;
}

// Zeroing the state clears hdr.magic, which is how rle_decoder_feed knows that the header is still
// to come. The input area behind the state is left as it is, since pending says how much of it is
// valid.
int rle_decoder_init(rle_decoder *d, uint32_t size)
{
    if (!d || size == 0)
        return -14;
    memset(d, 0, sizeof *d);
    d->size = size;
    return 0;
}

int rle_decoder_feed(rle_decoder *d, const void *in, int len)
{
    if (!d || !in || len < 1)
        return -14;
    const uint8_t *p = static_cast<const uint8_t *>(in);
    size_t n = static_cast<size_t>(len);
    const bool first = d->hdr.magic != RLE_BLK_MAGIC;
    if (first) {
        if (n < static_cast<size_t>(RLE_HDR_SIZE) || load_le32(p) != RLE_BLK_MAGIC)
            return -14;
        // The header is kept in hdr, not in the input area, so only record bytes count against
        // size: with size 100, a first feed may carry 148 bytes.
        n -= RLE_HDR_SIZE;
    }
    // A refused feed leaves the state as it was, header included.
    if (n > d->size - d->pending)
        return -14;
    if (first) {
        rle_hdr_load(&d->hdr, p);
        p += RLE_HDR_SIZE;
    }
    memcpy(rle_decoder_input(d) + d->pending, p, n);
    d->pending += static_cast<uint32_t>(n);
    return 0;
}

// Takes the record at the front of the input area. -14 also covers a record that is not complete
// yet or lacks output room; pending and held are then unchanged, so the same record can be tried
// again after rle_decoder_feed or rle_consume.
int rle_decode_record(rle_decoder *d, uint8_t *out, int *out_len)
{
    if (!d || !out || !out_len)
        return -14;
    *out_len = static_cast<int>(d->held);
    if (d->hdr.magic != RLE_BLK_MAGIC)
        return -14;
    if (d->pending <= static_cast<uint32_t>(RLE_HEAD_SIZE))
        return -14;
    uint8_t *in = rle_decoder_input(d);
    const uint32_t count = load_le16(in);
    const uint8_t type = in[2];
    if (type != RLE_REC_LITERAL && type != RLE_REC_RUN) {
        printf("invalid blk format,%x\n", type);
        fflush(stdout);
        *out_len = 0;
        return -14;
    }
    if (count > d->hdr.max_record || count > d->size) {
        printf("invalid blk record,%u\n", count);
        fflush(stdout);
        return -14;
    }
    const uint32_t payload = type == RLE_REC_RUN ? 1 : count;
    // A run of 300 needs 5 pending bytes, a literal of 300 needs 304.
    if (d->pending < RLE_HEAD_SIZE + payload)
        return -14;
    if (count > d->size - d->held)
        return -14;
    if (type == RLE_REC_RUN)
        memset(out + d->held, in[RLE_HEAD_SIZE], count);
    else
        memcpy(out + d->held, in + RLE_HEAD_SIZE, count);
    const uint32_t used = RLE_HEAD_SIZE + payload;
    // The next call expects its head at the start of the input area. The remaining bytes may
    // overlap their new place, hence memmove.
    memmove(in, in + used, d->pending - used);
    d->pending -= used;
    d->held += count;
    *out_len = static_cast<int>(d->held);
    return 0;
}

// Call it once the first bytes of out have been used: the rest moves to the front, and
// rle_decode_record appends at held. With 100 held and a count of 30, 70 bytes move down and 30 is
// returned; a count of 500 takes just the 100.
int rle_consume(rle_decoder *d, uint8_t *out, int count)
{
    if (!d || !out || count < 0 || d->hdr.magic != RLE_BLK_MAGIC)
        return -14;
    uint32_t take = static_cast<uint32_t>(count) < d->held ? static_cast<uint32_t>(count) : d->held;
    memmove(out, out + take, d->held - take);
    d->held -= take;
    return static_cast<int>(take);
}

const char *squashkit_version() { return "1.0.2.3 for squashkit"; }
const char *squashkit_build_date() { return "May 31 2014,07:20:10"; }

}  // namespace imgsmith
