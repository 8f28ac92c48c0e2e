/*
 * tcpload: loopback TCP load generator and test servers for the relay benchmark.
 *
 *   tcpload sink PORT [MAX_SECONDS]      accept, read and discard; close on peer close
 *   tcpload echo16 PORT [MAX_SECONDS]    accept, read 16 bytes, answer 16 bytes, close first
 *   tcpload bulk HOST PORT MB            one connection, send MB MiB in 64 KiB writes,
 *                                        half-close, wait for the server's close
 *   tcpload rate HOST PORT CONNS INFLIGHT
 *                                        CONNS short connections, INFLIGHT at a time
 *   tcpload echo PORT [MAX_SECONDS]      accept, echo whatever comes, close on peer close
 *   tcpload relay PORT UPSTREAM copy|splice [MAX_SECONDS]
 *                                        reference relay for bulk: one connection at a
 *                                        time to 127.0.0.1:UPSTREAM, client to server
 *                                        with read/write through a 64 KiB buffer or with
 *                                        splice through a pipe; then the half-close, and
 *                                        the client closed once the server has closed
 *   tcpload hold HOST PORT N             open N connections and keep them idle; on a line
 *                                        on stdin, send each a distinct 32-byte message and
 *                                        check its echo byte for byte; on a second line (or
 *                                        end of input), close them all and exit
 *
 * Servers listen on 127.0.0.1 only and stop on SIGTERM/SIGINT or after MAX_SECONDS
 * (default 3600). Clients only talk to 127.0.0.0/8 and give up after a stall.
 * Results go to stdout as "key value" pairs on one line so scripts can parse them.
 *
 * Build: cc -O2 -Wall -Wextra -o tcpload tcpload.c
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define CHUNK (64 * 1024)
#define MAX_EVENTS 256
#define MSG_LEN 16
#define BULK_STALL_SEC 30.0  /* bulk gives up if no byte moves for this long */
#define CONN_TIMEOUT_SEC 10.0 /* a short connection must finish within this */

static volatile sig_atomic_t stop_flag;

static void on_signal(int sig) {
    (void)sig;
    stop_flag = 1;
}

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
    if (errno || *end || end == s || v < lo || v > hi) {
        fprintf(stderr, "tcpload: bad %s '%s' (want %ld..%ld)\n", name, s, lo, hi);
        exit(2);
    }
    return v;
}

/* Clients only ever target loopback. */
static struct sockaddr_in loopback_addr(const char *host, const char *port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)parse_long(port, 1, 65535, "port"));
    if (strcmp(host, "localhost") == 0)
        host = "127.0.0.1";
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1 ||
        (ntohl(a.sin_addr.s_addr) >> 24) != 127) {
        fprintf(stderr, "tcpload: host must be an IPv4 loopback address, got '%s'\n", host);
        exit(2);
    }
    return a;
}

/* Open-file limit bounds the fd-indexed state tables. */
static int fd_limit(void) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 1048576)
        return 65536;
    return (int)rl.rlim_cur;
}

static void install_signals(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);
}

static int listen_on(const char *port_s) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)parse_long(port_s, 1, 65535, "port"));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0)
        die("bind");
    if (listen(fd, SOMAXCONN) != 0)
        die("listen");
    return fd;
}

/* ---- servers ---------------------------------------------------------- */

enum server_kind { SINK, ECHO16, ECHO };

struct srv_conn {
    uint8_t got;     /* echo16: request bytes read so far */
    uint8_t sent;    /* echo16: reply bytes written so far */
    uint8_t writing; /* echo16: waiting for EPOLLOUT to finish the reply */
};

static void srv_close(int ep, int fd, struct srv_conn *c) {
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
    close(fd);
    memset(c, 0, sizeof *c);
}

