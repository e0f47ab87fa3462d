// The leveled line logger, instantiated twice: the update program's record
// (app_atp_*, five modules) and the library's own (fkit_*, seven modules).
#include "log.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "plat_path.h"

namespace {

// Formats single log lines and sends them to the syslog socket, to standard output or to a file.
// One template holds the logic, and two static instances bind it to separate records and module
// names, so the two logs have their own levels and sinks; the C functions only forward to them.
// init resets the record, stores the options and opens the sink. Each message is then checked
// against its module's level, built in a stack buffer and written, and a missing or failing sink
// is opened again from within logging.
const char curr_log_level[DBG_LOG_MAX_LEVEL + 1][11] = {
    "<0+emerg >", "<1+alert >", "<2+crit  >", "<3+error >", "<4+warnin>",
    "<5+notice>", "<6+info  >", "<7+debug >", "<8+apykky>", "<9+anydbg>"};

// Indexed by module number, so the order is part of the interface. Each name is padded to 4
// characters to keep the columns of the log aligned.
const char app_log_name[ATP_MOD_NUM + 1][5] = {"ANY ", "MEM ", "SRV ", "ATP ", "DURL", ""};
const char fkit_log_name_tab[FKIT_MOD_NUM + 1][5] = {"DANY", "DMEM", "DCMN", "HTTP", "TFTP", "FTP ", "DLNC", ""};

// Both records start in their reset state: no descriptor, syslog type.
dbg_log app_curr_log = {{'?', '?', '?', '?'}, DBG_LOG_SYSLOG, -1, 0, {4, 4, 4, 4, 4}};
// The descriptor -1 makes the first message that passes its level open the sink, so logging works
// without init. Level 4 lets levels 0 to 4 through.
fkit_dbg_log fkit_curr_log = {{'?', '?', '?', '?'}, DBG_LOG_SYSLOG, -1, 0, {4, 4, 4, 4, 4, 4, 4}};

const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// N counts the real modules; the name table has one entry more. Rec supplies tag, type, fd, stamp
// and a level array of N bytes.
template <class Rec, int N>
class Logger {
public:
    Logger(Rec &rec, const char (&names)[N + 1][5]) : rec_(rec), names_(names) {}

    void close_sink() {
        // Descriptors 0 to 2 are only let go, never closed, so leaving the standard output sink
        // does not close the program's own output.
        if (rec_.fd > STDERR_FILENO)
            ::close(rec_.fd);
        rec_.fd = -1;
    }

    void open_sink(const char *path) {
        if (rec_.fd >= 0)
            close_sink();
        rec_.fd = -1;
        switch (rec_.type) {
        case DBG_LOG_SYSLOG: {
            int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (s < 0)
                return;
            rec_.fd = s;
            struct sockaddr_un sa;
            memset(&sa, 0, sizeof sa);
            sa.sun_family = AF_UNIX;
            // When the path does not fit or the connect fails, the descriptor returns to -1, and a
            // later message tries again.
            if (plat_path("/dev/log", sa.sun_path, sizeof sa.sun_path) != 0 ||
                connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0)
                close_sink();
            break;
        }
        case DBG_LOG_STDOUT:
            rec_.fd = STDOUT_FILENO;
            break;
        case DBG_LOG_FILE:
            if (path)
                rec_.fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
            break;
        default:
            break;
        }
    }

    // The tag is left alone; init overwrites all four of its bytes.
    void reset() {
        close_sink();
        memset(rec_.level, 4, sizeof rec_.level);
        rec_.fd = -1;
        rec_.type = DBG_LOG_SYSLOG;
        rec_.stamp = 0;
    }

    int init(const char *tag, int type, int flags, const char *path) {
        reset();
        rec_.stamp = (unsigned)flags & 1u;
        rec_.type = type;
        const char *t = tag ? tag : "????";
        // The tag is exactly 4 bytes without a terminator, padded with blanks: "ab" is stored as
        // "ab" and two blanks. vlog therefore copies it with memcpy.
        size_t i = 0;
        for (; i < 4 && t[i]; i++)
            rec_.tag[i] = t[i];
        for (; i < 4; i++)
            rec_.tag[i] = ' ';
        open_sink(path);
        // Module 0 at level 0 passes the level check whatever is set, so this line marks the start
        // of each log.
        log(0, 0, "%s log :type=%d,time=%d,E=%d,W=%d,N=%d,I=%d,D=%d\n", t, type, (int)rec_.stamp, 3, 4, 5, 6, 7);
        return 0;
    }

