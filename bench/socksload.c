/*
 * socksload: loopback load for the SOCKS benchmark, with its own test servers.
 *
 *   socksload sink PORT [MAX_SECONDS]      accept, read and discard; close on peer close
 *   socksload echo16 PORT [MAX_SECONDS]    accept, read 16 bytes, answer 16 bytes, close first
 *   socksload bulk PROXY TARGET MB         one connection, send MB MiB in 64 KiB writes,
 *                                          half-close, wait for the server's close
 *   socksload rate PROXY TARGET CONNS INFLIGHT
 *                                          CONNS short connections, INFLIGHT at a time:
 *                                          connect, 16 bytes each way, server closes first
 *
 * PROXY is "-" for a direct connection, or a port on 127.0.0.1 with the protocol before it:
 *   PORT or 4:PORT   SOCKS4: the 9-byte CONNECT request (empty user ID) goes out with the
 *                    first data bytes; the 8-byte reply (CD 90) comes before the answer
 *   4w:PORT          SOCKS4, the data sent only once the reply has come
 *   c:PORT           the gateway's control protocol: "CONNECT 127.0.0.1 TARGET\r\n" goes out
 *                    with the first data bytes; "200 Connected OK\r\n" comes before the answer
 *   5:PORT           SOCKS5 with no authentication: greeting 05 01 00, reply 05 00, then
 *                    the 10-byte CONNECT for an IPv4 address, its 10-byte reply (REP 00),
 *                    then the data. Each step waits for the answer to the previous one, as
 *                    a client must (a server may read each message on its own).
 *   h:PORT           an HTTP proxy's tunnel: "CONNECT 127.0.0.1:TARGET HTTP/1.1" and a Host
 *                    line, then the proxy's 200 head (read to its empty line), then the data
 * TARGET is the server's port on 127.0.0.1. Servers stop on SIGTERM/SIGINT or after
 * MAX_SECONDS (3600).
 * Clients only talk to 127.0.0.1 and give up after a stall. Results go to stdout as
 * "key value" pairs on one line.
 *
 * Build: cc -O2 -Wall -Wextra -o socksload socksload.c
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define CHUNK (64 * 1024)
#define MAX_EVENTS 256
#define MSG_LEN 16
#define REQ_LEN 9
#define REPLY_LEN 8
#define STALL_SEC 30.0
#define CONN_TIMEOUT_SEC 10.0

static volatile sig_atomic_t stop_flag;
static void on_signal(int sig) { (void)sig; stop_flag = 1; }

static double now_sec(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void die(const char *what) {
    perror(what);
    exit(2);
}

static long parse_long(const char *s, long lo, long hi, const char *name) {
    char *end;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno || *end || v < lo || v > hi) {
        fprintf(stderr, "bad %s: %s\n", name, s);
        exit(2);
    }
    return v;
}

static struct sockaddr_in loopback(int port) {
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

static void raise_fd_limit(void) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

/* The CONNECT request for 127.0.0.1:port with an empty user ID. */
static void socks_request(unsigned char req[REQ_LEN], int port) {
    req[0] = 4;
    req[1] = 1;
    req[2] = (unsigned char)(port >> 8);
    req[3] = (unsigned char)(port & 0xFF);
    req[4] = 127;
    req[5] = 0;
    req[6] = 0;
    req[7] = 1;
    req[8] = 0;
}

enum { P_DIRECT, P_SOCKS4, P_SOCKS4_WAIT, P_SOCKS5, P_CONTROL, P_HTTP };

#define HTTP_HEAD_MAX 512

/* The HTTP CONNECT head for 127.0.0.1:port; returns its length. */
static int http_request(char *out, size_t room, int port) {
    return snprintf(out, room, "CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", port, port);
}

/* True when head (len bytes) is a whole "200" answer: status line and empty line. */
static int http_head_done(const unsigned char *head, int len) {
    return len >= 4 && memcmp(head + len - 4, "\r\n\r\n", 4) == 0;
}
static int http_head_ok(const unsigned char *head, int len) {
    return len >= 12 && memcmp(head, "HTTP/1.", 7) == 0 && memcmp(head + 9, "200", 3) == 0;
}

