#include "support/sim_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "cardrw.h"

namespace cardrw::test {

sim_process::sim_process(const std::vector<std::string>& args) {
#ifdef CARDRW_SIM_EXE
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        std::string exe = CARDRW_SIM_EXE;
        argv.push_back(exe.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[256];
    if (in && std::fgets(line, sizeof line, in)) {
        path_ = line;
        while (!path_.empty() && (path_.back() == '\n' || path_.back() == '\r')) path_.pop_back();
    }
    if (in) std::fclose(in);
#else
    (void)args;
#endif
}

sim_process::~sim_process() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

port_mapping::port_mapping(int16_t port, const std::string& path) : port_(port) {
    cardrw_set_port_path(port, path.c_str());
}

port_mapping::~port_mapping() { cardrw_set_port_path(port_, nullptr); }

}  // namespace cardrw::test