    int set(int module, int level) {
        // The empty entry (index N) is a name, not a module: it is logged, then refused.
        if (module < 0 || module > N || level < 0 || level > DBG_LOG_MAX_LEVEL)
            return -1;
        log(0, 0, "%s=%d\n", names_[module], level);
        // Module 0 stands for all modules and returns 0. For a single module the level it had
        // before is returned, so a caller can restore it.
        if (module == 0) {
            memset(rec_.level, level, sizeof rec_.level);
            return 0;
        }
        if (module >= N)
            return -1;
        int prev = rec_.level[module];
        rec_.level[module] = (unsigned char)level;
        return prev;
    }

    // Makes a lower-case key that ends at the first blank, so "ftp" finds the padded "FTP ". The
    // fifth character is kept so that "httpx" differs from "http"; such a key has no terminator
    // and must be compared with memcmp.
    static void key_of(const char *s, char key[5]) {
        memset(key, 0, 5);
        for (int i = 0; i < 5 && s[i] && s[i] != ' '; i++)
            key[i] = (char)tolower((unsigned char)s[i]);
    }

    int set2(const char *name, int level) {
        if (!name)
            return -1;
        char want[5];
        key_of(name, want);
        for (int m = 0; m <= N; m++) {
            char k[5];
            key_of(names_[m], k);
            if (memcmp(k, want, 5) == 0)
                return set(m, level);
        }
        return -1;
    }

    // An unknown type, or the one already in use, returns 0 and changes nothing. A new path is
    // therefore ignored while the type is already DBG_LOG_FILE.
    int open_op(int type, const char *path) {
        if (type < DBG_LOG_SYSLOG || type > DBG_LOG_FILE || type == rec_.type)
            return 0;
        close_sink();
        // Set before open_sink, which chooses what to open by this field.
        rec_.type = type;
        open_sink(path);
        return 0;
    }

    int get(int module) const { return (module < 0 || module >= N) ? -1 : rec_.level[module]; }
    const char *name(int module) const { return (module < 0 || module >= N) ? nullptr : names_[module]; }

    int exit_op() {
        reset();
        return 0;
    }

    // The format positions are 4 and 5 because the hidden this argument counts as the first.
    void log(int module, int level, const char *fmt, ...) __attribute__((format(printf, 4, 5))) {
        va_list ap;
        va_start(ap, fmt);
        vlog(module, level, fmt, ap);
        va_end(ap);
    }