#define CONTROL_REPLY "200 Connected OK\r\n"
#define CONTROL_REPLY_LEN 18

/* The control protocol's CONNECT line for 127.0.0.1:port; returns its length. */
static int control_request(char *out, size_t room, int port) {
    return snprintf(out, room, "CONNECT 127.0.0.1 %d\r\n", port);
}

/* Parses PROXY ("-", PORT, 4:PORT, 4w:PORT, 5:PORT) into a protocol and a port. */
static int parse_proxy(const char *s, int *port) {
    int proto = P_SOCKS4;
    if (!strcmp(s, "-")) return P_DIRECT;
    if (!strncmp(s, "4:", 2)) s += 2;
    else if (!strncmp(s, "4w:", 3)) { proto = P_SOCKS4_WAIT; s += 3; }
    else if (!strncmp(s, "5:", 2)) { proto = P_SOCKS5; s += 2; }
    else if (!strncmp(s, "c:", 2)) { proto = P_CONTROL; s += 2; }
    else if (!strncmp(s, "h:", 2)) { proto = P_HTTP; s += 2; }
    *port = (int)parse_long(s, 1, 65535, "proxy port");
    return proto;
}

#define S5_GREET_LEN 3
#define S5_CHOICE_LEN 2
#define S5_REQ_LEN 10
#define S5_REPLY_LEN 10

static const unsigned char s5_greeting[S5_GREET_LEN] = {5, 1, 0};

/* The SOCKS5 CONNECT request for 127.0.0.1:port. */
static void socks5_request(unsigned char req[S5_REQ_LEN], int port) {
    unsigned char r[S5_REQ_LEN] = {5, 1, 0, 1, 127, 0, 0, 1, (unsigned char)(port >> 8),
                                   (unsigned char)(port & 0xFF)};
    memcpy(req, r, sizeof r);
}

/* ------------------------------------------------------------------------------------ */
/* Servers: one epoll loop, non-blocking sockets.                                        */

enum { SINK, ECHO16 };

struct conn {
    int fd;
    int got;
    unsigned char buf[MSG_LEN];
};

static int run_server(int kind, const char *port_s, double max_sec) {
    int port = (int)parse_long(port_s, 1, 65535, "port");
    raise_fd_limit();
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    signal(SIGPIPE, SIG_IGN);
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa = loopback(port);
    if (bind(lfd, (struct sockaddr *)&sa, sizeof sa) != 0) die("bind");
    if (listen(lfd, 4096) != 0) die("listen");
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    static char discard[CHUNK];
    double end = now_sec() + max_sec;
    while (!stop_flag && now_sec() < end) {
        struct epoll_event evs[MAX_EVENTS];
        int n = epoll_wait(ep, evs, MAX_EVENTS, 200);
        for (int i = 0; i < n; ++i) {
            struct conn *c = evs[i].data.ptr;
            if (!c) {
                for (;;) {
                    int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) break;
                    c = calloc(1, sizeof *c);
                    c->fd = fd;
                    struct epoll_event cev = {.events = EPOLLIN, .data.ptr = c};
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
                }
                continue;
            }
            int done = 0;
            if (kind == SINK) {
                for (;;) {
                    ssize_t r = read(c->fd, discard, sizeof discard);
                    if (r > 0) continue;
                    if (r < 0 && errno == EAGAIN) break;
                    done = 1;
                    break;
                }
            } else {
                ssize_t r = read(c->fd, c->buf + c->got, (size_t)(MSG_LEN - c->got));
                if (r > 0) c->got += (int)r;
                if (r == 0 || (r < 0 && errno != EAGAIN)) done = 1;
                if (c->got == MSG_LEN) {
                    if (write(c->fd, c->buf, MSG_LEN) != MSG_LEN) { /* counted as failed by the client */ }
                    done = 1;
                }
            }
            if (done) {
                epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
                close(c->fd);
                free(c);
            }
        }
    }
    return 0;
}

/* ------------------------------------------------------------------------------------ */
/* Bulk: one connection, blocking.                                                        */

