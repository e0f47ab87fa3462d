/* Sequential-read helpers that the SDK's Types.h declares but lzma-dev does
   not ship. */
#include <lzma/Types.h>

/* Keeps calling Read until size bytes have arrived, since one call may deliver fewer than asked.
   An early end gives errorType, so the caller picks that code. */
SRes SeqInStream_Read2(ISeqInStream *stream, void *buf, size_t size, SRes errorType)
{
    Byte *p = (Byte *)buf;
    while (size != 0) {
        size_t got = size;
        SRes res = stream->Read(stream, p, &got);
        if (res != SZ_OK)
            return res;
        if (got == 0)
            return errorType;
        /* A count above the request would wrap the unsigned size and run past the buffer. */
        if (got > size)
            return SZ_ERROR_READ;
        p += got;
        size -= got;
    }
    return SZ_OK;
}

SRes SeqInStream_Read(ISeqInStream *stream, void *buf, size_t size)
{
    return SeqInStream_Read2(stream, buf, size, SZ_ERROR_INPUT_EOF);
}

SRes SeqInStream_ReadByte(ISeqInStream *stream, Byte *buf)
{
    size_t got = 1;
    SRes res = stream->Read(stream, buf, &got);
    if (res != SZ_OK)
        return res;
    return got == 1 ? SZ_OK : SZ_ERROR_INPUT_EOF;
}