    void vlog(int module, int level, const char *fmt, va_list ap) {
        if (module < 0 || module >= N || level < 0 || level > DBG_LOG_MAX_LEVEL || !fmt)
            return;
        // Lower numbers are more severe: with a module level of 4, a level 3 message passes and a
        // level 6 message is dropped before any formatting.
        if (level > rec_.level[module])
            return;
        // The message that finds no sink is not written; it only triggers the attempt to open one
        // for those that follow.
        if (rec_.fd == -1) {
            open_sink(nullptr);
            return;
        }
        char line[384];
        size_t pos = 0;
        if (rec_.type == DBG_LOG_SYSLOG) {
            time_t now = time(nullptr);
            struct tm tm;
            memset(&tm, 0, sizeof tm);
            localtime_r(&now, &tm);
            int mon = (tm.tm_mon >= 0 && tm.tm_mon < 12) ? tm.tm_mon : 0;
            // The syslog priority is the facility times 8 plus the severity; 128 is facility 16,
            // so level 3 gives "<131>".
            int n = snprintf(line, sizeof line, "<%d>%s %2d %02d:%02d:%02d ", 128 + level, kMonths[mon],
                             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
            pos = n > 0 ? (size_t)n : 0;
        }
        memcpy(line + pos, rec_.tag, 4);
        pos += 4;
        size_t body = pos;  // standard output starts here
        int n = snprintf(line + pos, sizeof line - pos, "[%d]: %s%s ", (int)getpid(), names_[module],
                         curr_log_level[level]);
        pos += n > 0 ? (size_t)n : 0;
        if (rec_.stamp == 1) {
            struct timeval tv;
            gettimeofday(&tv, nullptr);
            // Seconds modulo 1000, then milliseconds, then microseconds: 1700000123 s and 45678 us
            // print as "123.045.678:".
            n = snprintf(line + pos, sizeof line - pos, "%03d.%03d.%03d:", (int)(tv.tv_sec % 1000),
                         (int)(tv.tv_usec / 1000), (int)(tv.tv_usec % 1000));
            pos += n > 0 ? (size_t)n : 0;
        }
        n = vsnprintf(line + pos, DBG_LOG_LINE_MAX + 1 - pos, fmt, ap);
        if (n > 0)
            pos += (size_t)n;
        // vsnprintf returns the length the whole text would have had, so after a cut pos may lie
        // past the end. It is brought back before it is used as an index and as the write length.
        if (pos > DBG_LOG_LINE_MAX)
            pos = DBG_LOG_LINE_MAX;
        line[pos] = '\0';

        if (rec_.type == DBG_LOG_STDOUT) {
            // Levels 0 to 3 print red and 4 yellow. The colour is reset after each line, so it
            // does not run on into other output.
            const char *colour = level <= 3 ? "\033[1;31m" : level == 4 ? "\033[1;33m" : "";
            fprintf(stdout, "%s%s\033[0m", colour, line + body);
            fflush(stdout);
            return;
        }
        // A failed write reopens the sink for later messages; this message is not sent again.
        if (::write(rec_.fd, line, pos) < 0)
            open_sink(nullptr);
    }

private:
    Rec &rec_;
    const char (&names_)[N + 1][5];
};

// The loggers hold references to the records, not copies, so the record functions at the end show
// their current state.
Logger<dbg_log, ATP_MOD_NUM> app_logger(app_curr_log, app_log_name);
Logger<fkit_dbg_log, FKIT_MOD_NUM> fkit_logger(fkit_curr_log, fkit_log_name_tab);

}  // namespace

extern "C" {

int app_atp_log_init(const char *tag, int type, int flags, const char *path) { return app_logger.init(tag, type, flags, path); }
int app_atp_log_set(int module, int level) { return app_logger.set(module, level); }
int app_atp_log_set2(const char *name, int level) { return app_logger.set2(name, level); }
int app_atp_log_open(int type, const char *path) { return app_logger.open_op(type, path); }
int app_atp_log_get(int module) { return app_logger.get(module); }
const char *app_atp_log_name(int module) { return app_logger.name(module); }
int app_atp_log_exit(void) { return app_logger.exit_op(); }
void app_atp_vlog(int module, int level, const char *fmt, va_list ap) { app_logger.vlog(module, level, fmt, ap); }
void app_atp_log(int module, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Variable arguments cannot be passed on to another "..." function, so this goes to vlog with
    // the va_list.
    app_logger.vlog(module, level, fmt, ap);
    va_end(ap);
}

int fkit_log_init(const char *tag, int type, int flags, const char *path) { return fkit_logger.init(tag, type, flags, path); }
int fkit_log_set(int module, int level) { return fkit_logger.set(module, level); }
int fkit_log_set2(const char *name, int level) { return fkit_logger.set2(name, level); }
int fkit_log_open(int type, const char *path) { return fkit_logger.open_op(type, path); }
int fkit_log_get(int module) { return fkit_logger.get(module); }
const char *fkit_log_name(int module) { return fkit_logger.name(module); }
int fkit_log_exit(void) { return fkit_logger.exit_op(); }
void fkit_vlog(int module, int level, const char *fmt, va_list ap) { fkit_logger.vlog(module, level, fmt, ap); }
void fkit_log(int module, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fkit_logger.vlog(module, level, fmt, ap);
    va_end(ap);
}

// Gives a read-only view of the live record; later log calls change what it shows.
const dbg_log *app_atp_log_record(void) { return &app_curr_log; }
const fkit_dbg_log *fkit_log_record(void) { return &fkit_curr_log; }

}  // extern "C"