static int read_exact(int fd, unsigned char *buf, int len) {
    int got = 0;
    while (got < len) {
        ssize_t r = read(fd, buf + got, (size_t)(len - got));
        if (r <= 0) return -1;
        got += (int)r;
    }
    return 0;
}

static int run_bulk(const char *proxy_s, const char *target_s, long mb) {
    int target = (int)parse_long(target_s, 1, 65535, "target port");
    int port = target;
    int proto = parse_proxy(proxy_s, &port);
    signal(SIGPIPE, SIG_IGN);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct timeval tv = {.tv_sec = (long)STALL_SEC, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    struct sockaddr_in sa = loopback(port);
    double t0 = now_sec();
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) die("connect");
    if (proto == P_SOCKS4 || proto == P_SOCKS4_WAIT) {
        unsigned char req[REQ_LEN], rep[REPLY_LEN];
        socks_request(req, target);
        if (write(fd, req, REQ_LEN) != REQ_LEN || read_exact(fd, rep, REPLY_LEN) != 0 || rep[1] != 90) {
            fprintf(stderr, "SOCKS4 CONNECT failed\n");
            return 1;
        }
    } else if (proto == P_CONTROL) {
        char req[64];
        unsigned char rep[CONTROL_REPLY_LEN];
        const int n = control_request(req, sizeof req, target);
        if (write(fd, req, (size_t)n) != n || read_exact(fd, rep, CONTROL_REPLY_LEN) != 0 ||
            memcmp(rep, CONTROL_REPLY, CONTROL_REPLY_LEN) != 0) {
            fprintf(stderr, "control CONNECT failed\n");
            return 1;
        }
    } else if (proto == P_HTTP) {
        char req[128];
        unsigned char head[HTTP_HEAD_MAX];
        int len = 0;
        const int n = http_request(req, sizeof req, target);
        if (write(fd, req, (size_t)n) != n) die("write");
        while (len < HTTP_HEAD_MAX && !http_head_done(head, len))
            if (read(fd, head + len++, 1) != 1) break;
        if (!http_head_done(head, len) || !http_head_ok(head, len)) {
            fprintf(stderr, "HTTP CONNECT failed\n");
            return 1;
        }
    } else if (proto == P_SOCKS5) {
        unsigned char req[S5_REQ_LEN], rep[S5_REPLY_LEN];
        socks5_request(req, target);
        if (write(fd, s5_greeting, S5_GREET_LEN) != S5_GREET_LEN ||
            read_exact(fd, rep, S5_CHOICE_LEN) != 0 || rep[0] != 5 || rep[1] != 0 ||
            write(fd, req, S5_REQ_LEN) != S5_REQ_LEN || read_exact(fd, rep, S5_REPLY_LEN) != 0 ||
            rep[1] != 0) {
            fprintf(stderr, "SOCKS5 CONNECT failed\n");
            return 1;
        }
    }
    static char chunk[CHUNK];
    memset(chunk, 'x', sizeof chunk);
    long long total = mb * 1024LL * 1024LL, sent = 0;
    while (sent < total) {
        ssize_t w = write(fd, chunk, (size_t)(total - sent < CHUNK ? total - sent : CHUNK));
        if (w <= 0) die("write");
        sent += w;
    }
    shutdown(fd, SHUT_WR);
    char c;
    while (read(fd, &c, 1) > 0) {
    }
    double secs = now_sec() - t0;
    close(fd);
    printf("bulk_mbps %.1f seconds %.3f\n", (double)mb / secs, secs);
    return 0;
}

/* ------------------------------------------------------------------------------------ */
/* Rate: INFLIGHT connections at a time on one epoll loop.                                */

/* A client waits for one message at a time: `want` bytes of it, then its handler runs. */
enum { ST_CONNECTING, ST_S5_CHOICE, ST_S5_REPLY, ST_S4_REPLY, ST_CTL_REPLY, ST_HTTP_REPLY, ST_ANSWER, ST_CLOSE };

struct client {
    int fd;
    int state;
    int got;
    int want;
    double started;
    unsigned char buf[HTTP_HEAD_MAX];
};

static int rate_port, rate_target, rate_proto;