/* echo16: returns 1 when the connection is finished (answered or failed). */
static int echo16_step(int ep, int fd, struct srv_conn *c) {
    char buf[MSG_LEN];
    while (c->got < MSG_LEN) {
        ssize_t n = read(fd, buf, MSG_LEN - c->got);
        if (n > 0) {
            c->got += (uint8_t)n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        return 1; /* peer closed or error before a full request */
    }
    static const char reply[MSG_LEN] = "0123456789abcdef";
    while (c->sent < MSG_LEN) {
        ssize_t n = write(fd, reply + c->sent, MSG_LEN - c->sent);
        if (n > 0) {
            c->sent += (uint8_t)n;
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            if (!c->writing) {
                struct epoll_event ev = {.events = EPOLLOUT, .data.fd = fd};
                epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
                c->writing = 1;
            }
            return 0;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return 1;
    }
    return 1; /* replied: close first */
}

/* sink: returns 1 when the peer closed or failed. Reads a bounded number of
 * times per wakeup so one busy connection cannot starve the others. */
static int sink_step(int fd, char *buf) {
    for (int i = 0; i < 16; i++) {
        ssize_t n = read(fd, buf, 4 * CHUNK);
        if (n > 0)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        return 1;
    }
    return 0;
}

/* echo: returns 1 when the peer closed or failed. Messages are small, so a short write
 * (the peer not reading) ends the connection rather than being buffered. */
static int echo_step(int fd, char *buf) {
    for (int i = 0; i < 16; i++) {
        ssize_t n = read(fd, buf, CHUNK);
        if (n > 0) {
            if (write(fd, buf, (size_t)n) != n)
                return 1;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        return 1;
    }
    return 0;
}

static int run_server(enum server_kind kind, const char *port_s, double max_sec) {
    install_signals();
    int limit = fd_limit();
    struct srv_conn *conns = calloc((size_t)limit, sizeof *conns);
    char *buf = malloc(4 * CHUNK);
    if (!conns || !buf)
        die("malloc");
    int lfd = listen_on(port_s);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        die("epoll_create1");
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = lfd};
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    printf("listening %s\n", port_s);
    fflush(stdout);

    struct epoll_event evs[MAX_EVENTS];
    double deadline = now_sec() + max_sec;
    while (!stop_flag && now_sec() < deadline) {
        int n = epoll_wait(ep, evs, MAX_EVENTS, 200);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            die("epoll_wait");
        }
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == lfd) {
                for (int k = 0; k < 1024; k++) {
                    int c = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0)
                        break; /* EAGAIN, or EMFILE and friends: retry on next wakeup */
                    if (c >= limit) {
                        close(c);
                        continue;
                    }
                    memset(&conns[c], 0, sizeof conns[c]);
                    struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    /* The request is usually already queued: answer without another wakeup. */
                    if (kind == ECHO16 && echo16_step(ep, c, &conns[c]))
                        srv_close(ep, c, &conns[c]);
                }
                continue;
            }
            int done = kind == SINK ? sink_step(fd, buf)
                       : kind == ECHO ? echo_step(fd, buf)
                                      : echo16_step(ep, fd, &conns[fd]);
            if (done)
                srv_close(ep, fd, &conns[fd]);
        }
    }
    close(ep);
    close(lfd);
    free(buf);
    free(conns);
    return 0;
}

/* ---- bulk client ------------------------------------------------------ */

