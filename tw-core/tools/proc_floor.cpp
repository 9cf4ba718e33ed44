// The least a recorder can do each second: list /proc and read every process's stat and io
// through descriptors kept open, parsing nothing. scripts/measure-peers runs it beside `tw run`
// as the floor of the recorder's cost per sample. Stops on SIGINT or SIGTERM.
//
//   tw-proc-floor

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <unordered_map>

namespace {

volatile std::sig_atomic_t stop = 0;

void on_signal(int) { stop = 1; }

struct Kept {
    int stat = -1;
    int io = -1;
    unsigned round = 0;
};

void close_kept(Kept& k) {
    if (k.stat >= 0) ::close(k.stat);
    if (k.io >= 0) ::close(k.io);
}

}  // namespace

int main() {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        std::perror("tw-proc-floor: /proc");
        return 1;
    }
    const int proc_fd = ::dirfd(proc);
    std::unordered_map<long, Kept> kept;
    static char buf[4096];
    for (unsigned round = 1; !stop; ++round) {
        ::rewinddir(proc);
        while (dirent* e = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != 0) continue;
            Kept& k = kept[pid];
            k.round = round;
            const std::string dir(e->d_name);
            if (k.stat < 0) k.stat = ::openat(proc_fd, (dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
            if (k.io < 0) k.io = ::openat(proc_fd, (dir + "/io").c_str(), O_RDONLY | O_CLOEXEC);
            if (k.stat >= 0) (void)!::pread(k.stat, buf, sizeof buf, 0);
            if (k.io >= 0) (void)!::pread(k.io, buf, sizeof buf, 0);
        }
        for (auto it = kept.begin(); it != kept.end();) {
            if (it->second.round == round) {
                ++it;
                continue;
            }
            close_kept(it->second);
            it = kept.erase(it);
        }
        const struct timespec second { 1, 0 };
        ::nanosleep(&second, nullptr);
    }
    for (auto& [pid, k] : kept) close_kept(k);
    ::closedir(proc);
    return 0;
}