static int start_client(int ep, struct client *c) {
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) return -1;
    struct sockaddr_in sa = loopback(rate_port);
    c->state = ST_CONNECTING;
    c->got = 0;
    c->started = now_sec();
    if (connect(c->fd, (struct sockaddr *)&sa, sizeof sa) != 0 && errno != EINPROGRESS) {
        close(c->fd);
        return -1;
    }
    struct epoll_event ev = {.events = EPOLLOUT | EPOLLIN, .data.ptr = c};
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    return 0;
}

static int send_all(int fd, const void *p, int len) { return write(fd, p, (size_t)len) == len ? 0 : -1; }

static void expect(struct client *c, int state, int want) {
    c->state = state;
    c->got = 0;
    c->want = want;
}

/* 1 done, -1 failed, 0 in progress */
static int step_client(int ep, struct client *c, uint32_t events) {
    static unsigned char data[MSG_LEN];
    if (!data[0]) memset(data, 'r', sizeof data);
    if (c->state == ST_CONNECTING) {
        if (!(events & EPOLLOUT)) return (events & (EPOLLERR | EPOLLHUP)) ? -1 : 0;
        int err = 0;
        socklen_t sl = sizeof err;
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &sl);
        if (err) return -1;
        unsigned char out[REQ_LEN + MSG_LEN];
        switch (rate_proto) {
        case P_DIRECT:
            if (send_all(c->fd, data, MSG_LEN)) return -1;
            expect(c, ST_ANSWER, MSG_LEN);
            break;
        case P_SOCKS4:
            socks_request(out, rate_target);
            memcpy(out + REQ_LEN, data, MSG_LEN);
            if (send_all(c->fd, out, REQ_LEN + MSG_LEN)) return -1;
            expect(c, ST_S4_REPLY, REPLY_LEN);
            break;
        case P_SOCKS4_WAIT:
            socks_request(out, rate_target);
            if (send_all(c->fd, out, REQ_LEN)) return -1;
            expect(c, ST_S4_REPLY, REPLY_LEN);
            break;
        case P_HTTP: {
            char head[128];
            const int n = http_request(head, sizeof head, rate_target);
            if (send_all(c->fd, head, n)) return -1;
            /* Nothing follows the proxy's head until the data goes: it is read whole. */
            expect(c, ST_HTTP_REPLY, HTTP_HEAD_MAX);
            break;
        }
        case P_CONTROL: {
            char line[64 + MSG_LEN];
            const int n = control_request(line, 64, rate_target);
            memcpy(line + n, data, MSG_LEN);
            if (send_all(c->fd, (unsigned char *)line, n + MSG_LEN)) return -1;
            expect(c, ST_CTL_REPLY, CONTROL_REPLY_LEN);
            break;
        }
        default:
            if (send_all(c->fd, s5_greeting, S5_GREET_LEN)) return -1;
            expect(c, ST_S5_CHOICE, S5_CHOICE_LEN);
        }
        struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
        epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
        return 0;
    }
    for (;;) {
        if (c->state == ST_CLOSE) { /* answered: only the server's close is awaited */
            char x;
            ssize_t e = read(c->fd, &x, 1);
            if (e == 0) return 1;
            return e < 0 && errno == EAGAIN ? 0 : -1;
        }
        ssize_t r = read(c->fd, c->buf + c->got, (size_t)(c->want - c->got));
        if (r == 0) return -1;
        if (r < 0) return errno == EAGAIN ? 0 : -1;
        c->got += (int)r;
        if (c->state == ST_HTTP_REPLY) {
            if (!http_head_done(c->buf, c->got)) {
                if (c->got >= c->want) return -1;
                continue;
            }
            if (!http_head_ok(c->buf, c->got) || send_all(c->fd, data, MSG_LEN)) return -1;
            expect(c, ST_ANSWER, MSG_LEN);
            continue;
        }
        if (c->got < c->want) continue;
        unsigned char req[S5_REQ_LEN];
        switch (c->state) {
        case ST_S5_CHOICE:
            if (c->buf[0] != 5 || c->buf[1] != 0) return -1;
            socks5_request(req, rate_target);
            if (send_all(c->fd, req, S5_REQ_LEN)) return -1;
            expect(c, ST_S5_REPLY, S5_REPLY_LEN);
            break;
        case ST_S5_REPLY:
            if (c->buf[1] != 0) return -1;
            if (send_all(c->fd, data, MSG_LEN)) return -1;
            expect(c, ST_ANSWER, MSG_LEN);
            break;
        case ST_CTL_REPLY:
            if (memcmp(c->buf, CONTROL_REPLY, CONTROL_REPLY_LEN) != 0) return -1;
            expect(c, ST_ANSWER, MSG_LEN);
            break;
        case ST_S4_REPLY:
            if (c->buf[1] != 90) return -1;
            if (rate_proto == P_SOCKS4_WAIT && send_all(c->fd, data, MSG_LEN)) return -1;
            expect(c, ST_ANSWER, MSG_LEN);
            break;
        default: /* ST_ANSWER complete: the server closes first */
            expect(c, ST_CLOSE, 0);
        }
    }
}