static int run_bulk(const char *host, const char *port_s, long mb) {
    signal(SIGPIPE, SIG_IGN);
    struct sockaddr_in a = loopback_addr(host, port_s);
    int64_t total = (int64_t)mb * 1024 * 1024;
    char *buf = calloc(1, CHUNK);
    if (!buf)
        die("calloc");

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket");
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0 && errno != EINPROGRESS)
        die("connect");
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        die("epoll_create1");
    struct epoll_event ev = {.events = EPOLLOUT, .data.fd = fd};
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);

    int64_t sent = 0;
    int connected = 0, writing = 1;
    double t0 = 0, last_progress = now_sec();
    while (now_sec() - last_progress < BULK_STALL_SEC) {
        struct epoll_event out;
        int n = epoll_wait(ep, &out, 1, 200);
        if (n < 0 && errno != EINTR)
            die("epoll_wait");
        if (n <= 0)
            continue;
        if (!connected) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err) {
                errno = err;
                die("connect");
            }
            connected = 1;
            t0 = now_sec(); /* timing starts with the first byte */
        }
        if (writing) {
            /* Bounded burst per wakeup; the stall check above bounds the whole loop. */
            for (int k = 0; k < 256 && sent < total; k++) {
                size_t want = total - sent < CHUNK ? (size_t)(total - sent) : CHUNK;
                ssize_t w = write(fd, buf, want);
                if (w > 0) {
                    sent += w;
                    last_progress = now_sec();
                    continue;
                }
                if (w < 0 && (errno == EAGAIN || errno == EINTR))
                    break;
                die("write");
            }
            if (sent == total) {
                /* Half-close; the server closes once it has read everything. */
                shutdown(fd, SHUT_WR);
                writing = 0;
                ev.events = EPOLLIN;
                epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
            }
            continue;
        }
        ssize_t r = read(fd, buf, CHUNK);
        if (r == 0 || (r < 0 && errno == ECONNRESET)) {
            double secs = now_sec() - t0;
            if (r < 0)
                fprintf(stderr, "tcpload: connection reset after all data was sent\n");
            printf("bulk_mbps %.1f bytes %lld seconds %.4f\n", (double)total / 1048576.0 / secs,
                   (long long)total, secs);
            close(fd);
            close(ep);
            free(buf);
            return r == 0 ? 0 : 1;
        }
        if (r < 0 && errno != EAGAIN && errno != EINTR)
            die("read");
        if (r > 0)
            last_progress = now_sec(); /* unexpected data from the sink: ignore it */
    }
    fprintf(stderr, "tcpload: bulk stalled after %lld of %lld bytes\n", (long long)sent,
            (long long)total);
    return 1;
}

/* ---- short-connection rate client ------------------------------------- */

struct cli_conn {
    int fd;         /* -1 when the slot is free */
    int phase;      /* 0 connecting, 1 reading the reply and waiting for the close */
    int got;        /* reply bytes read */
    double started;
};

static const char request[MSG_LEN] = "fedcba9876543210";

/* Returns 0 if a connection was opened into slot s, -1 if it failed right away. */
static int cli_open(int ep, struct cli_conn *slots, int s, const struct sockaddr_in *a) {
    struct cli_conn *c = &slots[s];
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0)
        return -1;
    int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(c->fd, (const struct sockaddr *)a, sizeof *a) != 0 && errno != EINPROGRESS) {
        close(c->fd);
        c->fd = -1;
        return -1;
    }
    c->phase = 0;
    c->got = 0;
    c->started = now_sec();
    struct epoll_event ev = {.events = EPOLLOUT, .data.u32 = (uint32_t)s};
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    return 0;
}

static void cli_finish(struct cli_conn *c) {
    close(c->fd); /* also removes it from the epoll set */
    c->fd = -1;
}

/* Advances one connection. Returns 0 while pending, 1 on success, -1 on failure. */
static int cli_step(int ep, struct cli_conn *c, uint32_t events, int slot) {
    if (c->phase == 0) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err || (events & (EPOLLERR | EPOLLHUP)))
            return -1;
        if (write(c->fd, request, MSG_LEN) != MSG_LEN)
            return -1; /* 16 bytes always fit a fresh socket's buffer */
        c->phase = 1;
        struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)slot};
        epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
        return 0;
    }
    char buf[64];
    for (int k = 0; k < 4; k++) {
        ssize_t n = read(c->fd, buf, sizeof buf);
        if (n > 0) {
            c->got += (int)n;
            if (c->got > MSG_LEN)
                return -1;
            continue;
        }
        if (n == 0)
            return c->got == MSG_LEN ? 1 : -1; /* the server closed first, as it should */
        if (errno == EAGAIN || errno == EINTR)
            return 0;
        return -1;
    }
    return 0;
}

