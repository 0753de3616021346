#pragma once
/// Makes every write of this process past `bytes` into a file fail, as a full disk would: the
/// write that crosses the limit is cut short and the next one fails with EFBIG. The previous
/// limit and signal disposition come back when this goes out of scope.

#include <signal.h>
#include <sys/resource.h>

#include <stdexcept>

namespace quorvanta {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        if (::getrlimit(RLIMIT_FSIZE, &previous_) != 0) throw std::runtime_error("getrlimit");
        previous_signal_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) throw std::runtime_error("setrlimit");
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        ::signal(SIGXFSZ, previous_signal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    sighandler_t previous_signal_ = SIG_DFL;
};

}  // namespace quorvanta
