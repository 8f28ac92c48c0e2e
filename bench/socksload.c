/*
 * socksload: loopback load for the SOCKS4 benchmark, with its own test servers.
 *
 *   socksload sink PORT [MAX_SECONDS]      accept, read and discard; close on peer close
 *   socksload echo16 PORT [MAX_SECONDS]    accept, read 16 bytes, answer 16 bytes, close first
 *   socksload bulk PROXY TARGET MB         one connection, send MB MiB in 64 KiB writes,
 *                                          half-close, wait for the server's close
 *   socksload rate PROXY TARGET CONNS INFLIGHT
 *                                          CONNS short connections, INFLIGHT at a time:
 *                                          connect, 16 bytes each way, server closes first
 *
 * bulk and rate take "control" as a last word to speak the gateway's control protocol
 * instead: the plain "CONNECT 127.0.0.1 TARGET\r\n" line, answered by "200 Connected OK\r\n".
 *
 * PROXY is a port on 127.0.0.1 that speaks SOCKS4, or "-" for a direct connection; TARGET
 * is the server's port on 127.0.0.1. Through a proxy each connection sends the 9-byte
 * CONNECT request (empty user ID) with its first bytes and expects the 8-byte reply with
 * CD 90 before the answer. Servers stop on SIGTERM/SIGINT or after MAX_SECONDS (3600).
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
#define MAX_REQ 64
#define CONTROL_REPLY "200 Connected OK\r\n"
#define CONTROL_REPLY_LEN 18
#define MAX_REPLY CONTROL_REPLY_LEN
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

/* Clients speak SOCKS4 unless told to use the control protocol. */
static int use_control;

/* The request for 127.0.0.1:port; returns its length. */
static int proxy_request(unsigned char req[MAX_REQ], int port) {
    if (use_control) return snprintf((char *)req, MAX_REQ, "CONNECT 127.0.0.1 %d\r\n", port);
    socks_request(req, port);
    return REQ_LEN;
}

static int reply_len(void) { return use_control ? CONTROL_REPLY_LEN : REPLY_LEN; }

static int reply_ok(const unsigned char *rep) {
    return use_control ? memcmp(rep, CONTROL_REPLY, CONTROL_REPLY_LEN) == 0 : rep[1] == 90;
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
    int direct = strcmp(proxy_s, "-") == 0;
    int target = (int)parse_long(target_s, 1, 65535, "target port");
    int port = direct ? target : (int)parse_long(proxy_s, 1, 65535, "proxy port");
    signal(SIGPIPE, SIG_IGN);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct timeval tv = {.tv_sec = (long)STALL_SEC, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    struct sockaddr_in sa = loopback(port);
    double t0 = now_sec();
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) die("connect");
    if (!direct) {
        unsigned char req[MAX_REQ], rep[MAX_REPLY];
        const int len = proxy_request(req, target);
        if (write(fd, req, (size_t)len) != len || read_exact(fd, rep, reply_len()) != 0 || !reply_ok(rep)) {
            fprintf(stderr, "CONNECT through the proxy failed\n");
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

enum { ST_CONNECTING, ST_REPLY, ST_ANSWER };

struct client {
    int fd;
    int state;
    int got;
    double started;
    unsigned char buf[MAX_REPLY + MSG_LEN];
};

static int rate_port, rate_target, rate_direct;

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

/* 1 done, -1 failed, 0 in progress */
static int step_client(int ep, struct client *c, uint32_t events) {
    if (c->state == ST_CONNECTING) {
        if (!(events & EPOLLOUT)) return (events & (EPOLLERR | EPOLLHUP)) ? -1 : 0;
        int err = 0;
        socklen_t sl = sizeof err;
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &sl);
        if (err) return -1;
        unsigned char out[MAX_REQ + MSG_LEN];
        int len = 0;
        if (!rate_direct) len = proxy_request(out, rate_target);
        memset(out + len, 'r', MSG_LEN);
        len += MSG_LEN;
        if (write(c->fd, out, (size_t)len) != len) return -1;
        c->state = rate_direct ? ST_ANSWER : ST_REPLY;
        struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
        epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
        return 0;
    }
    int want = (rate_direct ? 0 : reply_len()) + MSG_LEN;
    if (c->got > want) { /* answered: only the server's close is awaited */
        char x;
        ssize_t e = read(c->fd, &x, 1);
        if (e == 0) return 1;
        return e < 0 && errno == EAGAIN ? 0 : -1;
    }
    for (;;) {
        ssize_t r = read(c->fd, c->buf + c->got, (size_t)(want - c->got));
        if (r > 0) {
            c->got += (int)r;
            if (!rate_direct && c->got >= reply_len() && !reply_ok(c->buf)) return -1;
            if (c->got == want) {
                /* The server closes first: wait for its close. */
                char x;
                ssize_t e = read(c->fd, &x, 1);
                if (e == 0) return 1;
                if (e < 0 && errno == EAGAIN) {
                    c->got = want + 1; /* answered; waiting for the close */
                    return 0;
                }
                return -1;
            }
            continue;
        }
        if (r == 0) return -1;
        if (errno == EAGAIN) return 0;
        return -1;
    }
}

static int run_rate(const char *proxy_s, const char *target_s, long conns, long inflight) {
    rate_direct = strcmp(proxy_s, "-") == 0;
    rate_target = (int)parse_long(target_s, 1, 65535, "target port");
    rate_port = rate_direct ? rate_target : (int)parse_long(proxy_s, 1, 65535, "proxy port");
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
            "       socksload bulk PROXY|- TARGET MB [control]\n"
            "       socksload rate PROXY|- TARGET CONNS INFLIGHT [control]\n");
    return 2;
}

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    const char *cmd = argv[1];
    if ((!strcmp(cmd, "sink") || !strcmp(cmd, "echo16")) && (argc == 3 || argc == 4)) {
        double max_sec = argc == 4 ? (double)parse_long(argv[3], 1, 86400, "max seconds") : 3600.0;
        return run_server(cmd[0] == 's' ? SINK : ECHO16, argv[2], max_sec);
    }
    if ((!strcmp(cmd, "bulk") && argc == 6) || (!strcmp(cmd, "rate") && argc == 7)) {
        if (strcmp(argv[argc - 1], "control") != 0) return usage();
        use_control = 1;
        --argc;
    }
    if (!strcmp(cmd, "bulk") && argc == 5)
        return run_bulk(argv[2], argv[3], parse_long(argv[4], 1, 1L << 20, "MB"));
    if (!strcmp(cmd, "rate") && argc == 6)
        return run_rate(argv[2], argv[3], parse_long(argv[4], 1, 100000000L, "connection count"),
                        parse_long(argv[5], 1, 10000, "in-flight count"));
    return usage();
}
