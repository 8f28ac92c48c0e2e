/* A fast stand-in upstream name server for the DNS benchmark, on 127.0.0.1 only.
 *
 *     dnsupstream PORT SECONDS
 *
 * Answers every standard query with one question: type A gets one A record (192.0.2.x,
 * x from the name's length) whose owner points at the question; other types get an empty
 * answer. It keeps no state, so it costs both forwarders the same. Ends after SECONDS. */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BATCH 64
#define MAXMSG 512

static int answer(unsigned char *m, int n) {
    if (n < 17 || (m[2] & 0x80) || m[4] != 0 || m[5] != 1) return 0;
    int i = 12;
    while (i < n && m[i] != 0) {
        if (m[i] > 63) return 0;
        i += 1 + m[i];
    }
    if (i + 5 > n) return 0;
    int qtype = (m[i + 1] << 8) | m[i + 2];
    int end = i + 5;
    m[2] = (unsigned char)((m[2] & 0x01) | 0x84);
    m[3] = 0x80;
    m[6] = 0, m[7] = 0, m[8] = 0, m[9] = 0, m[10] = 0, m[11] = 0;
    if (qtype != 1) return end;
    if (end + 16 > MAXMSG) return 0;
    unsigned char rr[16] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, (unsigned char)(i & 0xFF)};
    memcpy(m + end, rr, sizeof rr);
    m[7] = 1;
    return end + 16;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: dnsupstream PORT SECONDS\n");
        return 2;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    struct sockaddr_in sa = {0};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((unsigned short)atoi(argv[1]));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        perror("bind");
        return 1;
    }
    time_t end = time(NULL) + atoi(argv[2]);
    static unsigned char bufs[BATCH][MAXMSG + 1];
    struct sockaddr_in from[BATCH];
    struct iovec iov[BATCH];
    struct mmsghdr msgs[BATCH];
    while (time(NULL) < end) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0) continue;
        for (int k = 0; k < BATCH; ++k) {
            iov[k].iov_base = bufs[k];
            iov[k].iov_len = sizeof bufs[k];
            memset(&msgs[k], 0, sizeof msgs[k]);
            msgs[k].msg_hdr.msg_iov = &iov[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
            msgs[k].msg_hdr.msg_name = &from[k];
            msgs[k].msg_hdr.msg_namelen = sizeof from[k];
        }
        int got = recvmmsg(fd, msgs, BATCH, MSG_DONTWAIT, NULL);
        if (got <= 0) continue;
        int out = 0;
        for (int k = 0; k < got; ++k) {
            int len = answer(bufs[k], (int)msgs[k].msg_len > MAXMSG ? 0 : (int)msgs[k].msg_len);
            if (len <= 0) continue;
            iov[k].iov_len = (size_t)len;
            if (out != k) {
                msgs[out] = msgs[k];
            }
            msgs[out].msg_hdr.msg_iov = &iov[k];
            ++out;
        }
        if (out > 0) sendmmsg(fd, msgs, (unsigned)out, 0);
    }
    return 0;
}