static int cmp_double(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static int run_rate(const char *host, const char *port_s, long conns, long inflight) {
    signal(SIGPIPE, SIG_IGN);
    struct sockaddr_in a = loopback_addr(host, port_s);
    if (inflight > conns)
        inflight = conns;
    struct cli_conn *slots = calloc((size_t)inflight, sizeof *slots);
    if (!slots)
        die("calloc");
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        die("epoll_create1");

    long started = 0, ok = 0, failed = 0, active = 0;
    /* Latency of each completed connection, from connect to the server's close. */
    double *lat = malloc((size_t)conns * sizeof *lat);
    if (!lat)
        die("malloc");
    double t0 = now_sec();
    for (int s = 0; s < inflight; s++) {
        slots[s].fd = -1;
        while (started < conns && slots[s].fd < 0) {
            started++;
            if (cli_open(ep, slots, s, &a) == 0)
                active++;
            else
                failed++;
        }
    }

    struct epoll_event evs[MAX_EVENTS];
    double last_sweep = t0;
    /* Every iteration either waits a bounded time or completes work; the
     * per-connection timeout guarantees the loop drains. */
    while (active > 0) {
        int n = epoll_wait(ep, evs, MAX_EVENTS, 100);
        if (n < 0 && errno != EINTR)
            die("epoll_wait");
        for (int i = 0; i < n; i++) {
            int s = (int)evs[i].data.u32;
            struct cli_conn *c = &slots[s];
            if (c->fd < 0)
                continue;
            int r = cli_step(ep, c, evs[i].events, s);
            if (r == 0)
                continue;
            if (r > 0)
                lat[ok++] = now_sec() - c->started;
            else
                failed++;
            cli_finish(c);
            active--;
            while (started < conns && c->fd < 0) {
                started++;
                if (cli_open(ep, slots, s, &a) == 0)
                    active++;
                else
                    failed++;
            }
        }
        double t = now_sec();
        if (t - last_sweep >= 0.5) {
            last_sweep = t;
            for (int s = 0; s < inflight; s++) {
                struct cli_conn *c = &slots[s];
                if (c->fd < 0 || t - c->started < CONN_TIMEOUT_SEC)
                    continue;
                failed++;
                cli_finish(c);
                active--;
                while (started < conns && c->fd < 0) {
                    started++;
                    if (cli_open(ep, slots, s, &a) == 0)
                        active++;
                    else
                        failed++;
                }
            }
        }
    }
    double secs = now_sec() - t0;
    qsort(lat, (size_t)ok, sizeof *lat, cmp_double);
    double p50 = ok ? lat[ok / 2] * 1000 : 0, p99 = ok ? lat[ok * 99 / 100] * 1000 : 0;
    printf("rate_cps %.1f ok %ld failed %ld seconds %.4f p50_ms %.3f p99_ms %.3f\n", (double)ok / secs, ok,
           failed, secs, p50, p99);
    close(ep);
    free(slots);
    free(lat);
    return 0;
}

/* ---- reference relay: what splice buys over a copy, nothing else -------- */

/* Moves everything from `from` to `to` until end of input; 0 on success. */
static int relay_copy(int from, int to, char *buf) {
    for (;;) {
        ssize_t n = read(from, buf, CHUNK);
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(to, buf + off, (size_t)(n - off));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return -1;
            off += w;
        }
    }
}

static int relay_splice(int from, int to, int pipefd[2]) {
    for (;;) {
        ssize_t n = splice(from, NULL, pipefd[1], NULL, CHUNK, SPLICE_F_MOVE | SPLICE_F_MORE);
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        while (n > 0) {
            ssize_t w = splice(pipefd[0], NULL, to, NULL, (size_t)n, SPLICE_F_MOVE | SPLICE_F_MORE);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return -1;
            n -= w;
        }
    }
}

