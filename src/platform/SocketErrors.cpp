// The Windows Sockets numbers of errno values: they reach clients (the control protocol's
// error line), so each socket failure is reported by its number here.

#include <cerrno>

#include "platform/AsyncSocket.h"

// A 0 stays 0, so success passes through unchanged, and errno values with one meaning, such as
// EACCES and EPERM, fold onto a single number.
int WsaFromErrno(int err) {
    switch (err) {
        case 0: return 0;
        case EINTR: return 10004;
        case EBADF: return 10009;
        case EACCES: case EPERM: return 10013;
        case EFAULT: return 10014;
        case EINVAL: return WSAEINVAL;
        case EMFILE: case ENFILE: return WSAEMFILE;
        case EAGAIN: return WSAEWOULDBLOCK;
        case EINPROGRESS: return 10036;
        case EALREADY: return 10037;
        case ENOTSOCK: return WSAENOTSOCK;
        case EDESTADDRREQ: return 10039;
        case EMSGSIZE: return 10040;
        case EPROTOTYPE: return 10041;
        case ENOPROTOOPT: return 10042;
        case EPROTONOSUPPORT: return 10043;
        case ESOCKTNOSUPPORT: return 10044;
        case EOPNOTSUPP: return 10045;
        case EPFNOSUPPORT: return 10046;
        case EAFNOSUPPORT: return 10047;
        case EADDRINUSE: return 10048;
        case EADDRNOTAVAIL: return 10049;
        case ENETDOWN: return 10050;
        case ENETUNREACH: return 10051;
        case ENETRESET: return 10052;
        case ECONNABORTED: return WSAECONNABORTED;
        // A write to a peer that has gone (EPIPE) is reported the same as a reset.
        case ECONNRESET: case EPIPE: return WSAECONNRESET;
        // Running out of memory is reported as running out of buffers.
        case ENOBUFS: case ENOMEM: return WSAENOBUFS;
        case EISCONN: return 10056;
        case ENOTCONN: return 10057;
        case ESHUTDOWN: return 10058;
        case ETIMEDOUT: return WSAETIMEDOUT;
        case ECONNREFUSED: return WSAECONNREFUSED;
        case ELOOP: return 10062;
        case ENAMETOOLONG: return 10063;
        case EHOSTDOWN: return 10064;
        case EHOSTUNREACH: return 10065;
        // Any errno not listed is offset by 10000, so an errno of 5 becomes 10005 and the errno
        // can be read back by subtracting 10000.
        default: return 10000 + err;
    }
}
