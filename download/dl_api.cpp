// The protocol table, the stream dispatch and the protocol result texts.
#include "dl_api.h"

#include <stdio.h>
#include <stdlib.h>

#include "dl_config.h"
#include "dl_http.h"

// Rows by scheme. A row without entry points is a scheme not supported yet.
dl_protocol dl_protocols[DL_PROTL_COUNT] = {
    {"https", dl_http_proto_open, dl_http_proto_read, dl_http_proto_close, dl_http_proto_send_file},
    {"http", dl_http_proto_open, dl_http_proto_read, dl_http_proto_close, dl_http_proto_send_file},
    {"tftp", nullptr, nullptr, nullptr, nullptr},
    {"ftp", nullptr, nullptr, nullptr, nullptr},
};

namespace {

// Guards the table against numbers outside it; DL_PROTL_NONE (4) is one past the last row and
// gives null.
const dl_protocol *row_of(int protocol) {
    if (protocol < 0 || protocol >= DL_PROTL_COUNT)
        return nullptr;
    return &dl_protocols[protocol];
}

// Codes without a case, such as -1, -23 and -24, come out as "Unknown Error". The texts are
// literals, so there is nothing to free.
const char *error_text(int code) {
    switch (code) {
    case -2: return "Create Socket Error";
    case -3: return "Connect Failed";
    case -4: return "Send Error";
    case -5: return "Recv invalid data";
    case -6: return "Invalid Parameter";
    case -7: return "Out of memory";
    case -8: return "Read Error";
    case -9: return "Wrong URL";
    case -10: return "Wrong port";
    case -11: return "Auth Error";
    case -12: return "Redirect to many times";
    case -13: return "Ipv6 is disable";
    case -14: return "Config doesn't init";
    case -16: return "Host is not a tftp server";
    case -20: return "Wrong host";
    case -21: return "Exceed max size";
    case 200: return "200 OK";
    case 201: return "Resource create success";
    case 400: return "Invaild query";
    case 403: return "Forbidden";
    case 408: return "request out of time";
    case 500: return "Server error";
    case 501: return "Server doesn't support method";
    default: return "Unknown Error";
    }
}

}  // namespace

extern "C" {

// Finds the stream's row and hands the call to its reader. The early returns leave result
// untouched, so after a -1 from them its code is whatever the caller had put there.
int dl_read(dl_stream *stream, char *buf, int len, dl_result *result) {
    dl_log_printf(DL_LOG_INFO, "[DCMN]Enter Func %s....\n", "dl_read");
    if (!result || !stream || !buf || len <= 0) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Invalid Param!\n");
        return -1;
    }
    const dl_protocol *p = row_of(stream->protocol);
    // The tftp and ftp rows hold null entry points, which must not be called.
    if (!p || !p->read) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Protocol Type Not Support!\n");
        return -1;
    }
    return p->read(stream->ctx, buf, len, result);
}

// Takes ownership: the stream is freed even when its protocol is unknown or its context is null,
// so the caller must not touch the pointer afterwards.
void dl_close(dl_stream *stream) {
    dl_log_printf(DL_LOG_INFO, "[DCMN]Enter Func %s....\n", "dl_close");
    if (!stream) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Invalid Param!\n");
        return;
    }
    // The context has to be closed first, because its only pointer here is read from the stream.
    const dl_protocol *p = row_of(stream->protocol);
    if (p && p->close && stream->ctx)
        p->close(stream->ctx);
    free(stream);
}

// The return value is the length of the full text even when the buffer cuts it: "Connect Failed"
// into 8 bytes stores "Connect" and returns 14.
int dl_get_error_string(int code, char *buf, int size) {
    const char *text = error_text(code);
    if (!buf || size <= 0)
        return 0;
    return snprintf(buf, static_cast<size_t>(size), "%s", text);
}

// Accepts a null result and does nothing then. The bound of 252 stays within the 256 bytes of
// text.
void dl_result_set(dl_result *result, int code) {
    if (!result)
        return;
    result->code = code;
    dl_get_error_string(code, result->text, 252);
}

}  // extern "C"