static int run_relay(const char *port_s, const char *up_s, const char *mode, double max_sec) {
    install_signals();
    int use_splice = strcmp(mode, "splice") == 0;
    if (!use_splice && strcmp(mode, "copy") != 0) {
        fprintf(stderr, "tcpload: relay mode must be copy or splice\n");
        return 2;
    }
    struct sockaddr_in up = loopback_addr("127.0.0.1", up_s);
    int lfd = listen_on(port_s);
    char *buf = malloc(CHUNK);
    int pipefd[2];
    if (!buf || pipe2(pipefd, O_CLOEXEC) != 0)
        die("relay set-up");
    double deadline = now_sec() + max_sec;
    while (!stop_flag && now_sec() < deadline) {
        struct pollfd pfd = {.fd = lfd, .events = POLLIN};
        if (poll(&pfd, 1, 200) <= 0)
            continue;
        int c = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        /* Blocking sockets with a receive time-out bound every wait. */
        struct timeval tv = {.tv_sec = 30, .tv_usec = 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0 || connect(s, (struct sockaddr *)&up, sizeof up) != 0) {
            if (s >= 0)
                close(s);
            close(c);
            continue;
        }
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if ((use_splice ? relay_splice(c, s, pipefd) : relay_copy(c, s, buf)) == 0) {
            shutdown(s, SHUT_WR);
            char x;
            while (read(s, &x, 1) > 0) {
            }
        }
        close(s);
        close(c);
        if (use_splice) { /* a failed transfer may leave bytes in the pipe */
            close(pipefd[0]);
            close(pipefd[1]);
            if (pipe2(pipefd, O_CLOEXEC) != 0)
                die("pipe2");
        }
    }
    close(lfd);
    free(buf);
    return 0;
}

/* ---- many idle connections, then one echo each ------------------------- */

#define HOLD_MSG 32
#define HOLD_CONNECTING 256 /* connects in progress at once: the listen backlog bounds more */
#define HOLD_STALL_SEC 30.0

struct hold_conn {
    int fd;
    int got;
    int open;  /* connected: later events of the opening phase are not counted again */
    char msg[HOLD_MSG];
};

static void raise_nofile(void) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

/* Blocks until a line (or end of input) arrives on stdin. */
static void wait_line(void) {
    char line[64];
    if (!fgets(line, sizeof line, stdin))
        return;
}

