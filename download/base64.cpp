// Base64 of RFC 4648: the standard alphabet for encoding, both alphabets for
// decoding. Results are heap texts owned by the caller.
#include "base64.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char base64url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Only the text up to the first '=' counts, and characters after the fill are not read. Every
// group but the last is folded straight into the buffer; the last one goes through a local array
// so that only its real bytes are copied.
size_t decode_with(const char *src, unsigned char **out, const char *alphabet) {
    *out = nullptr;
    size_t length = 0;
    while (src[length] && src[length] != '=')
        length++;
    size_t fill = 0;
    if (src[length] == '=') {
        fill = 1;
        if (src[length + 1] == '=')
            fill = 2;
    }
    // "QUJDRA==" has six characters and a fill of 2: two groups, and 2 * 3 - 2 = 4 bytes.
    size_t groups = (length + fill) / 4;
    if (groups == 0)
        return 0;
    // A fill that does not close the last group cannot take more than it holds.
    size_t size = groups * 3 - fill;
    unsigned char *buf = static_cast<unsigned char *>(malloc(size + 4));
    if (!buf)
        return 0;
    unsigned char *p = buf;
    for (size_t i = 0; i + 1 < groups; i++) {
        decodeQuantum(p, src, alphabet);
        p += 3;
        src += 4;
    }
    unsigned char last[3];
    decodeQuantum(last, src, alphabet);
    memcpy(p, last, 3 - fill);
    p += 3 - fill;
    *p = '\0';
    *out = buf;
    return size;
}

}  // namespace

extern "C" {

// Shifts four 6-bit values into one 24-bit number and splits it, high byte first: "QUJD" is 16,
// 20, 9, 3 and gives 'A', 'B', 'C'. Three bytes are written whatever the fill, so dest must have
// room for them.
void decodeQuantum(unsigned char *dest, const char *src, const char *alphabet) {
    uint32_t x = 0;
    for (int i = 0; i < 4; i++) {
        if (src[i] == '=') {
            x <<= 6;
            continue;
        }
        // strchr also finds the terminator of the alphabet, so a zero character is kept out of the
        // search.
        const char *found = src[i] ? strchr(alphabet, src[i]) : nullptr;
        if (found)
            x = (x << 6) + (uint32_t)(found - alphabet);
    }
    dest[0] = (unsigned char)((x >> 16) & 0xff);
    dest[1] = (unsigned char)((x >> 8) & 0xff);
    dest[2] = (unsigned char)(x & 0xff);
}

size_t dl_Curl_base64_encode(const char *data, size_t len, char **out) {
    if (!out)
        return 0;
    *out = nullptr;
    if (!data)
        data = "";
    if (len == 0)
        len = strlen(data);
    // Keeps the size computed for malloc from wrapping round to a small number.
    if (len > (SIZE_MAX - 8) / 4 * 3)
        return 0;
    // The 8 extra bytes hold a closing group and the terminator: a len of 4 allocates 12 bytes and
    // uses 9.
    char *text = static_cast<char *>(malloc(len / 3 * 4 + 8));
    if (!text)
        return 0;
    const unsigned char *in = reinterpret_cast<const unsigned char *>(data);
    char *p = text;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        *p++ = base64[in[i] >> 2];
        *p++ = base64[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
        *p++ = base64[((in[i + 1] & 0x0f) << 2) | (in[i + 2] >> 6)];
        *p++ = base64[in[i + 2] & 0x3f];
    }
    // One byte left over gives two characters and two fills, so "A" becomes "QQ=="; two bytes give
    // three characters and one fill.
    if (len - i == 1) {
        *p++ = base64[in[i] >> 2];
        *p++ = base64[(in[i] & 0x03) << 4];
        *p++ = '=';
        *p++ = '=';
    } else if (len - i == 2) {
        *p++ = base64[in[i] >> 2];
        *p++ = base64[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
        *p++ = base64[(in[i + 1] & 0x0f) << 2];
        *p++ = '=';
    }
    *p = '\0';
    *out = text;
    return (size_t)(p - text);
}

size_t dl_Curl_base64_decode(const char *src, unsigned char **out) {
    if (!out)
        return 0;
    *out = nullptr;
    if (!src)
        return 0;
    return decode_with(src, out, base64);
}

size_t dl_Curl_base64url_decode(const char *src, unsigned char **out) {
    if (!out)
        return 0;
    *out = nullptr;
    if (!src)
        return 0;
    size_t len = strlen(src);
    // A single leftover character carries 6 bits, too few for a byte.
    if (len % 4 == 1)
        return 0;
    // Length 6 gets two fills, 7 gets one, and the outer remainder turns the 4 of length 8 into
    // none.
    size_t pad = (4 - len % 4) % 4;
    char *copy = static_cast<char *>(malloc(len + pad + 1));
    if (!copy)
        return 0;
    memcpy(copy, src, len);
    memset(copy + len, '=', pad);
    copy[len + pad] = '\0';
    size_t r = decode_with(copy, out, base64url);
    free(copy);
    return r;
}

}  // extern "C"