static int run_rate(const char *proxy_s, const char *target_s, long conns, long inflight) {
    rate_target = (int)parse_long(target_s, 1, 65535, "target port");
    rate_port = rate_target;
    rate_proto = parse_proxy(proxy_s, &rate_port);
    raise_fd_limit();
    signal(SIGPIPE, SIG_IGN);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct client *clients = calloc((size_t)inflight, sizeof *clients);
    long started = 0, done = 0, failed = 0;
    double t0 = now_sec(), last_progress = t0;
    for (long i = 0; i < inflight && started < conns; ++i, ++started)
        if (start_client(ep, &clients[i]) != 0) {
            ++failed;
            clients[i].fd = -1;
        }
    while (done + failed < conns) {
        struct epoll_event evs[MAX_EVENTS];
        int n = epoll_wait(ep, evs, MAX_EVENTS, 100);
        double now = now_sec();
        if (n > 0) last_progress = now;
        if (now - last_progress > STALL_SEC) {
            fprintf(stderr, "stalled\n");
            break;
        }
        for (int i = 0; i < n; ++i) {
            struct client *c = evs[i].data.ptr;
            int r = step_client(ep, c, evs[i].events);
            if (r == 0 && now - c->started > CONN_TIMEOUT_SEC) r = -1;
            if (r == 0) continue;
            if (r > 0) ++done;
            else ++failed;
            epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
            close(c->fd);
            c->fd = -1;
            if (started < conns) {
                ++started;
                if (start_client(ep, c) != 0) ++failed;
            }
        }
    }
    double secs = now_sec() - t0;
    printf("rate_cps %.1f done %ld failed %ld seconds %.3f\n", (double)done / secs, done, failed, secs);
    free(clients);
    return 0;
}

static int usage(void) {
    fprintf(stderr,
            "usage: socksload sink PORT [MAX_SECONDS]\n"
            "       socksload echo16 PORT [MAX_SECONDS]\n"
            "       socksload bulk PROXY TARGET MB\n"
            "       socksload rate PROXY TARGET CONNS INFLIGHT\n"
            "PROXY: - (direct), PORT or 4:PORT (SOCKS4), 4w:PORT (SOCKS4, data after the reply),\n"
            "       5:PORT (SOCKS5, no authentication)\n");
    return 2;
}

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    const char *cmd = argv[1];
    if ((!strcmp(cmd, "sink") || !strcmp(cmd, "echo16")) && (argc == 3 || argc == 4)) {
        double max_sec = argc == 4 ? (double)parse_long(argv[3], 1, 86400, "max seconds") : 3600.0;
        return run_server(cmd[0] == 's' ? SINK : ECHO16, argv[2], max_sec);
    }
    if (!strcmp(cmd, "bulk") && argc == 5)
        return run_bulk(argv[2], argv[3], parse_long(argv[4], 1, 1L << 20, "MB"));
    if (!strcmp(cmd, "rate") && argc == 6)
        return run_rate(argv[2], argv[3], parse_long(argv[4], 1, 100000000L, "connection count"),
                        parse_long(argv[5], 1, 10000, "in-flight count"));
    return usage();
}