static int run_hold(const char *host, const char *port_s, long n) {
    signal(SIGPIPE, SIG_IGN);
    raise_nofile();
    struct sockaddr_in a = loopback_addr(host, port_s);
    struct hold_conn *cs = calloc((size_t)n, sizeof *cs);
    if (!cs)
        die("calloc");
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        die("epoll_create1");
    struct epoll_event *evs = calloc(MAX_EVENTS, sizeof *evs);

    /* Open: at most HOLD_CONNECTING connects pending; a connect is done when writable. */
    long next = 0, opened = 0, failed = 0, pending = 0;
    double t0 = now_sec(), last = t0;
    while (opened + failed < n && now_sec() - last < HOLD_STALL_SEC) {
        while (next < n && pending < HOLD_CONNECTING) {
            struct hold_conn *c = &cs[next];
            c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (c->fd < 0 || (connect(c->fd, (struct sockaddr *)&a, sizeof a) != 0 && errno != EINPROGRESS)) {
                if (c->fd >= 0)
                    close(c->fd);
                c->fd = -1;
                failed++;
                next++;
                continue;
            }
            struct epoll_event ev = {.events = EPOLLOUT, .data.u64 = (uint64_t)next};
            epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
            pending++;
            next++;
        }
        int k = epoll_wait(ep, evs, MAX_EVENTS, 200);
        for (int i = 0; i < k; i++) {
            struct hold_conn *c = &cs[evs[i].data.u64];
            if (c->fd < 0 || c->open)
                continue; /* closed by the relay after it was opened: seen at the echo */
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
            pending--;
            last = now_sec();
            if (err || (evs[i].events & (EPOLLERR | EPOLLHUP))) {
                epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
                close(c->fd);
                c->fd = -1;
                failed++;
                continue;
            }
            struct epoll_event ev = {.events = EPOLLIN, .data.u64 = evs[i].data.u64};
            epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
            c->open = 1;
            opened++;
        }
    }
    printf("opened %ld failed %ld seconds %.3f\n", opened, n - opened, now_sec() - t0);
    fflush(stdout);
    wait_line();

    /* Echo: every open connection sends its own message, then all replies are read. A
     * connection leaves the epoll set once its reply is complete or wrong. */
    long sent = 0, ok = 0, bad = 0, closed = 0, unsent = 0;
    t0 = now_sec();
    for (long i = 0; i < n; i++) {
        struct hold_conn *c = &cs[i];
        if (c->fd < 0)
            continue;
        char text[64];
        int len = snprintf(text, sizeof text, "conn %07ld/%07ld pid %05d", i, n, (int)getpid() % 100000);
        memset(c->msg, '.', HOLD_MSG);
        memcpy(c->msg, text, (size_t)(len < HOLD_MSG - 1 ? len : HOLD_MSG - 1));
        c->msg[HOLD_MSG - 1] = '\n';
        if (write(c->fd, c->msg, HOLD_MSG) == HOLD_MSG) {
            sent++;
            continue;
        }
        unsent++;
        close(c->fd);
        c->fd = -1;
    }
    last = now_sec();
    while (ok + bad + closed < sent && now_sec() - last < HOLD_STALL_SEC) {
        int k = epoll_wait(ep, evs, MAX_EVENTS, 200);
        for (int i = 0; i < k; i++) {
            struct hold_conn *c = &cs[evs[i].data.u64];
            char buf[HOLD_MSG];
            ssize_t r = read(c->fd, buf, (size_t)(HOLD_MSG - c->got));
            if (r < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            last = now_sec();
            if (r <= 0) {
                closed++;
                epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
                close(c->fd);
                c->fd = -1;
                continue;
            }
            int wrong = memcmp(buf, c->msg + c->got, (size_t)r) != 0;
            c->got += (int)r;
            if (wrong || c->got == HOLD_MSG) {
                if (wrong)
                    bad++;
                else
                    ok++;
                epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
            }
        }
    }
    bad += unsent;
    printf("echoed ok %ld bad %ld closed %ld missing %ld seconds %.3f\n", ok, bad, closed,
           n - ok - bad - closed, now_sec() - t0);
    fflush(stdout);
    wait_line();
    for (long i = 0; i < n; i++)
        if (cs[i].fd >= 0)
            close(cs[i].fd);
    close(ep);
    free(evs);
    free(cs);
    return 0;
}

static int usage(void) {
    fprintf(stderr,
            "usage: tcpload sink PORT [MAX_SECONDS]\n"
            "       tcpload echo16 PORT [MAX_SECONDS]\n"
            "       tcpload bulk HOST PORT MB\n"
            "       tcpload rate HOST PORT CONNS INFLIGHT\n"
            "       tcpload echo PORT [MAX_SECONDS]\n"
            "       tcpload relay PORT UPSTREAM copy|splice [MAX_SECONDS]\n"
            "       tcpload hold HOST PORT N\n");
    return 2;
}

int main(int argc, char **argv) {
    if (argc < 2)
        return usage();
    const char *cmd = argv[1];
    if ((strcmp(cmd, "sink") == 0 || strcmp(cmd, "echo16") == 0 || strcmp(cmd, "echo") == 0) &&
        (argc == 3 || argc == 4)) {
        double max_sec = argc == 4 ? (double)parse_long(argv[3], 1, 86400, "max seconds") : 3600.0;
        raise_nofile();
        enum server_kind kind = cmd[0] == 's' ? SINK : strcmp(cmd, "echo") == 0 ? ECHO : ECHO16;
        return run_server(kind, argv[2], max_sec);
    }
    if (strcmp(cmd, "relay") == 0 && (argc == 5 || argc == 6))
        return run_relay(argv[2], argv[3], argv[4],
                         argc == 6 ? (double)parse_long(argv[5], 1, 86400, "max seconds") : 3600.0);
    if (strcmp(cmd, "hold") == 0 && argc == 5)
        return run_hold(argv[2], argv[3], parse_long(argv[4], 1, 1000000L, "connection count"));
    if (strcmp(cmd, "bulk") == 0 && argc == 5)
        return run_bulk(argv[2], argv[3], parse_long(argv[4], 1, 1L << 20, "MB"));
    if (strcmp(cmd, "rate") == 0 && argc == 6)
        return run_rate(argv[2], argv[3], parse_long(argv[4], 1, 100000000L, "connection count"),
                        parse_long(argv[5], 1, 10000, "in-flight count"));
    return usage();
}
