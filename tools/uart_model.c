/* uart_model.so: a serial transmitter for programs that talk to a pty.
 *
 * A pty takes bytes at once and reports an empty output queue, so a sender
 * that waits for its transmitter looks faster on it than on a real line.
 * Preloaded into the sender (LD_PRELOAD=build/uart_model.so), this makes
 * every terminal it writes to behave as the driver of a UART without a FIFO
 * at the rate set on it: each byte written keeps the line busy for 10 bit
 * times, in order; TIOCOUTQ counts the bytes not yet sent, TIOCSERGETLSR
 * reports the transmitter empty only once the line is idle, and tcdrain
 * returns only then. The bytes still reach the other end at once.
 *
 * CARDRW_UART_SERIAL=FLAGS makes the driver take TIOCGSERIAL and TIOCSSERIAL,
 * as a USB-serial driver does; the flags belong to the device (they outlive
 * a descriptor) and start as FLAGS. CARDRW_UART_SERIAL_REFUSE=1 makes it
 * refuse TIOCSSERIAL (EPERM), as some built-in UARTs do. Without them both
 * requests reach the pty, which refuses them.
 */
#define _GNU_SOURCE
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <dlfcn.h>
#include <errno.h>
#include <linux/serial.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { max_fd = 1024, max_devices = 16 };

struct line {
    int looked;  /* the entry describes the current descriptor */
    int tty;
    double rate; /* bit/s */
    double idle_at;
};

struct device {
    dev_t id;
    int flags;
};

static struct line lines[max_fd];
static struct device devices[max_devices];
static int device_count;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static int (*next_ioctl)(int, unsigned long, void *);
static ssize_t (*next_write)(int, const void *, size_t);
static int (*next_close)(int);

/* The next definition of name (libc's) into the function pointer at f. */
static void find_next(void *f, const char *name) {
    void *p = dlsym(RTLD_NEXT, name);
    memcpy(f, &p, sizeof p);
}

static void bind_next(void) {
    if (next_ioctl) return;
    find_next(&next_write, "write");
    find_next(&next_close, "close");
    find_next(&next_ioctl, "ioctl");
}

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double rate_of(int fd) {
    struct termios2 t;
    return next_ioctl(fd, TCGETS2, &t) == 0 && t.c_ospeed ? (double)t.c_ospeed : 9600.0;
}

/* The line of fd, or NULL when fd is no terminal. Called with lock held. */
static struct line *line_of(int fd) {
    if (fd < 0 || fd >= max_fd) return NULL;
    struct line *l = &lines[fd];
    if (!l->looked) {
        struct termios2 t;
        l->tty = next_ioctl(fd, TCGETS2, &t) == 0;
        l->rate = rate_of(fd);
        l->idle_at = 0;
        l->looked = 1;
    }
    return l->tty ? l : NULL;
}

/* Seconds until the line of fd is idle. Called with lock held. */
static double busy_s(struct line *l) {
    double left = l->idle_at - now_s();
    return left > 0 ? left : 0;
}

/* The serial flags of the device behind fd, or NULL when the model keeps
   none for it. Called with lock held. */
static int *serial_flags_of(int fd) {
    const char *start = getenv("CARDRW_UART_SERIAL");
    struct stat st;
    if (!start || fstat(fd, &st) != 0) return NULL;
    for (int i = 0; i < device_count; ++i)
        if (devices[i].id == st.st_rdev) return &devices[i].flags;
    if (device_count == max_devices) return NULL;
    devices[device_count].id = st.st_rdev;
    devices[device_count].flags = (int)strtol(start, NULL, 0);
    return &devices[device_count++].flags;
}

ssize_t write(int fd, const void *data, size_t n) {
    bind_next();
    ssize_t r = next_write(fd, data, n);
    if (r > 0) {
        pthread_mutex_lock(&lock);
        struct line *l = line_of(fd);
        if (l) {
            double t = now_s();
            if (l->idle_at < t) l->idle_at = t;
            l->idle_at += (double)r * 10.0 / l->rate;
        }
        pthread_mutex_unlock(&lock);
    }
    return r;
}

static void sleep_s(double s) {
    struct timespec t = {(time_t)s, (long)((s - (double)(time_t)s) * 1e9)};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    bind_next();
    pthread_mutex_lock(&lock);
    struct line *l = line_of(fd);
    if (l && request == TIOCOUTQ) {
        *(int *)arg = (int)(busy_s(l) * l->rate / 10.0 + 0.999);
        pthread_mutex_unlock(&lock);
        return 0;
    }
    if (l && request == TIOCSERGETLSR) {
        *(unsigned *)arg = busy_s(l) > 0 ? 0 : TIOCSER_TEMT;
        pthread_mutex_unlock(&lock);
        return 0;
    }
    if (l && request == TCSBRK && arg != NULL) { /* tcdrain */
        double left = busy_s(l);
        pthread_mutex_unlock(&lock);
        sleep_s(left);
        return 0;
    }
    int *flags = l && (request == TIOCGSERIAL || request == TIOCSSERIAL) ? serial_flags_of(fd) : NULL;
    if (flags) {
        struct serial_struct *s = arg;
        int r = 0;
        if (request == TIOCGSERIAL) {
            memset(s, 0, sizeof *s);
            s->type = PORT_16550A;
            s->baud_base = 115200;
            s->flags = *flags;
        } else if (getenv("CARDRW_UART_SERIAL_REFUSE")) {
            errno = EPERM;
            r = -1;
        } else {
            *flags = s->flags;
        }
        pthread_mutex_unlock(&lock);
        return r;
    }
    pthread_mutex_unlock(&lock);
    int r = next_ioctl(fd, request, arg);
    if (r == 0 && (request == TCSETS || request == TCSETSW || request == TCSETSF || request == TCSETS2 ||
                   request == TCSETSW2 || request == TCSETSF2)) {
        pthread_mutex_lock(&lock);
        if ((l = line_of(fd)) != NULL) l->rate = rate_of(fd);
        pthread_mutex_unlock(&lock);
    }
    return r;
}

/* glibc makes these calls itself, past the ioctl above. */
int tcdrain(int fd) { return ioctl(fd, TCSBRK, (void *)1L); }

int tcsetattr(int fd, int action, const struct termios *t) {
    static int (*next)(int, int, const struct termios *);
    if (!next) find_next(&next, "tcsetattr");
    int r = next(fd, action, t);
    if (r == 0) {
        bind_next();
        pthread_mutex_lock(&lock);
        struct line *l = line_of(fd);
        if (l) l->rate = rate_of(fd);
        pthread_mutex_unlock(&lock);
    }
    return r;
}

/* A closed descriptor may next be something else: look at it afresh. */
int close(int fd) {
    bind_next();
    if (fd >= 0 && fd < max_fd) {
        pthread_mutex_lock(&lock);
        lines[fd].looked = 0;
        pthread_mutex_unlock(&lock);
    }
    return next_close(fd);
}
